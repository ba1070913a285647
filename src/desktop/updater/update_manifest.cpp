/*
 * Turns the manifest text into a checked UpdateManifest and then picks one platform's entry out of
 * it. Entries are checked only when platform_package asks for them, so a malformed entry for
 * another platform does not stop this one from updating.
 */
#include "desktop/updater/update_manifest.h"

#include <optional>

namespace quorin::desktop::updater {

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text) {
  const auto failed = [](const std::string& cause) { return std::unexpected("解析更新清单失败: " + cause); };
  auto json = parse_json_strict(text);
  if (!json) return failed(json.error());
  if (!json->is_object()) return failed(json_invalid_type(*json, "a map"));
  UpdateManifest manifest;
  // Read as optionals so that a manifest without them still parses; they become empty strings
  // below.
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  JsonObjectReader reader(*json, "UpdateManifest");
  reader.required("version", manifest.version_text)
      .required("notes", notes)
      .required("pub_date", pub_date)
      .required("platforms", manifest.platforms);
  if (!reader.ok()) return failed(reader.error());
  // The platforms value is kept as raw JSON, so its shape is checked here. platform_package relies
  // on it being an object when it looks up a key.
  if (!manifest.platforms.is_object()) return failed("`platforms`: " + json_invalid_type(manifest.platforms, "a map"));
  auto version = parse_semantic_version(manifest.version_text);
  if (!version) return failed(version.error());
  manifest.version = std::move(*version);
  manifest.notes = notes.value_or("");
  manifest.pub_date = pub_date.value_or("");
  return manifest;
}

std::expected<PlatformPackage, std::string> platform_package(const UpdateManifest& manifest, std::string_view key) {
  auto it = manifest.platforms.find(std::string(key));
  if (it == manifest.platforms.end()) return std::unexpected(fmt::format("更新清单中没有平台 {} 的条目", key));
  PlatformPackage package;
  JsonObjectReader reader(*it, "PlatformPackage");
  reader.required("url", package.url).required("signature", package.signature);
  if (!reader.ok()) return std::unexpected(fmt::format("更新清单中平台 {} 的条目无效: {}", key, reader.error()));
  return package;
}

}  // namespace quorin::desktop::updater
