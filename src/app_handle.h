#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app_state.h"
#include "common/json.h"

namespace quorin {

// One window of the application, addressed by its label. Operations may be called from
// any thread; the desktop layer carries them out on the event-loop thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> set_skip_taskbar(bool skip) = 0;
};

// What commands and tasks reach through "the application handle": the shared state, the
// windows and the events to the pages.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual AppState& state() = 0;
  // The window with this label, or null when there is none.
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // An event to every window.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // An event to the window with this label only.
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
};

}  // namespace quorin
