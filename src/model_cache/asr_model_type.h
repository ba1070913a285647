#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorin::model_cache {

// The user's choice among the three recognisers, exchanged and stored by variant name.
enum class AsrModelType : uint8_t {
  ParaformerChinese = 0,
  ParaformerEnglish = 1,
  ParaformerChineseContextual = 2,
};

inline constexpr AsrModelType kAllAsrModelTypes[] = {
    AsrModelType::ParaformerChinese,
    AsrModelType::ParaformerEnglish,
    AsrModelType::ParaformerChineseContextual,
};

// "ParaformerChinese", "ParaformerEnglish" or "ParaformerChineseContextual".
std::string_view asr_model_type_name(AsrModelType type);

// The name shown in the recogniser list.
std::string_view asr_model_type_display_name(AsrModelType type);

// The settings text read back: the two other names select their variant, every other
// text (misspelled or differently cased included) selects ParaformerChinese.
AsrModelType asr_model_type_from_settings(std::string_view text);

// A JSON argument: a string equal to a variant name, or an object whose single key is a
// variant name with the value null. Names match case-sensitively.
std::expected<AsrModelType, std::string> asr_model_type_from_value(const Json& value);

inline Json to_json(AsrModelType type) { return Json(std::string(asr_model_type_name(type))); }

}  // namespace quorin::model_cache

namespace quorin {
template <>
struct JsonDecoder<model_cache::AsrModelType> {
  static std::expected<model_cache::AsrModelType, std::string> decode(const Json& v) {
    return model_cache::asr_model_type_from_value(v);
  }
};
}  // namespace quorin
