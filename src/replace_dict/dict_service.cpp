#include "replace_dict/dict_service.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "replace_dict/dict_model.h"
#include "replace_dict/replace_dict_file.h"

namespace quorin::replace_dict {
namespace {

constexpr const char* kTarget = "quorin_lib::replace_dict::dict_service";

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

std::expected<void, std::string> insert_replace_rule(ReplaceDictConfig& config, std::string key, std::string value) {
  if (unicode::char_count(key) > kMaxKeyChars) return std::unexpected(fmt::format("键过长(最大32字符): {}", key));
  if (unicode::char_count(value) > kMaxValueChars) {
    return std::unexpected(fmt::format("值过长(最大256字符): {}", value));
  }
  auto& rules = config.replace_map;
  if (config.case_insensitive) {
    const std::string lowered = to_lower_string(key);
    auto same = std::find_if(rules.begin(), rules.end(),
                             [&](const auto& rule) { return to_lower_string(rule.first) == lowered; });
    if (same != rules.end()) rules.erase(same);
  }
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
  config.case_insensitive = payload.case_insensitive.value_or(true);
  std::vector<std::string> errors;
  // Rules go in by ascending key (byte order of UTF-8 is code-point order).
  std::map<std::string, const Json*> ordered;
  for (const auto& [key, value] : payload.replace_map.items()) ordered[key] = &value;
  for (const auto& [raw_key, value] : ordered) {
    const std::string key(unicode::trim(raw_key));
    if (key.empty()) continue;
    auto inserted = insert_replace_rule(config, key, unify_line_breaks(rule_value_text(*value)));
    if (!inserted) errors.push_back(std::move(inserted.error()));
  }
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
  replace_dict::SaveReplaceDictPayload payload;
  const Json* flag = nullptr;
  const Json* rules = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("case_insensitive"); it != v.end()) flag = &*it;
    if (auto it = v.find("replace_map"); it != v.end()) rules = &*it;
  } else if (v.is_array()) {
    if (v.size() > 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SaveReplaceDictPayload with 2 elements", v.size()));
    }
    if (v.size() > 0) flag = &v[0];
    if (v.size() > 1) rules = &v[1];
  } else {
    return std::unexpected(json_invalid_type(v, "struct SaveReplaceDictPayload"));
  }
  if (flag) {
    auto decoded = decode_json<std::optional<bool>>(*flag);
    if (!decoded) return std::unexpected(decoded.error());
    payload.case_insensitive = *decoded;
  }
  if (rules) {
    if (!rules->is_object()) return std::unexpected(json_invalid_type(*rules, "a map"));
    payload.replace_map = *rules;
  }
  return payload;
}

}  // namespace quorin
