// Serves the built page from 127.0.0.1 the way the program's asset lookup does (an unknown
// path answers the entry document) and drives it in Debian's Chromium through Playwright.
import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { createServer } from 'node:http'
import { after, before } from 'node:test'
import { access, mkdir, readdir, readFile, rename, rm, stat } from 'node:fs/promises'
import { dirname, extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { installFakeBridge } from '../support/fake-bridge.js'

const here = dirname(fileURLToPath(import.meta.url))
export const DIST = join(here, '..', '..', 'dist')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

/**
 * The product addresses of the tests' second build, for the pages that show them (the page
 * built by `npm run build` names none). Reserved example names: nothing is ever fetched.
 */
export const LINKED_ADDRESSES = {
  VITE_QUORIN_WEBSITE_URL: 'https://example.org/',
  VITE_QUORIN_REPOSITORY_URL: 'https://example.org/quorin/source',
  VITE_QUORIN_HELP_CENTRE_URL: 'https://example.org/help/faq',
  VITE_QUORIN_FEEDBACK_QR_IMAGE_URL: 'https://example.org/images/feedback-group-qr.png',
  VITE_QUORIN_SUPPORT_EMAIL: 'support@example.org',
}

const exists = (path) => access(path).then(() => true, () => false)

function viteBuild(outDir) {
  const vite = join(here, '..', '..', 'node_modules', 'vite', 'bin', 'vite.js')
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [vite, 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'], {
      cwd: join(here, '..', '..'),
      env: { ...process.env, ...LINKED_ADDRESSES },
      stdio: ['ignore', 'ignore', 'inherit'],
    })
    child.on('error', reject)
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`vite build exited with ${code}`))))
  })
}

/**
 * Builds the page with LINKED_ADDRESSES once for the current sources (keyed by the default
 * build's entry document, which names every asset by its hash) and answers its folder. Test
 * files run side by side: the first one builds, under a lock folder, and the others wait.
 */
async function buildLinkedDist() {
  const root = join(here, '..', '..', 'node_modules', '.cache', 'quorin-linked-dist')
  const key = createHash('sha256')
    .update(await readFile(join(DIST, 'index.html')))
    .update(JSON.stringify(LINKED_ADDRESSES))
    .digest('hex')
    .slice(0, 16)
  const out = join(root, key)
  const lock = `${out}.lock`
  await mkdir(root, { recursive: true })
  const deadline = Date.now() + 600_000
  while (!(await exists(join(out, 'index.html')))) {
    if (Date.now() > deadline) throw new Error(`no linked build in ${out}`)
    try {
      await mkdir(lock)
    } catch (err) {
      if (err.code !== 'EEXIST') throw err
      // A lock older than any build was left by a run that was stopped.
      const age = await stat(lock).then((s) => Date.now() - s.mtimeMs, () => 0)
      if (age > 300_000) await rm(lock, { recursive: true, force: true })
      await new Promise((resolve) => setTimeout(resolve, 500))
      continue
    }
    try {
      for (const old of await readdir(root)) {
        if (!old.startsWith(key)) await rm(join(root, old), { recursive: true, force: true })
      }
      const staging = `${out}.tmp`
      await viteBuild(staging)
      await rename(staging, out)
    } finally {
      await rm(lock, { recursive: true, force: true })
    }
  }
  return out
}

async function answer(dist, pathname) {
  const relative = normalize(decodeURIComponent(pathname)).replace(/^([/\\])+/, '')
  const candidates = relative === '' ? ['index.html'] : [relative, `${relative}.html`, join(relative, 'index.html'), 'index.html']
  for (const candidate of candidates) {
    const file = join(dist, candidate)
    if (!file.startsWith(dist + sep)) continue
    try {
      return { body: await readFile(file), type: TYPES[extname(file)] ?? 'application/octet-stream' }
    } catch {
      // try the next candidate
    }
  }
  return null
}

/** Where a paused page clock starts (2025-01-01T00:00:00Z); it stands 1000 ms later. */
export const PAUSED_START = Date.UTC(2025, 0, 1)

/** A page server for the build that names LINKED_ADDRESSES. */
export const startLinkedServer = () => buildLinkedDist().then(startServer)

export async function startServer(dist = DIST) {
  const server = createServer(async (req, res) => {
    const found = await answer(dist, new URL(req.url, 'http://127.0.0.1').pathname)
    if (!found) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-type': found.type, 'cache-control': 'no-store' }).end(found.body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) }
}

export async function launchBrowser() {
  // Playwright starts the browser with a fresh temporary --user-data-dir of its own.
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

/**
 * Opens the page as the window `label` would, with the scripted fake bridge in place
 * before the page's scripts run. Records the console and every request; `fakeClock` lets
 * the test move the page's time on (`clock.fastForward`), and `fakeClock: 'paused'` holds it
 * still at PAUSED_START + 1000 ms until the test runs it on (`clock.runFor`).
 */
/**
 * Stops a running fake clock a second ahead of the page's time, so that from here the
 * page's timers fire only when the test moves the clock, however slow the machine is.
 */
export async function holdClock(win) {
  await win.clock.pauseAt((await win.page.evaluate(() => Date.now())) + 1000)
}

export async function openWindow(browser, origin, { label, script = {}, locale = 'en-US', appLocale, path = '/', viewport, fakeClock = false }) {
  const context = await browser.newContext({ locale, viewport: viewport ?? { width: 400, height: 300 } })
  // A fake clock still runs at real speed, but the test can move it on at once; a paused
  // one moves only when the test moves it, from before the page's first script.
  if (fakeClock === 'paused') {
    await context.clock.install({ time: PAUSED_START })
    await context.clock.pauseAt(PAUSED_START + 1000)
  } else if (fakeClock) {
    await context.clock.install()
  }
  await context.addInitScript(installFakeBridge, { label, script })
  if (appLocale !== undefined) {
    await context.addInitScript((value) => localStorage.setItem('app-locale', value), appLocale)
  }
  const page = await context.newPage()
  const consoleLines = []
  const requests = []
  page.on('console', (msg) => consoleLines.push(msg.text()))
  page.on('request', (req) => requests.push(req.url()))
  await page.goto(origin + path)
  await page.waitForSelector('.app-container', { state: 'attached' })
  return {
    page,
    consoleLines,
    requests,
    clock: context.clock,
    calls: () => page.evaluate(() => window.__FAKE_BRIDGE__.calls),
    close: () => context.close(),
  }
}

/** Polls a condition (it may be async) on the test's side for up to 10 s. */
export async function waitFor(condition, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error('condition not met in time')
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

/**
 * Starts the page server and the browser before a test file's cases and stops both after them.
 * `open(options)` opens a window as `openWindow` does; `withWindow(options, body)` runs `body`
 * with one and closes it however `body` ends. With `linked: true` among the options the window
 * shows the build that names LINKED_ADDRESSES, made and served on first use.
 */
export function useBrowser() {
  let server
  let linkedServer
  let browser
  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.close()
    await linkedServer?.then((s) => s.close(), () => {})
  })
  const open = async ({ linked = false, ...options }) => {
    const origin = linked ? (await (linkedServer ??= startLinkedServer())).origin : server.origin
    return openWindow(browser, origin, options)
  }
  return {
    open,
    get origin() {
      return server.origin
    },
    async withWindow(options, body) {
      const win = await open(options)
      try {
        return await body(win)
      } finally {
        await win.close()
      }
    },
  }
}

/**
 * Waits for the settings window, shows the tab `tab` and waits for its page (or `ready` in it).
 * A tab's page loads on its first visit: its frame comes first and the page into it later, so
 * the wait is for the page's own elements.
 */
export async function showSettingsTab(page, tab, ready = '') {
  await page.waitForSelector('.settings-container')
  await page.click(`.nav-item[data-id=${tab}]`)
  await page.waitForSelector(`.page-scroller[data-page=${tab}] ${ready || '> *'}`)
}

/**
 * Waits until the page listens to every one of `events` (a delivery before that would be lost),
 * then lets the page finish the task that registered them.
 */
export async function listening(page, ...events) {
  await page.waitForFunction(
    (names) =>
      names.every((e) =>
        window.__FAKE_BRIDGE__.calls.some((c) => c.cmd === 'plugin:event|listen' && c.args.event === e),
      ),
    events,
  )
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))
}

/** The arguments of every call of `cmd` the window's page made, in order. */
export const callsOf = async (win, cmd) => (await win.calls()).filter((c) => c.cmd === cmd).map((c) => c.args)

/** The trimmed text of the first element `selector` finds, or null when there is none. */
export const textOf = (page, selector) =>
  page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector)

/** Waits until the first element `selector` finds holds `text` (trimmed). */
export const waitForText = (page, selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.trim() === t, [selector, text])

/** Sends the event `name` with `payload` to the page's listeners through the fake bridge. */
export const deliver = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__FAKE_BRIDGE__.deliver(n, p), [name, payload])

/** Answers the oldest waiting call of `cmd` with `answer` (`{ ok }` or `{ err }`). */
export const settle = (page, cmd, answer) =>
  page.evaluate(([c, a]) => window.__FAKE_BRIDGE__.settle(c, a), [cmd, answer])

/** Changes how the fake bridge answers `cmd` from now on. */
export const setScript = (page, cmd, entry) =>
  page.evaluate(([c, e]) => {
    window.__FAKE_BRIDGE__.script[c] = e
  }, [cmd, entry])
