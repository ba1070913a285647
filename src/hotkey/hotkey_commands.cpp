#include "hotkey/hotkey_commands.h"

#include "common/log.h"
#include "hotkey/switch_settings.h"
#include "settings/switch_setter.h"
#include "settings/ui_settings.h"
#include "transcribe/capture/persistent_audio.h"

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey";

}  // namespace

bool get_hold_to_record_setting() { return settings::load_ui_settings().hold_to_record; }

bool get_keep_microphone_alive_setting() { return settings::load_ui_settings().keep_microphone_alive; }

std::expected<void, std::string> set_keep_microphone_alive_setting(AppHandle& app, bool enabled,
                                                                   platform::audio::AudioHost& host) {
  return settings::save_switch(app, &settings::UiSettings::keep_microphone_alive, enabled, kTarget,
                     fmt::format("麦克风常驻已设置为: {}", settings::on_off_text(enabled)), "set_keep_microphone_alive", [&] {
                       if (!enabled) {
                         transcribe::capture::close_persistent_audio();
                         return;
                       }
                       if (auto opened = transcribe::capture::init_persistent_audio(host); !opened) {
                         logging::warn(kTarget,
                                       fmt::format("常驻音频流初始化失败: {}，将在下次启动时尝试", opened.error()));
                       }
                     });
}

Json get_ui_settings() { return settings::ui_settings_to_json(settings::load_ui_settings()); }

void register_commands(Dispatcher& d) {
  d.add("get_hold_to_record_setting", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return Json(get_hold_to_record_setting()); });
  d.add("get_keep_microphone_alive_setting", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return Json(get_keep_microphone_alive_setting()); });
  d.add("set_keep_microphone_alive_setting", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(enabled, bool, ctx, "enabled");
    auto done = set_keep_microphone_alive_setting(ctx.app, enabled, platform::audio::default_host());
    if (!done) return std::unexpected(CommandFailure(done.error()));
    return Json(nullptr);
  });
  d.add("get_ui_settings", RunMode::Direct, [](CommandContext&) -> CommandResult { return get_ui_settings(); });
  d.add("get_dataset_settings", RunMode::Direct, [](CommandContext&) -> CommandResult { return get_dataset_settings(); });
  d.add("set_dataset_settings", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(payload, SetDatasetSettingsPayload, ctx, "payload");
    return null_or_error(set_dataset_settings(ctx.app, payload));
  });
  d.add("open_dataset_dir", RunMode::Direct,
        [](CommandContext& ctx) -> CommandResult { return null_or_error(open_dataset_dir(ctx.app)); });

  using Getter = bool (*)(AppState&);
  const std::pair<const char*, Getter> getters[] = {
      {"get_remove_trailing_period_setting", get_remove_trailing_period_setting},
      {"get_convert_chinese_numbers_setting", get_convert_chinese_numbers_setting},
      {"get_filter_filler_words_setting", get_filter_filler_words_setting},
  };
  for (const auto& [name, getter] : getters) {
    d.add(name, RunMode::Direct, [getter](CommandContext& ctx) -> CommandResult { return Json(getter(ctx.state())); });
  }
  using Setter = std::expected<void, std::string> (*)(AppHandle&, bool);
  const std::pair<const char*, Setter> setters[] = {
      {"set_remove_trailing_period_setting", set_remove_trailing_period_setting},
      {"set_convert_chinese_numbers_setting", set_convert_chinese_numbers_setting},
      {"set_keep_output_in_clipboard_setting", set_keep_output_in_clipboard_setting},
      {"set_filter_filler_words_setting", set_filter_filler_words_setting},
  };
  for (const auto& [name, setter] : setters) {
    d.add(name, RunMode::Direct, [setter](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(enabled, bool, ctx, "enabled");
      return null_or_error(setter(ctx.app, enabled));
    });
  }
}

}  // namespace quorin::hotkey
