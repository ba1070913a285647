/*
 * Checks the text conversions around a chat call without any network: requests written as compact
 * JSON, replies read under two shapes, HTTP statuses put into words and bodies decoded by charset.
 * The reply table hands every body to both readers, so one row shows where they part. kChoice and
 * reply() build the surroundings of a reply, leaving a row to spell out the part it varies.
 */
#include "ai_optimizer/chat_records.h"

#include <gtest/gtest.h>

#include "ai_optimizer/http_text.h"

namespace quorin::ai_optimizer {
namespace {

TEST(ChatRequestWritingTest, CompactFieldOrderShortestFloatAndOnlyPresentOptions) {
  ChatRequest bare{.model = "m", .messages = {{"system", ""}, {"user", "x"}}};
  EXPECT_EQ(
      write_chat_request(bare),
      R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"x"}],"stream":false})");

  ChatRequest full{.model = "m",
                   .messages = {{"user", "引号\" 反斜杠\\ 换行\n 制表\t \x01 é"}},
                   .temperature = 0.7f,
                   .max_tokens = 1024,
                   .stream = true,
                   .reasoning_effort = "low",
                   .think = false};
  EXPECT_EQ(write_chat_request(full),
            R"({"model":"m","messages":[{"role":"user","content":"引号\" 反斜杠\\ 换行\n 制表\t \u0001 é"}],)"
            R"("temperature":0.7,"max_tokens":1024,"stream":true,"reasoning_effort":"low","think":false})");

  // Widened to double, 0.6f is 0.60000002384..., so the writer has to use the shortest digits that
  // give the float back. The comma in the searched text makes sure that no further digits follow.
  for (const auto& [value, text] : {std::pair{1.0f, "1.0"}, std::pair{0.6f, "0.6"}, std::pair{0.1f, "0.1"}}) {
    ChatRequest r{.model = "m", .temperature = value};
    EXPECT_NE(write_chat_request(r).find(std::string("\"temperature\":") + text + ","), std::string::npos) << text;
  }
}

constexpr const char* kChoice = R"({"index":0,"message":{"role":"assistant","content":"c"},"finish_reason":"stop"})";

// tail goes in after the choices and brings its own leading comma.
std::string reply(const std::string& choices, const std::string& tail = "") {
  return R"({"id":"r","model":"m","choices":[)" + choices + "]" + tail + "}";
}

TEST(ChatReplyReadingTest, BothShapesFollowTheirRules) {
  struct Case {
    std::string text;
    bool zhipu_reads;
    bool deepseek_reads;
  };
  // The Zhipu shape requires id, a string content and a string finish_reason; the DeepSeek shape
  // accepts null or absence for each. In both, index must fit 32 unsigned bits, so 4294967296 is
  // one too many, and a usage that is present and not null must be complete. As arrays their
  // messages have two and three values, and even a null usage must hold its place.
  const Case cases[] = {
      {reply(kChoice), true, true},
      {reply(kChoice, R"(,"usage":null)"), true, true},
      {reply(kChoice, R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"extra":{}})"), true, true},
      {reply(kChoice, R"(,"usage":{"prompt_tokens":1,"completion_tokens":2})"), false, false},
      {reply(""), true, true},
      {R"({"choices":[]})", false, true},  // no id
      {reply(R"({"index":0,"message":{"role":"a","content":"c"},"finish_reason":null})"), false, true},
      {reply(R"({"index":0,"message":{"role":"a","content":null},"finish_reason":"s"})"), false, true},
      {reply(R"({"index":0,"message":{"role":"a"},"finish_reason":"s"})"), false, true},
      {reply(R"({"index":-1,"message":{"role":"a","content":"c"},"finish_reason":"s"})"), false, false},
      {reply(R"({"index":4294967296,"message":{"role":"a","content":"c"},"finish_reason":"s"})"), false, false},
      {reply(R"({"index":1.5,"message":{"role":"a","content":"c"},"finish_reason":"s"})"), false, false},
      {reply(R"({"index":0,"x":[1],"message":{"role":"a","content":"c","y":2},"finish_reason":"s"})"), true, true},
      {R"({"id":"r","id":"s","choices":[]})", false, false},  // a key twice
      {reply(kChoice) + " \n", true, true},
      {reply(kChoice) + " {}", false, false},
      {"\xEF\xBB\xBF" + reply(kChoice), false, false},
      // The array form holds exactly the fields' values.
      {R"(["r",[[0,["assistant","c"],"stop"]],null])", true, false},
      {R"([null,[[0,["assistant","c",null],null]],null])", false, true},
      {R"(["r",[]])", false, false},
      {R"(["r",[],null,1])", false, false},
      {R"("text")", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_zhipu_response(c.text).has_value(), c.zhipu_reads) << c.text;
    EXPECT_EQ(read_deepseek_response(c.text).has_value(), c.deepseek_reads) << c.text;
  }
}

TEST(ChatReplyReadingTest, ValuesAreKeptAndErrorsNameTheRecord) {
  // The absent id and finish_reason come back as empty optionals. An index of 2 shows that the
  // value is read and not just left at zero.
  auto full = read_deepseek_response(
      R"({"choices":[{"index":2,"message":{"role":"assistant","content":"c","reasoning_content":"r"}}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->id);
  ASSERT_EQ(full->choices.size(), 1u);
  EXPECT_EQ(full->choices[0].index, 2u);
  EXPECT_EQ(full->choices[0].message.content, std::optional<std::string>("c"));
  EXPECT_EQ(full->choices[0].message.reasoning_content, std::optional<std::string>("r"));
  EXPECT_FALSE(full->choices[0].finish_reason);
  EXPECT_EQ(full->usage, (Usage{1, 2, 3}));

  auto wrong = read_zhipu_response("[1]");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("ZhipuChatResponse"), std::string::npos) << wrong.error();
  auto scalar = read_zhipu_response("true");
  ASSERT_FALSE(scalar);
  EXPECT_NE(scalar.error().find("struct ZhipuChatResponse"), std::string::npos) << scalar.error();
}

// 299 has no registered phrase, yet the number is kept and the text stays usable in a message.
TEST(HttpTextTest, StatusLinesCarryTheStandardReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(HttpTextTest, BodiesAreDecodedFromTheirCharset) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string text;
  };
  // An unknown or absent charset means UTF-8, and the parameter's case and quotes around its value
  // do not matter. The row with zero bytes gives its length, since the literal would otherwise end
  // at the first zero; FF FE marks it as little-endian UTF-16, two bytes for each of its
  // characters.
  const Case cases[] = {
      {"h\xC3\xA9", "application/json", "hé"},
      {"h\xE9", "text/plain; charset=ISO-8859-1", "hé"},
      {"h\xE9", "text/plain;charset=\"latin1\"", "hé"},
      {"\xD6\xD0\xCE\xC4", "application/json; charset=gbk", "中文"},
      {"\xD6\xD0\xCE\xC4", "application/json; Charset=GB2312", "中文"},
      {"h\xFF!", "application/json", "h\xEF\xBF\xBD!"},  // undecodable bytes are replaced
      {"h\xC3\xA9", "application/json; charset=no-such-set", "hé"},
      {"\xEF\xBB\xBFok", "application/json; charset=gbk", "ok"},  // a byte-order mark decides
      {std::string("\xFF\xFEo\0k\0", 6), "", "ok"},
      {"\xD6\xD0\xCE", "application/json; charset=gbk", "中\xEF\xBF\xBD"},  // cut off at the end
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace quorin::ai_optimizer
