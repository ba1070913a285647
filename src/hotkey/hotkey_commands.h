#pragma once

#include <expected>
#include <string>

#include "core/app_handle.h"
#include "core/dispatcher.h"
#include "platform/audio/audio_input.h"
#include "platform/session/desktop_session.h"

namespace quorin::hotkey {

// What the hotkey settings can offer in `session`: {"single_modifiers":["Alt"]} (the modifiers
// that may be a hotkey alone), "hold" (a release is heard wherever the focus is, so hold to
// talk works), "mouse_buttons", "desktop_shortcut" (dictating from any window needs the
// desktop's own shortcut running `quorin --toggle`) and "session" ("x11" or "wayland").
Json get_hotkey_capabilities(const platform::session::SessionChoice& session);
// {"current": hotkey}: the hotkey in force (the stored one when none is yet), registered
// anew; F2 when it cannot be, without saving that.
std::expected<Json, std::string> get_recording_hotkey(AppHandle& app);
// Validates, checks against the templates' shortcuts, registers, saves and announces a new
// recording hotkey.
std::expected<void, std::string> set_recording_hotkey(AppHandle& app, const std::string& hotkey);

// The argument of set_recording_hotkey: {"hotkey": text}, or an array of that one text.
std::expected<std::string, std::string> hotkey_payload_from_json(const Json& value);

bool get_hold_to_record_setting();
// Saves the mode, registers the stored hotkey again for it and refreshes the settings
// snapshot; a refused registration is the answer (the mode stays saved, no refresh).
std::expected<void, std::string> set_hold_to_record_setting(AppHandle& app, bool enabled);
bool get_keep_microphone_alive_setting();

// Saves the switch, then opens (true) or closes (false) the persistent microphone on
// `host`. A microphone that cannot be opened is only a warning: the switch stays on and
// the next start-up tries again.
std::expected<void, std::string> set_keep_microphone_alive_setting(AppHandle& app, bool enabled,
                                                                   platform::audio::AudioHost& host);

// The whole settings record as stored.
Json get_ui_settings();

// The commands of the hotkey module: the recording hotkey, its own switches, the data set and
// the text steps.
void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::hotkey
