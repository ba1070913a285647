// The MCP server on a machine shared by two accounts: the user running it is served, a second
// local account using the same port with curl is refused. Making the second account needs
// root, as the test runs in CI.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "mcp/job_manager.h"
#include "mcp/job_worker.h"
#include "mcp/mcp_server.h"
#include "platform/system/process_run.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;

// A local account made with useradd, removed with userdel when it goes.
class LocalAccount {
 public:
  LocalAccount() : name_("quorin-peer-" + std::to_string(::getpid())) {
    auto made = platform::run_and_capture(
        "/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
    EXPECT_TRUE(made && made->success) << (made ? made->stderr_text : made.error());
    made_ = made && made->success;
    if (const passwd* entry = ::getpwnam(name_.c_str())) uid_ = entry->pw_uid;
  }
  ~LocalAccount() {
    if (!made_) return;
    auto removed = platform::run_and_capture("/usr/sbin/userdel", {name_});
    EXPECT_TRUE(removed && removed->success) << (removed ? removed->stderr_text : removed.error());
  }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
};

struct CurlReply {
  int status = 0;
  std::string body;
};

// POSTs `body` to "/message" with curl, run as `account` when one is given.
CurlReply curl_post(uint16_t port, const std::string& body, const std::string& account = "") {
  std::vector<std::string> args = {"-q",           "--silent",         "--show-error", "--max-time", "20",
                                   "--write-out",  "\n%{http_code}",   "--header",     "Content-Type: application/json",
                                   "--data-binary", body,              "http://127.0.0.1:" + std::to_string(port) + "/message"};
  std::string program = "curl";
  if (!account.empty()) {
    args.insert(args.begin(), {"-u", account, "--", "curl"});
    program = "/usr/sbin/runuser";
  }
  auto run = platform::run_and_capture(program, args);
  if (!run) return {0, run.error()};
  const std::string& out = run->stdout_text;
  const size_t newline = out.rfind('\n');
  if (!run->success || newline == std::string::npos) return {0, out + run->stderr_text};
  return {std::atoi(out.c_str() + newline + 1), out.substr(0, newline)};
}

const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})";

std::string tools_call(const std::string& tool, const std::string& argument, const std::string& value) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{")" +
         argument + R"(":")" + value + R"("}}})";
}

TEST(McpPeerUserTest, OnlyTheUserRunningTheServerIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second local account needs root (as in CI)";
  test::TempHome home;
  test::LogCapture log;
  test::FakeApp app;
  JobManager jobs;
  JobWorker worker{jobs, JobWorkerOptions{[](AppHandle&, const std::string&) {
                     return std::expected<transcribe::media::MediaTranscribeResult, CommandError>(
                         transcribe::media::MediaTranscribeResult{{}, "the private words"});
                   }}};
  worker.start_job_worker(app);
  auto bound = McpHttpServer::bind(0, McpContext{jobs, worker});
  ASSERT_TRUE(bound) << bound.error();
  auto server = *bound;
  server->serve();

  LocalAccount other;
  ASSERT_TRUE(other.made());

  // The user running the server: both requests are answered.
  const CurlReply initialized = curl_post(server->port(), kInitialize);
  EXPECT_EQ(initialized.status, 200) << initialized.body;
  EXPECT_NE(initialized.body.find(R"("protocolVersion":"2024-11-05")"), std::string::npos) << initialized.body;
  const CurlReply submitted =
      curl_post(server->port(), tools_call("transcribe_file", "file_path", home.home().string() + "/private.wav"));
  EXPECT_EQ(submitted.status, 200) << submitted.body;
  const auto job = RpcJson::parse(submitted.body, nullptr, false);
  ASSERT_TRUE(job.contains("result")) << submitted.body;
  const std::string job_id = job["result"]["job_id"];

  // The second account: the same requests, and asking for that job's text, are refused.
  for (const std::string& body : {kInitialize,
                                  tools_call("transcribe_file", "file_path", home.home().string() + "/other.wav"),
                                  tools_call("get_transcription_result", "job_id", job_id)}) {
    const CurlReply refused = curl_post(server->port(), body, other.name());
    EXPECT_EQ(refused.status, 403) << body << "\n" << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"Invalid user"})");
  }
  const std::string warning = "[MCP] 连接验证失败: 对端用户 uid=" + std::to_string(other.uid()) + " 不是当前用户";
  EXPECT_EQ(log.count_containing(warning), 3u);
  // Only the server user's job was submitted.
  EXPECT_EQ(log.count_containing("[MCP] 提交转录任务"), 1u);
  EXPECT_EQ(log.count_containing("other.wav"), 0u);

  server->shut_down();
  EXPECT_TRUE(server->wait_ended(10s));
  worker.stop_job_worker();
}

}  // namespace
}  // namespace quorin::mcp
