/*
 * Takes text messages from web pages, routes them to a command or a host service, and answers
 * through the reply callback with a success flag and JSON text. A message passes the origin check,
 * then the shape check, and is then split by name: "plugin:" operations need a grant for the
 * window and are carried out here, while other names go to the dispatcher. File dialogs and file
 * writes share a mutex-guarded set of paths, so a write works only after a dialog has returned
 * that path. Dialog and updater answers may arrive after the handling call has returned.
 */
#include "platform/app/bridge.h"

#include "build_config.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/log.h"
#include "common/runtime.h"
#include "platform/app/permissions.h"

namespace quorin::platform {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::bridge";

using Handler = std::expected<Json, std::string>;

// Encodes the text as a JSON string, so quotes and line breaks in an error still reach the page as
// valid JSON.
std::string failure_json(std::string_view text) { return to_compact_json(Json(std::string(text))); }

// Event names as the framework accepts them.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // The unsigned type matters: isalnum is undefined for negative values, which bytes of non-ASCII
  // text can be where char is signed.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

std::expected<std::string, std::string> string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::unexpected(fmt::format("missing or invalid argument `{}`", key));
  return it->get<std::string>();
}

std::expected<std::string, std::string> event_arg(const Json& args) {
  auto name = string_arg(args, "event");
  if (!name) return name;
  if (!valid_event_name(*name))
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

Json payload_arg(const Json& args) {
  auto it = args.find("payload");
  return it == args.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string refused_operation_text(std::string_view key) { return fmt::format("{} not allowed", key); }

// A null updater is replaced by a new one, so later code can use updater_ without checking it. It
// is shared because background jobs hold on to it as well.
Bridge::Bridge(AppHandle& app, Dispatcher& dispatcher, PluginHost& host, std::shared_ptr<updater::Updater> updater)
    : app_(app),
      dispatcher_(dispatcher),
      host_(host),
      updater_(updater ? std::move(updater) : std::make_shared<updater::Updater>()) {}

void Bridge::handle(const std::string& label, std::string_view page_uri, std::string_view message, Reply reply) {
  // Checked before the message is parsed, so a foreign page cannot reach a command or learn
  // whether its message was well formed.
  if (!is_app_origin(page_uri)) {
    logging::warn(kTarget, fmt::format("IPC from {} in window {} refused: not the application's page", page_uri, label));
    reply(false, failure_json("IPC is only accepted from the application's own page"));
    return;
  }
  // Read as the dispatcher reads arguments: a key given twice keeps its last value.
  const auto message_json = parse_json_strict(message, keep_repeated_key);
  // Points into message_json, which therefore has to stay alive until the command and arguments
  // have been copied out.
  const Json* parsed = message_json ? &*message_json : nullptr;
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply(false, failure_json("invalid IPC message: expected {\"cmd\": string, \"args\": object}"));
    return;
  }
  const std::string cmd = (*parsed)["cmd"].get<std::string>();
  // Missing or null args become an empty object, so handlers can look up keys directly; an array
  // or a plain value is refused.
  Json args = Json::object();
  if (auto it = parsed->find("args"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) {
      reply(false, failure_json(fmt::format("invalid args for command {}: expected an object", cmd)));
      return;
    }
    args = *it;
  }

  if (cmd.starts_with("plugin:")) {
    // The grant depends on the window label as well as the operation, so one window may be refused
    // what another may do.
    if (!plugin_operation_granted(cmd, label, true)) {
      reply(false, failure_json(refused_operation_text(cmd)));
      return;
    }
    handle_plugin(label, cmd, args, std::move(reply));
    return;
  }
  // The callback gets a copy because reply is still needed below when invoke returns false for an
  // unknown command.
  auto respond = reply;
  if (!dispatcher_.invoke(cmd, to_compact_json(args), label, [respond](bool ok, std::string json) { respond(ok, std::move(json)); }))
    reply(false, failure_json(Dispatcher::not_found_text(cmd)));
}

bool Bridge::path_allowed(const std::string& path) const {
  std::lock_guard lock(paths_mutex_);
  // Exactly the text the dialog returned: another spelling could reach another file
  // through a symbolic link.
  return dialog_paths_.contains(path);
}

// Accepts one path as a string or several as an array, and ignores other values such as null.
// Paths accumulate across dialogs, so an earlier choice stays writable after a later one.
void Bridge::allow_dialog_result(const Json& value) {
  std::lock_guard lock(paths_mutex_);
  if (value.is_string()) dialog_paths_.insert(value.get<std::string>());
  if (value.is_array())
    for (const auto& item : value)
      if (item.is_string()) dialog_paths_.insert(item.get<std::string>());
}

void Bridge::handle_plugin(const std::string& label, const std::string& key, const Json& args, Reply reply) {
  // Holds reply by reference, so it suits only answers given before this function returns and
  // before reply is moved away.
  auto answer = [&reply](const Handler& result) {
    if (result) reply(true, to_compact_json(*result));
    else reply(false, failure_json(result.error()));
  };
  // Copies reply because the dialog may finish after this function has returned. The paths are
  // recorded before the answer goes out, so the page can write to its choice as soon as it hears
  // of it.
  auto dialog_done = [this, reply](Handler result) {
    if (result) allow_dialog_result(*result);
    if (result) reply(true, to_compact_json(*result));
    else reply(false, failure_json(result.error()));
  };
  // Accepts both {"options": {...}} and the options placed directly in args.
  auto options = [&args]() -> Json {
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : args;
  };

  if (key == "plugin:event|listen") {
    auto name = event_arg(args);
    // Only hands out a number: no listener is stored here, which is why unlisten merely checks the
    // name. fetch_add returns the old value, so simultaneous calls get different ids.
    return answer(name ? Handler(Json(next_listener_id_.fetch_add(1))) : std::unexpected(name.error()));
  }
  if (key == "plugin:event|unlisten") {
    auto name = event_arg(args);
    return answer(name ? Handler(Json(nullptr)) : std::unexpected(name.error()));
  }
  if (key == "plugin:event|emit") {
    auto name = event_arg(args);
    if (name) app_.emit(*name, payload_arg(args));
    return answer(name ? Handler(Json(nullptr)) : std::unexpected(name.error()));
  }
  if (key == "plugin:event|emit_to") {
    auto name = event_arg(args);
    if (!name) return answer(std::unexpected(name.error()));
    // Both "main" and {"label": "main"} name the window main; other forms leave the target empty
    // and are refused below.
    std::string target;
    if (auto it = args.find("target"); it != args.end()) {
      if (it->is_string()) target = it->get<std::string>();
      else if (it->is_object() && it->contains("label") && (*it)["label"].is_string())
        target = (*it)["label"].get<std::string>();
    }
    if (target.empty()) return answer(std::unexpected("missing or invalid argument `target`"));
    app_.emit_to(target, *name, payload_arg(args));
    return answer(Json(nullptr));
  }
  if (key == "plugin:window|start_dragging") {
    auto done = host_.start_dragging(label);
    return answer(done ? Handler(Json(nullptr)) : std::unexpected(done.error()));
  }
  if (key == "plugin:clipboard-manager|write_text") {
    auto text = string_arg(args, "text");
    if (!text) return answer(std::unexpected(text.error()));
    auto done = host_.write_clipboard_text(*text);
    return answer(done ? Handler(Json(nullptr)) : std::unexpected(done.error()));
  }
  if (key == "plugin:clipboard-manager|write_image") {
    auto image = string_arg(args, "image");
    if (!image) return answer(std::unexpected(image.error()));
    // Decoded first, so a malformed image leaves the clipboard untouched.
    auto png = base64::decode(*image);
    if (!png) return answer(std::unexpected(fmt::format("invalid argument `image`: {}", png.error())));
    auto done = host_.write_clipboard_image(*png);
    return answer(done ? Handler(Json(nullptr)) : std::unexpected(done.error()));
  }
  if (key == "plugin:dialog|open") return host_.open_dialog(label, options(), dialog_done);
  if (key == "plugin:dialog|save") return host_.save_dialog(label, options(), dialog_done);
  if (key == "plugin:dialog|message") {
    // Does not use dialog_done, because a message box's result must not be taken for a writable
    // path.
    return host_.message_dialog(label, args, [reply](Handler result) {
      if (result) reply(true, to_compact_json(*result));
      else reply(false, failure_json(result.error()));
    });
  }
  if (key == "plugin:fs|write_text_file") {
    auto path = string_arg(args, "path");
    if (!path) return answer(std::unexpected(path.error()));
    auto contents = string_arg(args, "contents");
    if (!contents) return answer(std::unexpected(contents.error()));
    // Compared before the file is touched, so a refused path is neither created nor emptied.
    if (!path_allowed(*path))
      return answer(std::unexpected(fmt::format("forbidden path: {}, only a path chosen in a file dialog may be written", *path)));
    auto written = write_file(*path, *contents);
    return answer(written ? Handler(Json(nullptr)) : std::unexpected(written.error()));
  }
  if (key == "plugin:shell|open") {
    auto path = string_arg(args, "path");
    if (!path) return answer(std::unexpected(path.error()));
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
      return answer(std::unexpected("Scoped shell IO error: opening with a chosen program is not allowed"));
    if (!shell_open_allowed(*path))
      return answer(std::unexpected(fmt::format("Scoped shell IO error: {} is not an allowed address", *path)));
    auto done = host_.open_external(*path);
    return answer(done ? Handler(Json(nullptr)) : std::unexpected(done.error()));
  }
  if (key == "plugin:app|version") return answer(Json(std::string(build::kVersion)));
  if (key == "plugin:process|restart") {
    // Answered before the restart, since the page may not be reachable afterwards.
    answer(Json(nullptr));
    host_.restart();
    return;
  }
  if (key == "plugin:updater|check" || key == "plugin:updater|download_and_install" || key == "plugin:updater|cancel")
    return handle_updater(label, key, args, std::move(reply));
  // Granted by the table, but no page of this application uses it.
  answer(std::unexpected(fmt::format("{}: the application does not offer this operation", refused_operation_text(key))));
}

void Bridge::handle_updater(const std::string& label, const std::string& key, const Json& args, Reply reply) {
  // Owns a copy of reply, because it may run on a blocking thread after this function has
  // returned.
  auto finish = [reply](const std::expected<Json, std::string>& result) {
    if (result) reply(true, to_compact_json(*result));
    else reply(false, failure_json(result.error()));
  };
  if (key == "plugin:updater|check") {
    // The job holds its own reference to the updater and does not use the bridge itself, so it
    // does not depend on the bridge's lifetime.
    rt::spawn_blocking_detached([updater = updater_, finish] { finish(updater->check()); });
    return;
  }
  // Negative or fractional ids are refused here, which makes the conversion to uint64_t below
  // lossless.
  auto rid = args.find("rid");
  if (rid == args.end() || !rid->is_number_unsigned())
    return finish(std::unexpected("missing or invalid argument `rid`"));
  if (key == "plugin:updater|cancel") {
    // Runs on the calling thread rather than as a job, so it need not wait for a blocking thread
    // while an install occupies one.
    updater_->cancel(rid->get<uint64_t>());
    return finish(Json(nullptr));
  }
  auto channel = string_arg(args, "onEvent");
  if (!channel) return finish(std::unexpected(channel.error()));
  // The page chooses this name and progress is emitted under it, so it must obey the same rule as
  // other event names.
  if (!valid_event_name(*channel)) return finish(std::unexpected("invalid argument `onEvent`: not an event name"));
  // Progress goes to the calling window only; the page ends listening once the call settles,
  // and the answer is sent after the last report.
  rt::spawn_blocking_detached([updater = updater_, &app = app_, label, channel = *channel, id = rid->get<uint64_t>(),
                               finish] {
    // The reporter refers to the job's own captures, so it may be called only until
    // download_and_install returns. The app is held by reference and must outlive the job.
    auto installed = updater->download_and_install(id, [&](const Json& event) { app.emit_to(label, channel, event); });
    finish(installed ? std::expected<Json, std::string>(Json(nullptr)) : std::unexpected(installed.error()));
  });
}

}  // namespace quorin::platform
