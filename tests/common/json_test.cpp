#include <gtest/gtest.h>

#include "common/json.h"

namespace quorin {
namespace {

TEST(StrictJsonTest, RejectsWhatLenientReadersAccept) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"a": 1, "a": 2})", "duplicate key `a`"},
      {R"({"outer": {"b": true, "b": false}})", "duplicate key `b`"},
      {R"({"a": 1} x)", "syntax error"},
      {"", "syntax error"},
      {R"({"a": )", "syntax error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().starts_with(c.error_start)) << c.text << " -> " << parsed.error();
  }
}

TEST(StrictJsonTest, KeepsOrderAndAllowsSameKeyInSiblingObjects) {
  auto parsed = parse_json_strict(R"({"z": {"k": 1}, "a": [{"k": 2}, {"k": 3}], "m": null})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(to_compact_json(*parsed), R"({"z":{"k":1},"a":[{"k":2},{"k":3}],"m":null})");
}

TEST(StrictJsonTest, ErrorNamesLineAndColumn) {
  auto parsed = parse_json_strict("{\n  \"a\": tru\n}");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("at line 2 column"), std::string::npos) << parsed.error();
}

TEST(JsonPrettyTest, TwoSpacesNoFinalNewline) {
  Json j = Json::object();
  j["a"] = "中文";
  j["b"] = Json::array({1, 2});
  EXPECT_EQ(to_pretty_json(j), "{\n  \"a\": \"中文\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonDecodeTest, MessagesNameWhatWasFound) {
  EXPECT_EQ(decode_json<bool>(Json("yes")).error(), R"(invalid type: string "yes", expected a boolean)");
  EXPECT_EQ(decode_json<std::string>(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(decode_json<uint32_t>(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(decode_json<uint8_t>(Json(300)).error(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(decode_json<uint32_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(decode_json<std::vector<float>>(Json::object()).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(decode_json<std::vector<int32_t>>(Json::parse("[1, null]")).error(),
            "invalid type: null, expected i32");
  EXPECT_EQ(*decode_json<double>(Json(3)), 3.0);
  EXPECT_EQ(*decode_json<std::optional<std::string>>(Json(nullptr)), std::nullopt);
}

TEST(JsonObjectReaderTest, RequiredOptionalAndFirstFailure) {
  struct Rec {
    std::string name;
    bool flag = true;
    std::optional<std::string> note;
  };
  auto read = [](const Json& j) -> std::expected<Rec, std::string> {
    Rec r;
    JsonObjectReader reader(j, "Rec");
    reader.required("name", r.name).optional("flag", r.flag).required("note", r.note);
    if (!reader.ok()) return std::unexpected(reader.error());
    return r;
  };
  auto ok = read(Json::parse(R"({"name": "n", "extra": 1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "n");
  EXPECT_TRUE(ok->flag);
  EXPECT_FALSE(ok->note);
  EXPECT_EQ(read(Json::parse(R"({"flag": false})")).error(), "missing field `name`");
  EXPECT_EQ(read(Json::parse(R"({"name": "n", "flag": 1})")).error(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read(Json::parse("[]")).error(), "invalid type: sequence, expected struct Rec");
}

}  // namespace
}  // namespace quorin
