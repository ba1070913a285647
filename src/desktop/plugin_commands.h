#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "core/dispatcher.h"

namespace quorin::desktop {

namespace updater {
class Updater;
}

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

// Registers the framework operations as commands named "plugin:<name>|<command>". Pages
// reach them only through the bridge's permission gate. `host` outlives every call; without
// `updater`, one that reads the update settings of this build and environment.
//
// The operations and their arguments:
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
// The operations that use the desktop run on the calling thread, the event loop's.
void register_plugin_commands(Dispatcher& dispatcher, PluginHost& host,
                              std::shared_ptr<updater::Updater> updater = nullptr);

}  // namespace quorin::desktop
