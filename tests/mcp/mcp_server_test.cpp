#include "mcp/mcp_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;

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
  McpHttpTest() {
    auto lookup = [this](const platform::SocketEndpoint& local, const platform::SocketEndpoint& remote) {
      std::lock_guard lock(mutex);
      asked.emplace_back(local, remote);
      return decided_owner ? *decided_owner : platform::socket_owner_uid(local, remote);
    };
    auto bound = McpHttpServer::bind(0, context, lookup);
    EXPECT_TRUE(bound) << bound.error();
    server = *bound;
    server->serve();
  }
  ~McpHttpTest() override {
    server->shut_down();
    EXPECT_TRUE(server->wait_ended(10s));
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_connection_timeout(5);
    return c;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  httplib::Result post(const std::string& body, httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    return client().Post("/message", headers, body, type.c_str());
  }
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
  std::vector<std::pair<platform::SocketEndpoint, platform::SocketEndpoint>> asked;
  std::shared_ptr<McpHttpServer> server;
};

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
  auto wrong = post("x", {{"Host", "evil.example"}}, "text/plain");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
}

TEST_F(McpHttpTest, TheBodyIsCheckedBeforeTheOrigin) {
  auto plain = post(kInitialize, {{"Origin", "http://evil.example"}}, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  EXPECT_EQ(plain->body, "Expected request with `Content-Type: application/json`");

  auto broken = post("{\"jsonrpc\":", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_TRUE(broken->body.starts_with("Failed to parse the request body as JSON: ")) << broken->body;

  const std::string big(2 * 1024 * 1024, ' ');
  auto too_big = post(big);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_EQ(too_big->body, "Failed to buffer the request body: length limit exceeded");
}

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
  auto res = client().Get("/health", {{"Origin", "null"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, expected_stopped);

  worker.start_job_worker(app);
  jobs.create_job("/waiting.wav");
  res = client().Get("/health");
  EXPECT_EQ(res->body, R"({"port":36058,"protocol_version":"2024-11-05","queue_length":1,"service":"quorin-mcp",)"
                       R"("status":"ok","version":"1.4.2","worker_running":true})");
  worker.stop_job_worker();
}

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
  EXPECT_FALSE(client().Get("/health"));
}

TEST_F(McpHttpTest, AConnectionOfAnotherOrAnUnknownUserIsRefusedBeforeItsRequestIsRead) {
  const std::string transcribe =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe_file",)"
      R"("arguments":{"file_path":"/home/someone/private.wav"}}})";
  const uid_t other = ::geteuid() + 1000;
  const std::vector<std::pair<std::optional<uid_t>, std::string>> owners = {
      {other, "[MCP] 连接验证失败: 对端用户 uid=" + std::to_string(other) + " 不是当前用户"},
      {std::nullopt, "[MCP] 连接验证失败: 无法确定对端的用户"},
  };
  for (const auto& [uid, warning] : owners) {
    answer(uid);
    std::vector<httplib::Result> results;
    results.push_back(client().Post("/message", kInitialize, "application/json"));
    results.push_back(client().Post("/message", transcribe, "application/json"));
    results.push_back(client().Get("/health"));
    // The owner comes before the host.
    results.push_back(client().Post("/message", {{"Host", "evil.example"}}, kInitialize, "application/json"));
    for (const auto& res : results) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << warning;
      EXPECT_EQ(res->body, R"({"error":"Invalid user"})");
      EXPECT_EQ(res->get_header_value("Connection"), "close");
    }
    EXPECT_EQ(log.count_containing(warning), results.size());
  }
  // Nothing of a refused request was acted on: no job was submitted, no path logged.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("private.wav"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("Host 验证失败"), std::string::npos) << line.message;
    if (line.message.starts_with("[MCP] 连接验证失败")) EXPECT_EQ(line.level, logging::Level::Warn);
  }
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
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    const auto& [local, remote] = asked.front();
    // The socket asked about is the client's: its local end is the client's port, its
    // remote end this server.
    EXPECT_EQ(remote, platform::socket_endpoint("127.0.0.1", server->port()));
    EXPECT_EQ(local.address, remote.address);
    EXPECT_NE(local.port, server->port());
  }
  // A new connection is asked about anew: what was known of the last one does not carry over.
  answer(::geteuid() + 1);
  auto refused = client().Post("/message", kInitialize, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked.size(), 2u);
}

// A listening socket of someone else, made the way a second server would make it.
int foreign_listener(uint16_t port, bool reuse_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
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
  return ntohs(addr.sin_port);
}

TEST(McpBindTest, APortThatAnotherSocketHoldsIsRefusedEvenWithReusePort) {
  JobManager jobs;
  JobWorker worker(jobs);
  for (bool reuse_port : {false, true}) {
    const int fd = foreign_listener(0, reuse_port);
    ASSERT_GE(fd, 0);
    auto bound = McpHttpServer::bind(port_of(fd), McpContext{jobs, worker});
    ASSERT_FALSE(bound) << "reuse_port=" << reuse_port;
    EXPECT_EQ(bound.error(), "Address already in use (os error 98)");
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorin::mcp
