/*
 * Carries out the window, autostart and UI settings commands and binds them to their names on the
 * dispatcher. The handlers translate between JSON and plain C++ calls, turning a std::expected
 * error into a failed command. The window functions look the label up on every call and treat one
 * without a window as success. The settings functions save first and announce afterwards.
 */
#include "window/window_commands.h"

#include "common/log.h"
#include "platform/system/autostart.h"
#include "settings/refresh.h"
#include "settings/switch_setter.h"
#include "settings/ui_settings.h"

namespace quorin::window {
namespace {

constexpr const char* kTarget = "quorin_lib::window::window_command";

const char* on_off(bool enabled) { return enabled ? "已启用" : "已禁用"; }

// Runs window operations in order; the first failure ends the command with its text.
template <class... Ops>
std::expected<void, std::string> in_order(Ops&&... ops) {
  // A default-constructed result is a success, so the first operation runs. The comma fold below
  // goes from left to right, and once `result` holds an error it is only carried along: when show
  // fails, set_focus is not called.
  std::expected<void, std::string> result;
  ((result = result ? ops() : result), ...);
  return result;
}

}  // namespace

std::expected<void, std::string> toggle_window_visibility(AppHandle& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return {};
  // An unreadable visibility counts as hidden, so the toggle then shows the window.
  if (w->is_visible().value_or(false)) return w->hide();
  return in_order([&] { return w->show(); }, [&] { return w->set_focus(); });
}

std::expected<void, std::string> show_window(AppHandle& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return {};
  // The shown widget has no taskbar entry, and minimize_window asks for it back. The result is
  // dropped, so a failure here does not keep the window from being shown.
  if (label == "widget") (void)w->set_skip_taskbar(true);
  return in_order([&] { return w->show(); }, [&] { return w->set_focus(); }, [&] { return w->unminimize(); });
}

std::expected<void, std::string> hide_window(AppHandle& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return {};
  return w->hide();
}

std::expected<void, std::string> minimize_window(AppHandle& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return {};
  // Undoes what show_window set for the widget, again without letting a failure stop the command.
  if (label == "widget") (void)w->set_skip_taskbar(false);
  return w->minimize();
}

std::expected<bool, std::string> get_autostart_enabled() {
  auto enabled = platform::system::autostart_is_enabled();
  if (!enabled) return enabled;
  logging::info(kTarget, fmt::format("查询自启动状态: {}", on_off(*enabled)));
  return enabled;
}

std::expected<bool, std::string> set_autostart_enabled(bool enabled) {
  if (enabled) {
    auto exe = platform::system::current_executable();
    // A failure to find the executable is passed on as the result of this step, so both failures
    // get the one prefix below.
    auto done = exe ? platform::system::autostart_enable(*exe) : std::unexpected(exe.error());
    if (!done) return std::unexpected("启用自启动失败: " + done.error());
    logging::info(kTarget, "已启用开机自启动");
  } else {
    auto done = platform::system::autostart_disable();
    if (!done) return std::unexpected("禁用自启动失败: " + done.error());
    logging::info(kTarget, "已禁用开机自启动");
  }
  return true;
}

std::expected<void, std::string> set_floating_ball_enabled(AppHandle& app, bool enabled) {
  // The switch is named by a pointer to member, so this setter and the next differ only in the
  // field, the log text and the command name.
  return settings::save_switch(app, &settings::UiSettings::floating_ball_enabled, enabled, kTarget,
                               fmt::format("悬浮球设置已更新: {}", on_off(enabled)), "set_floating_ball_enabled");
}

std::expected<void, std::string> set_mute_on_recording(AppHandle& app, bool enabled) {
  return settings::save_switch(app, &settings::UiSettings::mute_on_recording, enabled, kTarget,
                               fmt::format("录音时静音设置已更新: {}", on_off(enabled)), "set_mute_on_recording");
}

std::expected<void, std::string> save_ui_settings_command(AppHandle& app, const settings::UiSettings& settings) {
  // A failed save returns before the refresh, so no snapshot is announced for settings that were
  // not stored.
  if (auto saved = settings::save_ui_settings(settings); !saved) return saved;
  logging::info(kTarget, "[UI设置] 配置已保存");
  settings::refresh_and_emit_settings(app, "save_ui_settings_command");
  return {};
}

void register_commands(Dispatcher& d) {
  using WindowOp = std::expected<void, std::string> (*)(AppHandle&, const std::string&);
  // These four share one signature and one "label" argument, so a single handler body serves them
  // all.
  const std::pair<const char*, WindowOp> window_ops[] = {
      {"toggle_window_visibility", toggle_window_visibility},
      {"show_window", show_window},
      {"hide_window", hide_window},
      {"minimize_window", minimize_window},
  };
  for (const auto& [name, op] : window_ops) {
    // `op` is captured by value because the table is a local array, gone by the time a command
    // arrives.
    d.add(name, RunMode::Direct, [op](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(label, std::string, ctx, "label");
      return null_or_error(op(ctx.app, label));
    });
  }
  d.add("get_autostart_enabled", RunMode::Direct, [](CommandContext&) -> CommandResult {
    auto enabled = get_autostart_enabled();
    if (!enabled) return std::unexpected(CommandFailure(enabled.error()));
    return Json(*enabled);
  });
  d.add("set_autostart_enabled", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(enabled, bool, ctx, "enabled");
    auto done = set_autostart_enabled(enabled);
    if (!done) return std::unexpected(CommandFailure(done.error()));
    return Json(*done);
  });

  using Getter = bool settings::UiSettings::*;
  // A row pairs a command name with the bool member it answers, so the handler below needs no code
  // of its own per setting.
  const std::pair<const char*, Getter> getters[] = {
      {"get_floating_ball_enabled", &settings::UiSettings::floating_ball_enabled},
      {"get_mute_on_recording", &settings::UiSettings::mute_on_recording},
  };
  for (const auto& [name, member] : getters) {
    // The settings are loaded inside the handler, on each request, and not once at registration,
    // so the answer can follow later saves.
    d.add(name, RunMode::Direct,
          [member](CommandContext&) -> CommandResult { return Json(settings::load_ui_settings().*member); });
  }
  using Setter = std::expected<void, std::string> (*)(AppHandle&, bool);
  const std::pair<const char*, Setter> setters[] = {
      {"set_floating_ball_enabled", set_floating_ball_enabled},
      {"set_mute_on_recording", set_mute_on_recording},
  };
  for (const auto& [name, setter] : setters) {
    d.add(name, RunMode::Direct, [setter](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(enabled, bool, ctx, "enabled");
      return null_or_error(setter(ctx.app, enabled));
    });
  }
  // Takes a whole UiSettings object, where the setters above change one switch each.
  d.add("save_ui_settings_command", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(settings, settings::UiSettings, ctx, "settings");
    return null_or_error(save_ui_settings_command(ctx.app, settings));
  });
}

}  // namespace quorin::window
