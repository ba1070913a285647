/*
 * Drives the commands that start, stop, report on and configure the server, some called directly
 * and some by name through a dispatcher. The server, its worker and its job table belong to the
 * whole process, so a test that leaves the server running has it stopped on teardown. Real
 * requests over the loopback address show whether it serves, and a temporary home holds the
 * configuration file. Dispatcher answers are JSON text, so an error message arrives in quotes.
 */
#include "mcp/mcp_commands.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/dispatcher.h"
#include "mcp/mcp_config.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process's server, started on a free port so that these tests need not share 36058.
class McpCommandsTest : public ::testing::Test {
 protected:
  McpCommandsTest() { register_commands(app.dispatcher); }
  ~McpCommandsTest() override {
    // The server outlives the fixture, and one left running would make the next test's start be
    // refused. This body runs before the members are destroyed, so app still exists during the
    // stop.
    if (get_mcp_status()["running"] == true) (void)stop_mcp_server();
  }

  // Call it only while a server is running, since the pointer is used unchecked. It is the way to
  // the real port, as the status names 36058 even when another one is bound.
  uint16_t bound_port() {
    std::lock_guard lock(mcp_server_slot().mutex);
    return mcp_server_slot().server->port();
  }

  // The dispatcher is handed the very app it belongs to; the FakeApp base is already complete when
  // this member is built.
  struct App : test::FakeApp {
    Dispatcher dispatcher{*this};
  };
  // Comes before app, so the temporary home is in place by the time commands can be called.
  test::TempHome home;
  test::LogCapture log;
  App app;
};

TEST_F(McpCommandsTest, StartServesWithItsWorkerAndASecondStartIsRefused) {
  EXPECT_EQ(get_mcp_status().dump(), R"({"running":false,"port":36058})");
  // Port 0 lets the system choose a free port.
  ASSERT_TRUE(start_mcp_server_impl(app, 0));
  EXPECT_TRUE(log.contains("[MCP] 收到启动请求"));
  EXPECT_TRUE(log.contains("[MCP] 服务器启动成功，监听 127.0.0.1:" + std::to_string(bound_port())));
  EXPECT_TRUE(log.contains("[MCP] 服务器启动成功"));
  EXPECT_EQ(get_mcp_status().dump(), R"({"running":true,"port":36058})");

  httplib::Client client("127.0.0.1", bound_port());
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  // The whole text is compared, so the order of the keys counts too. worker_running shows that the
  // start also launched the worker, and port is again the fixed number, not the one bound.
  EXPECT_EQ(health->body, R"({"port":36058,"protocol_version":"2024-11-05","queue_length":0,"service":"quorin-mcp",)"
                          R"("status":"ok","version":"1.4.2","worker_running":true})");

  EXPECT_EQ(start_mcp_server_impl(app, 0), std::unexpected(std::string("MCP 服务已在运行")));
  EXPECT_TRUE(log.contains("[MCP] 服务器已在运行"));
  // The refused second start must leave the first server answering.
  EXPECT_TRUE(client.Get("/health"));
}

TEST_F(McpCommandsTest, StopAnswersAfterTheWorkerAndAGraceAndAStatusWaitsForIt) {
  ASSERT_TRUE(start_mcp_server_impl(app, 0));
  const uint16_t port = bound_port();
  const auto before = Clock::now();
  // The stop runs on its own thread so that this one can ask for the status meanwhile. The end
  // time is taken there, right after the stop returns, because get() may be called later.
  auto stopping = std::async(std::launch::async, [] {
    auto done = stop_mcp_server();
    return std::make_pair(done, Clock::now());
  });
  // The status is asked while the stop holds the server (a loaded machine can start the stop late).
  for (int i = 0; i < 500 && !log.contains("[MCP] 正在停止服务器..."); ++i) std::this_thread::sleep_for(10ms);
  // Asked in the middle of the stop, this has to wait for it to finish and so answers false rather
  // than a half-stopped state.
  const Json status = get_mcp_status();
  const auto status_at = Clock::now();
  auto [done, stopped_at] = stopping.get();
  EXPECT_TRUE(done);
  // The stop includes a grace of at least 100 ms; starting the thread can only add to the measured
  // time.
  EXPECT_GE(stopped_at - before, 100ms);
  EXPECT_EQ(status.dump(), R"({"running":false,"port":36058})");
  EXPECT_GE(status_at, stopped_at);
  for (const char* line :
       {"[MCP] 收到停止请求", "[MCP] 正在停止服务器...", "[MCP] 收到关闭信号", "[MCP] 服务器已停止"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_EQ(log.count_containing("[MCP Worker] Worker 已停止, generation="), 1u);
  // Nothing listens any more once the serve ended.
  for (int i = 0; i < 100 && httplib::Client("127.0.0.1", port).Get("/health"); ++i) std::this_thread::sleep_for(20ms);
  // Each request uses a new client, so no earlier connection can answer. A request that cannot
  // connect gives a result that tests false.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/health"));

  // Stopping a stopped server is an error with its own text, not a silent success.
  EXPECT_EQ(stop_mcp_server(), std::unexpected(std::string("MCP 服务未在运行")));
  EXPECT_TRUE(log.contains("[MCP] 服务器未在运行"));
}

TEST_F(McpCommandsTest, StopFailsTheJobsLeftAndTheServerCanStartAgain) {
  ASSERT_TRUE(start_mcp_server_impl(app, 0));
  // No worker takes a job that is only in the table.
  const std::string id = job_manager().create_job("/waiting.wav");
  ASSERT_TRUE(stop_mcp_server());
  // The stop goes through the job table rather than the queue, so a job that was never queued is
  // failed as well.
  EXPECT_EQ(job_manager().get_job(id)->error_message, "MCP 服务已停止，任务已取消");
  ASSERT_TRUE(start_mcp_server_impl(app, 0));
  EXPECT_EQ(log.count_containing("[MCP Worker] 后台 Worker 已启动"), 2u);
  // A finished job stays readable across the restart.
  EXPECT_EQ(job_manager().get_job(id)->status, JobStatus::Failed);
}

TEST_F(McpCommandsTest, ConfigurationCommands) {
  auto answer = app.dispatcher.call("get_mcp_config");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"({"enabled":false,"port":36058})");
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  // Reading must not write the file; only a save does.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "mcp_config.json"));

  // The command takes just the enabled flag, and the port written beside it is 36058.
  answer = app.dispatcher.call("save_mcp_config", R"({"enabled":true})");
  EXPECT_TRUE(answer.ok);
  // The JSON null is the success answer of a command that has nothing to return.
  EXPECT_EQ(answer.json, "null");
  EXPECT_TRUE(log.contains("[MCP] 保存配置: enabled=true"));
  EXPECT_EQ(test::read_text(home.data_dir() / "mcp_config.json"), "{\n  \"enabled\": true,\n  \"port\": 36058\n}");
  // Saving enabled=true does not start the server; the setting is read by the automatic start.
  EXPECT_EQ(app.dispatcher.call("get_mcp_status").json, R"({"running":false,"port":36058})");

  test::write_text(home.data_dir() / "mcp_config.json", R"({"enabled": true, "port": 40000})");
  // An edit made outside the program shows at the next call, so the file is read again each time.
  EXPECT_EQ(app.dispatcher.call("get_mcp_config").json, R"({"enabled":true,"port":40000})");
  test::write_text(home.data_dir() / "mcp_config.json", R"({"enabled": true})");
  answer = app.dispatcher.call("get_mcp_config");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("解析配置文件失败: missing field `port`")");

  // A missing argument and one of the wrong type get different texts. Both name the argument and
  // the command.
  EXPECT_EQ(
      app.dispatcher.call("save_mcp_config", "{}").json,
      R"("invalid args `enabled` for command `save_mcp_config`: command save_mcp_config missing required key enabled")");
  EXPECT_EQ(
      app.dispatcher.call("save_mcp_config", R"({"enabled":"yes"})").json,
      R"("invalid args `enabled` for command `save_mcp_config`: invalid type: string \"yes\", expected a boolean")");
}

TEST_F(McpCommandsTest, StartAndStopCommandsAnswerNullOrTheirText) {
  EXPECT_EQ(app.dispatcher.call("stop_mcp_server").json, R"("MCP 服务未在运行")");
  // The command binds the fixed port; here the server already runs, so it is refused first.
  ASSERT_TRUE(start_mcp_server_impl(app, 0));
  EXPECT_EQ(app.dispatcher.call("start_mcp_server").json, R"("MCP 服务已在运行")");
  auto stopped = app.dispatcher.call("stop_mcp_server");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.json, "null");
}

TEST_F(McpCommandsTest, TheLaunchStartsNothingWithoutAnEnabledReadableFile) {
  auto_start_mcp_server(app);
  EXPECT_TRUE(log.contains("[MCP] 配置未启用，跳过自动启动"));
  test::write_text(home.data_dir() / "mcp_config.json", R"({"enabled": true})");
  auto_start_mcp_server(app);
  EXPECT_TRUE(log.contains("[MCP] 加载配置失败: 解析配置文件失败: missing field `port`"));
  EXPECT_EQ(get_mcp_status()["running"], false);
  // The file that could not be read stays as it was and is not replaced by defaults.
  EXPECT_EQ(test::read_text(home.data_dir() / "mcp_config.json"), R"({"enabled": true})");
}

// These bind the fixed port 36058 and share a test lock on it.
class McpPortBindTest : public McpCommandsTest {};

TEST_F(McpPortBindTest, APortHeldByAnotherListenerFailsTheStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Ports go into the address in network byte order: 36058 is 0x8CDA, stored as the bytes 8C DA.
  addr.sin_port = htons(MCP_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening matters: on Linux, sockets with SO_REUSEADDR may share a port as long as none of
  // them listens. SO_REUSEPORT would allow sharing only if the server set it as well, so the
  // expected failure also shows that it does not.
  ASSERT_EQ(::listen(fd, 1), 0);

  const std::string error = "端口 36058 绑定失败: Address already in use (os error 98)。可能端口已被占用。";
  auto answer = app.dispatcher.call("start_mcp_server");
  EXPECT_FALSE(answer.ok);
  // dump() adds the quotes and escapes that a dispatcher answer carries.
  EXPECT_EQ(answer.json, Json(error).dump());
  EXPECT_TRUE(log.contains("[MCP] 服务器启动失败: " + error));
  EXPECT_EQ(app.dispatcher.call("get_mcp_status").json, R"({"running":false,"port":36058})");
  // A failed bind must not leave the worker running without a server.
  EXPECT_FALSE(job_worker().is_job_worker_running());
  ::close(fd);
}

TEST_F(McpPortBindTest, AnEnabledFileStartsTheServerOnTheFixedPortWhateverItsPort) {
  test::write_text(home.data_dir() / "mcp_config.json", R"({"enabled": true, "port": 40000})");
  auto_start_mcp_server(app);
  EXPECT_TRUE(log.contains("[MCP] 配置已启用，自动启动服务"));
  EXPECT_TRUE(log.contains("[MCP] 服务器启动成功，监听 127.0.0.1:36058"));
  auto health = httplib::Client("127.0.0.1", MCP_PORT).Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Nothing answers on the port named in the file: the automatic start takes only the enabled flag
  // from it.
  EXPECT_FALSE(httplib::Client("127.0.0.1", 40000).Get("/health"));
}

}  // namespace
}  // namespace quorin::mcp
