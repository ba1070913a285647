/*
 * Turns the dictionary record an editor sends into a validated config and hands it to the file
 * writer. The decoder at the end checks the JSON's shape and copies it into a payload;
 * save_replace_dict then cleans the rules and passes them one at a time to insert_replace_rule,
 * which holds the length limits and the handling of duplicates. The small JSON helpers also serve
 * the code that reads the file back. No state is kept between calls.
 */
#include "replace_dict/dict_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "replace_dict/dict_model.h"
#include "replace_dict/replace_dict_file.h"

namespace quorin::replace_dict {
namespace {

constexpr const char* kTarget = "quorin_lib::replace_dict::dict_service";

// A pair "\r\n" counts as one break and a lone "\r" as another, so "a\r\nb\rc" becomes "a\nb\nc".
std::string unify_line_breaks(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string rule_value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : to_compact_json(value);
}

// The pointers refer into `object`, which must outlive the map and stay unmodified while the map
// is in use.
std::map<std::string, const Json*> members_by_key(const Json& object) {
  std::map<std::string, const Json*> ordered;
  for (const auto& [key, value] : object.items()) ordered[key] = &value;
  return ordered;
}

std::optional<DictMembers> dict_members(const Json& value) {
  DictMembers members;
  if (value.is_object()) {
    if (auto it = value.find("case_insensitive"); it != value.end()) members.case_insensitive = &*it;
    if (auto it = value.find("replace_map"); it != value.end()) members.replace_map = &*it;
  } else if (value.is_array() && value.size() <= 2) {
    if (value.size() > 0) members.case_insensitive = &value[0];
    if (value.size() > 1) members.replace_map = &value[1];
  } else {
    return std::nullopt;
  }
  return members;
}

std::expected<void, std::string> insert_replace_rule(ReplaceDictConfig& config, std::string key, std::string value) {
  if (unicode::char_count(key) > kMaxKeyChars) return std::unexpected(fmt::format("键过长(最大32字符): {}", key));
  if (unicode::char_count(value) > kMaxValueChars) {
    return std::unexpected(fmt::format("值过长(最大256字符): {}", value));
  }
  auto& rules = config.replace_map;
  // With rules "AB", "C" in that order, inserting "ab" erases "AB" and appends "ab", leaving "C",
  // "ab".
  if (config.case_insensitive) {
    const std::string lowered = to_lower_string(key);
    auto same = std::find_if(rules.begin(), rules.end(),
                             [&](const auto& rule) { return to_lower_string(rule.first) == lowered; });
    if (same != rules.end()) rules.erase(same);
  }
  // An exact match takes the new value but keeps its place, so the order in which rules apply does
  // not change. This search has to follow the erase above, which invalidates iterators.
  auto existing = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) { return rule.first == key; });
  if (existing != rules.end()) {
    existing->second = std::move(value);
  } else {
    rules.emplace_back(std::move(key), std::move(value));
  }
  return {};
}

std::expected<void, std::string> save_replace_dict(const std::filesystem::path& path,
                                                   const SaveReplaceDictPayload& payload) {
  ReplaceDictConfig config;
  // Set before the loop, because insert_replace_rule reads the flag to decide which keys collide.
  config.case_insensitive = payload.case_insensitive.value_or(true);
  std::vector<std::string> errors;
  // Sorted order settles collisions: "AB" comes before "ab", so with the flag on "ab" wins; " a"
  // and "a" trim to one key and the later "a" wins.
  for (const auto& [raw_key, value] : members_by_key(payload.replace_map)) {
    const std::string key(unicode::trim(raw_key));
    if (key.empty()) continue;
    auto inserted = insert_replace_rule(config, key, unify_line_breaks(rule_value_text(*value)));
    if (!inserted) errors.push_back(std::move(inserted.error()));
  }
  // Refusals are gathered over the whole loop, so one message reports every refused rule.
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
  logging::info(kTarget, fmt::format("[替换词典] 数据清洗完成，有效条目: {} 条", config.replace_map.size()));
  if (auto saved = save_replace_dict_file(path, config); !saved) return saved;
  logging::info(kTarget, fmt::format("[替换词典] 配置已写入持久化存储: {}", path.string()));
  return {};
}

}  // namespace quorin::replace_dict

namespace quorin {

std::expected<replace_dict::SaveReplaceDictPayload, std::string>
JsonDecoder<replace_dict::SaveReplaceDictPayload>::decode(const Json& v) {
  auto members = replace_dict::dict_members(v);
  if (!members) {
    if (v.is_array()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SaveReplaceDictPayload with 2 elements", v.size()));
    }
    return std::unexpected(json_invalid_type(v, "struct SaveReplaceDictPayload"));
  }
  replace_dict::SaveReplaceDictPayload payload;
  const Json* flag = members->case_insensitive;
  const Json* rules = members->replace_map;
  if (flag) {
    auto decoded = decode_json<std::optional<bool>>(*flag);
    if (!decoded) return std::unexpected(decoded.error());
    payload.case_insensitive = *decoded;
  }
  if (rules) {
    if (!rules->is_object()) return std::unexpected(json_invalid_type(*rules, "a map"));
    // Member values are not checked here; rule_value_text turns numbers, lists and the like into
    // text during the save.
    payload.replace_map = *rules;
  }
  return payload;
}

}  // namespace quorin
