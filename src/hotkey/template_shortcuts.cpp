/*
 * Lets a prompt template's own shortcut start and stop recordings, in hold mode or toggle mode.
 * Events arrive either through the global-shortcut handler or through the TemplateShortcuts
 * adapter, and both ways end in the same press, toggle and release functions. These share the
 * recording state, the owning shortcut and the hotkey gate in AppState: the owner is stored before
 * a recording starts, and a later stop is carried out only for that owner. A hold release must
 * first wait until no start is pending, otherwise it could look before the recording is running
 * and leave it on.
 */
#include "hotkey/template_shortcuts.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/quoted.h"
#include "common/runtime.h"
#include "common/unicode.h"
#include "hotkey/hotkey_binding.h"
#include "hotkey/hotkeys.h"
#include "prompt_template/template_service.h"
#include "prompt_template/template_shortcut.h"
#include "settings/ui_settings.h"

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::prompt_template::shortcut";
// Appended to the prefix of a failed registration or a failed removal, so both name the same
// cause.
constexpr const char* kNoFacility = "没有可用的全局快捷键服务（未连接 X 显示服务器）";

// "None", or "Some(\"MouseMiddle\")": the shortcut that owns the running recording.
std::string owner_text(const std::optional<std::string>& owner) {
  return owner ? "Some(" + quote(*owner) + ")" : std::string("None");
}

// Records the template as the owner of the recording about to start; undone when it fails.
Outcome start_for_template(AppHandle& app, const std::string& id, const std::string& shortcut) {
  AppState& state = app.state();
  // The owner is stored before the start, so that a release or second press that finds the
  // recording running also finds whose it is. Nothing is undone here: each caller must call
  // forget_template when the start fails.
  state.active_template_id.set(id);
  state.active_template_shortcut.set(shortcut);
  return recording::start_recording_internal(app);
}

// Clears the id and the shortcut together, so a failed start leaves neither behind to be taken for
// the owner of a later recording.
void forget_template(AppState& state) {
  state.active_template_id.set(std::nullopt);
  state.active_template_shortcut.set(std::nullopt);
}

class StoredTemplateShortcuts : public TemplateShortcuts {
 public:
  std::expected<std::optional<std::string>, std::string> find(const std::string& shortcut) override {
    // normalize_hotkey is handed to the lookup, so stored shortcuts are compared in the same
    // notation that registration uses. An error means the lookup failed; an empty optional means
    // that no template has this shortcut.
    auto found = prompt_template::find_template_by_shortcut(shortcut, normalize_hotkey);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>{};
    return std::optional<std::string>((*found)->id);
  }

  std::expected<std::vector<std::string>, std::string> shortcuts() override {
    auto templates = prompt_template::list_templates();
    if (!templates) return std::unexpected(templates.error());
    std::vector<std::string> out;
    for (const auto& record : *templates) {
      if (!record.shortcut) continue;
      // A stored shortcut that does not normalise stands for itself, trimmed.
      auto normalized = normalize_hotkey(*record.shortcut);
      out.push_back(normalized ? *normalized : std::string(unicode::trim(*record.shortcut)));
    }
    return out;
  }

  Outcome pressed(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                  bool hold) override {
    return on_template_shortcut_pressed(app, hotkeys, id, shortcut, hold);
  }

  void released(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                Done done) override {
    on_template_shortcut_released(app, hotkeys, id, shortcut, std::move(done));
  }
};

// Gives the templates module access to the hotkey notation and the facility without exposing
// Hotkeys itself. It shares ownership of Hotkeys, which therefore lives at least as long as this
// channel.
class HotkeyTemplateChannel : public prompt_template::ShortcutChannel {
 public:
  explicit HotkeyTemplateChannel(std::shared_ptr<Hotkeys> hotkeys) : hotkeys_(std::move(hotkeys)) {}

  std::expected<std::string, std::string> normalize(std::string_view text) const override {
    return normalize_hotkey(text);
  }

  // Whatever is not a key combination is left to the input monitor; such shortcuts must not be
  // passed to register_combination.
  bool watched_by_monitor(std::string_view normalized) const override {
    return classify_hotkey(normalized) != HotkeyKind::KeyCombination;
  }

  std::expected<void, std::string> register_combination(AppHandle& app, const std::string& id,
                                                        const std::string& normalized) override {
    auto combination = parse_key_combination(normalized);
    if (!combination) {
      return std::unexpected(fmt::format("无法解析快捷键 {}: {}", normalized, combination.error().message));
    }
    auto facility = hotkeys_->shortcuts();
    if (!facility) return std::unexpected(std::string("注册快捷键失败: ") + kNoFacility);
    // The handler keeps plain pointers, so the application handle and Hotkeys must outlive the
    // registration. The id and the shortcut are copied, since the arguments are gone when an event
    // arrives.
    AppHandle* handle = &app;
    Hotkeys* hotkeys = hotkeys_.get();
    auto registered =
        facility->register_chord(*combination, [handle, hotkeys, id, normalized](platform::input::ShortcutState state) {
          template_shortcut_handler(*handle, *hotkeys, id, normalized, state);
        });
    if (!registered) return std::unexpected("注册快捷键失败: " + registered.error());
    return {};
  }

  std::expected<void, std::string> unregister_combination(const std::string& normalized) override {
    // The chord is derived again from the text, so the caller must pass the same normalised text
    // it registered with.
    auto combination = parse_key_combination(normalized);
    if (!combination) {
      return std::unexpected(fmt::format("无法解析快捷键 {}: {}", normalized, combination.error().message));
    }
    auto facility = hotkeys_->shortcuts();
    if (!facility) return std::unexpected(std::string("注销快捷键失败: ") + kNoFacility);
    if (auto done = facility->unregister_chord(*combination); !done) {
      return std::unexpected("注销快捷键失败: " + done.error());
    }
    return {};
  }

  void monitored_shortcuts_changed() override { hotkeys_->hotkey_changed(); }

 private:
  std::shared_ptr<Hotkeys> hotkeys_;
};

}  // namespace

std::shared_ptr<TemplateShortcuts> stored_template_shortcuts() { return std::make_shared<StoredTemplateShortcuts>(); }

std::shared_ptr<prompt_template::ShortcutChannel> template_shortcut_channel(std::shared_ptr<Hotkeys> hotkeys) {
  return std::make_shared<HotkeyTemplateChannel>(std::move(hotkeys));
}

void template_shortcut_handler(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                               platform::input::ShortcutState state) {
  // Read at each event, so a changed mode setting applies from the next press or release without
  // registering again.
  const bool hold = settings::load_ui_settings().hold_to_record;
  AppHandle* handle = &app;
  if (state == platform::input::ShortcutState::Released) {
    // In toggle mode the press has done all the work, so its release has no meaning.
    if (!hold) return;
    on_template_hold_release(app, hotkeys, id, shortcut, [](Outcome stopped) {
      if (!stopped) logging::error(kTarget, "[模板快捷键] Hold模式停止录音失败: " + stopped.error());
    });
    return;
  }
  if (hold) {
    // Set before the task runs, so that a release arriving first waits for this press.
    app.state().hotkey_gate->start_pending = true;
    rt::spawn_blocking_detached([handle, id, shortcut] {
      auto started = on_template_hold_press(*handle, id, shortcut);
      // Cleared here as well because on_template_hold_press returns early, without touching this
      // flag, when a recording already runs or the gate refuses. Left set, it would hold up a
      // release until the 2 s limit.
      handle->state().hotkey_gate->start_pending = false;
      if (!started) logging::error(kTarget, "[模板快捷键] Hold模式开始录音失败: " + started.error());
    });
    return;
  }
  // No start is marked as pending, since toggle releases wait for nothing. The captured `owner` is
  // the Hotkeys object, not the shortcut that owns a recording.
  rt::spawn_blocking_detached([handle, owner = &hotkeys, id, shortcut] {
    if (auto toggled = on_template_toggle(*handle, *owner, id, shortcut); !toggled) {
      logging::error(kTarget, "[模板快捷键] Toggle模式切换录音失败: " + toggled.error());
    }
  });
}

Outcome on_template_shortcut_pressed(AppHandle& app, Hotkeys& hotkeys, const std::string& id,
                                     const std::string& shortcut, bool hold) {
  return hold ? on_template_hold_press(app, id, shortcut) : on_template_toggle(app, hotkeys, id, shortcut);
}

void on_template_shortcut_released(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut,
                                   Done done) {
  on_template_hold_release(app, hotkeys, id, shortcut, std::move(done));
}

Outcome on_template_hold_press(AppHandle& app, const std::string& id, const std::string& shortcut) {
  AppState& state = app.state();
  // Tested before the gate, so a press that is ignored because a recording runs leaves the gate as
  // it was.
  if (state.is_recording.get()) {
    logging::debug(kTarget, "[模板快捷键] 已在录音中，忽略 " + shortcut);
    return {};
  }
  if (!state.hotkey_gate->try_begin(kTemplateShortcutInterval)) return {};
  logging::info(kTarget, fmt::format("[模板快捷键] Hold: {} 开始录音，模板 ID: {}", shortcut, id));
  // Needed for presses that come through on_template_shortcut_pressed, which sets no mark itself;
  // for the facility's handler it is already set.
  state.hotkey_gate->start_pending = true;
  auto started = start_for_template(app, id, shortcut);
  state.hotkey_gate->start_pending = false;
  if (!started) {
    // A failed start ends the press here, so the next one can be admitted. After a successful
    // start `pressed` stays set until on_template_hold_release stops the recording.
    state.hotkey_gate->pressed = false;
    forget_template(state);
  }
  return started;
}

Outcome on_template_toggle(AppHandle& app, Hotkeys& hotkeys, const std::string& id, const std::string& shortcut) {
  AppState& state = app.state();
  // Every path beyond this point must clear `pressed`, or later presses would be refused.
  if (!state.hotkey_gate->try_begin(kTemplateShortcutInterval)) return {};
  if (state.is_recording.get()) {
    const std::optional<std::string> owner = state.active_template_shortcut.get();
    // An absent owner never equals a shortcut, so a recording without a template shortcut is left
    // alone too. With owner "F6", a press of "F6" stops the recording and a press of "F7" is only
    // logged.
    if (owner == shortcut) {
      logging::info(kTarget, fmt::format("[模板快捷键] Toggle: {} 停止录音", shortcut));
      state.hotkey_gate->pressed = false;
      return recording::stop_recording_internal(app, hotkeys.enqueue());
    }
    logging::debug(kTarget,
                   fmt::format("[模板快捷键] Toggle: {} 被忽略 - 录音由 {} 开始", shortcut, owner_text(owner)));
    state.hotkey_gate->pressed = false;
    return {};
  }
  logging::info(kTarget, fmt::format("[模板快捷键] Toggle: {} 开始录音，模板: {}", shortcut, id));
  auto started = start_for_template(app, id, shortcut);
  // A toggle press ends with its action: the next press must be admitted to stop.
  state.hotkey_gate->pressed = false;
  if (!started) forget_template(state);
  return started;
}

void on_template_hold_release(AppHandle& app, Hotkeys& hotkeys, const std::string&, const std::string& shortcut,
                              Done done) {
  AppHandle* handle = &app;
  // If the start takes 300 ms, the gate is looked at about 30 times, 10 ms apart, and the
  // recording is then found running and stopped. The enqueue function is fetched now and kept for
  // the later stop; each path of the closure calls `done` once.
  after_pending_start(app, kTarget, "[模板快捷键] 等待录音启动超时",
                      [handle, shortcut, enqueue = hotkeys.enqueue(), done = std::move(done)] {
                        AppState& state = handle->state();
                        // Read only after the wait. No recording means that the start failed or
                        // that something else has already stopped it, and neither counts as an
                        // error of the release.
                        if (!state.is_recording.get()) return done({});
                        const std::optional<std::string> owner = state.active_template_shortcut.get();
                        // Only the recording that this shortcut started is ended by its release.
                        if (owner != shortcut) {
                          logging::debug(kTarget, fmt::format("[模板快捷键] Hold: {} 释放被忽略 - 录音由 {} 开始",
                                                              shortcut, owner_text(owner)));
                          return done({});
                        }
                        logging::info(kTarget, fmt::format("[模板快捷键] Hold: {} 停止录音", shortcut));
                        state.hotkey_gate->pressed = false;
                        done(recording::stop_recording_internal(*handle, enqueue));
                      });
}

}  // namespace quorin::hotkey
