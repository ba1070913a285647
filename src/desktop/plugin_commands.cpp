/*
 * Implements the framework operations that pages call by name. register_plugin_commands binds each
 * handler to one shared PluginState; a handler reads its arguments from the context, checks them,
 * then calls the host, the app's events, the updater or the file writer. Bad input comes back as a
 * failure text for the page. Dialogs answer later through a callback, which also records the
 * returned paths, and the file operation writes to those paths only. A page must therefore have
 * been through a dialog before it can write.
 */
#include "desktop/plugin_commands.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include "build_config.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/runtime.h"
#include "desktop/permissions.h"
#include "desktop/updater/updater.h"

namespace quorin::desktop {
namespace {

// What the operations share for the life of the program.
struct PluginState : std::enable_shared_from_this<PluginState> {
  PluginState(PluginHost& h, std::shared_ptr<updater::Updater> u) : host(h), updater(std::move(u)) {}

  // Whether the page may write to this path: a dialog returned it during this run.
  bool path_allowed(const std::string& path) {
    std::lock_guard lock(paths_mutex);
    // Exactly the text the dialog returned: another spelling could reach another file
    // through a symbolic link.
    return dialog_paths.contains(path);
  }

  // Takes a single path or a list of them. The null of a cancelled dialog adds nothing, and a path
  // chosen twice is stored once. Paths are never removed, so a choice stays writable until the
  // program ends.
  void allow_dialog_result(const Json& value) {
    std::lock_guard lock(paths_mutex);
    if (value.is_string()) dialog_paths.insert(value.get<std::string>());
    if (value.is_array())
      for (const auto& item : value)
        if (item.is_string()) dialog_paths.insert(item.get<std::string>());
  }

  PluginHost& host;
  // Shared with the blocking work of a check or an install.
  std::shared_ptr<updater::Updater> updater;
  // fetch_add returns the value before the increment, so the first listener gets 1, the next 2,
  // and 0 is never handed out at the start.
  std::atomic<uint64_t> next_listener_id{1};
  std::mutex paths_mutex;
  std::set<std::string> dialog_paths;
};

using Operation = CommandResult (*)(CommandContext&, PluginState&);

std::unexpected<CommandFailure> failure(std::string text) { return std::unexpected(CommandFailure(std::move(text))); }

CommandResult value_or_failure(const std::expected<Json, std::string>& result) {
  if (!result) return failure(result.error());
  return *result;
}

// The arguments object the page sent.
const Json& arguments(const CommandContext& ctx) {
  // Static because the function returns a reference. A payload that is absent or not an object is
  // read as this empty object, so the handlers report a missing argument instead of failing on the
  // lookup.
  static const Json none = Json::object();
  const auto& payload = ctx.args.payload();
  return payload && payload->is_object() ? *payload : none;
}

// Event names as the framework accepts them.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes. "update:progress/1" is accepted, "update progress" is not.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// An absent key and a value of another type give the same error; an empty string is accepted, and
// callers that need more check it themselves.
std::expected<std::string, std::string> string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return std::unexpected(fmt::format("missing or invalid argument `{}`", key));
  return it->get<std::string>();
}

std::expected<std::string, std::string> event_arg(const Json& args) {
  auto name = string_arg(args, "event");
  if (!name) return name;
  if (!valid_event_name(*name))
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

// An event sent without a payload carries null, the same as one sent with an explicit null.
Json payload_arg(const Json& args) {
  auto it = args.find("payload");
  return it == args.end() ? Json(nullptr) : *it;
}

// A dialog's options: the `options` object, or the arguments themselves.
Json dialog_options(const Json& args) {
  auto it = args.find("options");
  return it != args.end() && it->is_object() ? *it : args;
}

// The channel of a dialog's answer; the paths it returns become writable.
PluginHost::Done dialog_answer(CommandContext& ctx, PluginState& state) {
  // The callback may run long after the handler has returned, so it owns the reply channel and a
  // share of the state and keeps nothing of `ctx`.
  return [reply = ctx.answer_later(), state = state.shared_from_this()](std::expected<Json, std::string> result) {
    // Recorded before the reply goes out: the page may ask to write to the path as soon as it
    // learns it.
    if (result) state->allow_dialog_result(*result);
    reply(value_or_failure(result));
  };
}

CommandResult event_listen(CommandContext& ctx, PluginState& state) {
  auto name = event_arg(arguments(ctx));
  if (!name) return failure(name.error());
  return Json(state.next_listener_id.fetch_add(1));
}

// Only the name is checked. event_listen stores nothing under the id it gives out, so there is
// nothing to release here.
CommandResult event_unlisten(CommandContext& ctx, PluginState&) {
  auto name = event_arg(arguments(ctx));
  if (!name) return failure(name.error());
  return Json(nullptr);
}

CommandResult event_emit(CommandContext& ctx, PluginState&) {
  const Json& args = arguments(ctx);
  auto name = event_arg(args);
  if (!name) return failure(name.error());
  ctx.app.emit(*name, payload_arg(args));
  return Json(nullptr);
}

CommandResult event_emit_to(CommandContext& ctx, PluginState&) {
  const Json& args = arguments(ctx);
  auto name = event_arg(args);
  if (!name) return failure(name.error());
  // Both forms of target come down to a label: "main" and {"kind": "Window", "label": "main"} each
  // give "main". Any other shape leaves this empty and is refused below, as is an empty label.
  std::string target;
  if (auto it = args.find("target"); it != args.end()) {
    if (it->is_string())
      target = it->get<std::string>();
    else if (it->is_object() && it->contains("label") && (*it)["label"].is_string())
      target = (*it)["label"].get<std::string>();
  }
  if (target.empty()) return failure("missing or invalid argument `target`");
  ctx.app.emit_to(target, *name, payload_arg(args));
  return Json(nullptr);
}

CommandResult window_start_dragging(CommandContext& ctx, PluginState& state) {
  return null_or_error(state.host.start_dragging(ctx.label));
}

CommandResult clipboard_write_text(CommandContext& ctx, PluginState& state) {
  auto text = string_arg(arguments(ctx), "text");
  if (!text) return failure(text.error());
  return null_or_error(state.host.write_clipboard_text(*text));
}

CommandResult clipboard_write_image(CommandContext& ctx, PluginState& state) {
  auto image = string_arg(arguments(ctx), "image");
  if (!image) return failure(image.error());
  // Decoded before the host is called, so text that is not Base64 is reported as a bad argument
  // and leaves the clipboard alone.
  auto png = base64::decode(*image);
  if (!png) return failure(fmt::format("invalid argument `image`: {}", png.error()));
  return null_or_error(state.host.write_clipboard_image(*png));
}

CommandResult dialog_open(CommandContext& ctx, PluginState& state) {
  state.host.open_dialog(ctx.label, dialog_options(arguments(ctx)), dialog_answer(ctx, state));
  return Json(nullptr);
}

CommandResult dialog_save(CommandContext& ctx, PluginState& state) {
  state.host.save_dialog(ctx.label, dialog_options(arguments(ctx)), dialog_answer(ctx, state));
  return Json(nullptr);
}

CommandResult dialog_message(CommandContext& ctx, PluginState& state) {
  // Does not use dialog_answer: what a message box returns is no chosen file and must not become a
  // writable path.
  state.host.message_dialog(
      ctx.label, arguments(ctx),
      [reply = ctx.answer_later()](std::expected<Json, std::string> result) { reply(value_or_failure(result)); });
  return Json(nullptr);
}

CommandResult fs_write_text_file(CommandContext& ctx, PluginState& state) {
  const Json& args = arguments(ctx);
  auto path = string_arg(args, "path");
  if (!path) return failure(path.error());
  auto contents = string_arg(args, "contents");
  if (!contents) return failure(contents.error());
  // Compares the path as the page sent it, so it has to pass back the dialog's text unchanged. The
  // check comes before write_file, so a refused path is not touched.
  if (!state.path_allowed(*path))
    return failure(fmt::format("forbidden path: {}, only a path chosen in a file dialog may be written", *path));
  return null_or_error(write_file(*path, *contents));
}

CommandResult shell_open(CommandContext& ctx, PluginState& state) {
  const Json& args = arguments(ctx);
  auto path = string_arg(args, "path");
  if (!path) return failure(path.error());
  // An explicit null counts as absent. Any other value asks for a particular program and is
  // refused, even when the address itself would be allowed.
  if (auto with = args.find("with"); with != args.end() && !with->is_null())
    return failure("Scoped shell IO error: opening with a chosen program is not allowed");
  if (!shell_open_allowed(*path))
    return failure(fmt::format("Scoped shell IO error: {} is not an allowed address", *path));
  return null_or_error(state.host.open_external(*path));
}

CommandResult app_version(CommandContext&, PluginState&) { return Json(std::string(build::kVersion)); }

// The answer goes out before the event loop ends.
CommandResult process_restart(CommandContext& ctx, PluginState& state) {
  ctx.answer_later()(Json(nullptr));
  state.host.restart();
  return Json(nullptr);
}

CommandResult updater_check(CommandContext&, PluginState& state) { return value_or_failure(state.updater->check()); }

std::expected<uint64_t, std::string> rid_arg(const Json& args) {
  auto rid = args.find("rid");
  // Accepts 3, but not -1, 1.5 or "3", so the conversion below cannot wrap or truncate.
  if (rid == args.end() || !rid->is_number_unsigned()) return std::unexpected("missing or invalid argument `rid`");
  return rid->get<uint64_t>();
}

// Progress goes to the calling window only; the page ends listening once the call settles,
// and the answer is sent after the last report.
CommandResult updater_download_and_install(CommandContext& ctx, PluginState& state) {
  const Json& args = arguments(ctx);
  auto rid = rid_arg(args);
  if (!rid) return failure(rid.error());
  auto channel = string_arg(args, "onEvent");
  if (!channel) return failure(channel.error());
  // The page picks this name and progress is emitted under it, so it has to meet the same rule as
  // the other event names.
  if (!valid_event_name(*channel)) return failure("invalid argument `onEvent`: not an event name");
  // The callback borrows `ctx` and `channel` by reference, so it must not be called once
  // download_and_install has returned.
  auto installed = state.updater->download_and_install(
      *rid, [&](const Json& event) { ctx.app.emit_to(ctx.label, *channel, event); });
  return null_or_error(installed);
}

// Answers null for any well-formed rid, whatever the updater makes of it; the page learns the
// outcome from the install call.
CommandResult updater_cancel(CommandContext& ctx, PluginState& state) {
  auto rid = rid_arg(arguments(ctx));
  if (!rid) return failure(rid.error());
  state.updater->cancel(*rid);
  return Json(nullptr);
}

}  // namespace

void register_plugin_commands(Dispatcher& dispatcher, PluginHost& host, std::shared_ptr<updater::Updater> updater) {
  // Must be owned by a shared_ptr, since dialog_answer calls shared_from_this. A null `updater` is
  // replaced here, so handlers use it without a check.
  auto state = std::make_shared<PluginState>(host, updater ? std::move(updater) : std::make_shared<updater::Updater>());
  auto add = [&](const char* name, RunMode mode, Operation operation) {
    // Every registered command holds its own share of the state, which therefore lives as long as
    // any of them. The host is held by plain reference and gets no such protection.
    dispatcher.add(name, mode, [state, operation](CommandContext& ctx) { return operation(ctx, *state); });
  };
  add("plugin:event|listen", RunMode::Direct, event_listen);
  add("plugin:event|unlisten", RunMode::Direct, event_unlisten);
  add("plugin:event|emit", RunMode::Direct, event_emit);
  add("plugin:event|emit_to", RunMode::Direct, event_emit_to);
  add("plugin:window|start_dragging", RunMode::Direct, window_start_dragging);
  add("plugin:clipboard-manager|write_text", RunMode::Direct, clipboard_write_text);
  add("plugin:clipboard-manager|write_image", RunMode::Direct, clipboard_write_image);
  add("plugin:dialog|open", RunMode::Direct, dialog_open);
  add("plugin:dialog|save", RunMode::Direct, dialog_save);
  add("plugin:dialog|message", RunMode::Direct, dialog_message);
  add("plugin:fs|write_text_file", RunMode::Direct, fs_write_text_file);
  add("plugin:shell|open", RunMode::Direct, shell_open);
  add("plugin:app|version", RunMode::Direct, app_version);
  add("plugin:process|restart", RunMode::Direct, process_restart);
  // Check and install return only when their work is done, so they are registered as Blocking.
  // Cancel is Direct, so that it need not queue behind the download it is meant to stop.
  add("plugin:updater|check", RunMode::Blocking, updater_check);
  add("plugin:updater|download_and_install", RunMode::Blocking, updater_download_and_install);
  add("plugin:updater|cancel", RunMode::Direct, updater_cancel);
}

}  // namespace quorin::desktop
