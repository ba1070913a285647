#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::platform::updater {

// A semantic version (MAJOR.MINOR.PATCH, an optional pre-release after "-" and build
// metadata after "+"), ordered by SemVer 2.0.0 precedence: build metadata does not count,
// and a pre-release comes before its release.
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;
};

// Accepts one leading "v" ("v1.4.2"), as release manifests often write it. The error names
// the text: "无效的版本号 \"abc\"".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Negative, zero or positive as `a` comes before, equals or follows `b`.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// Whether a package's file name ("quorin-1.5.0-linux-x86_64.tar.gz",
// "Quorin-v1.5.0-x86_64.AppImage") names `version` (its leading "v" optional on either side):
// after a "-" or "_", and not continued by more of a version ("1.5.0.1", "1.5.01").
bool file_name_names_version(std::string_view name, std::string_view version);

}  // namespace quorin::platform::updater
