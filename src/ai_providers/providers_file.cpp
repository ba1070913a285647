/*
 * Loads and saves the provider catalogue, turning keys from their sealed form on disk into plain
 * text in memory and back. Loading parses the text, puts each provider's key into "api_key" and
 * lets ai_providers_from_json build the records; without a usable catalogue it falls back to
 * default_providers. Saving seals the keys, sets aside an unreadable file and then replaces it. A
 * sealed key that cannot be opened travels from load to save in unopened_sealed_key.
 * init_providers covers the first start and ends in the same save.
 */
#include "ai_providers/providers_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_providers/damaged_file.h"
#include "ai_providers/default_providers.h"
#include "ai_providers/legacy_api_key.h"
#include "common/base64.h"
#include "common/data_protection.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoted.h"

namespace quorin::ai_providers {
namespace {

constexpr const char* kTarget = "quorin_lib::ai_providers::ai_providers_service";
constexpr const char* kProtectedMember = "api_key_protected";
constexpr const char* kOlderKeyMember = "api_key_base64";
constexpr const char* kOlderSettingsFileName = "ai_settings.json";

// The file's objects list their keys in ascending byte order.
using SortedJson = nlohmann::json;

// Undoes the two layers that file_provider puts on a key, first the Base64 and then the seal. The
// UTF-8 check keeps bytes that are not text out of the JSON string the key is placed in.
std::expected<std::string, std::string> open_sealed_key(data_protection::KeyStore& keys, const std::string& stored) {
  auto sealed = base64::decode(stored);
  if (!sealed) return std::unexpected(sealed.error());
  auto key = data_protection::unprotect(*sealed, keys);
  if (!key) return std::unexpected(key.error());
  if (!is_valid_utf8(*key)) return std::unexpected(std::string("密钥不是有效的UTF-8"));
  return key;
}

// Puts the stored key of one provider object into "api_key" as plain text. Without `keys`
// only the file's shape is checked: a sealed key then reads as empty. A sealed key that
// cannot be unsealed goes to `unopened`.
void take_stored_key(Json& element, data_protection::KeyStore* keys, std::string& unopened) {
  // A non-empty sealed value wins: the older member is then not looked at, even when unsealing
  // fails. An empty or non-string value falls through to the older member.
  if (auto sealed = element.find(kProtectedMember);
      sealed != element.end() && sealed->is_string() && !sealed->get_ref<const std::string&>().empty()) {
    const std::string stored = sealed->get<std::string>();
    if (!keys) {
      element["api_key"] = "";
      return;
    }
    auto key = open_sealed_key(*keys, stored);
    if (key) {
      element["api_key"] = std::move(*key);
      return;
    }
    // The Base64 text is kept exactly as stored, so that file_provider can write it back without
    // unsealing it.
    unopened = stored;
    auto id = element.find("id");
    logging::warn(kTarget,
                  fmt::format("[AI Providers] {} 的 API Key 无法解密，暂按未设置处理: {}",
                              id != element.end() && id->is_string() ? id->get<std::string>() : "?", key.error()));
    return;
  }
  auto older = element.find(kOlderKeyMember);
  if (older == element.end() || !older->is_string() || older->get_ref<const std::string&>().empty()) return;
  auto decoded = base64::decode(older->get<std::string>());
  // An older value that does not decode to valid UTF-8 is passed over without a log line, and
  // "api_key" stays as it was.
  if (decoded && is_valid_utf8(*decoded)) element["api_key"] = std::move(*decoded);
}

// The catalogue of the file's text, or why it is unusable; its sealed keys opened with
// `keys`, or left empty without.
std::expected<AiProviders, std::string> read_catalogue(std::string_view text, data_protection::KeyStore* keys) {
  auto doc = parse_json_strict(text, keep_repeated_key);
  if (!doc) return std::unexpected(doc.error());
  std::vector<std::string> unopened;
  if (doc->is_object()) {
    if (auto list = doc->find("providers"); list != doc->end() && list->is_array()) {
      // Slot i belongs to element i of "providers". With three providers of which only the second
      // stays sealed, the slots are empty, the stored text, empty.
      unopened.resize(list->size());
      for (size_t i = 0; i < list->size(); ++i) {
        Json& element = (*list)[i];
        // An element that is not an object keeps its empty slot, so the later ones stay aligned;
        // the record reader judges whether it is acceptable.
        if (!element.is_object()) continue;
        take_stored_key(element, keys, unopened[i]);
        // Erasing comes after take_stored_key, which reads both members; from here on the record
        // reader sees only "api_key".
        element.erase(kOlderKeyMember);
        element.erase(kProtectedMember);
      }
    }
  }
  auto catalogue = ai_providers_from_json(*doc);
  if (!catalogue) return std::unexpected(catalogue.error());
  // The match is by position and relies on the records coming out in the order of the list. The
  // second bound matters when the root was not an object: `unopened` is then empty and nothing is
  // assigned.
  for (size_t i = 0; i < catalogue->providers.size() && i < unopened.size(); ++i) {
    catalogue->providers[i].unopened_sealed_key = std::move(unopened[i]);
  }
  return catalogue;
}

// SortedJson orders members by key itself, so the order of these assignments does not affect the
// file. An infinite or NaN temperature is written as null, since JSON has no number for it.
SortedJson file_model(const Model& m) {
  SortedJson out = SortedJson::object();
  out["api_model_name"] = m.api_model_name;
  // The 32-bit value widened to 64 bits: 0.7 is written 0.699999988079071.
  out["default_temperature"] = m.default_temperature && std::isfinite(*m.default_temperature)
                                   ? SortedJson(static_cast<double>(*m.default_temperature))
                                   : SortedJson(nullptr);
  out["display_name"] = m.display_name;
  out["id"] = m.id;
  out["is_enabled"] = m.is_enabled;
  out["max_tokens"] = m.max_tokens ? SortedJson(*m.max_tokens) : SortedJson(nullptr);
  out["sort_order"] = m.sort_order;
  out["supports_vision"] = m.supports_vision;
  return out;
}

// Chooses what is stored as the key: a non-empty api_key is sealed afresh and wins; otherwise the
// sealed text kept from loading is used; with neither, the member is "". A key entered after a
// failed unsealing therefore replaces the old one.
std::expected<SortedJson, std::string> file_provider(data_protection::KeyStore& keys, const Provider& p) {
  std::string stored_key = p.unopened_sealed_key;
  if (!p.api_key.empty()) {
    auto sealed = data_protection::protect(p.api_key, keys);
    if (!sealed) return std::unexpected(sealed.error());
    stored_key = base64::encode(*sealed);
  }
  SortedJson models = SortedJson::array();
  for (const auto& m : p.models) models.push_back(file_model(m));
  SortedJson out = SortedJson::object();
  out[kProtectedMember] = std::move(stored_key);
  out["base_url"] = p.base_url;
  out["created_at"] = p.created_at;
  out["display_name"] = p.display_name;
  out["id"] = p.id;
  out["is_enabled"] = p.is_enabled;
  out["models"] = std::move(models);
  return out;
}

std::expected<std::string, std::string> render_catalogue(data_protection::KeyStore& keys,
                                                         const AiProviders& catalogue) {
  SortedJson providers = SortedJson::array();
  for (const auto& p : catalogue.providers) {
    auto element = file_provider(keys, p);
    // One key that cannot be sealed fails the whole rendering, so no catalogue is written with
    // that key missing.
    if (!element) return std::unexpected(element.error());
    providers.push_back(std::move(*element));
  }
  SortedJson doc = SortedJson::object();
  doc["providers"] = std::move(providers);
  doc["version"] = catalogue.version;
  // Indented by two spaces, with non-ASCII text left as it is. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw.
  return doc.dump(2, ' ', false, SortedJson::error_handler_t::replace);
}

// Keeps a copy of a file at `path` that cannot be read as a catalogue before it is replaced.
std::expected<void, std::string> keep_if_damaged(const std::filesystem::path& path) {
  if (!file_exists(path)) return {};
  auto text = read_utf8_file(path);
  // Without a key store only the shape is judged, so a file whose keys cannot be unsealed at the
  // moment does not count as damaged.
  if (text && read_catalogue(*text, nullptr)) return {};
  auto copy = keep_damaged_copy(path);
  // A failed copy is an error and stops save_providers before it overwrites the only copy.
  if (!copy) return std::unexpected("备份无法读取的配置文件失败: " + copy.error());
  logging::warn(kTarget, "[AI Providers] 无法读取的配置文件已备份到 " + quote(*copy));
  return {};
}

// Keys that older versions kept encrypted under "providers" in ai_settings.json.
void carry_over_older_keys(AiProviders& catalogue) {
  // Carrying keys over is best effort: each early return leaves the catalogue as it was, and the
  // first start goes on without the older keys.
  auto path = app_data_path(kOlderSettingsFileName);
  if (!path || !file_exists(*path)) return;
  auto text = read_utf8_file(*path);
  if (!text) return;
  auto doc = parse_json_strict(*text, keep_repeated_key);
  if (!doc || !doc->is_object()) return;
  auto older = doc->find("providers");
  if (older == doc->end() || !older->is_object()) return;

  std::vector<std::pair<std::string, const Json*>> members;
  // The pointers lead into `doc`, which has to stay alive and unchanged until the loop below ends.
  // Sorting makes the order of work and of log lines independent of the order in the file.
  for (const auto& [name, value] : older->items()) members.emplace_back(name, &value);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [name, value] : members) {
    if (!value->is_object()) continue;
    auto encoded = value->find("api_key_encoded");
    if (encoded == value->end() || !encoded->is_string() || encoded->get_ref<const std::string&>().empty()) continue;
    if (catalogue.providers.empty()) break;
    auto provider = std::find_if(catalogue.providers.begin(), catalogue.providers.end(),
                                 [&name](const Provider& p) { return p.id == name; });
    // Older entries are matched by provider id; one whose name is not in the catalogue is dropped.
    if (provider == catalogue.providers.end()) continue;
    auto key = decrypt_api_key(encoded->get<std::string>());
    if (key) {
      // needs_migration is not consulted, because the save that follows in init_providers seals
      // the key anew whichever key decrypted it.
      provider->api_key = key->text;
      logging::info(kTarget, fmt::format("[AI Providers] 已从旧配置迁移并解密 {} 的 API Key", provider->display_name));
    } else {
      logging::warn(kTarget,
                    fmt::format("[AI Providers] {} 的 API Key 解密失败: {}", provider->display_name, key.error()));
    }
  }
}

}  // namespace

AiProviders load_providers_from(data_protection::KeyStore& keys, const std::filesystem::path& path) {
  if (!file_exists(path)) {
    logging::info(kTarget, "[AI Providers] 配置文件不存在，使用默认配置");
    return default_providers();
  }
  auto text = read_utf8_file(path);
  if (!text) {
    logging::error(kTarget, fmt::format("[AI Providers] 读取配置文件失败: {}, 使用默认配置", text.error()));
    return default_providers();
  }
  // A key that cannot be unsealed is no error here: it is logged for its provider alone and does
  // not make the whole catalogue fall back to the defaults.
  auto catalogue = read_catalogue(*text, &keys);
  if (!catalogue) {
    logging::error(kTarget, fmt::format("[AI Providers] 解析配置失败: {}, 使用默认配置", catalogue.error()));
    return default_providers();
  }
  logging::debug(kTarget, "[AI Providers] 配置已加载并解码");
  return std::move(*catalogue);
}

AiProviders load_providers(data_protection::KeyStore& keys) {
  auto path = app_data_path(kProvidersFileName);
  if (!path) {
    logging::warn(kTarget, fmt::format("[AI Providers] 解析配置路径失败: {}, 使用默认配置", path.error()));
    return default_providers();
  }
  return load_providers_from(keys, *path);
}

std::expected<void, std::string> save_providers(data_protection::KeyStore& keys, const AiProviders& catalogue) {
  auto path = app_data_path(kProvidersFileName);
  if (!path) return std::unexpected("解析配置路径失败: " + path.error());
  std::error_code ec;
  // A directory that already exists is not an error for create_directories.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("创建目录失败: " + io_error_text(ec));
  // Rendering comes before the file is touched, so a failure to seal leaves the stored catalogue
  // unchanged.
  auto text = render_catalogue(keys, catalogue);
  if (!text) return std::unexpected("序列化配置失败: " + text.error());
  // This has to run before the write, which replaces the content it would copy.
  if (auto kept = keep_if_damaged(*path); !kept) return std::unexpected("写入配置文件失败: " + kept.error());
  // 0600: the sealed keys are nobody else's business either.
  if (auto written = write_file_atomic(*path, *text, 0600); !written) {
    return std::unexpected("写入配置文件失败: " + written.error());
  }
  logging::info(kTarget, "[AI Providers] 配置已保存到 " + quote(*path));
  return {};
}

std::expected<void, std::string> init_providers(data_protection::KeyStore& keys) {
  auto path = app_data_path(kProvidersFileName);
  if (!path) return std::unexpected("解析配置路径失败: " + path.error());
  // Only existence counts: a damaged file is also left alone here, and a later save sets it aside.
  if (file_exists(*path)) {
    logging::debug(kTarget, "[AI Providers] 配置文件已存在，跳过初始化");
    return {};
  }
  logging::info(kTarget, "[AI Providers] 首次启动，创建默认配置");
  AiProviders catalogue = default_providers();
  // The older keys enter as plain text in memory and reach the disk only through the save below,
  // which seals them.
  carry_over_older_keys(catalogue);
  // While no file has been written, the next start comes through here again and repeats the
  // carrying over.
  if (auto saved = save_providers(keys, catalogue); !saved) return saved;
  logging::info(kTarget, "[AI Providers] 默认配置已创建");
  return {};
}

}  // namespace quorin::ai_providers
