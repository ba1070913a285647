/*
 * Parses version numbers strictly and orders them. Parsing cuts the text from the back, first the
 * build metadata and then the pre-release, until three numbers remain. Comparing relies on what
 * parsing has ensured, above all that numeric identifiers have no leading zeros.
 */
#include "desktop/updater/update_version.h"

#include <charconv>

#include <fmt/format.h>

namespace quorin::desktop::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric part: digits without a leading zero, within 64 bits.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  // from_chars reports overflow through ec, so 18446744073709551616, one more than 64 bits hold,
  // is refused instead of wrapping.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // Empty parts are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and an
    // empty text gives one empty part, which is why "1.2.3-" is invalid.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  // "9" comes before "10" because it is shorter; plain text order would put it after.
  if (a_num && b_num) {
    // Equal-length digit runs without leading zeros compare as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  // Numeric identifiers come before alphanumeric ones.
  if (a_num != b_num) return a_num ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto invalid = [text] { return std::unexpected(fmt::format("无效的版本号 \"{}\"", text)); };
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  // The plus sign is handled first because build metadata may contain a dash: in "1.2.3+a-b" the
  // dash starts no pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(plus + 1)))
      if (!is_identifier(part)) return invalid();
    rest = rest.substr(0, plus);
  }
  SemanticVersion version;
  // Only the first dash separates; "1.2.3-a-b" has the single identifier "a-b".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      uint64_t ignored = 0;
      // "rc.01" is refused for its leading zero. The parsed number is dropped, as identifiers are
      // kept and compared as text.
      if (!is_identifier(part) || (is_digits(part) && !parse_number(part, ignored))) return invalid();
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3 || !parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
      !parse_number(core[2], version.patch))
    return invalid();
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Without a pre-release on both sides there is nothing to compare by identifier: 1.0.0 equals
  // 1.0.0 and follows 1.0.0-rc.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c < 0 ? -1 : 1;
  // When one list is the beginning of the other, the shorter comes first: 1.0.0-rc before
  // 1.0.0-rc.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace quorin::desktop::updater
