// The product's addresses outside the program. None is built in: each comes from the build
// (the CMake cache variables QUORIN_WEBSITE_URL, QUORIN_REPOSITORY_URL, QUORIN_HELP_CENTRE_URL,
// QUORIN_FEEDBACK_QR_IMAGE_URL and QUORIN_SUPPORT_EMAIL, which reach Vite as VITE_QUORIN_*).
// An address the build leaves empty is "", and the pages leave out whatever would show it.

/** An https address as given, or "" for anything else: these go to links and the system opener. */
function httpsAddress(value: string | undefined): string {
  const text = (value ?? '').trim()
  if (text === '') return ''
  try {
    return new URL(text).protocol === 'https:' ? text : ''
  } catch {
    return ''
  }
}

function emailAddress(value: string | undefined): string {
  const text = (value ?? '').trim()
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text) ? text : ''
}

const env = import.meta.env

/** The product's web site. */
export const WEBSITE_URL = httpsAddress(env.VITE_QUORIN_WEBSITE_URL)

/** The page of the product's source-code repository. */
export const REPOSITORY_URL = httpsAddress(env.VITE_QUORIN_REPOSITORY_URL)

/** The help centre's page of frequent questions. */
export const HELP_CENTRE_URL = httpsAddress(env.VITE_QUORIN_HELP_CENTRE_URL)

/** The feedback group's QR code on an outside image host. */
export const FEEDBACK_QR_IMAGE_URL = httpsAddress(env.VITE_QUORIN_FEEDBACK_QR_IMAGE_URL)

/** The support e-mail address. */
export const SUPPORT_EMAIL = emailAddress(env.VITE_QUORIN_SUPPORT_EMAIL)

/** The QR image asked for on `date` (YYYY-MM-DD): a new day asks the host afresh. */
export function feedbackQrImage(date: string): string {
  const url = new URL(FEEDBACK_QR_IMAGE_URL)
  url.searchParams.set('d', date)
  return url.href
}
