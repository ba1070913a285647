#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::desktop::updater {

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

}  // namespace quorin::desktop::updater
