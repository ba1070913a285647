// AI answers as Markdown. The text comes from an outside service, so the HTML made of it is
// sanitised before it reaches the page: no scripts, handlers, frames, forms, images, styles
// or script URLs, and links only to web and mail addresses, which the page hands to the
// system browser (see AiMarkdown.vue).
import createDOMPurify, { type Config } from 'dompurify'
import { Marked } from 'marked'

// GitHub-flavoured, and a single line break stays inside its paragraph.
const markdown = new Marked({ gfm: true, breaks: false, async: false })

const LINK_SCHEMES = /^(?:https?:|mailto:)/i

const PURIFY_CONFIG: Config = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    'style', 'img', 'picture', 'source', 'video', 'audio', 'track', 'iframe', 'frame', 'frameset', 'object',
    'embed', 'form', 'input', 'button', 'textarea', 'select', 'option', 'link', 'meta', 'base', 'template',
  ],
  // Styles and class names could dress the answer up as the page's own controls.
  FORBID_ATTR: ['style', 'class', 'id', 'name', 'target', 'srcset'],
  ALLOW_DATA_ATTR: false,
  ALLOWED_URI_REGEXP: LINK_SCHEMES,
}

let purifier: ReturnType<typeof createDOMPurify> | null = null

// Our own instance, so no other user of the library sees its settings.
function sanitiser(): ReturnType<typeof createDOMPurify> {
  purifier ??= createDOMPurify(window)
  return purifier
}

/** The sanitised HTML of a Markdown text, as nodes of this document. */
export function renderMarkdown(text: string): DocumentFragment {
  const html = markdown.parse(text) as string
  const fragment = sanitiser().sanitize(html, { ...PURIFY_CONFIG, RETURN_DOM_FRAGMENT: true })
  if (!fragment) throw new Error('the sanitiser is not available here')
  // A link whose address was refused keeps its text, no longer a link.
  for (const link of Array.from(fragment.querySelectorAll('a'))) {
    const href = link.getAttribute('href')
    if (href === null || !LINK_SCHEMES.test(href.trim())) link.replaceWith(...Array.from(link.childNodes))
    else link.setAttribute('rel', 'noopener noreferrer')
  }
  return fragment
}
