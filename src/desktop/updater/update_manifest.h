#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "desktop/updater/update_version.h"

namespace quorin::desktop::updater {

// The update manifest: {version, notes, pub_date, platforms}, where `platforms` maps a
// platform key to {url, signature}.
struct UpdateManifest {
  std::string version_text;
  SemanticVersion version;
  std::string notes;     // "" when absent
  std::string pub_date;  // as written; "" when absent
  Json platforms;        // an object
};

// What one platform gets: the package's address and the Base64 of its minisign signature file.
struct PlatformPackage {
  std::string url;
  std::string signature;
};

// Failures: "解析更新清单失败: " + cause (the JSON, a missing or mistyped field, or the
// version's error naming it).
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text);

// Failures name the key: "更新清单中没有平台 linux-x86_64-tarball 的条目", or
// "更新清单中平台 … 的条目无效: " + cause.
std::expected<PlatformPackage, std::string> platform_package(const UpdateManifest& manifest, std::string_view key);

}  // namespace quorin::desktop::updater
