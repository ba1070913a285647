// The page's one door to the program, run in our pages before their own scripts. The program
// calls this function with the window's label. Arguments and answers travel as JSON text, so
// WebKit never reorders object keys.
(function (label) {
  const handler = window.webkit.messageHandlers.quorin;
  const bridge = {};
  Object.defineProperty(bridge, "label", { value: label, enumerable: true });
  Object.defineProperty(bridge, "invoke", {
    enumerable: true,
    value: function (cmd, args) {
      return handler.postMessage(JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args }))
        .then(function (text) {
          const answer = JSON.parse(text);
          if (answer.ok) return answer.value;
          throw answer.value;
        });
    }
  });
  // The page's bridge module puts its dispatcher here.
  bridge.__event = function () {};
  Object.defineProperty(window, "__QUORIN__", { value: bridge, enumerable: false });
})
