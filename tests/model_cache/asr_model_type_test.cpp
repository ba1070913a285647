/*
 * Pins how recogniser types are numbered, displayed, stored and parsed. Settings text and JSON
 * take separate paths: the settings lookup falls back to ParaformerChinese for text it does not
 * know, while the JSON decoder returns an error string. Both are run over kAllAsrModelTypes to
 * check that names round-trip.
 */
#include "model_cache/asr_model_type.h"

#include <gtest/gtest.h>

namespace quorin::model_cache {
namespace {

TEST(AsrModelTypeTest, NamesAndValues) {
  EXPECT_EQ(static_cast<int>(AsrModelType::ParaformerChinese), 0);
  EXPECT_EQ(static_cast<int>(AsrModelType::ParaformerEnglish), 1);
  EXPECT_EQ(static_cast<int>(AsrModelType::ParaformerChineseContextual), 2);
  // Value initialisation gives 0, so whichever enumerator is numbered 0 is also the default type.
  EXPECT_EQ(AsrModelType{}, AsrModelType::ParaformerChinese);
  EXPECT_EQ(to_json(AsrModelType::ParaformerChineseContextual), Json("ParaformerChineseContextual"));
  EXPECT_EQ(asr_model_type_display_name(AsrModelType::ParaformerChinese), "paraformer-large-zh-cn(专用中文模型)");
  EXPECT_EQ(asr_model_type_display_name(AsrModelType::ParaformerEnglish), "paraformer-large-en(专用英文模型)");
  EXPECT_EQ(asr_model_type_display_name(AsrModelType::ParaformerChineseContextual),
            "paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)");
  for (AsrModelType type : kAllAsrModelTypes) {
    EXPECT_EQ(decode_json<AsrModelType>(to_json(type)), type);
    EXPECT_EQ(asr_model_type_from_settings(asr_model_type_name(type)), type);
  }
  // Matching is case-sensitive: a lower-case first letter is enough to turn the English type into
  // the Chinese one.
  EXPECT_EQ(asr_model_type_from_settings("paraformerEnglish"), AsrModelType::ParaformerChinese);
  EXPECT_EQ(asr_model_type_from_settings("Whisper"), AsrModelType::ParaformerChinese);
}

TEST(AsrModelTypeTest, JsonInputForms) {
  struct Case {
    const char* json;
    std::expected<AsrModelType, std::string> result;
  };
  const std::string unknown =
      "unknown variant `%s`, expected one of `ParaformerChinese`, `ParaformerEnglish`, "
      "`ParaformerChineseContextual`";
  // Swaps the two characters of %s for the rejected name, in a copy so that the template stays
  // usable.
  const auto unknown_variant = [&](const std::string& name) {
    std::string text = unknown;
    return std::unexpected(text.replace(text.find("%s"), 2, name));
  };
  // A type may come as a plain string or as an object with exactly one key whose value is null.
  // Two keys fail with length 2 and none with length 0, while a known key holding 1 fails on the
  // value.
  const Case cases[] = {
      {R"("ParaformerEnglish")", AsrModelType::ParaformerEnglish},
      {R"({"ParaformerEnglish": null})", AsrModelType::ParaformerEnglish},
      {R"("paraformerenglish")", unknown_variant("paraformerenglish")},
      {R"({"Whisper": null})", unknown_variant("Whisper")},
      {"1", std::unexpected(std::string("invalid type: integer `1`, expected string or map"))},
      {R"({"ParaformerEnglish": 1})", std::unexpected(std::string("invalid type: integer `1`, expected unit variant"))},
      {R"({"ParaformerEnglish": null, "ParaformerChinese": null})",
       std::unexpected(std::string("invalid length 2, expected map with a single key"))},
      {"{}", std::unexpected(std::string("invalid length 0, expected map with a single key"))},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_json<AsrModelType>(Json::parse(c.json)), c.result) << c.json;
}

}  // namespace
}  // namespace quorin::model_cache
