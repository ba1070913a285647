/*
 * Keeps the settings record in a JSON file, driven by one table that ties each key to its member.
 * Writing walks the table and reading looks keys up in it, so both directions share the same names
 * and the array form takes its positions from it. Loading always yields a usable record by falling
 * back to the defaults, while saving and creating report their errors as text.
 */
#include "settings/ui_settings.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <variant>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"

namespace quorin::settings {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey";
constexpr const char* kFileName = "ui_settings.json";

using Member = std::variant<std::string UiSettings::*, bool UiSettings::*>;

// The variant lets string and bool members sit in one table; `std::visit` hands back the typed
// member pointer where a value is read or written.
struct Field {
  const char* key;
  Member member;
};

// File order; also the order of the array form.
const std::array<Field, 12> kFields{{
    {"recording_hotkey", &UiSettings::recording_hotkey},
    {"save_dataset", &UiSettings::save_dataset},
    {"dataset_dir", &UiSettings::dataset_dir},
    {"remove_trailing_period", &UiSettings::remove_trailing_period},
    {"hold_to_record", &UiSettings::hold_to_record},
    {"convert_chinese_number", &UiSettings::convert_chinese_number},
    {"floating_ball_enabled", &UiSettings::floating_ball_enabled},
    {"filter_filler_words", &UiSettings::filter_filler_words},
    {"mute_on_recording", &UiSettings::mute_on_recording},
    {"asr_model_type", &UiSettings::asr_model_type},
    {"keep_microphone_alive", &UiSettings::keep_microphone_alive},
    {"keep_output_in_clipboard", &UiSettings::keep_output_in_clipboard},
}};

// The member's own type picks the decoder, so a bool member is decoded with `decode_json<bool>`.
// The member is assigned only after decoding succeeded.
std::expected<void, std::string> read_field(const Field& field, const Json& value, UiSettings& out) {
  return std::visit(
      [&](auto member) -> std::expected<void, std::string> {
        using T = std::remove_reference_t<decltype(out.*member)>;
        auto decoded = decode_json<T>(value);
        if (!decoded) return std::unexpected(decoded.error());
        out.*member = std::move(*decoded);
        return {};
      },
      field.member);
}

// Returns null for a key outside the table, which callers take as unknown. The pointer refers to
// the static table and stays valid.
const Field* find_field(const std::string& key) {
  for (const auto& field : kFields) {
    if (key == field.key) return &field;
  }
  return nullptr;
}

}  // namespace

std::string default_recording_hotkey() { return "F2"; }
std::string default_dataset_dir() { return "dataset"; }
std::string default_asr_model_type() { return "ParaformerChinese"; }

Json ui_settings_to_json(const UiSettings& settings) {
  Json out = Json::object();
  for (const auto& field : kFields) {
    std::visit([&](auto member) { out[field.key] = settings.*member; }, field.member);
  }
  return out;
}

std::expected<UiSettings, std::string> ui_settings_from_json(const Json& value) {
  UiSettings out;
  if (value.is_array()) {
    // Checked before the loop because array positions index the table directly: a thirteenth value
    // would read past its end.
    if (value.size() > kFields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct UiSettings with at most 12 elements", value.size()));
    }
    // A shorter array is accepted. With two values, `recording_hotkey` and `save_dataset` are read
    // and the other ten members keep their defaults.
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_field(kFields[i], value[i], out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "struct UiSettings"));
  for (const auto& [key, member] : value.items()) {
    const Field* field = find_field(key);
    // The value is not decoded, so an unknown key may hold any type without failing the record.
    if (!field) continue;
    if (auto read = read_field(*field, member, out); !read) return std::unexpected(read.error());
  }
  return out;
}

UiSettings load_ui_settings() {
  auto path = app_data_path(kFileName);
  if (!path) {
    logging::error(kTarget, "[UI配置] 无法解析路径: " + path.error());
    // `{}` applies the member defaults and does not mean all switches off: `hold_to_record` and
    // `floating_ball_enabled` come out true.
    return {};
  }
  struct stat st;
  // A failing `stat` gives the defaults without a log line, so a start without a settings file
  // does not report a read failure.
  if (::stat(path->c_str(), &st) != 0) return {};
  auto text = read_utf8_file(*path);
  if (!text) {
    logging::warn(kTarget, fmt::format("[UI配置] 读取配置文件失败: {}, 使用默认值", text.error()));
    return {};
  }
  // A repeated known key fails the record; unknown keys are skipped with whatever they hold.
  auto json = parse_json_strict(
      *text, [](size_t depth, std::string_view key) { return depth == 1 && find_field(std::string(key)) != nullptr; });
  // Parse errors and record errors meet in one result, so both take the same warning and the same
  // fallback.
  auto settings = json ? ui_settings_from_json(*json) : std::unexpected(json.error());
  if (!settings) {
    logging::warn(kTarget, fmt::format("[UI配置] 解析配置文件失败: {}, 使用默认值", settings.error()));
    return {};
  }
  return *settings;
}

namespace {

// The file's path, with its folder made.
std::expected<std::filesystem::path, std::string> settings_path() {
  auto path = app_data_path(kFileName);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // With an error code this overload reports a failure there and does not throw. A folder that
  // already exists is no error.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("创建配置目录失败: " + io_error_text(ec));
  return path;
}

}  // namespace

std::expected<bool, std::string> create_ui_settings(const UiSettings& settings) {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  auto created = create_file_exclusive(*path, to_pretty_json(ui_settings_to_json(settings)));
  if (!created) return std::unexpected("写入 ui_settings.json 失败: " + created.error());
  // False means the file was already there; that is a normal answer and carries no error text.
  return *created;
}

std::expected<void, std::string> save_ui_settings(const UiSettings& settings) {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  // Through a temporary file and a rename, so a reader never meets half a file and
  // silently falls back to the defaults.
  if (auto written = write_file_atomic(*path, to_pretty_json(ui_settings_to_json(settings))); !written) {
    return std::unexpected("写入 ui_settings.json 失败: " + written.error());
  }
  return {};
}

}  // namespace quorin::settings
