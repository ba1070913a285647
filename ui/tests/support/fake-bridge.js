// A scripted stand-in for the object that the program injects into its web views before
// the page's scripts run. Self-contained, so that a browser can receive it as an init
// script; the unit tests call it on jsdom's window.
//
// options.label: the window label; options.script: command name -> {ok: value},
// {err: value} or {defer: true} (the call waits until the test settles it). Unscripted
// framework operations of the event plugin succeed; any other unscripted command is
// rejected with a text naming it, as the program refuses it.
// Exposes window.__FAKE_BRIDGE__ with the recorded calls, deliver(name, payload), and
// settle(cmd, {ok} | {err}), which answers the oldest waiting call of that command and
// tells whether there was one; waiting(cmd) counts the calls still waiting.
export function installFakeBridge(options) {
  const win = globalThis
  const calls = []
  const script = Object.assign({}, options.script || {})
  const waiting = []
  let nextListenerId = 100
  const host = {
    label: options.label,
    invoke(cmd, args) {
      // The transport carries one JSON text each way.
      const request = JSON.parse(JSON.stringify({ cmd, args }))
      calls.push(request)
      const entry = script[cmd]
      if (entry && entry.defer) return new Promise((resolve, reject) => waiting.push({ cmd, resolve, reject }))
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
    settle(cmd, answer) {
      const index = waiting.findIndex((w) => w.cmd === cmd)
      if (index < 0) return false
      const [call] = waiting.splice(index, 1)
      if ('err' in answer) call.reject(JSON.parse(JSON.stringify(answer.err)))
      else call.resolve(JSON.parse(JSON.stringify(answer.ok === undefined ? null : answer.ok)))
      return true
    },
    waiting(cmd) {
      return waiting.filter((w) => w.cmd === cmd).length
    },
  }
}
