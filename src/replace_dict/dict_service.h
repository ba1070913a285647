#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/app_state.h"

namespace quorin::replace_dict {

inline constexpr size_t kMaxKeyChars = 32;
inline constexpr size_t kMaxValueChars = 256;

// Adds one rule, enforcing the length limits; with `case_insensitive` a key equal to an
// existing one ignoring case replaces it and moves to the end. `config` is unchanged on failure.
std::expected<void, std::string> insert_replace_rule(ReplaceDictConfig& config, std::string key, std::string value);

// The dictionary as the editor sends it: any JSON values, cleaned before they are saved.
struct SaveReplaceDictPayload {
  std::optional<bool> case_insensitive;
  Json replace_map = Json::object();
};

// Cleans the payload's rules (keys trimmed, line breaks unified), validates them all and
// writes `postprocess.json`. Nothing is written when a rule is refused.
std::expected<void, std::string> save_replace_dict(const std::filesystem::path& path,
                                                   const SaveReplaceDictPayload& payload);

// A JSON member's text as a rule value: strings as they are, anything else compact.
std::string rule_value_text(const Json& value);

// The members of a JSON object by ascending key (code-point order).
std::map<std::string, const Json*> members_by_key(const Json& object);

// The two members of a dictionary record, given as an object or as an array of at most two
// elements in member order; null for any other shape. Absent members are null pointers.
struct DictMembers {
  const Json* case_insensitive = nullptr;
  const Json* replace_map = nullptr;
};
std::optional<DictMembers> dict_members(const Json& value);

}  // namespace quorin::replace_dict

namespace quorin {

// `payload` is an object or an array [case_insensitive, replace_map] of at most two elements.
template <>
struct JsonDecoder<replace_dict::SaveReplaceDictPayload> {
  static std::expected<replace_dict::SaveReplaceDictPayload, std::string> decode(const Json& v);
};

}  // namespace quorin
