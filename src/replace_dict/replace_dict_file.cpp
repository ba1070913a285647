/*
 * Reads and writes the dictionary file. Loading tries a strict reading first and falls back to a
 * lenient one, so a hand-edited file with a few odd values still yields its usable rules. Saving
 * turns the config into JSON text and replaces the file through a temporary one, under a mutex
 * that loading does not take.
 */
#include "replace_dict/replace_dict_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "replace_dict/dict_service.h"

namespace quorin::replace_dict {
namespace {

// Saves share the temporary file beside the dictionary; they take turns.
std::mutex save_mutex;

// A document parsed as-is: in an object given twice, a key keeps its first place and takes
// its last value. Reports whether the top-level object repeated a member.
struct LooseDocument {
  Json value;
  bool top_level_duplicate = false;
};

std::expected<LooseDocument, std::string> parse_loose(std::string_view text) {
  LooseDocument doc;
  // The callback runs for a repeated key. Depth 1 is the record itself, so a key repeated inside
  // replace_map does not set the flag.
  auto parsed = parse_json_strict(text, [&doc](size_t depth, std::string_view) {
    if (depth == 1) doc.top_level_duplicate = true;
    return false;
  });
  if (!parsed) return std::unexpected(parsed.error());
  doc.value = std::move(*parsed);
  return doc;
}

// Rules are copied as they stand, without insert_replace_rule, so length limits and case
// collisions are not checked here. A non-string value stops the loop with `config` partly filled;
// the caller then discards it.
std::expected<void, std::string> read_strict_rules(const Json& rules, ReplaceDictConfig& config) {
  if (!rules.is_object()) return std::unexpected(json_invalid_type(rules, "a map"));
  for (const auto& [key, value] : rules.items()) {
    if (!value.is_string()) return std::unexpected(json_invalid_type(value, "a string"));
    config.replace_map.emplace_back(key, value.get<std::string>());
  }
  return {};
}

}  // namespace

// Absent members are accepted: "{}" gives no rules and a flag of true. A member present with the
// wrong type fails the whole reading.
std::expected<ReplaceDictConfig, std::string> read_strict(std::string_view text) {
  auto doc = parse_loose(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->top_level_duplicate) return std::unexpected(std::string("duplicate field"));
  auto members = dict_members(doc->value);
  if (!members) return std::unexpected(json_invalid_type(doc->value, "struct ReplaceDictConfig"));
  const Json* flag = members->case_insensitive;
  const Json* rules = members->replace_map;
  ReplaceDictConfig config;
  if (flag) {
    auto decoded = decode_json<bool>(*flag);
    if (!decoded) return std::unexpected(decoded.error());
    config.case_insensitive = *decoded;
  }
  if (rules) {
    if (auto read = read_strict_rules(*rules, config); !read) return std::unexpected(read.error());
  }
  return config;
}

// Fails just when the text is not JSON; otherwise unusable parts fall back to defaults. For
// {"case_insensitive": "yes", "replace_map": {"a": 1}} the flag stays true and "a" maps to "1".
std::expected<ReplaceDictConfig, std::string> read_lenient(std::string_view text) {
  auto doc = parse_loose(text);
  if (!doc) return std::unexpected(fmt::format("配置 JSON 解析失败: {}", doc.error()));
  const Json& v = doc->value;
  ReplaceDictConfig config;
  if (!v.is_object()) return config;
  // Read before the rules, since insert_replace_rule depends on the flag when it merges keys.
  if (auto it = v.find("case_insensitive"); it != v.end() && it->is_boolean())
    config.case_insensitive = it->get<bool>();
  auto rules = v.find("replace_map");
  // From here rules go in by ascending key, so their order can differ from the file's, and keys
  // that differ only in case merge when the flag is on.
  if (rules == v.end() || !rules->is_object()) return config;
  // A rule over the length limits is dropped; the rest of the file still counts.
  for (const auto& [key, value] : members_by_key(*rules))
    (void)insert_replace_rule(config, key, rule_value_text(*value));
  return config;
}

std::expected<ReplaceDictConfig, std::string> load_replace_dict_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A failed existence check counts as a missing file and gives the empty dictionary.
  if (!std::filesystem::exists(path, ec) || ec) return ReplaceDictConfig{};
  const UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) return std::unexpected(fmt::format("无法打开配置文件: {}", io_error_text(errno)));
  auto bytes = read_all(file.get());
  if (!bytes) return std::unexpected(fmt::format("读取配置失败: {}", bytes.error()));
  // Bad UTF-8 fails the load outright; the lenient reading is not tried.
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("读取配置失败: stream did not contain valid UTF-8"));
  // The strict error is dropped. If the JSON itself is broken, read_lenient parses it again and
  // reports that failure.
  if (auto strict = read_strict(*bytes)) return strict;
  return read_lenient(*bytes);
}

Json replace_dict_to_json(const ReplaceDictConfig& config) {
  Json rules = Json::object();
  // Should a hand-edited config hold the same key twice, the later value wins.
  for (const auto& [key, value] : config.replace_map) rules[key] = value;
  return Json{{"case_insensitive", config.case_insensitive}, {"replace_map", std::move(rules)}};
}

std::string serialize_replace_dict(const ReplaceDictConfig& config) {
  return to_pretty_json(replace_dict_to_json(config));
}

std::expected<void, std::string> save_replace_dict_file(const std::filesystem::path& path,
                                                        const ReplaceDictConfig& config) {
  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建配置目录失败: {}", io_error_text(ec)));
  // Built before the lock is taken, so other saves wait only for the file replacement.
  const std::string text = serialize_replace_dict(config);
  std::lock_guard lock(save_mutex);
  return replace_via_temporary(path, text, "替换配置文件失败: ");
}

}  // namespace quorin::replace_dict
