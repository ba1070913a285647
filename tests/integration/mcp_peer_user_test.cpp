// The MCP server on a machine shared by two accounts: the user running it is served, a second
// local account using the same port with curl is refused, and cannot keep the user out by
// holding connections. Making the second account needs root, as the test runs in CI.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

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
    auto made = platform::system::run_and_capture(
        "/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
    EXPECT_TRUE(made && made->success) << (made ? made->stderr_text : made.error());
    made_ = made && made->success;
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~LocalAccount() {
    if (!made_) return;
    auto removed = platform::system::run_and_capture("/usr/sbin/userdel", {name_});
    EXPECT_TRUE(removed && removed->success) << (removed ? removed->stderr_text : removed.error());
  }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

struct CurlReply {
  int status = 0;
  std::string body;
};

// POSTs `body` to "/message" with curl, run as `account` when one is given.
CurlReply curl_post(uint16_t port, const std::string& body, const std::string& account = "") {
  std::vector<std::string> args = {"-q",
                                   "--silent",
                                   "--show-error",
                                   "--max-time",
                                   "20",
                                   "--write-out",
                                   "\n%{http_code}",
                                   "--header",
                                   "Content-Type: application/json",
                                   "--data-binary",
                                   body,
                                   "http://127.0.0.1:" + std::to_string(port) + "/message"};
  std::string program = "curl";
  if (!account.empty()) {
    args.insert(args.begin(), {"-u", account, "--", "curl"});
    program = "/usr/sbin/runuser";
  }
  auto run = platform::system::run_and_capture(program, args);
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

// A server on a free port, serving; none when it cannot bind.
std::shared_ptr<McpHttpServer> serve_on_free_port(McpContext context) {
  auto bound = McpHttpServer::bind(0, context);
  EXPECT_TRUE(bound) << bound.error();
  if (!bound) return nullptr;
  (*bound)->serve();
  return *bound;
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
  auto server = serve_on_free_port(McpContext{jobs, worker});
  ASSERT_TRUE(server);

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

  // The second account: the same requests, and asking for that job's text, are refused. Its
  // connection is closed as soon as it is accepted, with a 403 if the socket takes it at once.
  for (const std::string& body :
       {kInitialize, tools_call("transcribe_file", "file_path", home.home().string() + "/other.wav"),
        tools_call("get_transcription_result", "job_id", job_id)}) {
    const CurlReply refused = curl_post(server->port(), body, other.name());
    if (refused.status != 0) {
      EXPECT_EQ(refused.status, 403) << body << "\n" << refused.body;
      EXPECT_EQ(refused.body, R"({"error":"Invalid user"})");
    }
    EXPECT_EQ(refused.body.find("private words"), std::string::npos) << refused.body;
  }
  // Said once, not once per connection: a flood of them must not flood the log.
  const std::string warning = "[MCP] 连接验证失败: 对端用户 uid=" + std::to_string(other.uid()) + " 不是当前用户";
  EXPECT_EQ(log.count_containing(warning), 1u);
  // Only the server user's job was submitted.
  EXPECT_EQ(log.count_containing("[MCP] 提交转录任务"), 1u);
  EXPECT_EQ(log.count_containing("other.wav"), 0u);

  server->shut_down();
  EXPECT_TRUE(server->wait_ended(10s));
  worker.stop_job_worker();
}

// Connections of another account, held as a hostile program would hold them: from the given
// loopback addresses in turn, every other one sending a byte of a request head each second and
// the rest sending nothing, each opened again as soon as the server ends it. They run in a child
// process with the account's ids until the holder is destroyed.
class HeldConnections {
 public:
  HeldConnections(const LocalAccount& account, uint16_t port, size_t count, std::vector<std::string> from) {
    std::vector<in_addr> addresses(from.size());
    for (size_t i = 0; i < from.size(); ++i) ::inet_pton(AF_INET, from[i].c_str(), &addresses[i]);
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid(), account.gid(), account.gid()) != 0 ||
          ::setresuid(account.uid(), account.uid(), account.uid()) != 0) {
        ::_exit(2);
      }
      hold(port, count, addresses, ready[1]);
    }
    ::close(ready[1]);
    ready_ = ready[0];
  }
  ~HeldConnections() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Whether every connection has been opened once, within 20 s.
  bool opened() {
    pollfd entry{ready_, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, 20'000) == 1 && ::read(ready_, &byte, 1) == 1 && byte == 'r';
  }

 private:
  // Only system calls from here on: the child of a process with threads.
  [[noreturn]] static void hold(uint16_t port, size_t count, const std::vector<in_addr>& from, int ready) {
    static const char kHead[] = "POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    constexpr size_t kMax = 256;
    std::array<pollfd, kMax> fds{};
    std::array<size_t, kMax> sent{};
    count = std::min(count, kMax);
    auto open = [&](size_t i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = from[i % from.size()];
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(port);
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        ::close(fd);
        fds[i] = {-1, 0, 0};
        return;
      }
      fds[i] = {fd, POLLIN, 0};
      sent[i] = 0;
    };
    for (size_t i = 0; i < count; ++i) open(i);
    (void)!::write(ready, "r", 1);
    timespec last_drip{};
    ::clock_gettime(CLOCK_MONOTONIC, &last_drip);
    for (;;) {
      ::poll(fds.data(), count, 20);
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const bool drip_now = now.tv_sec > last_drip.tv_sec;
      if (drip_now) last_drip = now;
      for (size_t i = 0; i < count; ++i) {
        bool ended = fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (!ended && drip_now && i % 2 == 0) {
          ended = ::send(fds[i].fd, kHead + sent[i] % (sizeof(kHead) - 1), 1, MSG_NOSIGNAL) != 1;
          ++sent[i];
        }
        if (ended) {
          if (fds[i].fd >= 0) ::close(fds[i].fd);
          open(i);
        }
      }
    }
  }

  pid_t pid_ = -1;
  int ready_ = -1;
};

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// While another account holds 64, then 128 connections from 127.0.0.1, 127.0.0.2 and
// 127.0.0.3, the user's "/health" and "initialize" are answered every second, the server takes
// no thread for the other account, and the refusals are told in the log without flooding it.
TEST(McpPeerUserTest, AnotherAccountHoldingConnectionsDoesNotKeepTheUserOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second local account needs root (as in CI)";
  test::TempHome home;
  test::LogCapture log;
  JobManager jobs;
  JobWorker worker(jobs);
  auto server = serve_on_free_port(McpContext{jobs, worker});
  ASSERT_TRUE(server);
  LocalAccount other;
  ASSERT_TRUE(other.made());
  const size_t threads_before = thread_count();

  struct Phase {
    size_t connections;
    std::vector<std::string> from;
  };
  for (const Phase& phase : {Phase{64, {"127.0.0.1"}}, Phase{128, {"127.0.0.2", "127.0.0.3"}}}) {
    HeldConnections held(other, server->port(), phase.connections, phase.from);
    ASSERT_TRUE(held.opened()) << phase.connections;
    size_t most_threads = 0;
    for (int second = 0; second < 6; ++second) {
      const auto next = std::chrono::steady_clock::now() + 1s;
      httplib::Client client("127.0.0.1", server->port());
      client.set_connection_timeout(2s);
      client.set_read_timeout(2s);
      auto health = client.Get("/health");
      EXPECT_TRUE(health && health->status == 200)
          << phase.connections << " held, second " << second << ": " << (health ? health->body : "no answer");
      auto initialized = client.Post("/message", kInitialize, "application/json");
      EXPECT_TRUE(initialized && initialized->status == 200 &&
                  initialized->body.find(R"("protocolVersion")") != std::string::npos)
          << phase.connections << " held, second " << second << ": " << (initialized ? initialized->body : "no answer");
      most_threads = std::max(most_threads, thread_count());
      std::this_thread::sleep_until(next);
    }
    EXPECT_LE(most_threads, threads_before + 4) << phase.connections << " held";
  }

  const std::string warning = "[MCP] 连接验证失败: 对端用户 uid=" + std::to_string(other.uid()) + " 不是当前用户";
  const size_t warnings = log.count_containing(warning);
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 3u);
  EXPECT_GE(log.count_containing("次未记录"), 1u);
  server->shut_down();
  EXPECT_TRUE(server->wait_ended(10s));
}

}  // namespace
}  // namespace quorin::mcp
