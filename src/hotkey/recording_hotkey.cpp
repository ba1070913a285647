/*
 * Puts the recording hotkey in force and carries out its presses and releases. A key combination
 * is registered with the global-shortcut facility, whose callback enters on_recording_shortcut;
 * other hotkeys are only stored in current_hotkey, where the input monitor finds them and calls
 * the same start, toggle and stop handlers. The handlers share the hotkey gate: try_begin admits a
 * press, pressed is cleared on release or failure, and start_pending makes a stop wait for a start
 * still under way.
 */
#include "hotkey/recording_hotkey.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "common/runtime.h"
#include "common/unicode.h"
#include "hotkey/hotkeys.h"
#include "recording/recording_state.h"
#include "settings/ui_settings.h"

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey";

// The callback holds plain pointers to the application and to Hotkeys, so both must outlive the
// registration. The hotkey text is copied into it and names the press in the handlers.
std::expected<void, std::string> register_chord(AppHandle& app, Hotkeys& hotkeys, const KeyChord& chord,
                                                const std::string& hotkey) {
  auto shortcuts = hotkeys.shortcuts();
  if (!shortcuts) return std::unexpected(std::string("没有可用的全局快捷键服务（未连接 X 显示服务器）"));
  AppHandle* handle = &app;
  Hotkeys* owner = &hotkeys;
  return shortcuts->register_chord(chord, [handle, owner, hotkey](platform::input::ShortcutState state) {
    on_recording_shortcut(hotkey, *handle, *owner, state);
  });
}

// The key combination of a registered hotkey text, if it is one.
std::optional<KeyChord> chord_of(const std::string& hotkey) {
  if (hotkey.empty()) return std::nullopt;
  auto normalized = normalize_hotkey(hotkey);
  if (!normalized || classify_hotkey(*normalized) != HotkeyKind::KeyCombination) return std::nullopt;
  auto combination = parse_key_combination(*normalized);
  if (!combination) return std::nullopt;
  return *combination;
}

void emit_shortcut_pressed(AppHandle& app, const std::string& hotkey) {
  if (app.get_window("widget")) app.emit("global-shortcut-pressed", Json(hotkey));
}

// Trimming only decides whether the setting is blank. Text of spaces gives the default, while any
// other text is returned as stored, surrounding spaces included.
std::string stored_or_default(const settings::UiSettings& ui) {
  const std::string_view stored = unicode::trim(ui.recording_hotkey);
  return stored.empty() ? std::string(kDefaultHotkey) : ui.recording_hotkey;
}

}  // namespace

// Text that cannot be normalized or is refused as a single modifier returns before anything is
// touched, so the previous hotkey stays registered.
Outcome register_recording_hotkey(AppHandle& app, Hotkeys& hotkeys, std::string_view text) {
  auto normalized = normalize_hotkey(text);
  if (!normalized) return std::unexpected(normalized.error());
  const std::string hotkey = *normalized;
  if (auto refused = refuse_single_modifier(hotkey)) return std::unexpected(*refused);

  AppState& state = app.state();
  const std::string previous = state.current_hotkey.get();
  const std::optional<KeyChord> previous_combination = chord_of(previous);
  // From here until the new registration succeeds the old combination is not registered, which is
  // why the failures below leave through refused.
  if (previous_combination) {
    if (auto shortcuts = hotkeys.shortcuts()) (void)shortcuts->unregister_chord(*previous_combination);
  }

  if (classify_hotkey(hotkey) != HotkeyKind::KeyCombination) {
    logging::info(kTarget, "设置内部监听快捷键: " + hotkey);
    // Set before the notification, because the monitor's renewal reads current_hotkey to choose
    // its grabs.
    state.current_hotkey.set(hotkey);
    hotkeys.hotkey_changed();
    return {};
  }

  // If P is in force and N cannot be registered, P is registered again and N's error is returned.
  // current_hotkey was not touched and still reads P. A previous hotkey that is no combination
  // needs no restoring, since the monitor goes by current_hotkey.
  auto refused = [&](std::string error) -> Outcome {
    // The hotkey in force keeps working instead of leaving none.
    if (previous_combination) {
      if (auto again = register_chord(app, hotkeys, *previous_combination, normalized_or_same(previous)); !again) {
        logging::warn(kTarget, fmt::format("[快捷键] 恢复原快捷键 {} 失败: {}", previous, again.error()));
      }
    }
    return std::unexpected(std::move(error));
  };
  auto combination = parse_key_combination(hotkey);
  if (!combination) return refused(fmt::format("无法解析快捷键 {}: {}", hotkey, combination.error().message));
  if (auto registered = register_chord(app, hotkeys, *combination, hotkey); !registered) {
    return refused("注册快捷键失败: " + registered.error());
  }
  // Also notified for a combination, so that the monitor can let go of an input the previous
  // hotkey needed.
  state.current_hotkey.set(hotkey);
  hotkeys.hotkey_changed();
  return {};
}

void init_recording_hotkey(AppHandle& app, Hotkeys& hotkeys) {
  const std::string chosen = normalized_or_same(stored_or_default(settings::load_ui_settings()));
  std::string in_force = chosen;
  if (auto registered = register_recording_hotkey(app, hotkeys, chosen); !registered) {
    logging::warn(kTarget,
                  fmt::format("[快捷键初始化] 注册快捷键 {} 失败: {}, 回退到默认值", chosen, registered.error()));
    if (auto fallback = register_recording_hotkey(app, hotkeys, kDefaultHotkey); fallback) {
      in_force = kDefaultHotkey;
    } else {
      logging::error(kTarget, "[快捷键初始化] 注册默认快捷键失败: " + fallback.error());
    }
  }
  // Decisive when both registrations failed: the chosen text is then recorded even though neither
  // attempt stored a hotkey.
  app.state().current_hotkey.set(in_force);
}

// The mode is read anew for each event. A release clears pressed in both modes but stops the
// recording only in hold mode; a press goes to a worker, so the facility's callback does not wait
// for the recording to start.
void on_recording_shortcut(const std::string& hotkey, AppHandle& app, Hotkeys& hotkeys,
                           platform::input::ShortcutState state) {
  const bool hold = settings::load_ui_settings().hold_to_record;
  HotkeyGate& gate = *app.state().hotkey_gate;
  AppHandle* handle = &app;
  if (state == platform::input::ShortcutState::Released) {
    gate.pressed = false;
    if (!hold) return;
    handle_hotkey_stop(app, hotkeys, [](Outcome stopped) {
      if (!stopped) logging::error(kTarget, "[快捷键] Hold模式停止录音失败: " + stopped.error());
    });
    return;
  }
  if (hold) {
    // Set on this thread before the task is queued. Set inside the task, it could come too late
    // for a quick release, which would see no pending start, find no recording and leave the later
    // one running.
    gate.start_pending = true;
    rt::spawn_blocking_detached([handle, hotkey] {
      auto started = handle_hotkey_start(*handle, hotkey);
      handle->state().hotkey_gate->start_pending = false;
      if (!started) {
        logging::error(kTarget, fmt::format("[快捷键] Hold模式开始录音失败: {}, 错误: {}", hotkey, started.error()));
      }
    });
    return;
  }
  rt::spawn_blocking_detached([handle, owner = &hotkeys, hotkey] {
    if (auto toggled = handle_hotkey_toggle(*handle, *owner, hotkey); !toggled) {
      logging::error(kTarget, fmt::format("[快捷键] Toggle模式切换录音失败: {}, 错误: {}", hotkey, toggled.error()));
    }
  });
}

void toggle_recording_hotkey(AppHandle& app, Hotkeys& hotkeys) {
  AppHandle* handle = &app;
  rt::spawn_blocking_detached([handle, owner = &hotkeys] {
    const std::string hotkey = handle->state().current_hotkey.get();
    auto toggled = handle_hotkey_toggle(*handle, *owner, hotkey);
    // The press's release, which no key brings here.
    handle->state().hotkey_gate->pressed = false;
    if (!toggled) {
      logging::error(kTarget, fmt::format("[快捷键] Toggle模式切换录音失败: {}, 错误: {}", hotkey, toggled.error()));
    }
  });
}

// A press the gate does not admit, or one made while already recording, counts as success and does
// nothing. Only a start that was tried and failed returns an error, and it clears pressed itself
// instead of leaving that to the release.
Outcome handle_hotkey_start(AppHandle& app, const std::string& hotkey) {
  AppState& state = app.state();
  if (!state.hotkey_gate->try_begin(kRecordingHotkeyInterval)) return {};
  // The press stays admitted until its release.
  if (state.is_recording.get()) return {};
  logging::info(kTarget, "[Hold模式] 按下开始录音: " + hotkey);
  if (auto started = recording::start_recording_internal(app); !started) {
    state.hotkey_gate->pressed = false;
    return started;
  }
  emit_shortcut_pressed(app, hotkey);
  return {};
}

Outcome handle_hotkey_toggle(AppHandle& app, Hotkeys& hotkeys, const std::string& hotkey) {
  AppState& state = app.state();
  if (!state.hotkey_gate->try_begin(kRecordingHotkeyInterval)) return {};
  // Taken before the toggle, which changes the state; the owner's bookkeeping below depends on
  // what held before it.
  const bool was_recording = state.is_recording.get();
  if (was_recording) {
    const std::optional<std::string> owner = state.active_template_shortcut.get();
    // A recording can be ended only by the hotkey that started it: if A is the owner, a toggle
    // from B is ignored. With no owner recorded, any hotkey may end it.
    if (owner && *owner != hotkey) {
      logging::debug(kTarget, fmt::format("[Toggle模式] {} 被忽略 - 录音由 {} 开始", hotkey, *owner));
      state.hotkey_gate->pressed = false;
      return {};
    }
  }
  logging::info(kTarget, "[Toggle模式] 快捷键触发: " + hotkey);
  // The owner is recorded before the start and taken back if the start fails, so a failed attempt
  // leaves no owner. A failed stop leaves the owner as it was.
  if (!was_recording) state.active_template_shortcut.set(hotkey);
  if (auto toggled = recording::toggle_recording_internal(app, hotkeys.enqueue()); !toggled) {
    state.hotkey_gate->pressed = false;
    if (!was_recording) state.active_template_shortcut.set(std::nullopt);
    return toggled;
  }
  if (!was_recording) state.hotkey_gate->pressed = false;
  emit_shortcut_pressed(app, hotkey);
  return {};
}

// Whether a recording runs is asked only after the wait, since the pending start may have failed
// in the meantime. With nothing to stop, done still gets a success. The sink is copied, so the
// later task does not go back to hotkeys for it.
void handle_hotkey_stop(AppHandle& app, Hotkeys& hotkeys, Done done) {
  AppHandle* handle = &app;
  after_pending_start(app, kTarget, "[Hold模式] 等待录音启动超时，强制继续",
                      [handle, enqueue = hotkeys.enqueue(), done = std::move(done)] {
                        const bool recording = handle->state().is_recording.get();
                        logging::info(kTarget,
                                      fmt::format("[DEBUG] handle_hotkey_stop 检测 is_recording = {}", recording));
                        if (!recording) return done({});
                        logging::info(kTarget, "[Hold模式] 松开停止录音");
                        done(recording::stop_recording_internal(*handle, enqueue));
                      });
}

// Looks once on the caller's thread and, while a start is pending, again from a timer every
// kPendingStartPoll, so no thread is blocked. Once the flag clears or more than kPendingStartLimit
// has passed, then runs on a blocking worker; a timeout is logged but does not cancel it.
void after_pending_start(AppHandle& app, const char* target, std::string timeout_line, std::function<void()> then) {
  const auto since = std::chrono::steady_clock::now();
  std::shared_ptr<HotkeyGate> gate = app.state().hotkey_gate;
  // The function refers to itself only weakly, since a strong reference would form a cycle and
  // never be freed. This local keeps it alive for the first look, and after the last look nothing
  // holds it.
  auto look = std::make_shared<std::function<void()>>();
  *look = [gate, since, target, timeout_line = std::move(timeout_line), then = std::move(then),
           weak = std::weak_ptr<std::function<void()>>(look)] {
    if (gate->start_pending) {
      if (std::chrono::steady_clock::now() - since <= kPendingStartLimit) {
        // The timer holds the next look alive until it fires.
        if (auto next = weak.lock()) rt::spawn_after(kPendingStartPoll, [next] { (*next)(); });
        return;
      }
      logging::warn(target, timeout_line);
    }
    rt::spawn_blocking_detached(then);
  };
  (*look)();
}

}  // namespace quorin::hotkey
