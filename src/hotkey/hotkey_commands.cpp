/*
 * Carries out the commands of the hotkey settings: the recording hotkey, the hold and microphone
 * switches, and a GNOME shortcut that starts the program with --toggle. A new recording hotkey
 * goes through normalising, a clash check against the template shortcuts, registration, saving and
 * then current_hotkey, and a refusal at one step stops the later ones. The desktop shortcut goes
 * through gsettings instead, whose printed list is parsed, extended and written back.
 * register_commands ties the functions to command names, and the handlers that register a hotkey
 * share one Hotkeys object.
 */
#include "hotkey/hotkey_commands.h"

#include <algorithm>

#include "common/log.h"
#include "common/unicode.h"
#include "hotkey/hotkey_binding.h"
#include "hotkey/hotkeys.h"
#include "hotkey/recording_hotkey.h"
#include "hotkey/switch_settings.h"
#include "platform/input/x11_global_shortcuts.h"
#include "platform/system/autostart.h"
#include "platform/system/process_run.h"
#include "prompt_template/template_service.h"
#include "settings/refresh.h"
#include "settings/switch_setter.h"
#include "settings/ui_settings.h"
#include "transcribe/capture/persistent_audio.h"

namespace quorin::hotkey {
// The payload of set_recording_hotkey, read by the argument layer.
struct HotkeyPayload {
  std::string hotkey;
};
}  // namespace quorin::hotkey
namespace quorin {
// Stands ahead of register_commands because C++ wants an explicit specialisation declared before
// its first use. The decoding itself is done by hotkey_payload_from_json, which returns bare text;
// here that text is only wrapped into the struct.
template <>
struct JsonDecoder<hotkey::HotkeyPayload> {
  static std::expected<hotkey::HotkeyPayload, std::string> decode(const Json& v) {
    auto hotkey = hotkey::hotkey_payload_from_json(v);
    if (!hotkey) return std::unexpected(hotkey.error());
    return hotkey::HotkeyPayload{std::move(*hotkey)};
  }
};
}  // namespace quorin

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey";

// Stored text of nothing but whitespace counts as unset and gives F2. Other text comes back
// exactly as stored, neither trimmed nor normalised, so " F4 " keeps its spaces.
std::string stored_hotkey_or_default(const settings::UiSettings& ui) {
  return unicode::trim(ui.recording_hotkey).empty() ? std::string(kDefaultHotkey) : ui.recording_hotkey;
}

// Tells two failures apart: a run that gives no result at all, and one that ends unsuccessfully.
// On success the output is returned raw, with the line end that gsettings prints;
// parse_gvariant_strings trims it.
std::expected<std::string, std::string> run_gsettings(const std::vector<std::string>& args) {
  auto ran = platform::system::run_and_capture("gsettings", args);
  if (!ran) return std::unexpected(fmt::format("找不到 gsettings（{}），无法创建桌面快捷键", ran.error()));
  if (!ran->success) {
    std::string why(unicode::trim(ran->stderr_text));
    // Without any error output the exit code is the only reason left to report.
    if (why.empty()) why = fmt::format("退出码 {}", ran->exit_code);
    return std::unexpected(fmt::format("gsettings {} 失败: {}", args.empty() ? "" : args[0], why));
  }
  return ran->stdout_text;
}

}  // namespace

// Scans the text with one index, i. Each turn of the outer loop starts on an opening quote and
// ends behind the comma that follows the string. Unexpected input refuses the whole list instead
// of returning the part read so far: create_toggle_shortcut writes the result back, so a shortened
// list would drop other shortcuts of the user.
std::expected<std::vector<std::string>, std::string> parse_gvariant_strings(std::string_view text) {
  const auto refused = [&] { return std::unexpected(fmt::format("无法解析 gsettings 的列表: {}", text)); };
  std::string_view rest = unicode::trim(text);
  // GVariant prints an empty array with its type in front, as "[]" alone doesn't tell the element
  // type.
  if (rest.starts_with("@as")) rest = unicode::trim(rest.substr(3));
  if (!rest.starts_with('[') || !rest.ends_with(']')) return refused();
  // The check above needs both brackets, so the text has at least two characters here and size() -
  // 2 cannot wrap. "[]" leaves an empty rest, which skips the loop and gives an empty list.
  rest = rest.substr(1, rest.size() - 2);
  std::vector<std::string> values;
  size_t i = 0;
  const auto skip_spaces = [&] {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n')) ++i;
  };
  skip_spaces();
  while (i < rest.size()) {
    const char quote = rest[i];
    // Both quote kinds are accepted because GVariant switches to double quotes for a string that
    // contains a single quote.
    if (quote != '\'' && quote != '"') return refused();
    std::string value;
    bool closed = false;
    for (++i; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == quote) {
        closed = true;
        ++i;
        break;
      }
      if (c == '\\') {
        // A backslash as the last character has nothing to escape, as in ['a\] once the brackets
        // are cut off.
        if (++i == rest.size()) return refused();
        static constexpr std::pair<char, char> kEscapes[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                             {'r', '\r'}, {'t', '\t'}, {'v', '\v'}};
        c = rest[i];
        const auto* named = std::ranges::find(kEscapes, c, &std::pair<char, char>::first);
        if (named != std::end(kEscapes)) {
          c = named->second;
        } else if (c != '\\' && c != '\'' && c != '"') {
          return refused();
        }
      }
      value += c;
    }
    // Separates a string ended by its quote from one where the text ran out, as in ['a].
    if (!closed) return refused();
    values.push_back(std::move(value));
    skip_spaces();
    if (i == rest.size()) break;
    if (rest[i] != ',') return refused();
    ++i;
    skip_spaces();
    // A comma must be followed by another string, so ['a',] is refused.
    if (i == rest.size()) return refused();
  }
  return values;
}

// Needed for every value handed to "gsettings set", which reads its argument as GVariant text. For
// example, it's becomes 'it\'s'.
std::string gvariant_string(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string gvariant_strings(const std::vector<std::string>& values) {
  if (values.empty()) return "@as []";
  std::string out = "[";
  for (const auto& value : values) {
    // A length above 1 means that something follows the opening bracket. Even an empty value adds
    // its two quotes, so the separator is never missed.
    if (out.size() > 1) out += ", ";
    out += gvariant_string(value);
  }
  return out + "]";
}

// Normalises first, so any spelling that normalize_hotkey accepts may be passed in. The second
// parse then splits the normalised text into modifier flags and a key name, and the flags are
// written in a fixed order whatever order the user typed.
std::expected<std::string, std::string> gnome_binding_of(std::string_view hotkey) {
  auto normalized = normalize_hotkey(hotkey);
  if (!normalized) return std::unexpected(normalized.error());
  // Mouse buttons and a lone modifier normalise without error, so they have to be turned away by
  // kind.
  if (classify_hotkey(*normalized) != HotkeyKind::KeyCombination) {
    return std::unexpected(fmt::format("快捷键 {} 不能用作桌面快捷键，请先设置一个按键组合", *normalized));
  }
  auto combination = parse_key_combination(*normalized);
  if (!combination) return std::unexpected(combination.error().message);
  auto key = platform::input::keysym_name_of(combination->key);
  if (!key) return std::unexpected(fmt::format("按键 {} 不能用作桌面快捷键", combination->key));
  std::string out;
  if (combination->control) out += "<Control>";
  if (combination->shift) out += "<Shift>";
  if (combination->alt) out += "<Alt>";
  if (combination->super) out += "<Super>";
  return out + *key;
}

// The hotkey is translated and the existing list read before the first write, so an unusable
// hotkey or an unreadable list leaves the desktop settings as they were. A failure among the
// writes ends the work there, and the values already set stay.
std::expected<void, std::string> create_toggle_shortcut(const std::filesystem::path& program,
                                                        const std::string& hotkey) {
  auto binding = gnome_binding_of(hotkey);
  if (!binding) return std::unexpected(binding.error());
  auto listed = run_gsettings({"get", kMediaKeysSchema, "custom-keybindings"});
  if (!listed) return std::unexpected(listed.error());
  auto paths = parse_gvariant_strings(*listed);
  if (!paths) return std::unexpected(paths.error());

  // The custom keybinding schema has no fixed path, so gsettings needs it as "schema:path" to know
  // which entry is meant.
  const std::string entry = fmt::format("{}:{}", kCustomKeybindingSchema, kToggleShortcutPath);
  // Two layers of quoting apply. This one keeps a program path with spaces together as one
  // argument when the desktop runs the command; gvariant_string below adds the one for gsettings.
  const std::string command = platform::system::quote_exec_argument(program.string()) + " --toggle";
  const std::pair<const char*, std::string> keys[] = {{"name", "Quorin"}, {"command", command}, {"binding", *binding}};
  for (const auto& [key, value] : keys) {
    if (auto set = run_gsettings({"set", entry, key, gvariant_string(value)}); !set)
      return std::unexpected(set.error());
  }
  // The entry is complete before the desktop finds it in the list.
  if (std::ranges::find(*paths, kToggleShortcutPath) == paths->end()) {
    // Reached only when the path isn't listed yet. On a repeated call the three values above are
    // overwritten and the list stays untouched, so no duplicate entry appears.
    paths->emplace_back(kToggleShortcutPath);
    auto set = run_gsettings({"set", kMediaKeysSchema, "custom-keybindings", gvariant_strings(*paths)});
    if (!set) return std::unexpected(set.error());
  }
  logging::info(kTarget, fmt::format("[快捷键] 已创建桌面快捷键 {}: {}", *binding, command));
  return {};
}

Json get_hotkey_capabilities(const platform::session::SessionChoice& session) {
  // Without lone modifiers the value is an empty array, not null, so its type is the same in every
  // session.
  return Json{{"single_modifiers", session.lone_modifiers() ? Json::array({"Alt"}) : Json::array()},
              {"hold", session.hold()},
              {"mouse_buttons", session.mouse_buttons()},
              {"desktop_shortcut", session.needs_desktop_shortcut()},
              {"session", session.wayland ? "wayland" : "x11"},
              {"paste_target_known", session.knows_focused_window()}};
}

std::expected<Json, std::string> get_recording_hotkey(AppHandle& app, Hotkeys& hotkeys) {
  std::string hotkey = app.state().current_hotkey.get();
  // An empty current_hotkey means that none has been set yet. The stored text is put there as it
  // is; the normalised form is made afterwards and used for registration and the answer.
  if (hotkey.empty()) {
    hotkey = stored_hotkey_or_default(settings::load_ui_settings());
    app.state().current_hotkey.set(hotkey);
  }
  const std::string chosen = normalized_or_same(hotkey);
  if (auto registered = register_recording_hotkey(app, hotkeys, chosen); !registered) {
    logging::warn(kTarget, fmt::format("[快捷键] 注册快捷键 {} 失败: {}, 回退到默认值", chosen, registered.error()));
    // The fallback changes neither current_hotkey nor the saved settings, so the next call tries
    // the chosen hotkey again. Only when F2 is refused too does the caller get an error.
    if (auto fallback = register_recording_hotkey(app, hotkeys, kDefaultHotkey); !fallback) {
      return std::unexpected(fallback.error());
    }
    return Json{{"current", kDefaultHotkey}};
  }
  return Json{{"current", chosen}};
}

std::expected<void, std::string> set_recording_hotkey(AppHandle& app, Hotkeys& hotkeys, const std::string& requested) {
  if (unicode::trim(requested).empty()) return std::unexpected(std::string("快捷键不能为空"));
  auto normalized = normalize_hotkey(requested);
  if (!normalized) return std::unexpected(normalized.error());
  const std::string hotkey = *normalized;
  if (auto refused = refuse_single_modifier(hotkey)) return std::unexpected(*refused);

  auto templates = prompt_template::list_templates();
  if (!templates) return std::unexpected(templates.error());
  // Both sides are compared in normalised form, so two spellings of the same combination count as
  // a clash.
  for (const auto& record : *templates) {
    if (!record.shortcut) continue;
    auto shortcut = normalize_hotkey(*record.shortcut);
    // A template shortcut that cannot be normalised is logged and passed over; otherwise one bad
    // record would block every change of the recording hotkey.
    if (!shortcut) {
      logging::warn(kTarget, fmt::format("[快捷键] 跳过无法规范化的模板快捷键: template_id={}, shortcut={}, error={}",
                                         record.id, *record.shortcut, shortcut.error()));
      continue;
    }
    if (*shortcut == hotkey) {
      return std::unexpected(fmt::format("快捷键 {} 已被模板「{}」占用", hotkey, record.name));
    }
  }

  logging::info(kTarget, "设置录音快捷键: " + hotkey);
  // Registering comes before saving, so a hotkey that is refused here never reaches the stored
  // settings.
  if (auto registered = register_recording_hotkey(app, hotkeys, hotkey); !registered) return registered;
  // Loaded afresh so that the other settings are written back with their stored values and only
  // the hotkey changes.
  settings::UiSettings ui = settings::load_ui_settings();
  ui.recording_hotkey = hotkey;
  if (auto saved = settings::save_ui_settings(ui); !saved) return saved;
  // Set only after the save has succeeded; get_recording_hotkey and create_toggle_shortcut look
  // here before they turn to the stored settings.
  app.state().current_hotkey.set(hotkey);
  logging::info(kTarget, "录音快捷键已更新并保存: " + hotkey);
  // Sent through the widget when it exists, otherwise by the application: every window hears it either way.
  app.emit("recording-hotkey-updated", Json(hotkey));
  return {};
}

std::expected<std::string, std::string> hotkey_payload_from_json(const Json& value) {
  // The array form gives the field by position, so ["F4"] means the same as {"hotkey":"F4"}. An
  // empty or longer array is an error.
  if (value.is_array()) {
    if (value.size() != 1) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SetRecordingHotkeyPayload with 1 element", value.size()));
    }
    return decode_json<std::string>(value[0]);
  }
  HotkeyPayload payload;
  JsonObjectReader reader(value, "SetRecordingHotkeyPayload");
  reader.required("hotkey", payload.hotkey);
  // The reader gathers its errors, so payload.hotkey may be used only after this check.
  if (!reader.ok()) return std::unexpected(reader.error());
  return payload.hotkey;
}

std::expected<void, std::string> set_hold_to_record_setting(AppHandle& app, Hotkeys& hotkeys, bool enabled) {
  settings::UiSettings ui = settings::load_ui_settings();
  ui.hold_to_record = enabled;
  if (auto saved = settings::save_ui_settings(ui); !saved) return saved;
  logging::info(kTarget, fmt::format("按住说话模式已设置为: {}", settings::on_off_text(enabled)));
  // register_recording_hotkey isn't passed the mode, so the new value is saved before this call.
  if (auto registered = register_recording_hotkey(app, hotkeys, stored_hotkey_or_default(ui)); !registered) {
    return registered;
  }
  // The refresh reads the file just written and cannot fail.
  settings::refresh_and_emit_settings(app, "set_hold_to_record");
  return {};
}

bool get_hold_to_record_setting() { return settings::load_ui_settings().hold_to_record; }

bool get_keep_microphone_alive_setting() { return settings::load_ui_settings().keep_microphone_alive; }

std::expected<void, std::string> set_keep_microphone_alive_setting(AppHandle& app, bool enabled,
                                                                   platform::audio::AudioHost& host) {
  // The callback decides by the new value: off closes the stream, on tries to open it on the given
  // host.
  return settings::save_switch(
      app, &settings::UiSettings::keep_microphone_alive, enabled, kTarget,
      fmt::format("麦克风常驻已设置为: {}", settings::on_off_text(enabled)), "set_keep_microphone_alive", [&] {
        if (!enabled) {
          transcribe::capture::close_persistent_audio();
          return;
        }
        if (auto opened = transcribe::capture::init_persistent_audio(host); !opened) {
          logging::warn(kTarget, fmt::format("常驻音频流初始化失败: {}，将在下次启动时尝试", opened.error()));
        }
      });
}

Json get_ui_settings() { return settings::ui_settings_to_json(settings::load_ui_settings()); }

// Handlers that need Hotkeys capture the shared_ptr by value, which keeps the object alive as long
// as the dispatcher holds them.
void register_commands(Dispatcher& d, const std::shared_ptr<Hotkeys>& hotkeys) {
  d.add("get_hotkey_capabilities", RunMode::Direct,
        [](CommandContext& ctx) -> CommandResult { return get_hotkey_capabilities(ctx.app.devices().session); });
  // Runs as Blocking because it waits for up to five gsettings processes in turn: one read, three
  // values and the list.
  d.add("create_toggle_shortcut", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    auto program = platform::system::current_executable();
    if (!program) return std::unexpected(CommandFailure(program.error()));
    std::string hotkey = ctx.app.state().current_hotkey.get();
    // Same fallback as in get_recording_hotkey, but the stored text isn't copied into
    // current_hotkey here.
    if (hotkey.empty()) hotkey = stored_hotkey_or_default(settings::load_ui_settings());
    return null_or_error(create_toggle_shortcut(*program, hotkey));
  });
  d.add("get_recording_hotkey", RunMode::Direct, [hotkeys](CommandContext& ctx) -> CommandResult {
    auto current = get_recording_hotkey(ctx.app, *hotkeys);
    if (!current) return std::unexpected(CommandFailure(current.error()));
    return *current;
  });
  d.add("set_recording_hotkey", RunMode::Direct, [hotkeys](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(payload, HotkeyPayload, ctx, "payload");
    if (auto set = set_recording_hotkey(ctx.app, *hotkeys, payload.hotkey); !set)
      return std::unexpected(CommandFailure(set.error()));
    // Success is answered with true here, while set_keep_microphone_alive_setting answers null.
    return Json(true);
  });
  d.add("set_hold_to_record_setting", RunMode::Direct, [hotkeys](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(enabled, bool, ctx, "enabled");
    return null_or_error(set_hold_to_record_setting(ctx.app, *hotkeys, enabled));
  });
  d.add("get_hold_to_record_setting", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return Json(get_hold_to_record_setting()); });
  d.add("get_keep_microphone_alive_setting", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return Json(get_keep_microphone_alive_setting()); });
  d.add("set_keep_microphone_alive_setting", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(enabled, bool, ctx, "enabled");
    auto done = set_keep_microphone_alive_setting(ctx.app, enabled, *ctx.app.devices().microphone);
    if (!done) return std::unexpected(CommandFailure(done.error()));
    return Json(nullptr);
  });
  d.add("get_ui_settings", RunMode::Direct, [](CommandContext&) -> CommandResult { return get_ui_settings(); });
  d.add("get_dataset_settings", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return get_dataset_settings(); });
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
  // The function pointer is captured by value, as the table is a local array that is gone once
  // registration returns.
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
  // One handler body serves all the setters in the table, so each of these commands takes its
  // value from the same argument, "enabled".
  for (const auto& [name, setter] : setters) {
    d.add(name, RunMode::Direct, [setter](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(enabled, bool, ctx, "enabled");
      return null_or_error(setter(ctx.app, enabled));
    });
  }
}

}  // namespace quorin::hotkey
