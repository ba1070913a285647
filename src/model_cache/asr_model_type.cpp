/*
 * Converts the recogniser choice between its enum value, its stored name, its display label and
 * JSON. Two readers treat bad input differently: settings text falls back to the Chinese model,
 * while a JSON argument is refused with an error text.
 */
#include "model_cache/asr_model_type.h"

#include <fmt/format.h>

namespace quorin::model_cache {
namespace {

constexpr std::string_view kVariantList = "`ParaformerChinese`, `ParaformerEnglish`, `ParaformerChineseContextual`";

// Compares against asr_model_type_name, so names written and names accepted stay the same.
// kVariantList is separate text and has to be extended by hand with a new variant.
std::expected<AsrModelType, std::string> from_name(std::string_view name) {
  for (AsrModelType type : kAllAsrModelTypes) {
    if (asr_model_type_name(type) == name) return type;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, kVariantList));
}

}  // namespace

std::string_view asr_model_type_name(AsrModelType type) {
  switch (type) {
    case AsrModelType::ParaformerEnglish: return "ParaformerEnglish";
    case AsrModelType::ParaformerChineseContextual: return "ParaformerChineseContextual";
    case AsrModelType::ParaformerChinese: break;
  }
  // Reached for ParaformerChinese and also for a value outside the enum, so a name is returned in
  // each case.
  return "ParaformerChinese";
}

std::string_view asr_model_type_display_name(AsrModelType type) {
  switch (type) {
    case AsrModelType::ParaformerEnglish: return "paraformer-large-en(专用英文模型)";
    case AsrModelType::ParaformerChineseContextual:
      return "paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)";
    case AsrModelType::ParaformerChinese: break;
  }
  return "paraformer-large-zh-cn(专用中文模型)";
}

AsrModelType asr_model_type_from_settings(std::string_view text) {
  if (text == "ParaformerChineseContextual") return AsrModelType::ParaformerChineseContextual;
  if (text == "ParaformerEnglish") return AsrModelType::ParaformerEnglish;
  return AsrModelType::ParaformerChinese;
}

std::expected<AsrModelType, std::string> asr_model_type_from_value(const Json& value) {
  if (value.is_string()) return from_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(fmt::format("invalid length {}, expected map with a single key", value.size()));
    }
    auto member = value.begin();
    auto type = from_name(member.key());
    if (!type) return type;
    // The key is checked before its value: {"ParaformerEnglish": null} gives ParaformerEnglish,
    // {"ParaformerEnglish": 1} an invalid type error, and an unknown key reports the unknown
    // variant whatever its value.
    if (!member.value().is_null()) return std::unexpected(json_invalid_type(member.value(), "unit variant"));
    return type;
  }
  return std::unexpected(json_invalid_type(value, "string or map"));
}

}  // namespace quorin::model_cache
