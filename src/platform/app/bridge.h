#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "common/json.h"
#include "dispatcher.h"
#include "platform/app/updater/updater.h"

namespace quorin::platform {

// The desktop facilities behind the framework operations the pages use. Called on the
// event-loop thread; `Done` is called there too, once.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  using Done = std::function<void(std::expected<Json, std::string>)>;
  virtual std::expected<void, std::string> start_dragging(const std::string& label) = 0;
  virtual std::expected<void, std::string> write_clipboard_text(const std::string& text) = 0;
  // `png` holds the bytes of a PNG file.
  virtual std::expected<void, std::string> write_clipboard_image(const std::string& png) = 0;
  // Answers the chosen path (a list when `multiple`), or null when cancelled.
  virtual void open_dialog(const std::string& label, const Json& options, Done done) = 0;
  // Answers the chosen path, or null when cancelled.
  virtual void save_dialog(const std::string& label, const Json& options, Done done) = 0;
  virtual void message_dialog(const std::string& label, const Json& args, Done done) = 0;
  // Hands an address to the system opener; the caller has checked it.
  virtual std::expected<void, std::string> open_external(const std::string& target) = 0;
  // Ends the event loop and starts the program anew.
  virtual void restart() = 0;
};

// The page side of the program: one JSON message {cmd, args} from a page, answered once
// with (ok, JSON text of the value). Own commands go to the dispatcher; framework
// operations ("plugin:<name>|<command>") pass the permission gate first.
//
// The framework operations and their arguments:
//   plugin:event|listen {event} -> listener id        plugin:event|unlisten {event, eventId}
//   plugin:event|emit {event, payload?}               plugin:event|emit_to {target, event, payload?}
//     (target: a window label, or {kind, label})
//   plugin:window|start_dragging {}                   plugin:clipboard-manager|write_text {text}
//   plugin:clipboard-manager|write_image {image: standard Base64 of a PNG file}
//   plugin:dialog|open {options?: {multiple, directory, title, defaultPath, filters: [{name, extensions}]}}
//   plugin:dialog|save {options?: {title, defaultPath, filters}}
//   plugin:dialog|message {message, title?, kind?: "info"|"warning"|"error"}
//   plugin:fs|write_text_file {path, contents}  (only to a path a dialog returned in this run)
//   plugin:shell|open {path, with?: null}           plugin:app|version {}
//   plugin:process|restart {}
//   plugin:updater|check {} -> null or {rid, version, currentVersion, body, date}
//   plugin:updater|download_and_install {rid, onEvent}: progress goes to the calling window
//     as the event named by `onEvent`
//   plugin:updater|cancel {rid}: stops that download; the install call then fails
// Events reach a page as window.__QUORIN__.__event(name, payloadJson); files dropped on a
// window arrive there as "quorin://drag-drop" with {type: "drop", paths, position: {x, y}}.
class Bridge {
 public:
  // Without `updater`, one that reads the update settings of this build and environment.
  Bridge(AppHandle& app, Dispatcher& dispatcher, PluginHost& host, std::shared_ptr<updater::Updater> updater = nullptr);

  // Called from any thread, once.
  using Reply = std::function<void(bool ok, std::string json)>;

  // `page_uri` is the address the calling view shows; only our own origin may call.
  void handle(const std::string& label, std::string_view page_uri, std::string_view message, Reply reply);

  // Whether the page may write to this path: a dialog returned it during this run.
  bool path_allowed(const std::string& path) const;

 private:
  void handle_plugin(const std::string& label, const std::string& key, const Json& args, Reply reply);
  void allow_dialog_result(const Json& value);
  void handle_updater(const std::string& label, const std::string& key, const Json& args, Reply reply);

  AppHandle& app_;
  Dispatcher& dispatcher_;
  PluginHost& host_;
  // Shared with the blocking work of a check or an install, which may outlive the bridge.
  std::shared_ptr<updater::Updater> updater_;
  std::atomic<uint64_t> next_listener_id_{1};
  mutable std::mutex paths_mutex_;
  std::set<std::string> dialog_paths_;
};

// The framework's answer to a refused operation, naming it.
std::string refused_operation_text(std::string_view key);

}  // namespace quorin::platform
