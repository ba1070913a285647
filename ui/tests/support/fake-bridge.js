// A scripted stand-in for the object that the program injects into its web views before
// the page's scripts run. Self-contained, so that a browser can receive it as an init
// script; the unit tests call it on jsdom's window.
//
// options.label: the window label; options.script: command name -> {ok: value} or
// {err: value}. Unscripted framework operations of the event plugin succeed; any other
// unscripted command is rejected with a text naming it, as the program refuses it.
// Exposes window.__FAKE_BRIDGE__ with the recorded calls and deliver(name, payload).
export function installFakeBridge(options) {
  const win = globalThis
  const calls = []
  const script = Object.assign({}, options.script || {})
  let nextListenerId = 100
  const host = {
    label: options.label,
    invoke(cmd, args) {
      // The transport carries one JSON text each way.
      const request = JSON.parse(JSON.stringify({ cmd, args }))
      calls.push(request)
      const entry = script[cmd]
      if (entry && 'err' in entry) return Promise.reject(JSON.parse(JSON.stringify(entry.err)))
      if (entry && 'ok' in entry) return Promise.resolve(JSON.parse(JSON.stringify(entry.ok)))
      if (cmd === 'plugin:event|listen') return Promise.resolve(nextListenerId++)
      if (cmd.startsWith('plugin:event|')) return Promise.resolve(null)
      return Promise.reject('command not allowed: ' + cmd)
    },
    __event() {},
  }
  win.__QUORIN__ = host
  win.__FAKE_BRIDGE__ = {
    calls,
    script,
    deliver(name, payload) {
      win.__QUORIN__.__event(name, JSON.stringify(payload === undefined ? null : payload))
    },
  }
}
