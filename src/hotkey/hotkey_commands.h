#pragma once

#include <expected>
#include <string>

#include "app_handle.h"
#include "dispatcher.h"
#include "platform/audio/audio_input.h"

namespace quorin::hotkey {

bool get_hold_to_record_setting();
bool get_keep_microphone_alive_setting();

// Saves the switch, then opens (true) or closes (false) the persistent microphone on
// `host`. A microphone that cannot be opened is only a warning: the switch stays on and
// the next start-up tries again.
std::expected<void, std::string> set_keep_microphone_alive_setting(AppHandle& app, bool enabled,
                                                                   platform::audio::AudioHost& host);

// The whole settings record as stored.
Json get_ui_settings();

// The settings commands of the hotkey module: its own switches, the data set and the text steps.
void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::hotkey
