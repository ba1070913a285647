/*
 * Pins the JSON layer from text to typed values: strict parsing, output, decoding of single values
 * and reading of structs. One parser keeps keys in document order and the other sorts them; both
 * take an optional callback that decides whether a repeated key is an error, and both stop at the
 * same nesting depth. Failures come back as strings in std::expected, and the tests compare their
 * wording and positions, so a change of message is a change of behaviour here.
 */
#include "common/json.h"

#include <limits>
#include <utility>

#include <gtest/gtest.h>

namespace quorin {
namespace {

TEST(StrictJsonTest, RejectsWhatLenientReadersAccept) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  // Just the start of each message is compared, as the parser adds details after it. The first
  // text is an empty object behind a UTF-8 byte order mark, which is refused at column 1 and not
  // skipped.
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
  // The key k occurs three times, but each time in a different object, so none is a repeat. With z
  // before a, sorted output would show up as a difference.
  auto parsed = parse_json_strict(R"({"z": {"k": 1}, "a": [{"k": 2}, {"k": 3}], "m": null})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(to_compact_json(*parsed), R"({"z":{"k":1},"a":[{"k":2},{"k":3}],"m":null})");
}

// A repeat that the caller lets through keeps the first place and the last value, as a
// lenient reader would; containers in the replaced slot are whole.
TEST(StrictJsonTest, AllowedRepeatKeepsPlaceAndLastValue) {
  // Returning true refuses the repeat. Depth 1 is the outermost object, so an id repeated further
  // down would be let through.
  const RefuseRepeatedKey only_id = [](size_t depth, std::string_view key) { return depth == 1 && key == "id"; };
  auto parsed = parse_json_strict(R"({"a": [1], "id": 7, "x": {"a": 1, "a": 2}, "a": {"b": [true]}})", only_id);
  ASSERT_TRUE(parsed) << parsed.error();
  // The second a takes over the first one's slot ahead of id, and its object replaces [1]
  // entirely; nothing is merged.
  EXPECT_EQ(to_compact_json(*parsed), R"({"a":{"b":[true]},"id":7,"x":{"a":2}})");
  EXPECT_EQ(parse_json_strict(R"({"id": 1, "a": 0, "id": 2})", only_id).error(), "duplicate key `id`");
}

TEST(StrictJsonTest, ErrorNamesLineAndColumn) {
  auto parsed = parse_json_strict("{\n  \"a\": tru\n}");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("at line 2 column"), std::string::npos) << parsed.error();
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `depth` arrays, one inside the other.
std::string arrays(size_t depth) { return repeat("[", depth) + repeat("]", depth); }
// `depth` objects, each the member "a" of the one around it.
std::string objects(size_t depth) { return repeat("{\"a\":", depth) + "0" + repeat("}", depth); }

TEST(StrictJsonTest, NestingIsLimitedBeforeTheValueIsBuilt) {
  // The cases below spell out 128 and the columns that follow from it, so a new limit must fail
  // here first.
  static_assert(kMaxJsonDepth == 128);
  struct Case {
    std::string text;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {arrays(128), ""},
      {objects(128), ""},
      {"[" + arrays(127) + "," + objects(127) + "]", ""},
      {arrays(129), "recursion limit exceeded at line 1 column 129"},
      {objects(129), "recursion limit exceeded at line 1 column 641"},
      {"[" + arrays(127) + "," + arrays(128) + "]", "recursion limit exceeded at line 1 column 384"},
      {"{\"x\": " + arrays(52'000) + ", \"y\": 1}", "recursion limit exceeded at line 1 column 134"},
      {"{\"jsonrpc\":\"2.0\",\"id\":" + arrays(70'000) + ",\"method\":\"initialize\"}",
       "recursion limit exceeded at line 1 column 150"},
      {"\n" + repeat("{\"a\":[", 70'000), "recursion limit exceeded at line 2 column 385"},
  };
  for (const auto& c : cases) {
    // Some texts run to over 100,000 characters, too long to print in a failure message.
    const std::string shown = c.text.substr(0, 40);
    // The depth limit must give the same result under either rule for repeated keys.
    const std::expected<Json, std::string> ordered[] = {parse_json_strict(c.text),
                                                        parse_json_strict(c.text, keep_repeated_key)};
    for (const auto& parsed : ordered) {
      if (*c.error) {
        ASSERT_FALSE(parsed) << shown;
        EXPECT_EQ(parsed.error(), c.error) << shown;
      } else {
        ASSERT_TRUE(parsed) << shown << " -> " << parsed.error();
        // The accepted texts contain no spaces, so compact output must equal the input.
        EXPECT_EQ(to_compact_json(*parsed), c.text);
      }
    }
    auto sorted = parse_json_sorted(c.text, keep_repeated_key);
    if (*c.error) {
      ASSERT_FALSE(sorted) << shown;
      EXPECT_EQ(sorted.error(), c.error) << shown;
    } else {
      ASSERT_TRUE(sorted) << shown << " -> " << sorted.error();
      // No object in the accepted texts has more than one key, so sorting can't change them.
      EXPECT_EQ(sorted->dump(), c.text);
    }
  }
}

TEST(StrictJsonTest, ANumberPastTheDoubleRangeIsAParseError) {
  // A double ends near 1.8e308. Rounding these to infinity would yield a value that JSON can't
  // write back.
  for (const char* text : {"1e400", "[-1e400]", "{\"id\": 1E+999}"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with("number out of range at line 1 column ")) << parsed.error();
    EXPECT_FALSE(parse_json_sorted(text));
  }
}

TEST(StrictJsonTest, RepeatedKeysLetThroughKeepTheirFirstPlaceAndLastValue) {
  auto ordered = parse_json_strict(R"({"b": 1, "a": {"k": 1, "k": 2}, "b": 3})", keep_repeated_key);
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(to_compact_json(*ordered), R"({"b":3,"a":{"k":2}})");
  auto sorted = parse_json_sorted(R"({"b": 1, "a": {"k": 1, "k": 2}, "b": 3})", keep_repeated_key);
  ASSERT_TRUE(sorted) << sorted.error();
  // Sorting puts a before b, so the first place is lost here, but the last value, 3, still wins.
  EXPECT_EQ(sorted->dump(), R"({"a":{"k":2},"b":3})");
  // Without the callback the sorted parser refuses a repeat as the strict one does.
  EXPECT_EQ(parse_json_sorted(R"({"b": 1, "b": 3})").error(), "duplicate key `b`");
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
  // An integer is the right kind for u8 but 300 exceeds 255, so this is an invalid value; a wrong
  // kind, such as the fraction above, is an invalid type.
  EXPECT_EQ(decode_json<uint8_t>(Json(300)).error(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(decode_json<uint32_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(decode_json<std::vector<float>>(Json::object()).error(), "invalid type: map, expected a sequence");
  // The element's own error is passed up without its index.
  EXPECT_EQ(decode_json<std::vector<int32_t>>(Json::parse("[1, null]")).error(), "invalid type: null, expected i32");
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
    // The calls chain on after a failure, so the first error has to stick: for [] the type error
    // from the constructor must not give way to a missing name.
    reader.required("name", r.name).optional("flag", r.flag).required("note", r.note);
    if (!reader.ok()) return std::unexpected(reader.error());
    return r;
  };
  // The absent flag keeps its default, and the unknown key extra is ignored. Though read with
  // required, note may be absent because its type is std::optional.
  auto ok = read(Json::parse(R"({"name": "n", "extra": 1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "n");
  EXPECT_TRUE(ok->flag);
  EXPECT_FALSE(ok->note);
  EXPECT_EQ(read(Json::parse(R"({"flag": false})")).error(), "missing field `name`");
  EXPECT_EQ(read(Json::parse(R"({"name": "n", "flag": 1})")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read(Json::parse("[]")).error(), "invalid type: sequence, expected struct Rec");
}

TEST(JsonObjectReaderTest, ArrayFormsReadTheFieldsInOrder) {
  struct Rec {
    std::string name;
    bool flag = true;
    std::optional<std::string> note;
  };
  using Form = JsonObjectReader::ArrayForm;
  auto read = [](const char* text, Form form) -> std::string {
    Rec r;
    const Json value = Json::parse(text);
    // Giving the number of fields and a form lets the reader take an array too, its elements
    // matched to the calls below by position. Their order is therefore part of the format.
    JsonObjectReader reader(value, "Rec", 3, form);
    reader.required("name", r.name).optional("flag", r.flag).required("note", r.note);
    if (!reader.ok()) return "error: " + reader.error();
    return fmt::format("{}/{}/{}", r.name, r.flag, r.note.value_or("-"));
  };
  struct Case {
    const char* text;
    Form form;
    std::string expected;
  };
  // Exact wants all three elements, while TrailingDefaults lets the end be left off: ["n"] gives
  // n/true/-. An empty array still fails, since name has no default, and is reported by its
  // length. Four elements are too many. Objects are read by key under either form, in whatever
  // order the keys come.
  const Case cases[] = {
      {R"({"note": "x", "name": "n"})", Form::Exact, "n/true/x"},
      {R"(["n"])", Form::TrailingDefaults, "n/true/-"},
      {R"(["n", false, "x"])", Form::TrailingDefaults, "n/false/x"},
      {R"(["n", false, null])", Form::Exact, "n/false/-"},
      {R"(["n", false])", Form::Exact, "error: invalid length 2, expected struct Rec with 3 elements"},
      {R"(["n", false, "x", 4])", Form::TrailingDefaults,
       "error: invalid length 4, expected struct Rec with 3 elements"},
      {"[]", Form::TrailingDefaults, "error: invalid length 0, expected struct Rec with 3 elements"},
      {R"(["n", 1])", Form::TrailingDefaults, "error: invalid type: integer `1`, expected a boolean"},
      {"5", Form::TrailingDefaults, "error: invalid type: integer `5`, expected struct Rec"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.form), c.expected) << c.text;
}

TEST(JsonF32Test, ShortestFormThatReadsBackAsTheSameFloat) {
  // Widened to double, 0.7f would print as 0.699999988079071, so the text must be chosen at float
  // precision. Whole numbers keep their .0 and so stay floating point when read back.
  const std::pair<float, const char*> cases[] = {{1.0f, "1.0"}, {0.7f, "0.7"}, {0.6f, "0.6"}, {-2.5f, "-2.5"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(f32_text(value), text);
    EXPECT_EQ(to_compact_json(f32_json(value)), text);
  }
  // JSON has no literal for NaN or infinity, so null stands in for them.
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(f32_json(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace
}  // namespace quorin
