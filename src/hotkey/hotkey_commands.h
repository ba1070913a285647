#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/dispatcher.h"
#include "platform/audio/audio_input.h"
#include "platform/session/desktop_session.h"

namespace quorin::hotkey {

class Hotkeys;

// What the hotkey settings can offer in `session`: {"single_modifiers":["Alt"]} (the modifiers
// that may be a hotkey alone), "hold" (a release is heard wherever the focus is, so hold to
// talk works), "mouse_buttons", "desktop_shortcut" (dictating from any window needs the
// desktop's own shortcut running `quorin --toggle`) and "session" ("x11" or "wayland").
Json get_hotkey_capabilities(const platform::session::SessionChoice& session);
// {"current": hotkey}: the hotkey in force (the stored one when none is yet), registered
// anew; F2 when it cannot be, without saving that.
std::expected<Json, std::string> get_recording_hotkey(AppHandle& app, Hotkeys& hotkeys);
// Validates, checks against the templates' shortcuts, registers, saves and announces a new
// recording hotkey.
std::expected<void, std::string> set_recording_hotkey(AppHandle& app, Hotkeys& hotkeys, const std::string& hotkey);

// The argument of set_recording_hotkey: {"hotkey": text}, or an array of that one text.
std::expected<std::string, std::string> hotkey_payload_from_json(const Json& value);

bool get_hold_to_record_setting();
// Saves the mode, registers the stored hotkey again for it and refreshes the settings
// snapshot; a refused registration is the answer (the mode stays saved, no refresh).
std::expected<void, std::string> set_hold_to_record_setting(AppHandle& app, Hotkeys& hotkeys, bool enabled);
bool get_keep_microphone_alive_setting();

// Saves the switch, then opens (true) or closes (false) the persistent microphone on
// `host`. A microphone that cannot be opened is only a warning: the switch stays on and
// the next start-up tries again.
std::expected<void, std::string> set_keep_microphone_alive_setting(AppHandle& app, bool enabled,
                                                                   platform::audio::AudioHost& host);

// The whole settings record as stored.
Json get_ui_settings();

// The GNOME custom keybinding that runs `quorin --toggle`, for sessions where the desktop
// gives an ordinary program no hotkey of its own.
inline constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* kCustomKeybindingSchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr const char* kToggleShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quorin/";

// The strings of a GVariant string array as gsettings prints it ("@as []", "['/a/', '/b/']").
std::expected<std::vector<std::string>, std::string> parse_gvariant_strings(std::string_view text);
// A string as GVariant text: in single quotes, `'` and `\` escaped with a backslash.
std::string gvariant_string(std::string_view value);
// Strings as a GVariant string array ("@as []" when there are none).
std::string gvariant_strings(const std::vector<std::string>& values);
// A normalised key combination in GNOME's accelerator notation ("shift+control+KeyA" gives
// "<Control><Shift>a", "F2" gives "F2"); a mouse button or a modifier alone is refused.
std::expected<std::string, std::string> gnome_binding_of(std::string_view hotkey);
// Adds (or renews) the custom keybinding named "Quorin" that runs `program --toggle` on
// `hotkey` through gsettings, keeping the other custom keybindings. Blocking.
std::expected<void, std::string> create_toggle_shortcut(const std::filesystem::path& program,
                                                        const std::string& hotkey);

// The commands of the hotkey module: the recording hotkey (through `hotkeys`), its own
// switches, the data set and the text steps.
void register_commands(Dispatcher& dispatcher, const std::shared_ptr<Hotkeys>& hotkeys);

}  // namespace quorin::hotkey
