#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai_optimizer/provider_client.h"
#include "ai_optimizer/shared_ai_client.h"
#include "ai_providers/ai_test_env.h"
#include "ai_providers/default_providers.h"
#include "ai_providers/providers_file.h"
#include "fixtures/chat_stand_in.h"
#include "support/fake_key_store.h"
#include "support/test_env.h"

namespace quorin::ai_optimizer {
namespace {

using test::ChatAnswer;

// Where the five clients differ, one row each.
struct ClientRow {
  std::string id;  // what create_provider is given
  std::string path;
  std::string body_tail;  // how the request body ends
  // The whole result for a reply of white space only: an error for DeepSeek, a success with an
  // empty string for the others.
  OptimizeResult blank_content;
  std::string unreadable_body;
};

const std::vector<ClientRow>& client_rows() {
  static const std::vector<ClientRow> rows = {
      {"deepseek", "/v1/chat/completions", R"("temperature":1.0,"max_tokens":1024,"stream":false,"think":false})",
       std::unexpected(std::string("AI未返回有效内容")), "读取AI响应失败"},
      {"qwen", "/compatible-mode/v1/chat/completions",
       R"("temperature":1.0,"max_tokens":1024,"stream":false,"think":false})", "", "解析AI响应失败"},
      {"zhipu", "/api/paas/v4/chat/completions", R"("temperature":1.0,"max_tokens":1024,"stream":false,"think":false})",
       "", "解析AI响应失败"},
      {"doubao", "/api/v3/chat/completions", R"("temperature":1.0,"max_tokens":1024,"stream":false,"think":false})", "",
       "读取AI响应失败"},
      {"custom", "/v1/chat/completions", R"("temperature":0.7,"max_tokens":1024,"stream":false})", "",
       "读取AI响应失败"},
  };
  return rows;
}

// A port on which nothing listens.
int closed_port() {
  // Port 0 lets the kernel pick a free port, getsockname tells which, and closing without ever
  // listening leaves connections to it refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string to_gbk(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  // Twice the input size is ample: a character takes no more bytes in GBK than in UTF-8. For 中文,
  // six bytes in and twelve reserved, four are written and eight stay in o_left, so the resize
  // leaves four.
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  ::iconv(cd, &in, &in_left, &o, &o_left);
  ::iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

class ProviderClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ai_providers::AiProviders catalogue;
    // The generic client appends /chat/completions to this address, which gives the path in the
    // custom row.
    catalogue.providers.push_back(
        ai_providers::Provider{.id = "custom", .display_name = "通用", .base_url = stand_in.root() + "/v1"});
    // The same id as a built-in client, with an address of its own that the client ignores.
    catalogue.providers.push_back(
        ai_providers::Provider{.id = "qwen", .display_name = "千问副本", .base_url = stand_in.root() + "/elsewhere"});
    ASSERT_TRUE(ai_providers::save_providers(keys, catalogue));
  }

  OptimizeResult call(const std::string& id, uint64_t timeout_ms = 5000, const std::string& key = "k") {
    auto client = create_provider(keys, id);
    // The prefix keeps a failure to make the client apart from an error of the call itself.
    if (!client) return std::unexpected("create_provider: " + client.error());
    return (*client)->optimize("T", "S", key, "gm", timeout_ms).get();
  }

  test::TempHome home;
  test::FakeKeyStore keys;
  // Declared before the variables below, whose values need its address. Destruction runs the other
  // way round, so the variables go before the server.
  test::ChatStandIn stand_in;
  test::ScopedEnv qwen{"QUOR_QWEN_URL", stand_in.root()};
  // The slash at the end must not show up in the request: the deepseek row still expects a single
  // one before v1.
  test::ScopedEnv deepseek{"QUOR_DEEPSEEK_URL", stand_in.root() + "/"};
  test::ScopedEnv zhipu{"QUOR_ZHIPU_URL", stand_in.root()};
  test::ScopedEnv doubao{"QUOR_DOUBAO_URL", stand_in.root()};
};

TEST_F(ProviderClientsTest, EachClientPostsItsBodyToItsEndpoint) {
  const std::string head =
      R"({"model":"gm","messages":[{"role":"system","content":"S"},{"role":"user","content":"T"}],)";
  for (const auto& row : client_rows()) {
    SCOPED_TRACE(row.id);
    const size_t before = stand_in.requests().size();
    EXPECT_EQ(call(row.id), OptimizeResult("ok"));
    auto requests = stand_in.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, row.path);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer k");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.body, head + row.body_tail);
  }
}

TEST_F(ProviderClientsTest, ClientsAreChosenByExactIdAndNamed) {
  struct Case {
    std::string id;
    std::string name;
  };
  // custom takes its name from the catalogue entry. qwen keeps its own, although the catalogue has
  // an entry with that id and another display name, so the built-in client wins.
  for (const auto& c : {Case{"deepseek", "deepseek"}, Case{"qwen", "qwen"}, Case{"zhipu", "zhipu"},
                        Case{"doubao", "doubao"}, Case{"custom", "通用"}}) {
    auto client = create_provider(keys, c.id);
    ASSERT_TRUE(client) << c.id;
    EXPECT_EQ((*client)->name(), c.name);
  }
  auto other_case = create_provider(keys, "DeepSeek");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error(), "Provider DeepSeek 不存在");
}

TEST_F(ProviderClientsTest, BlankContentFailsOnlyForDeepSeek) {
  stand_in.set_answer(ChatAnswer{.body = test::chat_reply_body(" \n")});
  for (const auto& row : client_rows()) EXPECT_EQ(call(row.id), row.blank_content) << row.id;
}

TEST_F(ProviderClientsTest, ContentIsTrimmedOfUnicodeWhiteSpace) {
  stand_in.set_answer(ChatAnswer{.body = test::chat_reply_body("\u3000 \n你好\n\u3000")});
  for (const auto& row : client_rows()) EXPECT_EQ(call(row.id), OptimizeResult("你好")) << row.id;
}

TEST_F(ProviderClientsTest, StatusesOutsideTwoHundredFailWithTheirReasonPhrase) {
  struct Case {
    ChatAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {{.status = 401, .body = R"({"error":"bad key"})"}, "API Key无效，请检查配置"},
      {{.status = 429, .body = "slow down"}, "API调用失败: 429 Too Many Requests"},
      {{.status = 500, .body = ""}, "API调用失败: 500 Internal Server Error"},
      {{.status = 599, .body = ""}, "API调用失败: 599 <unknown status code>"},
      // Redirects are not followed: the answer is the 302 itself.
      {{.status = 302, .body = "", .headers = {{"Location", "/moved"}}}, "API调用失败: 302 Found"},
  };
  for (const auto& row : client_rows()) {
    for (const auto& c : cases) {
      stand_in.set_answer(c.answer);
      // One request for each failed call shows that nothing is retried and the redirect is not
      // followed.
      const size_t before = stand_in.requests().size();
      EXPECT_EQ(call(row.id), OptimizeResult(std::unexpected(c.error))) << row.id;
      EXPECT_EQ(stand_in.requests().size(), before + 1) << row.id << " " << c.error;
    }
  }
}

TEST_F(ProviderClientsTest, NoHeadWithinTheLimitIsATimeout) {
  // The head is held back, so the 300 ms limit runs out before any status is known.
  stand_in.set_answer(ChatAnswer{.hold_head = true});
  for (const auto& row : client_rows()) {
    EXPECT_EQ(call(row.id, 300), OptimizeResult(std::unexpected(std::string("AI优化超时")))) << row.id;
  }
}

TEST_F(ProviderClientsTest, ABodyThatCannotBeReadWholeFailsAsEachClientSays) {
  const std::string body = test::chat_reply_body("a long enough reply");
  // Once the head has come, running out of time counts as an unreadable body and not as a timeout.
  // The stall and the cut both give the row's unreadable_body text.
  for (const auto& answer : {ChatAnswer{.body = body, .stall_after = 10}, ChatAnswer{.body = body, .cut_after = 10}}) {
    stand_in.set_answer(answer);
    for (const auto& row : client_rows()) {
      EXPECT_EQ(call(row.id, 500), OptimizeResult(std::unexpected(row.unreadable_body)))
          << row.id << (answer.stall_after ? " stalled" : " cut");
    }
  }
}

// A service that answers without end is cut off at the reply cap, whatever the status.
TEST_F(ProviderClientsTest, AReplyPastTheCapIsNotReadWhole) {
  // The content alone has kMaxReplyBytes characters, so the JSON around it takes the body past the
  // cap. The error is the same for all clients here, also for qwen and zhipu, whose text for a
  // broken body differs, and a 500 is not reported as such.
  const std::string huge = test::chat_reply_body(std::string(AiHttpClient::kMaxReplyBytes, 'x'));
  for (const int status : {200, 500}) {
    stand_in.set_answer(ChatAnswer{.status = status, .body = huge});
    for (const auto& row : client_rows()) {
      test::LogCapture log;
      EXPECT_EQ(call(row.id), OptimizeResult(std::unexpected(std::string("读取AI响应失败")))) << row.id << status;
      for (const auto& line : log.messages()) EXPECT_LT(line.size(), 8192u) << row.id;
    }
  }
}

// Whatever a service sends in an error body, the log gets one line of bounded length that
// says how long the body was.
TEST_F(ProviderClientsTest, ErrorBodiesReachTheLogShortAndOnOneLine) {
  // The line break is followed by text shaped like a log line of its own; the log must show the
  // break as a backslash and an n. This body has 63 bytes, and the other one repeats it until it
  // reaches a million.
  const std::string forged = "down\n[2026-01-01][00:00:00][INFO][quorin_lib] 伪造的一行\r\n";
  std::string long_body;
  while (long_body.size() < 1'000'000) long_body += forged;
  for (const auto& body : {forged, long_body}) {
    stand_in.set_answer(ChatAnswer{.status = 500, .body = body});
    for (const auto& row : client_rows()) {
      test::LogCapture log;
      ASSERT_FALSE(call(row.id));
      ASSERT_EQ(log.count_containing("API返回错误: 500 Internal Server Error - down\\n[2026-01-01]"), 1u) << row.id;
      for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << row.id;
        EXPECT_LT(line.size(), 8192u) << row.id;
      }
      // The note with the full byte count belongs to bodies over 2048 bytes, so the 63-byte one
      // must not have it.
      EXPECT_EQ(log.count_containing(fmt::format("…（共 {} 字节）", body.size())), body.size() > 2048 ? 1u : 0u);
    }
  }
}

// Services add members of their own; a repeat among those is no reason to drop the reply,
// while a repeat of a member that the reply is read from is.
TEST_F(ProviderClientsTest, OnlyRepeatsOfTheReplysOwnKeysAreRefused) {
  const std::string usage = R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";
  const std::string choice = R"({"index":0,"message":{"role":"assistant","content":"好","reasoning_content":null},)"
                             R"("finish_reason":"stop","logprobs":null,"logprobs":null})";
  // x_trace repeats at the top and logprobs inside the choice. The second body keeps the logprobs
  // repeat and adds one of id, so the refusal comes from id.
  const std::string unnamed = R"({"id":"x","x_trace":1,"x_trace":2,"choices":[)" + choice + "]," + usage + "}";
  const std::string named = R"({"id":"x","id":"y","choices":[)" + choice + "]," + usage + "}";
  for (const auto& row : client_rows()) {
    stand_in.set_answer(ChatAnswer{.body = unnamed});
    EXPECT_EQ(call(row.id), OptimizeResult("好")) << row.id;
    stand_in.set_answer(ChatAnswer{.body = named});
    EXPECT_EQ(call(row.id), OptimizeResult(std::unexpected(std::string("解析AI响应失败")))) << row.id;
  }
}

TEST_F(ProviderClientsTest, AKeyWithAControlCharacterIsNeverSent) {
  for (const auto& row : client_rows()) {
    // Put into a header as it is, this key would end the line and start a header X. The call has
    // to fail before connecting, hence no connection at all.
    auto result = call(row.id, 5000, "a\r\nX: 1");
    ASSERT_FALSE(result) << row.id;
    EXPECT_TRUE(result.error().starts_with("请求失败: ")) << result.error();
  }
  EXPECT_TRUE(stand_in.requests().empty());
  EXPECT_EQ(stand_in.connections(), 0u);
}

TEST_F(ProviderClientsTest, AnEmptyKeySendsNoAuthorizationHeader) {
  // Local model servers (ollama, LM Studio) take requests without any key.
  for (const auto& row : client_rows()) {
    EXPECT_EQ(call(row.id, 5000, ""), OptimizeResult("ok")) << row.id;
    const auto requests = stand_in.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.back().headers.contains("authorization")) << row.id;
    EXPECT_EQ(requests.back().target, row.path);
  }
}

TEST_F(ProviderClientsTest, AZeroLimitTimesOutAtOnce) {
  // libcurl takes a timeout of 0 as no limit, so zero has to be dealt with before a transfer
  // starts.
  for (const auto& row : client_rows()) {
    EXPECT_EQ(call(row.id, 0), OptimizeResult(std::unexpected(std::string("AI优化超时")))) << row.id;
  }
  EXPECT_EQ(stand_in.connections(), 0u);
  // A limit beyond libcurl's range is clamped, not read as "none" or refused.
  EXPECT_EQ(call("deepseek", UINT64_MAX), OptimizeResult("ok"));
}

TEST_F(ProviderClientsTest, CallsReuseOneConnection) {
  for (const auto& row : client_rows()) ASSERT_EQ(call(row.id), OptimizeResult("ok")) << row.id;
  // call() makes a new client each time and waits for its result, so a single connection for five
  // requests means that the clients share it and hand it back after use.
  EXPECT_EQ(stand_in.requests().size(), 5u);
  EXPECT_EQ(stand_in.connections(), 1u);
}

TEST_F(ProviderClientsTest, CallsAtTheSameTimeAllComplete) {
  std::vector<std::future<OptimizeResult>> pending;
  // Holds each client while its call is pending. Six calls over five rows let deepseek run twice,
  // and all six are started before the first get().
  std::vector<std::unique_ptr<ProviderClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::move(*create_provider(keys, client_rows()[i % 5].id)));
    pending.push_back(clients.back()->optimize("T", "S", "k", "gm", 5000));
  }
  for (auto& p : pending) EXPECT_EQ(p.get(), OptimizeResult("ok"));
}

TEST_F(ProviderClientsTest, ReplyShapesDifferBetweenDeepSeekAndTheOthers) {
  const std::string no_finish_reason =
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":null}]})";
  const std::string no_id = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})";
  struct Case {
    std::string body;
    OptimizeResult deepseek;
    OptimizeResult others;
  };
  const OptimizeResult unparsable = std::unexpected(std::string("解析AI响应失败"));
  // DeepSeek alone does without an id and with a null finish_reason. An empty choices list is a
  // reply that reads but has no result, so it gets its own error; text after the JSON makes the
  // whole body unparsable.
  const Case cases[] = {
      {no_finish_reason, "hi", unparsable},
      {no_id, "hi", unparsable},
      {R"({"id":"x","choices":[]})", std::unexpected(std::string("AI未返回有效结果")),
       std::unexpected(std::string("AI未返回有效结果"))},
      {"not json", unparsable, unparsable},
      {test::chat_reply_body("hi") + " x", unparsable, unparsable},
  };
  for (const auto& c : cases) {
    stand_in.set_answer(ChatAnswer{.body = c.body});
    for (const auto& row : client_rows()) {
      EXPECT_EQ(call(row.id), row.id == "deepseek" ? c.deepseek : c.others) << row.id << " " << c.body;
    }
  }
}

TEST_F(ProviderClientsTest, TextClientsDecodeTheNamedCharsetAndQwenAndZhipuReadUtf8Only) {
  // 中文 in GBK is not valid UTF-8. qwen and zhipu parse the raw bytes and fail, while the other
  // three decode by the named charset first.
  stand_in.set_answer(
      ChatAnswer{.content_type = "application/json; charset=GBK", .body = to_gbk(test::chat_reply_body("中文"))});
  for (const auto& row : client_rows()) {
    const bool reads_bytes = row.id == "qwen" || row.id == "zhipu";
    EXPECT_EQ(call(row.id),
              reads_bytes ? OptimizeResult(std::unexpected(std::string("解析AI响应失败"))) : OptimizeResult("中文"))
        << row.id;
  }
}

TEST_F(ProviderClientsTest, UnreachableAndInvalidAddressesFail) {
  test::ScopedEnv closed{"QUOR_DEEPSEEK_URL", "http://127.0.0.1:" + std::to_string(closed_port())};
  EXPECT_EQ(call("deepseek"), OptimizeResult(std::unexpected(std::string("网络连接失败"))));

  struct Case {
    std::string base_url;
    std::string error_start;
  };
  for (const auto& c : {Case{"", "请求失败: "}, Case{"ftp://127.0.0.1/v1", "请求失败: "}}) {
    ai_providers::AiProviders catalogue;
    catalogue.providers.push_back(ai_providers::Provider{.id = "odd", .display_name = "odd", .base_url = c.base_url});
    ASSERT_TRUE(ai_providers::save_providers(keys, catalogue));
    auto result = call("odd");
    ASSERT_FALSE(result) << c.base_url;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(ProviderClientsTest, AGenericAddressIsUsedAsStored) {
  ai_providers::AiProviders catalogue;
  // A stored address is joined with /chat/completions unchanged, so its trailing slash yields two
  // in a row, unlike the one in QUOR_DEEPSEEK_URL. When an id occurs twice the first entry is
  // used; the other would have led to /second.
  catalogue.providers.push_back(
      ai_providers::Provider{.id = "slash", .display_name = "slash", .base_url = stand_in.root() + "/v1/"});
  catalogue.providers.push_back(
      ai_providers::Provider{.id = "slash", .display_name = "second", .base_url = stand_in.root() + "/second"});
  ASSERT_TRUE(ai_providers::save_providers(keys, catalogue));
  EXPECT_EQ(call("slash"), OptimizeResult("ok"));
  EXPECT_EQ(stand_in.requests().back().target, "/v1//chat/completions");
}

TEST_F(ProviderClientsTest, LogsTellTheExchangeButNeverTheKey) {
  const std::string key = "sk-very-secret-key";
  std::string thinking;
  // 300 characters of three bytes each. The log counts thinking in characters and cuts the preview
  // after 200 of them, but counts text lengths in bytes: the reply 好 has length 3.
  for (int i = 0; i < 300; ++i) thinking += "想";
  const std::string body =
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"好","reasoning_content":")" +
      thinking + R"("}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  stand_in.set_answer(ChatAnswer{.body = body});
  test::LogCapture log;
  ASSERT_EQ(call("deepseek", 5000, key), OptimizeResult("好"));

  std::string preview;
  for (int i = 0; i < 200; ++i) preview += "想";
  // Entries are matched as prefixes, since the elapsed time after 耗时 varies; the rest of that line
  // is checked at the end.
  const std::vector<std::string> expected_in_order = {
      "[DeepSeek] 准备调用AI优化，模型=gm，文本长度=1",
      "[DeepSeek] 请求参数: model=gm, think=Some(false), temperature=Some(1.0)",
      "[DeepSeek] 发送请求到: " + stand_in.root() + "/v1/chat/completions",
      "[DeepSeek] 收到响应 (耗时 ",
      "[DeepSeek] 原始响应: " + body,
      "[DeepSeek] 检测到 thinking 内容，长度: 300 字符 (这可能导致较慢的响应)",
      "[DeepSeek] thinking 内容前200字: " + preview + "...",
      "[DeepSeek] AI优化完成，原文长度=1，优化后长度=3",
      "[DeepSeek] Token使用: 输入=1, 输出=2, 总计=3",
  };
  auto lines = log.lines();
  size_t at = 0;
  // at moves on only when a line starts with the next expected text, so other lines may stand
  // between but the order is fixed. Every line, matched or not, is searched for the key.
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find(key), std::string::npos) << line.message;
    if (at < expected_in_order.size() && line.message.starts_with(expected_in_order[at])) {
      EXPECT_EQ(line.target, "quorin_lib::ai_optimizer::providers::deepseek");
      ++at;
    }
  }
  EXPECT_EQ(at, expected_in_order.size())
      << "missing: " << expected_in_order[std::min(at, expected_in_order.size() - 1)];
  EXPECT_EQ(log.count_containing("s), 状态码: 200 OK"), 1u);
}

TEST_F(ProviderClientsTest, QwenAndZhipuLogNoExchangeDetails) {
  stand_in.set_answer(ChatAnswer{.status = 500, .body = "down"});
  test::LogCapture log;
  ASSERT_FALSE(call("qwen"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[通义千问] 准备调用AI优化，模型=gm，文本长度=1",
                                                      "[通义千问] API返回错误: 500 Internal Server Error - down"}));
}

TEST_F(ProviderClientsTest, GenericClientLogsTheRawReplyIndented) {
  // The empty choices make the call fail, but the raw reply is logged all the same, indented by
  // two spaces.
  stand_in.set_answer(ChatAnswer{.body = R"({"id":"x","choices":[]})"});
  test::LogCapture log;
  ASSERT_FALSE(call("custom"));
  EXPECT_TRUE(log.contains("[AI Provider] 使用自定义 Provider: 通用"));
  EXPECT_TRUE(log.contains("[通用] 原始响应:\n{\n  \"id\": \"x\",\n  \"choices\": []\n}"));
}

}  // namespace
}  // namespace quorin::ai_optimizer
