/*
 * Tests the HTTP server of the MCP service layer by layer: first the bare checks on host, origin
 * and media type, then the message handler called directly, then a running server reached through
 * a library client and through hand-made sockets, and last the binding of its port. The fixture
 * starts a server on a free port and ends it before its own members go, because the server calls
 * back into them to learn who owns a connection. What the server did is judged from the answers,
 * the captured log and the recorded owner lookups. Tests that change the connection limits restart
 * the server and must then read its port again.
 */
#include "mcp/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;

// The name is compared exactly, with its case, and a port may be left out but must be the server's
// own when given: 36058 passes and 8080 does not. The IPv6 loopback and a missing or empty host
// are refused.
TEST(McpRequestChecksTest, OnlyTheLoopbackNamesAreAcceptedAsHost) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"127.0.0.1", true},
      {"localhost", true},
      {"127.0.0.1:36058", true},
      {"localhost:36058", true},
      {"localhost:8080", false},
      {"evil.example:36058", false},
      {"localhost.evil:36058", false},
      {"LOCALHOST", false},
      {"[::1]:36058", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(host_allowed(host, 36058), allowed) << host.value_or("(none)");
}

// A missing or empty origin passes; the literal text "null" does not. Otherwise the value must be
// a scheme, "://", one of the two loopback names and at most a colon with digits. The scheme may
// be one other than http, but not empty. Anything after the name, even a single slash, is refused,
// which stops names that merely begin with localhost.
TEST(McpRequestChecksTest, OriginsMustNameTheLoopbackHostExactly) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"", true},
      {"http://localhost", true},
      {"http://127.0.0.1:5173", true},
      {"https://localhost:1", true},
      {"tauri://localhost", true},
      {"null", false},
      {"http://localhost.evil.example", false},
      {"http://evil-localhost", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost/", false},
      {"http://localhost:", false},
      {"http://localhost:port", false},
      {"localhost", false},
      {"://localhost", false},
      {"http://user@localhost", false},
      {"http://localhost\xc3\xa9", false},
      {"http://localhost\x01", false},
  };
  for (const auto& [origin, allowed] : cases) {
    EXPECT_EQ(origin_allowed(origin), allowed) << origin.value_or("(none)");
  }
}

// The type is compared without regard to case and parameters after the semicolon are ignored. A
// "+json" suffix counts when a name stands before it, so "application/+json" does not.
TEST(McpRequestChecksTest, JsonMediaTypes) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(is_json_content_type(type), json) << type.value_or("(none)");
}

// A server on a free port with a worker whose jobs never finish while the test runs. It asks
// the system who owns a peer's socket unless the test decides; every question is recorded.
class McpHttpTest : public ::testing::Test {
 protected:
  // Empty braces leave the limits at their defaults; a test that needs others calls restart().
  McpHttpTest() { start({}); }
  ~McpHttpTest() override { stop(); }

  // Binds, then serves. The lookup holds a pointer to the fixture, so a server started here must
  // have ended before the fixture's members are destroyed.
  void start(McpServerLimits limits) {
    auto lookup = [this](const platform::system::SocketEndpoint& local,
                         const platform::system::SocketEndpoint& remote) {
      // The server asks while a test may be reading the list or changing the decision, so both are
      // touched under this mutex.
      std::lock_guard lock(mutex);
      asked.emplace_back(local, remote);
      // Two levels of optional: an empty outer one passes the question to the system, while a
      // filled outer one with nothing inside stands for an owner that cannot be found.
      return decided_owner ? *decided_owner : platform::system::socket_owner_uid(local, remote);
    };
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
    // running program.
    auto bound = McpHttpServer::bind(0, context, lookup, limits);
    EXPECT_TRUE(bound) << bound.error();
    server = *bound;
    server->serve();
  }
  // Asks for the end, then waits for it for at most ten seconds. It also runs on a server that a
  // test has shut down already, so both calls have to bear being repeated.
  void stop() {
    server->shut_down();
    EXPECT_TRUE(server->wait_ended(10s));
  }
  // The new server may get another port, so clients and host texts made before this call must not
  // be used after it.
  void restart(McpServerLimits limits) {
    stop();
    start(limits);
  }

  // Each call makes a client of its own and with it a new connection. A test about one connection
  // carrying several requests must keep the client it got.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_connection_timeout(5);
    return c;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // The body as the message route hands it over, without the HTTP around it.
  HttpReply handle(const std::string& body) {
    return handle_message(context, HttpRequestHead{"POST", "/message", host(), {}, "application/json"}, body);
  }

  httplib::Result post(const std::string& body, httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    return client().Post("/message", headers, body, type.c_str());
  }
  // Passing nullopt does not bring the system lookup back: it fills the outer optional with an
  // empty inner one, which means an unknown owner.
  void answer(std::optional<uid_t> owner) {
    std::lock_guard lock(mutex);
    decided_owner = owner;
  }

  test::LogCapture log;
  test::FakeApp app;
  JobManager jobs;
  JobWorker worker{jobs, JobWorkerOptions{[](AppHandle&, const std::string&) {
                     return std::expected<transcribe::media::MediaTranscribeResult, CommandError>(
                         transcribe::media::MediaTranscribeResult{{}, "x"});
                   }}};
  McpContext context{jobs, worker};
  std::mutex mutex;
  std::optional<std::optional<uid_t>> decided_owner;
  std::vector<std::pair<platform::system::SocketEndpoint, platform::system::SocketEndpoint>> asked;
  std::shared_ptr<McpHttpServer> server;
};

// The smallest request with a fixed answer. Its id is 0, so that an id wrongly taken for missing
// would show.
const char* kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})";

TEST_F(McpHttpTest, InitializeOverHttp) {
  auto res = post(kInitialize);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body,
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"quorin","version":"1.4.2"}}})");
}

// An empty expected body means that the body is not compared. The Host cases name the port really
// bound, since a wrong port would be refused for that reason and prove nothing about the name.
TEST_F(McpHttpTest, ForeignOriginsAndHostsAreRefused) {
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"Origin", "http://localhost.evil.example"}}, 403, R"({"error":"Invalid origin"})"},
      {{{"Origin", "null"}}, 403, R"({"error":"Invalid origin"})"},
      {{{"Origin", "http://127.0.0.1:5173"}}, 200, ""},
      {{{"Origin", ""}}, 200, ""},
      {{{"Host", "evil.example:" + std::to_string(server->port())}}, 403, R"({"error":"Invalid host"})"},
      {{{"Host", "localhost:" + std::to_string(server->port())}}, 200, ""},
  };
  for (const Case& c : cases) {
    auto res = post(kInitialize, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.headers.begin()->second;
    if (!c.body.empty()) EXPECT_EQ(res->body, c.body);
  }
  EXPECT_TRUE(log.contains("[MCP] Origin 验证失败: 非本地 Origin"));
  EXPECT_TRUE(log.contains("[MCP] Host 验证失败: 非本地 Host"));

  // The host comes first, on both routes, whatever else is wrong.
  auto health = client().Get("/health", {{"Host", "evil.example"}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 403);
  // This request has the wrong media type and a body that is not JSON as well, yet the answer is
  // the 403 for its host and not 415 or 400.
  auto wrong = post("x", {{"Host", "evil.example"}}, "text/plain");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
}

// Both requests with a foreign origin would get 403 for it alone. That they get 415 and 400 shows
// the order: media type first, then the JSON, then the origin.
TEST_F(McpHttpTest, TheBodyIsCheckedBeforeTheOrigin) {
  auto plain = post(kInitialize, {{"Origin", "http://evil.example"}}, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  EXPECT_EQ(plain->body, "Expected request with `Content-Type: application/json`");

  auto broken = post("{\"jsonrpc\":", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_TRUE(broken->body.starts_with("Failed to parse the request body as JSON: ")) << broken->body;

  // Spaces alone are not a JSON value, so without a size check ahead of the parser this would come
  // back as 400.
  const std::string big(2 * 1024 * 1024, ' ');
  auto too_big = post(big);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_EQ(too_big->body, "Failed to buffer the request body: length limit exceeded");
}

// A depth of 2 gives "[[]]".
std::string deep_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Bodies the reader cannot take in are answered as any broken body is, whether the handler
// is called directly or over HTTP, and the server's own texts never leave it.
TEST_F(McpHttpTest, BodiesTheReaderRefusesAreAnsweredLikeBrokenOnes) {
  // Nesting may go 128 levels deep. In the first body 22 characters precede the arrays and the
  // object around them is level 1, so the 128th bracket, at column 22 + 128 = 150, opens level 129
  // and is refused. In the second, two objects enclose the arrays and 93 characters precede them,
  // so the 127th bracket fails, at column 220. The number 1e400 is too large for a double and is
  // reported at its last character, column 27.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":)" + deep_arrays(70'000) + R"(,"method":"initialize"})",
       "recursion limit exceeded at line 1 column 150"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe_file","arguments":)" +
           deep_arrays(70'000) + "}}",
       "recursion limit exceeded at line 1 column 220"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"initialize"})", "number out of range at line 1 column 27"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"},)", "syntax error while parsing value"},
  };
  const std::string prefix = "Failed to parse the request body as JSON: ";
  for (const auto& [body, reason] : cases) {
    // Some of these bodies are over 140,000 bytes long, so failure messages quote just the start.
    const std::string shown = body.substr(0, 60);
    const HttpReply direct = handle(body);
    EXPECT_EQ(direct.status, 400) << shown;
    EXPECT_EQ(direct.content_type, "text/plain; charset=utf-8") << shown;
    EXPECT_TRUE(direct.body.starts_with(prefix + reason)) << shown << " -> " << direct.body;

    auto res = post(body);
    ASSERT_TRUE(res) << shown;
    EXPECT_EQ(res->status, 400) << shown;
    EXPECT_EQ(res->body, direct.body) << shown;
    // cpp-httplib sets this header when an exception escapes a handler, so its absence shows that
    // the reader's failure was turned into an answer inside the handler.
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT")) << shown;
  }
  // The server still serves after the deeply nested bodies.
  EXPECT_EQ(post(kInitialize)->status, 200);
}

// An id is echoed exactly as sent; a number beyond 64-bit integers, which would come back
// changed, is refused as an invalid request.
TEST_F(McpHttpTest, IdsComeBackAsSentOrAreRefused) {
  const std::string refused = R"({"error":{"code":-32600,"message":"Invalid Request"},"jsonrpc":"2.0"})";
  // The first two are the largest unsigned and the smallest signed 64-bit integer; one step beyond
  // either is refused. A fraction such as 0.5 is kept, and digits inside a string are text,
  // whatever their length. 1e300 is a finite double but far outside the range.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"0.5", true},
      {R"("100000000000000000000")", true},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"100000000000000000000", false},
      {"1e300", false},
  };
  for (const auto& [id, echoed] : cases) {
    // Each id is sent in both request shapes, and with two different methods, so the rule has to
    // hold before a method is chosen.
    for (const std::string& body : {R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"initialize"})",
                                    R"(["2.0",)" + id + R"(,"tools/list",null])"}) {
      const HttpReply reply = handle(body);
      EXPECT_EQ(reply.status, 200) << body;
      if (echoed) {
        EXPECT_TRUE(reply.body.starts_with(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)"))
            << body << " -> " << reply.body;
      } else {
        // The refusal carries no id: the only one it could give back is the changed number. The
        // HTTP status is still 200.
        EXPECT_EQ(reply.body, refused) << body;
      }
    }
  }
  EXPECT_TRUE(log.contains("[MCP] 无效请求: id 超出 64 位整数范围"));
}

// The tool list goes out as the same text, whatever the id, as a freshly serialised answer.
TEST_F(McpHttpTest, TheToolListTextMatchesTheAnswerForEveryKindOfId) {
  // An answer without an id starts with its jsonrpc member. Cutting that off leaves the result and
  // the closing brace, the part that must be the same for every id.
  const std::string tools = to_wire_json(to_json(handle_tools_list(std::nullopt)));
  ASSERT_TRUE(tools.starts_with(R"({"jsonrpc":"2.0","result":{"tools":[{"description":)")) << tools;
  const std::string result = tools.substr(std::string(R"({"jsonrpc":"2.0",)").size());
  // The second text is what stands between the opening brace and jsonrpc. An escaped é comes back
  // as the letter itself, while quotes and line breaks stay escaped. The keys of an object id come
  // back sorted, and a null id is left out like a missing one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", R"("id":1,)"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"tools/list","params":{}})", R"("id":-7,)"},
      {R"({"jsonrpc":"2.0","id":"a\"b\u00e9\n","method":"tools/list"})", R"("id":"a\"bé\n",)"},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","id":{"z":[1,2.5],"a":true},"method":"tools/list"})", R"("id":{"a":true,"z":[1,2.5]},)"},
      {R"(["2.0","x","tools/list",null])", R"("id":"x",)"},
  };
  for (const auto& [body, id] : cases) {
    const HttpReply reply = handle(body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.content_type, "application/json") << body;
    EXPECT_EQ(reply.body, "{" + id + R"("jsonrpc":"2.0",)" + result) << body;
  }
}

// The HTTP status speaks for the transport alone: a body that is valid JSON gets 200 even when the
// request in it cannot be read or names an unknown method.
TEST_F(McpHttpTest, JsonRpcErrorsTravelWithStatus200) {
  auto unread = post(R"({"method":"initialize","id":7})");
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->status, 200);
  EXPECT_EQ(unread->body, R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})");
  auto unknown = post(R"({"jsonrpc":"2.0","id":"x","method":"Initialize"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(unknown->body, R"({"error":{"code":-32601,"message":"Method not found"},"id":"x","jsonrpc":"2.0"})");
}

// Each kind of request as a client sees it (status, media type, body to the byte) and the lines
// it writes to the log, level and text.
TEST_F(McpHttpTest, AnswersAndLogLinesOfEachKindOfRequest) {
  using logging::Level;
  // Stays pending at position 1 throughout, since no worker runs and the cases only ask about it.
  const std::string job = jobs.create_job("/waiting.wav");
  const std::string tools =
      to_wire_json(to_json(handle_tools_list(std::nullopt))).substr(std::string(R"({"jsonrpc":"2.0",)").size());
  struct Case {
    std::string body;
    int status;
    std::string content_type;
    std::string answer;
    // The full list in order, not just lines that must occur. A body that is not JSON logs nothing
    // at all.
    std::vector<std::pair<Level, std::string>> lines;
  };
  const std::string json = "application/json";
  // The call of tool "x" without arguments fails on the arguments, before the tool's name is
  // looked up or logged. The out-of-range id is refused before the line that reports a received
  // request. The broken body is 11 characters long, so its end is reported at column 12.
  const std::vector<Case> cases = {
      {kInitialize,
       200,
       json,
       R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
       R"("serverInfo":{"name":"quorin","version":"1.4.2"}}})",
       {{Level::Info, "[MCP] 收到请求: method=initialize"}, {Level::Info, "[MCP] 处理 initialize 请求"}}},
      {R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})",
       200,
       json,
       R"({"id":"t","jsonrpc":"2.0",)" + tools,
       {{Level::Info, "[MCP] 收到请求: method=tools/list"}, {Level::Info, "[MCP] 处理 tools/list 请求"}}},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_transcription_status",)"
       R"("arguments":{"job_id":")" +
           job + R"("}}})",
       200,
       json,
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"任务状态: pending, 队列位置: 1","type":"text"}],)"
       R"("job_id":")" +
           job + R"(","progress":0,"queue_position":1,"status":"pending"}})",
       {{Level::Info, "[MCP] 收到请求: method=tools/call"},
        {Level::Info, "[MCP] 处理 tools/call 请求: tool=get_transcription_status"}}},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"get_transcription_result",)"
       R"("arguments":{"job_id":"none"}}})",
       200,
       json,
       R"({"error":{"code":-32004,"message":"任务不存在或已过期"},"id":6,"jsonrpc":"2.0"})",
       {{Level::Info, "[MCP] 收到请求: method=tools/call"},
        {Level::Info, "[MCP] 处理 tools/call 请求: tool=get_transcription_result"}}},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})",
       200,
       json,
       R"({"error":{"code":-32602,"message":"缺少 arguments 参数"},"id":7,"jsonrpc":"2.0"})",
       {{Level::Info, "[MCP] 收到请求: method=tools/call"}}},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping"})",
       200,
       json,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})",
       {{Level::Info, "[MCP] 收到请求: method=ping"}, {Level::Warn, "[MCP] 未知方法: ping"}}},
      {R"({"jsonrpc":"2.0","id":1e30,"method":"initialize"})",
       200,
       json,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"jsonrpc":"2.0"})",
       {{Level::Warn, "[MCP] 无效请求: id 超出 64 位整数范围"}}},
      {R"({"id":9,"method":"initialize"})",
       200,
       json,
       R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})",
       {{Level::Error, "[MCP] 请求解析失败: missing field `jsonrpc`"}}},
      {R"({"jsonrpc":)",
       400,
       "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 12",
       {}},
  };
  for (const Case& c : cases) {
    // The log grows over the whole test, so the lines from this index on are those of the current
    // request. This relies on the server having written them before its answer arrives.
    const size_t before = log.lines().size();
    auto res = post(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
    const auto lines = log.lines();
    std::vector<std::pair<Level, std::string>> written;
    for (size_t i = before; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].target, "quorin_lib::mcp::mcp_server") << c.body;
      written.emplace_back(lines[i].level, lines[i].message);
    }
    // Comparing the whole list also catches a line too many, a wrong order and a wrong level.
    EXPECT_EQ(written, c.lines) << c.body;
  }
}

// A body that is an array is a request only with four elements; any other length, a batch of
// ten thousand requests too, is a request that cannot be read. A broken or too deep array is
// refused with the reader's own text.
TEST_F(McpHttpTest, ArraysOfAnyLengthButFourAreUnreadableRequests) {
  // Ten thousand small requests come to about half a megabyte, which stays under the body cap; a
  // larger batch would get 413 and never reach the count of elements.
  std::string batch = "[";
  for (int i = 0; i < 10'000; ++i)
    batch += (i > 0 ? "," : "") + fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i);
  batch += "]";
  const std::string unread = R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})";
  // The length is empty for a body that is not an array and for one that cannot be read. An object
  // with a repeated key is one element, and the last value wins. The outer array is level 1, so
  // 127 inner ones just fit into 128 levels; with 128 the last opening bracket, at column 3 + 128
  // = 131, is refused.
  const std::vector<std::tuple<std::string, std::optional<size_t>, std::string>> cases = {
      {"[]", 0, unread},
      {R"( ["2.0",1,"initialize"])", 3, unread},
      {R"(["2.0",[1,{"a":[]}],"tools/list",null,5])", 5, unread},
      {batch, 10'000, unread},
      {R"(["2.0",{"a":1,"a":2},"tools/list",null])", 4, R"({"id":{"a":2},"jsonrpc":"2.0","result":)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::nullopt, R"({"error":{"code":-32601,)"},
      {"[1,2,]", std::nullopt, "Failed to parse the request body as JSON: syntax error while parsing value"},
      {"[1,1e400]", std::nullopt, "Failed to parse the request body as JSON: number out of range at line 1 column 8"},
      {"[0," + deep_arrays(127) + "]", 2, unread},
      {"[0," + deep_arrays(128) + "]", std::nullopt,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 131"},
  };
  for (const auto& [body, length, answer] : cases) {
    const std::string shown = body.substr(0, 60);
    EXPECT_EQ(json_array_length(body), length) << shown;
    auto res = post(body);
    ASSERT_TRUE(res) << shown;
    EXPECT_TRUE(res->body.starts_with(answer)) << shown << " -> " << res->body.substr(0, 200);
    // Each such length occurs in one case only, so the line looked for cannot be left over from an
    // earlier one.
    if (length && *length != 4) {
      EXPECT_EQ(res->status, 200) << shown;
      EXPECT_TRUE(log.contains(fmt::format(
          "[MCP] 请求解析失败: invalid length {}, expected struct JsonRpcRequest with 4 elements", *length)))
          << shown;
    }
  }
  // Counting the elements must not bypass the origin check: the same batch from a foreign page
  // gets 403 and not the parse error.
  EXPECT_EQ(post(batch, {{"Origin", "http://evil.example"}})->status, 403);
}

// A known path with the wrong method gives 405, an unknown path gives 404 whatever the method.
TEST_F(McpHttpTest, UnknownPathsAndMethods) {
  auto c = client();
  EXPECT_EQ(c.Get("/message")->status, 405);
  EXPECT_EQ(c.Post("/health", "{}", "application/json")->status, 405);
  EXPECT_EQ(c.Get("/nope")->status, 404);
  EXPECT_EQ(c.Post("/nope", "{}", "application/json")->status, 404);
}

TEST_F(McpHttpTest, HealthReportsTheQueueAndTheWorker) {
  const std::string expected_stopped =
      R"({"port":36058,"protocol_version":"2024-11-05","queue_length":0,"service":"quorin-mcp","status":"ok",)"
      R"("version":"1.4.2","worker_running":false})";
  // The message route refuses the origin "null", but this route answers it: here the host is
  // checked and the origin is not. The port in the text is the fixed 36058, not the one this
  // server was bound to.
  auto res = client().Get("/health", {{"Origin", "null"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, expected_stopped);

  worker.start_job_worker(app);
  // Put straight into the manager and not submitted through a tool call. The test counts on its
  // staying in the queue although the worker runs.
  jobs.create_job("/waiting.wav");
  res = client().Get("/health");
  EXPECT_EQ(res->body, R"({"port":36058,"protocol_version":"2024-11-05","queue_length":1,"service":"quorin-mcp",)"
                       R"("status":"ok","version":"1.4.2","worker_running":true})");
  worker.stop_job_worker();
}

// The 415 is decided from the headers while 100,000 bytes of body are still to come. If they
// stayed in the stream, the next request on this connection would be read starting from those x
// characters.
TEST_F(McpHttpTest, AConnectionStaysUsableAfterAnEarlyRefusalOfABody) {
  auto c = client();
  c.set_keep_alive(true);
  auto refused = c.Post("/message", std::string(100'000, 'x'), "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  auto next = c.Post("/message", kInitialize, "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(McpHttpTest, AShutDownServerTakesNoMoreConnections) {
  server->shut_down();
  EXPECT_TRUE(server->wait_ended(10s));
  EXPECT_TRUE(log.contains("[MCP] 收到关闭信号"));
  EXPECT_TRUE(log.contains("[MCP] 服务器已停止"));
  // No connection is possible any more, so the client has no result at all, which is different
  // from an answer with an error status. The fixture then stops the same server once more.
  EXPECT_FALSE(client().Get("/health"));
}

// A client socket made by hand, for what a library client does not do: stall, drip, hold a
// connection open without a request. It connects from `from`, any address on the loopback.
class RawConnection {
 public:
  RawConnection(uint16_t port, const char* from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
    // A server that never answers ends the wait instead of hanging the test.
    timeval guard{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  }
  ~RawConnection() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
  // the number has been given to another socket.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // One call may take just part of the text, so it loops until everything is handed over. False
  // means that the connection is gone, which several tests expect.
  bool send(std::string_view text) {
    while (!text.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test program.
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What the server sends until it closes the connection.
  std::string read_to_end() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0) text.append(buffer, static_cast<size_t>(n));
    // Zero means that the server closed in an orderly way. A reset or the five-second timeout
    // gives a negative count, so ended() stays false for those even if text was read before.
    ended_ = n == 0;
    return text;
  }
  // Whether the server closed the connection (after read_to_end).
  bool ended() const { return ended_; }
  // Looks without waiting and without taking the byte away, so a later read still finds it. No
  // data on an open connection gives EAGAIN. As long as unread bytes from the server lie there,
  // the answer is false even if it has closed already.
  bool closed_by_server() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
  bool ended_ = false;
};

// HTTP/1.1 keeps a connection open by default, so a test that reads to the end asks for the close;
// otherwise the read would last until the server drops the connection or the timeout strikes.
std::string health_request(bool close) {
  return std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// An initialize request whose params carry `padding` bytes: valid, so whatever refuses it
// refuses it for its size.
std::string padded_initialize(size_t padding) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"pad":")" + std::string(padding, 'x') + R"("}})";
}

TEST_F(McpHttpTest, TheOwnerOfThePeersEndIsAskedOncePerConnection) {
  auto c = client();
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = c.Post("/message", kInitialize, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  {
    // The server's lookup writes to this list under the same mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    const auto& [local, remote] = asked.front();
    // The socket asked about is the client's: its local end is the client's port, its
    // remote end this server.
    EXPECT_EQ(remote, platform::system::socket_endpoint("127.0.0.1", server->port()));
    EXPECT_EQ(local.address, remote.address);
    EXPECT_NE(local.port, server->port());
  }
  // A new connection is asked about anew: what was known of the last one does not carry over.
  answer(::geteuid() + 1);
  RawConnection refused(server->port());
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.read_to_end().starts_with("HTTP/1.1 403"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked.size(), 2u);
}

// A connection of another user, or of one that cannot be found, is closed as soon as it is
// accepted: nothing of it is read, it holds no slot and no thread, and the warning is given
// once, not once per connection.
TEST_F(McpHttpTest, AConnectionOfAnotherOrAnUnknownUserIsClosedWhenAccepted) {
  // The file name serves as a marker: if any part of the server read this request and logged it,
  // the name would turn up in the log.
  const std::string transcribe = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe_file",)"
                                 R"("arguments":{"file_path":"/home/someone/private.wav"}}})";
  const uid_t other = ::geteuid() + 1000;
  const std::vector<std::pair<std::optional<uid_t>, std::string>> owners = {
      {other, "[MCP] 连接验证失败: 对端用户 uid=" + std::to_string(other) + " 不是当前用户"},
      {std::nullopt, "[MCP] 连接验证失败: 无法确定对端的用户"},
  };
  for (const auto& [uid, warning] : owners) {
    answer(uid);
    // Three refusals for the same reason, and a fourth below, must leave a single warning. The two
    // reasons have different texts, so each is given once.
    for (int i = 0; i < 3; ++i) {
      RawConnection refused(server->port());
      ASSERT_TRUE(refused.connected());
      // Nothing has been sent at this point, so the answer can only come from the act of
      // connecting.
      const std::string answer = refused.read_to_end();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << warning << ": " << answer;
      EXPECT_TRUE(answer.ends_with("\r\nConnection: close\r\n\r\n{\"error\":\"Invalid user\"}")) << answer;
      EXPECT_TRUE(refused.ended());
    }
    // A request sent at once is not read: it reaches no handler.
    RawConnection eager(server->port());
    ASSERT_TRUE(eager.connected());
    eager.send("POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(transcribe.size()) + "\r\n\r\n" + transcribe);
    // Only a 200 is ruled out. Closing a socket with unread data makes TCP send a reset, which can
    // discard the 403 before the client reads it, so the exact answer cannot be relied on. For the
    // same reason the result of the send is not looked at.
    EXPECT_FALSE(eager.read_to_end().starts_with("HTTP/1.1 200"));
    EXPECT_EQ(log.count_containing(warning), 1u);
  }
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("private.wav"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("[MCP] 收到请求"), std::string::npos) << line.message;
    if (line.message.starts_with("[MCP] 连接验证失败")) EXPECT_EQ(line.level, logging::Level::Warn);
  }
  // The user is served meanwhile and after.
  answer(::geteuid());
  // The decision is taken per connection, so a new one by the right user is served straight after
  // the refusals.
  auto health = client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(McpHttpTest, SlowClientsDoNotKeepHealthFromAnswering) {
  // More stalled connections than a fixed pool of connection threads would hold, each sending a
  // byte of its head now and then, as a client that never finishes its request does.
  constexpr int kSlowClients = 24;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(slow.back()->connected());
    // The last header line is left open, so the head never ends, however many bytes follow.
    slow.back()->send("POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  std::atomic<bool> dripping = true;
  // A byte every 300 ms keeps each connection active, so a timeout on idle connections alone would
  // not free its place. The main thread leaves the list alone until this thread has been joined.
  std::thread drip([&] {
    while (dripping) {
      for (auto& connection : slow) connection->send("a");
      std::this_thread::sleep_for(300ms);
    }
  });

  int answered = 0;
  for (int probe = 0; probe < 10; ++probe) {
    auto c = client();
    // If the slow clients did hold everything up, each probe would fail after five seconds instead
    // of waiting on them.
    c.set_read_timeout(5s);
    auto res = c.Get("/health");
    if (res && res->status == 200) ++answered;
  }
  auto valid = client().Post("/message", kInitialize, "application/json");
  dripping = false;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the program.
  drip.join();
  EXPECT_EQ(answered, 10);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->status, 200);
}

TEST_F(McpHttpTest, ARequestUnfinishedAtItsDeadlineIsDroppedWithItsConnection) {
  // The request is 141 bytes long and goes out one byte every 20 ms, so it would need about 2.8 s,
  // and only some 15 bytes fit into the deadline. Each byte comes soon after the last, so it takes
  // a limit on the request as a whole to stop it.
  restart({.request_deadline = 300ms});
  const std::string request =
      std::string("POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(std::string_view(kInitialize).size()) +
      "\r\n\r\n" + kInitialize;
  RawConnection dripper(server->port());
  ASSERT_TRUE(dripper.connected());
  size_t sent = 0;
  // Ends when the server closes, when a send fails or when the whole request is out; the check
  // below tells the last from the other two.
  while (sent < request.size() && !dripper.closed_by_server()) {
    if (!dripper.send(request.substr(sent, 1))) break;
    ++sent;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(sent, request.size());
  EXPECT_FALSE(dripper.read_to_end().starts_with("HTTP/1.1 200"));

  auto health = client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(McpHttpTest, ABodyAnnouncedTooLongIsRefusedBeforeItIsSent) {
  // One length is a single byte over the cap; the other does not fit into 64 bits and must not
  // wrap round to a small number. No body follows, so a server that waited for one would leave the
  // read to time out.
  for (const std::string length : {std::to_string(kMaxBodyBytes + 1), std::string("99999999999999999999999")}) {
    RawConnection c(server->port());
    ASSERT_TRUE(c.connected());
    c.send("POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " + length +
           "\r\n\r\n");
    const std::string answer = c.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << length << ": " << answer;
    // One Connection header, not the library's and ours both.
    const auto connection = answer.find("\r\nConnection: close\r\n");
    // The second search starts one character past the first hit, so it finds only a further header
    // of that name.
    EXPECT_NE(connection, std::string::npos) << answer;
    EXPECT_EQ(answer.find("\r\nConnection:", connection + 1), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded")) << answer;
    EXPECT_TRUE(c.ended());
  }
}

// Framing that two readers could take two ways is refused and its connection ends; a chunk that
// would take the body past the cap is refused from its size line. Each gets one answer, at
// once: none waits for the request deadline, and no part of a message is answered as a request
// of its own.
TEST_F(McpHttpTest, AmbiguousOrBrokenFramingIsRefusedAtOnce) {
  // The head is left open: each case adds its own framing headers and the blank line that ends
  // them.
  const std::string head = "POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string body = kInitialize;
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // The size line is in hexadecimal: the 46 bytes of the initialize request give "2e".
  const auto chunk = [](const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  // Placed behind, or inside, a message as bait: a server that went on reading at the wrong place
  // would answer it, and the count of answers below would be 2.
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string last = "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Even two equal lengths are refused. 7fffffffffffffff is the largest signed 64-bit value, so
  // adding it to a running total could overflow. 100000 is 1,048,576 bytes, which passes the cap
  // only together with the 46 already read, so the total must be checked and not just the single
  // chunk. The GET with a body is answered with 200, but its connection ends, because that body
  // was not read.
  const std::vector<Case> cases = {
      {"chunked with a length", head + chunked + length + "\r\n" + chunk(body) + last + health, 400},
      {"two different lengths", head + length + "Content-Length: 5\r\n\r\n" + body, 400},
      {"the same length twice", head + length + length + "\r\n" + body, 400},
      {"a negative length", head + "Content-Length: -5\r\n\r\n" + body, 400},
      {"a length with a sign", head + "Content-Length: +" + std::to_string(body.size()) + "\r\n\r\n" + body, 400},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(body) + last, 400},
      {"chunked twice", head + chunked + chunked + "\r\n" + chunk(body) + last, 400},
      {"a chunk past the cap", head + chunked + "\r\n7fffffffffffffff\r\n", 413},
      {"a chunk that takes the body past the cap", head + chunked + "\r\n" + chunk(body) + "100000\r\n", 413},
      {"a chunk size with a prefix", head + chunked + "\r\n0x5\r\nhello\r\n" + last, 400},
      {"a chunk that runs on", head + chunked + "\r\n5\r\nhelloX" + health, 400},
      {"a body on a route that reads none",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + chunked + "\r\n" + chunk(health) + last + health, 200},
      // Read whole (it is empty), so its connection could go on; the client ends it.
      {"no body at all", head + "Connection: close\r\n\r\n", 400},
      {"chunk extensions",
       head + "Connection: close\r\n" + chunked + "\r\n" + fmt::format("{:x};a=b\r\n{}\r\n", body.size(), body) + last,
       200},
  };
  for (const Case& c : cases) {
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.request);
    const std::string answer = connection.read_to_end();
    EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << ": " << answer;
    // Counts status lines, so a second answer anywhere in the stream is noticed.
    size_t answers = 0;
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 1u) << c.name << ": " << answer;
    // Ended by the server well before the request deadline (the read gives up after 5 s), as its
    // answer says: a client would otherwise send its next request into the closing connection.
    EXPECT_TRUE(connection.ended()) << c.name;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << answer;
    if (c.status == 413) {
      EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: length limit exceeded")) << c.name << answer;
    }
  }
  // Just the case with chunk extensions carries an initialize request that may be run; none of the
  // refused ones got as far.
  EXPECT_EQ(log.count_containing("[MCP] 处理 initialize 请求"), 1u);
}

std::string gzipped(const std::string& text) {
  std::string out;
  httplib::detail::gzip_compressor compressor;
  // The third argument marks this as the last piece, so the compressor also writes the end of the
  // gzip stream and the whole output comes from this one call.
  compressor.compress(text.data(), text.size(), true, [&out](const char* data, size_t size) {
    out.append(data, size);
    return true;
  });
  return out;
}

TEST_F(McpHttpTest, TheBodyCapHoldsForChunkedAndCompressedBodies) {
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
    bool gzip;
    int status;
  };
  // A long run of one letter compresses to a small fraction of its size. The gzip body is
  // therefore far below the cap on the wire, and only counting the inflated bytes can refuse it.
  const std::string big = padded_initialize(2 * kMaxBodyBytes);
  const std::vector<Case> cases = {
      {"chunked", kInitialize, true, false, 200},
      {"chunked over the cap", big, true, false, 413},
      {"gzip", kInitialize, false, true, 200},
      {"gzip inflating over the cap", big, false, true, 413},
      {"gzip that does not inflate", "", false, true, 400},
  };
  for (const Case& c : cases) {
    // An empty body in a gzip case stands for plain text sent under the gzip header.
    const std::string body = c.gzip ? (c.body.empty() ? std::string("not gzip at all") : gzipped(c.body)) : c.body;
    httplib::Headers headers;
    if (c.gzip) headers.emplace("Content-Encoding", "gzip");
    // Given a provider and no length, the client sends the body chunked. It calls the provider
    // with a growing offset, gets at most 64 KiB each time and stops after done(); returning true
    // keeps the transfer going.
    auto res = c.chunked ? client().Post(
                               "/message", headers,
                               [&body](size_t offset, httplib::DataSink& sink) {
                                 if (offset < body.size()) {
                                   sink.write(body.data() + offset, std::min<size_t>(64 * 1024, body.size() - offset));
                                 } else {
                                   sink.done();
                                 }
                                 return true;
                               },
                               "application/json")
                         : client().Post("/message", headers, body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // A refused body ends its connection, said once.
    if (c.status != 200) EXPECT_EQ(res->get_header_value("Connection"), "close") << c.name;
    EXPECT_LE(res->get_header_value_count("Connection"), 1u) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(res->body, "Failed to buffer the request body: length limit exceeded") << c.name;
    } else if (c.status == 400) {
      EXPECT_EQ(res->body, "Failed to buffer the request body: error reading a body from connection") << c.name;
    } else {
      EXPECT_TRUE(res->body.starts_with(R"({"id":0,"jsonrpc":"2.0","result":)")) << c.name << ": " << res->body;
    }
  }
  // Nothing of a refused body reached the handler.
  EXPECT_EQ(log.count_containing("[MCP] 处理 initialize 请求"), 2u);
}

// The user's own program holding every connection, sending nothing or a byte now and then and
// connecting again when dropped, does not keep a fresh request out: the new connection takes the
// place of the one that has waited longest. Without one that has waited long enough, or with the
// reserve taken, a new connection is refused.
TEST_F(McpHttpTest, TheUsersConnectionsAreCountedAndTheLongestWaitingMakesRoom) {
  // With an hour to wait before anyone can be replaced, this part tests the plain count: 2 + 1 = 3
  // connections are held and the fourth is refused.
  restart({.max_connections = 2, .reserve_connections = 1, .replace_after = 1h});
  // Two places and one in reserve, whatever the address.
  RawConnection first(server->port()), second(server->port(), "127.0.0.2"), third(server->port(), "127.0.0.3");
  for (auto* held : {&first, &second, &third}) ASSERT_TRUE(held->connected());
  // Nobody has waited long enough to make room: the next one is refused.
  for (const char* from : {"127.0.0.1", "127.0.0.4"}) {
    // One address already holds a connection and the other is new. Both are refused, so the count
    // is shared by all addresses and not kept for each.
    RawConnection refused(server->port(), from);
    ASSERT_TRUE(refused.connected());
    const std::string answer = refused.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << from << ": " << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"Too many connections"})")) << answer;
    EXPECT_TRUE(refused.ended());
  }
  // Two refusals, one warning: a program that keeps connecting cannot fill the log.
  EXPECT_EQ(log.count_containing("[MCP] 连接过多: 拒绝新连接"), 1u);
  // The connections held are served, and one that ends makes room for another.
  third.send(health_request(true));
  // Reading to the end waits for the server to close, so the place is given back before the test
  // goes on. Once the second has gone too, one connection is left and the health request fits in.
  EXPECT_TRUE(third.read_to_end().starts_with("HTTP/1.1 200"));
  second.send(health_request(true));
  EXPECT_TRUE(second.read_to_end().starts_with("HTTP/1.1 200"));
  auto health = client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The first connection is still open and idle here, so the restart also needs a shutdown that
  // does not wait for clients to leave. With no waiting time required, a held connection can be
  // replaced at once.
  restart({.max_connections = 4, .reserve_connections = 2, .replace_after = 0ms});
  std::vector<std::unique_ptr<RawConnection>> held;
  // Takes all four ordinary places, so the probes below depend on the reserve and on replacement.
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(server->port()));
  std::atomic<bool> holding = true;
  std::thread program([&] {
    // Each connection sends a byte of a head now and then, and is opened again once dropped.
    while (holding) {
      for (auto& connection : held) {
        // The program reconnects as soon as it notices a drop, so places do not simply become free
        // for the probes. A failed send is ignored, since the next round finds the connection
        // closed. Until the join this thread alone uses the list.
        if (connection->closed_by_server()) connection = std::make_unique<RawConnection>(server->port());
        connection->send("P");
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  int answered = 0;
  for (int probe = 0; probe < 10; ++probe) {
    auto c = client();
    c.set_read_timeout(5s);
    // Alternates the two routes, so that neither is served at the cost of the other.
    auto res = probe % 2 == 0 ? c.Get("/health") : c.Post("/message", kInitialize, "application/json");
    if (res && res->status == 200) ++answered;
  }
  holding = false;
  program.join();
  EXPECT_EQ(answered, 10);
  EXPECT_TRUE(log.contains("[MCP] 连接已满: 关闭等待请求最久的连接"));
}

// A listening socket of someone else, made the way a second server would make it.
int foreign_listener(uint16_t port, bool reuse_port) {
  // Returns a descriptor that the caller must close, or -1 when the port cannot be taken. Port 0
  // lets the system choose, and port_of() then tells which it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Linux lets sockets of one user listen on the same port if each set this option before binding.
  // Without it on the other socket, the refusal would say nothing about whether the server shares
  // ports.
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket stores its port in network byte order; the caller passes the result on as an
  // ordinary number.
  return ntohs(addr.sin_port);
}

TEST(McpBindTest, APortThatAnotherSocketHoldsIsRefusedEvenWithReusePort) {
  JobManager jobs;
  JobWorker worker(jobs);
  // The plain listener shows the usual conflict. The one with the option shows that the server
  // does not join a port that is open to sharing, where the system could spread connections over
  // both listeners.
  for (bool reuse_port : {false, true}) {
    const int fd = foreign_listener(0, reuse_port);
    ASSERT_GE(fd, 0);
    // The foreign socket stays open during the attempt, which is what makes the port taken.
    auto bound = McpHttpServer::bind(port_of(fd), McpContext{jobs, worker});
    ASSERT_FALSE(bound) << "reuse_port=" << reuse_port;
    // The text is compared in full, with its number: 98 is EADDRINUSE on Linux, so the test is
    // tied to that platform.
    EXPECT_EQ(bound.error(), "Address already in use (os error 98)");
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorin::mcp
