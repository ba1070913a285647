#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "hotkey/hotkey_binding.h"
#include "platform/input/global_shortcuts.h"

// The recording hotkey: its registration, and what its presses and releases do in hold mode
// (press starts, release stops) and in toggle mode (each press starts or stops). The mode is
// read from the settings file at every event.
//
// Threads: registration runs on the event-loop thread (start-up and commands). Shortcut events
// arrive on the facility's thread and only spawn work: starts and toggles run on the blocking
// pool, since a start opens the microphone; a stop first waits, on timers of the task pool,
// for a start still under way, then stops on the blocking pool. `current_hotkey`,
// `is_recording` and `active_template_shortcut` are locked only for one read or write.
namespace quorin::hotkey {

inline constexpr std::chrono::milliseconds kRecordingHotkeyInterval{200};
inline constexpr std::chrono::milliseconds kTemplateShortcutInterval{100};
inline constexpr std::chrono::milliseconds kPendingStartPoll{10};
inline constexpr std::chrono::milliseconds kPendingStartLimit{2000};

using Outcome = std::expected<void, std::string>;
using Done = std::function<void(Outcome)>;

class Hotkeys;

// Normalises `text` and makes it the recording hotkey: the combination in force is
// unregistered first; "Alt" and the mouse buttons are left to the input monitor; a key
// combination is registered with the global-shortcut facility. A refusal of the facility
// ("注册快捷键失败: …") registers the combination in force before again.
Outcome register_recording_hotkey(AppHandle& app, Hotkeys& hotkeys, std::string_view text);

// At start-up: the stored hotkey, or F2 when it cannot be registered (not saved).
void init_recording_hotkey(AppHandle& app, Hotkeys& hotkeys);

// The facility's handler for the registered hotkey `hotkey`.
void on_recording_shortcut(const std::string& hotkey, AppHandle& app, Hotkeys& hotkeys,
                           platform::input::ShortcutState state);

// A toggle asked for from outside the keyboard (a later launch with `--toggle`, which a
// desktop's own shortcut runs where the program cannot hear keys): a press and release of the
// recording hotkey in toggle mode, whatever the mode setting. Spawns the work and returns.
void toggle_recording_hotkey(AppHandle& app, Hotkeys& hotkeys);

// Hold mode's press: starts a recording when the gate admits the press. Blocks.
Outcome handle_hotkey_start(AppHandle& app, const std::string& hotkey);
// Toggle mode's press: starts or stops, unless a template shortcut owns the recording. Blocks.
Outcome handle_hotkey_toggle(AppHandle& app, Hotkeys& hotkeys, const std::string& hotkey);
// Hold mode's release: once no start is pending, stops a running recording; `done` gets the
// outcome on the blocking pool.
void handle_hotkey_stop(AppHandle& app, Hotkeys& hotkeys, Done done);

// Runs `then` on the blocking pool once the gate has no start pending, looking every 10 ms;
// after more than 2 s it logs `timeout_line` at Warn level and runs it anyway.
void after_pending_start(AppHandle& app, const char* target, std::string timeout_line, std::function<void()> then);

}  // namespace quorin::hotkey
