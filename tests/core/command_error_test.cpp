/*
 * Pins down the three written forms of a CommandError (JSON, short text and debug text) and the
 * fixed code, key and message of its factory functions. The tests build errors directly and
 * compare whole strings, so a change of field order, spacing or escaping shows up here.
 */
#include "core/command_error.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

TEST(CommandErrorTest, JsonOmitsAbsentDetailsAndKeepsEmptyOnes) {
  auto unauthorized = CommandError::make(1105, "error.auth.unauthorized", "未授权的请求，请先登录");
  EXPECT_EQ(to_compact_json(unauthorized.to_json()),
            R"({"code":1105,"errorKey":"error.auth.unauthorized","message":"未授权的请求，请先登录"})");
  auto with_empty = CommandError::make(1, "k", "m").with_details("");
  // An empty string is still a present value and is written as "", while the first error, whose
  // details were never set, has no such key at all.
  EXPECT_EQ(to_compact_json(with_empty.to_json()), R"({"code":1,"errorKey":"k","message":"m","details":""})");
}

TEST(CommandErrorTest, TextFormLeavesDetailsOut) {
  auto e = CommandError::make(1105, "error.auth.unauthorized", "未授权的请求，请先登录").with_details("请先登录");
  EXPECT_EQ(e.fmt(), "[1105] error.auth.unauthorized: 未授权的请求，请先登录");
  // An empty message leaves the colon and the space after it in place.
  EXPECT_EQ(CommandError::unknown("").fmt(), "[0] error.unknown: ");
}

TEST(CommandErrorTest, DebugFormQuotesAndEscapes) {
  EXPECT_EQ(CommandError::unknown("a \"b\"\\").debug(),
            R"(CommandError { code: 0, message: "a \"b\"\\", error_key: "error.unknown", details: None })");
  EXPECT_EQ(
      CommandError::process_failed("line\nnext").debug(),
      R"(CommandError { code: 4003, message: "转写处理失败，请重试", error_key: "error.transcribe.process_failed", details: Some("line\nnext") })");
}

TEST(CommandErrorTest, FixedRowsWithDetails) {
  struct Row {
    CommandError e;
    int code;
    const char* key;
    const char* message;
  };
  // These factories put their argument into details and keep the message fixed, unlike unknown(),
  // whose argument becomes the message. That is why one shared check for "d" serves all the rows.
  const Row rows[] = {
      {CommandError::server_parse_error("d"), 5002, "error.server.parse_error", "解析服务器响应失败"},
      {CommandError::server_serialize_error("d"), 5003, "error.server.serialize_error", "序列化请求失败"},
      {CommandError::audio_decode_failed("d"), 4001, "error.transcribe.audio_decode_failed",
       "音频解码失败，请检查文件格式是否正确"},
      {CommandError::model_load_failed("d"), 4002, "error.transcribe.model_load_failed",
       "模型加载失败，请重启应用后重试"},
      {CommandError::process_failed("d"), 4003, "error.transcribe.process_failed", "转写处理失败，请重试"},
      {CommandError::resource_limit("d"), 4006, "error.transcribe.resource_limit",
       "当前设备可用内存不足，媒体解码失败，请关闭部分程序后重试"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.code, r.code);
    EXPECT_EQ(r.e.error_key, r.key);
    EXPECT_EQ(r.e.message, r.message);
    EXPECT_EQ(r.e.details, std::optional<std::string>("d"));
  }
}

}  // namespace
}  // namespace quorin
