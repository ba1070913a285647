/*
 * Serves the commands for the hold-to-record and microphone switches and for the whole settings
 * record. The getters load the stored settings anew on every call, while the one setter leaves the
 * saving to save_switch and passes it a callback that opens or closes the persistent audio stream.
 * register_commands binds these functions to command names, after the data set commands.
 */
#include "hotkey/hotkey_command.h"

#include "common/log.h"
#include "hotkey/dataset_command.h"
#include "hotkey/switch_setter.h"
#include "hotkey/ui_settings.h"
#include "transcribe/persistent_audio.h"

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey";

}  // namespace

bool get_hold_to_record_setting() { return load_ui_settings().hold_to_record; }

bool get_keep_microphone_alive_setting() { return load_ui_settings().keep_microphone_alive; }

std::expected<void, std::string> set_keep_microphone_alive_setting(AppHandle& app, bool enabled,
                                                                   platform::audio::AudioHost& host) {
  // The member pointer tells save_switch which field to change; the callback carries the new value
  // over to the audio stream.
  return save_switch(app, &UiSettings::keep_microphone_alive, enabled, kTarget,
                     fmt::format("麦克风常驻已设置为: {}", on_off_text(enabled)), "set_keep_microphone_alive", [&] {
                       if (!enabled) {
                         transcribe::close_persistent_audio();
                         return;
                       }
                       // A failed opening is logged and not returned, so the caller doesn't see it
                       // as an error of the switch.
                       if (auto opened = transcribe::init_persistent_audio(host); !opened) {
                         logging::warn(kTarget,
                                       fmt::format("常驻音频流初始化失败: {}，将在下次启动时尝试", opened.error()));
                       }
                     });
}

Json get_ui_settings() { return ui_settings_to_json(load_ui_settings()); }

void register_commands(Dispatcher& d) {
  register_dataset_commands(d);
  d.add("get_hold_to_record_setting", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return Json(get_hold_to_record_setting()); });
  d.add("get_keep_microphone_alive_setting", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return Json(get_keep_microphone_alive_setting()); });
  d.add("set_keep_microphone_alive_setting", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(enabled, bool, ctx, "enabled");
    // The host is chosen here, so the setter itself works with whichever host it is handed.
    auto done = set_keep_microphone_alive_setting(ctx.app, enabled, platform::audio::default_host());
    if (!done) return std::unexpected(CommandFailure(done.error()));
    return Json(nullptr);
  });
  d.add("get_ui_settings", RunMode::Direct, [](CommandContext&) -> CommandResult { return get_ui_settings(); });
}

}  // namespace quorin::hotkey
