/*
 * Checks the program's MCP endpoint from outside: each test writes a config file into a temporary
 * home, starts the real binary and judges it by its HTTP answers and its log. The fixture's launch
 * must come first, because it returns only once the awaited log line has appeared or the wait has
 * run out. Requests then go through post and curl, which turn curl's printed output into an
 * Answer. The Program object has to stay alive while requests are made, since its destructor ends
 * the process.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/desktop.h"
#include "support/test_env.h"

extern char** environ;

// The MCP endpoint of the real program, asked with curl over loopback. The program binds the
// fixed port 36058, so these tests share a test lock on it (the suite name says so).
namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUrl = "http://127.0.0.1:36058";
const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})";

// The running program with the test's HOME, on an X server of its own; ended with SIGTERM.
class Program {
 public:
  explicit Program(const test::Environment& env) {
    // This changes the test process's own environment, which the spawn below hands on through
    // environ. The values stay set after this object is gone.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    char* argv[] = {const_cast<char*>(QUORIN_BINARY), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number instead of setting errno. On failure the pid becomes -1,
    // which started() reports and the destructor skips.
    if (posix_spawn(&pid_, QUORIN_BINARY, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Polls for up to 500 × 20 ms, about 10 seconds, before falling back to SIGKILL. Waiting for
    // the process to be reaped matters because the next test's program needs the same fixed port.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A status of 0 means no HTTP answer arrived: curl prints 000 when it could not connect, and
// exit_code then tells why.
struct Answer {
  int status = 0;
  std::string body;
  int exit_code = 0;
};

// One request with curl; the status is the last line curl prints.
Answer curl(const std::vector<std::string>& options, const std::string& path) {
  // The -w format puts the status after a newline of its own, so output such as {"a":1}, newline,
  // 200 splits at the last newline even if the body has newlines itself. The empty Expect header
  // stops curl from asking for a 100-continue before it sends a large body.
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10", "-H", "Expect:", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(kUrl + path);
  const test::ProgramResult result = test::run_captured(argv);
  Answer answer;
  answer.exit_code = result.exit_code;
  const auto newline = result.output.rfind('\n');
  if (newline == std::string::npos) return answer;
  answer.body = result.output.substr(0, newline);
  answer.status = std::atoi(result.output.c_str() + newline + 1);
  return answer;
}

// --data-binary makes the request a POST and sends the bytes unchanged. A body that starts with @
// is taken by curl as the name of a file to send, which the large-body tests rely on.
Answer post(const std::string& body, std::vector<std::string> headers = {},
            const std::string& type = "application/json") {
  std::vector<std::string> options = {"-H", "Content-Type: " + type, "--data-binary", body};
  for (const std::string& h : headers) {
    options.push_back("-H");
    options.push_back(h);
  }
  return curl(options, "/message");
}

bool wait_for_log(const fs::path& log, const std::string& fragment) {
  // Rereads the whole log up to 1000 times, 20 ms apart, so a missing line costs at least 20
  // seconds before false is returned.
  for (int i = 0; i < 1000; ++i) {
    if (test::read_text(log).find(fragment) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class McpPortProgramTest : public ::testing::Test {
 protected:
  McpPortProgramTest() : display(test::XServer::start()) {}

  // Starts the program with this mcp_config.json (none when empty) and waits for its word on it.
  std::unique_ptr<Program> launch(const std::string& config, const std::string& awaited) {
    // The config must be in place before the program is spawned. The checks below are non-fatal,
    // so a failed start still returns a Program and the test goes on. Callers assert display first
    // because it is dereferenced here.
    fs::create_directories(home.data_dir());
    if (!config.empty()) test::write_text(home.data_dir() / "mcp_config.json", config);
    test::Environment env = display->env();
    // A fresh HOME has no models: the download must fail at once, never reach the public hub.
    env["QUOR_MODEL_HUB_URL"] = "http://127.0.0.1:9";
    auto program = std::make_unique<Program>(env);
    EXPECT_TRUE(program->started());
    EXPECT_TRUE(wait_for_log(log_file(), awaited)) << test::read_text(log_file());
    return program;
  }
  fs::path log_file() const { return home.data_dir() / "logs" / "Quorin.log"; }

  // The program is held by a local in each test body, so it ends before these members are
  // destroyed and still has its home and X server while shutting down.
  test::TempHome home;
  std::unique_ptr<test::XServer> display;
};

TEST_F(McpPortProgramTest, AnEnabledFileServesTheEndpointOnTheFixedPort) {
  ASSERT_TRUE(display);
  // The file names port 40000, yet the requests below go to 36058: the configured port is loaded
  // and logged but does not move the endpoint.
  auto program = launch(R"({"enabled": true, "port": 40000})", "[MCP] 服务器启动成功\n");
  EXPECT_TRUE(test::read_text(log_file()).find("[MCP] 已加载配置: enabled=true, port=40000") != std::string::npos);

  Answer a = post(kInitialize);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
                    R"("serverInfo":{"name":"quorin","version":"1.4.2"}}})");

  struct Case {
    std::vector<std::string> headers;
    std::string type;
    int status;
    std::string body;  // checked when not empty
  };
  // The text/plain case also carries a foreign origin and still expects 415, which pins the order:
  // the content type is judged before the origin. Each case needs at least one header, as the
  // failure messages print headers[0].
  const std::vector<Case> cases = {
      {{"Origin: http://localhost.evil.example"}, "application/json", 403, R"({"error":"Invalid origin"})"},
      {{"Origin: http://127.0.0.1:5173"}, "application/json", 200, ""},
      {{"Origin: null"}, "application/json", 403, R"({"error":"Invalid origin"})"},
      {{"Origin: http://evil.example"}, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {{"Host: evil.example:36058"}, "application/json", 403, R"({"error":"Invalid host"})"},
      {{"Host: localhost:36058"}, "application/json", 200, ""},
  };
  for (const Case& c : cases) {
    a = post(kInitialize, c.headers, c.type);
    EXPECT_EQ(a.status, c.status) << c.headers[0];
    if (!c.body.empty()) EXPECT_EQ(a.body, c.body) << c.headers[0];
  }

  // JSON-RPC errors travel with HTTP status 200. The first body is valid JSON but lacks the
  // jsonrpc member, so it gets a parse error without its id 7. The others echo their id, and the
  // capitalised names show that matching is case-sensitive.
  const std::vector<std::pair<std::string, std::string>> rpc = {
      {R"({"method":"initialize","id":7})", R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"Initialize"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe_file","arguments":null}})",
       R"({"error":{"code":-32602,"message":"缺少 file_path 参数"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})",
       R"({"error":{"code":-32602,"message":"缺少 name 参数"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Transcribe_file","arguments":{}}})",
       R"({"error":{"code":-32602,"message":"未知工具: Transcribe_file"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& [body, expected] : rpc) {
    a = post(body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, expected);
  }

  const fs::path big = home.home() / "big.json";
  // 2 MiB of spaces, 2,097,152 bytes, is already over the accepted length. It goes through a file
  // because Linux limits a single command-line argument to far less.
  test::write_text(big, std::string(2 * 1024 * 1024, ' '));
  a = post("@" + big.string());
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "Failed to buffer the request body: length limit exceeded");

  EXPECT_EQ(curl({}, "/message").status, 405);
  EXPECT_EQ(curl({"-X", "POST", "-d", "{}"}, "/health").status, 405);
  EXPECT_EQ(curl({}, "/nope").status, 404);
  a = curl({}, "/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"port":36058,"protocol_version":"2024-11-05","queue_length":0,"service":"quorin-mcp",)"
                    R"("status":"ok","version":"1.4.2","worker_running":true})");
}

// Requests that the reader refuses are answered as broken ones, and the program goes on serving.
TEST_F(McpPortProgramTest, RequestsNestedTooDeepLeaveTheProgramServing) {
  ASSERT_TRUE(display);
  auto program = launch(R"({"enabled": true, "port": 36058})", "[MCP] 服务器启动成功\n");
  // The brackets balance, so depth is the only fault. At 140,000 bytes the text is also too long
  // for one argument on Linux, hence the body file below.
  const std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
  // Depth is tried in both id and params, and 1e400 lies beyond the largest double, about 1.8e308.
  // These get HTTP 400, unlike the parse error with status 200 for readable JSON of the wrong
  // shape.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"initialize"})", "recursion limit exceeded"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + deep + "}", "recursion limit exceeded"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"initialize"})", "number out of range"},
  };
  const fs::path file = home.home() / "body.json";
  for (const auto& [body, reason] : bodies) {
    test::write_text(file, body);
    Answer a = post("@" + file.string());
    EXPECT_EQ(a.status, 400) << reason;
    // Only the start of the message is compared; whatever follows the reason is left open.
    EXPECT_TRUE(a.body.starts_with("Failed to parse the request body as JSON: " + reason)) << a.body;
  }
  EXPECT_EQ(post(kInitialize).status, 200);
  EXPECT_EQ(curl({}, "/health").status, 200);
}

TEST_F(McpPortProgramTest, AFileWithoutItsPortStartsNothing) {
  ASSERT_TRUE(display);
  // The awaited text is just the beginning of the log line. Waiting for it ensures the config has
  // been handled before the connection is tried, so a refusal is not merely an early request.
  auto program = launch(R"({"enabled": true})", "[MCP] 加载配置失败: 解析配置文件失败: ");
  // The start at launch ends with that line: no server follows it.
  const Answer a = curl({}, "/health");
  EXPECT_EQ(a.exit_code, 7) << a.body;  // could not connect
  // The incomplete file must be left exactly as written, not completed with a default port.
  EXPECT_EQ(test::read_text(home.data_dir() / "mcp_config.json"), R"({"enabled": true})");
}

}  // namespace
}  // namespace quorin
