#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/dispatcher.h"

namespace quorin::desktop {

// The page side of the program: one JSON message {cmd, args} from a page, answered once
// with (ok, JSON text of the value). Every call goes to the dispatcher; framework
// operations ("plugin:<name>|<command>", see plugin_commands.h) pass the permission gate
// first.
//
// Events reach a page as window.__QUORIN__.__event(name, payloadJson); files dropped on a
// window arrive there as "quorin://drag-drop" with {type: "drop", paths, position: {x, y}}.
class Bridge {
 public:
  explicit Bridge(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  // Called from any thread, once.
  using Reply = std::function<void(bool ok, std::string json)>;

  // `page_uri` is the address the calling view shows; only our own origin may call.
  void handle(const std::string& label, std::string_view page_uri, std::string_view message, const Reply& reply);

 private:
  Dispatcher& dispatcher_;
};

// The script that gives the page of the window `label` its side of the bridge
// (window.__QUORIN__: label, invoke, the event entry), run before the page's own scripts.
std::string bridge_script(std::string_view label);

// The framework's answer to a refused operation, naming it.
std::string refused_operation_text(std::string_view key);

}  // namespace quorin::desktop
