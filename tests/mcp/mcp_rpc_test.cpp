/*
 * Drives the JSON-RPC layer directly, with no HTTP around it, and compares whole answers and log
 * texts. The fixture joins a job manager, a worker whose transcription blocks on a gate and a
 * context made from both. Requests enter either as JSON text through the dispatcher or straight
 * through the tools/call handler. Unless a test starts the worker, no job runs, so a test can move
 * jobs from state to state by hand. The gate has to outlive the runs blocked in it, which settles
 * the order of the fixture's members.
 */
#include "mcp/mcp_rpc.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;

// A transcription that waits until the test lets every run end.
class Gate {
 public:
  ~Gate() {
    // Runs that the worker abandoned are still waiting: let them end before the gate goes.
    open();
    // The lock is taken after open() has given it back: std::mutex is not recursive, so holding it
    // across that call would deadlock. The wait ends at once when no run ever entered, since both
    // counters are then 0.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return left_ == entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The count of entered runs never goes down, so a run that entered earlier satisfies this at
  // once. The five seconds turn a worker that never starts its job into a failed assertion instead
  // of a hang.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ > 0; });
  }
  // The returned function keeps a bare pointer to this gate, so the gate must exist until the last
  // run has left it.
  JobBody body() {
    return [this](AppHandle&,
                  const std::string&) -> std::expected<transcribe::media::MediaTranscribeResult, CommandError> {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so that wait_entered() can report a run that is inside the body
      // and still held there.
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      // Counting and notifying happen under the mutex. The destructor must retake that mutex to
      // finish its wait, so it cannot destroy the condition variable while this run is still using
      // it.
      ++left_;
      cv_.notify_all();
      return transcribe::media::MediaTranscribeResult{{}, "done"};
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  int left_ = 0;
  // Set once and never cleared: a run that enters after open() passes straight through.
  bool open_ = false;
};

class McpRpcTest : public ::testing::Test {
 protected:
  // One request body in, the compact answer out.
  std::string answer(const std::string& body) {
    // The text must be well-formed JSON, because it is parsed before the dispatcher sees it. The
    // answers compared with this have their keys in alphabetical order: error or id first, then
    // jsonrpc, then result.
    return to_json(dispatch_json_rpc(context, RpcJson::parse(body))).dump();
  }
  // Skips the dispatcher, so reading the request and choosing the method play no part here. The id
  // is 1 in every call, and the answer comes back as JSON for tests to index into.
  RpcJson call(const std::string& tool, const RpcJson& arguments) {
    RpcJson params = {{"name", tool}, {"arguments", arguments}};
    return to_json(handle_tools_call(context, RpcJson(1), params));
  }

  // Declared first and so destroyed last: it is still there while the worker and the jobs are torn
  // down.
  test::LogCapture log;
  test::FakeApp app;
  // Must stand before the worker. Members are destroyed in reverse order, so the worker goes first
  // and the gate then releases whatever run is left.
  Gate gate;
  JobManager jobs;
  JobWorker worker{jobs, JobWorkerOptions{gate.body()}};
  McpContext context{jobs, worker};
};

// The version only has to be a string: "1.0" passes the reader and fails later on its method. A
// null id counts as no id, and unknown keys are ignored. In an array the position decides:
// version, id, method, params.
TEST_F(McpRpcTest, RequestsAreReadFromObjectsOrFourElementArrays) {
  struct Case {
    std::string body;
    std::string expected;  // the answer, or the start of the logged reader error after "!"
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"nothing"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"nothing"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"nothing","extra":[1]})",
       R"({"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"Initialize"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"x","jsonrpc":"2.0"})"},
      {R"(["2.0",{"a":1},"nothing",null])",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":{"a":1},"jsonrpc":"2.0"})"},
      {R"({"method":"initialize","id":7})", "!missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":7})", "!missing field `method`"},
      {R"({"jsonrpc":2,"method":"initialize"})", "!invalid type: integer `2`, expected a string"},
      {R"({"jsonrpc":"2.0","method":["initialize"]})", "!invalid type: sequence, expected a string"},
      {R"(["2.0",1,"initialize"])", "!invalid length 3, expected struct JsonRpcRequest with 4 elements"},
      {R"("initialize")", "!invalid type: string \"initialize\", expected struct JsonRpcRequest"},
      {"42", "!invalid type: integer `42`, expected struct JsonRpcRequest"},
  };
  for (const Case& c : cases) {
    if (c.expected.starts_with("!")) {
      // The client gets one fixed answer for every reader error, without an id even where the body
      // had a readable one, such as 7. The reason goes to the log alone.
      EXPECT_EQ(answer(c.body), R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})") << c.body;
      EXPECT_TRUE(log.contains("[MCP] 请求解析失败: " + c.expected.substr(1))) << c.body;
    } else {
      EXPECT_EQ(answer(c.body), c.expected) << c.body;
    }
  }
  // Method names are matched with their case, so this spelling is an unknown method and not
  // initialize.
  EXPECT_TRUE(log.contains("[MCP] 未知方法: Initialize"));
}

// The id 0 is echoed like any other number and not taken for a missing one. The protocol version
// is not negotiated: a client that asks for 2099-01-01 is still told 2024-11-05.
TEST_F(McpRpcTest, InitializeAnswersTheSameWhateverIsSent) {
  const std::string expected =
      R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"quorin","version":"1.4.2"}}})";
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"), expected);
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"),
            expected);
  EXPECT_TRUE(log.contains("[MCP] 收到请求: method=initialize"));
  EXPECT_TRUE(log.contains("[MCP] 处理 initialize 请求"));
}

// Compared to the byte, so a change to a description, a schema or the order of the tools fails
// here.
TEST_F(McpRpcTest, TheToolListIsFixed) {
  const std::string expected =
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"提交音视频转录任务。立即返回 job_id，使用 get_transcription_status 查询进度，使用 )"
      R"(get_transcription_result 获取结果。支持格式：mp4, mp3, wav, flac, aac, m4a, ogg, mkv, webm, mov。",)"
      R"("inputSchema":{"properties":{"file_path":{"description":"音视频文件的绝对路径","type":"string"}},)"
      R"("required":["file_path"],"type":"object"},"name":"transcribe_file"},)"
      R"({"description":"查询转录任务的状态和进度。返回 status (pending/running/completed/failed) 和 progress (0-100)。",)"
      R"("inputSchema":{"properties":{"job_id":{"description":"由 transcribe_file 返回的任务 ID","type":"string"}},)"
      R"("required":["job_id"],"type":"object"},"name":"get_transcription_status"},)"
      R"({"description":"获取已完成转录任务的结果文本。任务必须处于 completed 状态。",)"
      R"("inputSchema":{"properties":{"job_id":{"description":"由 transcribe_file 返回的任务 ID","type":"string"}},)"
      R"("required":["job_id"],"type":"object"},"name":"get_transcription_result"}]}})";
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"), expected);
}

// The first failed check gives the message: params, then name, then arguments, then what the tool
// needs. A null params counts as missing, while null arguments count as present and fail one step
// later, on file_path. An empty params array is present too, but holds no name.
TEST_F(McpRpcTest, ToolCallsAreCheckedBeforeAnyToolRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", "缺少 params 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":null})", "缺少 params 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":[]})", "缺少 name 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":5}})", "缺少 name 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"transcribe_file"}})", "缺少 arguments 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"transcribe_file","arguments":null}})",
       "缺少 file_path 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"transcribe_file","arguments":{"file_path":1}}})",
       "缺少 file_path 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_transcription_status","arguments":[]}})",
       "缺少 job_id 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_transcription_result","arguments":{}}})",
       "缺少 job_id 参数"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Transcribe_file","arguments":{}}})",
       "未知工具: Transcribe_file"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(answer(body),
              RpcJson({{"error", {{"code", -32602}, {"message", message}}}, {"id", 3}, {"jsonrpc", "2.0"}}).dump())
        << body;
  }
  // Had one of the cases got as far as submitting a file, its job would be waiting here.
  EXPECT_EQ(jobs.job_queue_length(), 0u);
}

// The worker is never started, so it refuses the job. The job exists by then and has to be failed,
// or it would stay pending and hold a place in the queue; the length 0 and the single failure line
// show that it is.
TEST_F(McpRpcTest, ASubmissionWithoutAWorkerFailsItsJob) {
  const RpcJson refused = call("transcribe_file", {{"file_path", "/a.wav"}});
  EXPECT_EQ(refused["error"], RpcJson({{"code", -32603}, {"message", "提交任务失败: not_initialized"}}));
  EXPECT_EQ(jobs.job_queue_length(), 0u);
  EXPECT_TRUE(log.contains("[MCP] 提交转录任务: /a.wav"));
  EXPECT_EQ(log.count_containing("任务失败: not_initialized"), 1u);
}

// A 3 MB path per request must not grow the log by megabytes, nor forge lines in it.
TEST_F(McpRpcTest, OutsideTextReachesTheLogShortAndOnOneLine) {
  // Two dangers in one text: a line break followed by something shaped like the head of a log
  // line, and three megabytes of filler.
  const std::string path = "/a\n[2026-01-01][00:00:00][INFO][quorin_lib] forged" + std::string(3 * 1024 * 1024, 'p');
  // The same text goes in by three ways: as a file path, as a tool name and as a method name.
  call("transcribe_file", {{"file_path", path}});
  call(path, RpcJson::object());
  answer(RpcJson({{"jsonrpc", "2.0"}, {"id", 1}, {"method", path}}).dump());
  const std::string length = fmt::format("…（共 {} 字节）", path.size());
  EXPECT_EQ(log.count_containing("[MCP] 提交转录任务: /a\\n[2026-01-01]"), 1u);
  EXPECT_EQ(log.count_containing("[MCP] 处理 tools/call 请求: tool=/a\\n"), 1u);
  EXPECT_EQ(log.count_containing("[MCP] 未知方法: /a\\n"), 1u);
  // The suffix gives the full size in bytes of the text that was cut, so the log still tells how
  // long it was.
  EXPECT_GE(log.count_containing(length), 4u);
  for (const auto& line : log.messages()) {
    EXPECT_LT(line.size(), 8192u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST_F(McpRpcTest, TenSubmissionsWaitBehindARunningJobAndTheEleventhIsRefused) {
  worker.start_job_worker(app);
  const RpcJson first = call("transcribe_file", {{"file_path", "relative/long.flac"}});
  const std::string id = first["result"]["job_id"];
  EXPECT_EQ(first["result"], RpcJson({{"content", {{{"text", "任务已提交，job_id: " + id}, {"type", "text"}}}},
                                      {"job_id", id},
                                      {"status", "pending"}}));
  // Needed before counting: until the worker has taken the first job, that job is itself in the
  // queue, and the next one would be reported at position 2 instead of 1.
  ASSERT_TRUE(gate.wait_entered());
  for (int i = 1; i <= 10; ++i) {
    const std::string waiting = call("transcribe_file", {{"file_path", "/w.wav"}})["result"]["job_id"];
    const RpcJson status = call("get_transcription_status", {{"job_id", waiting}})["result"];
    // Positions start at 1 and leave out the running job, so the i-th waiting job is told i.
    EXPECT_EQ(status["queue_position"], i);
    EXPECT_EQ(status["status"], "pending");
  }
  // Ten jobs wait already. This one is created, refused and then failed with queue_full, so the
  // length stays 10 and no pending job is left behind.
  const RpcJson refused = call("transcribe_file", {{"file_path", "/late.wav"}});
  EXPECT_EQ(refused["error"], RpcJson({{"code", -32003}, {"message", "任务队列已满，请稍后重试"}}));
  EXPECT_EQ(jobs.job_queue_length(), 10u);
  EXPECT_EQ(log.count_containing("任务失败: queue_full"), 1u);
  // The first run is still blocked in the gate, which opens only in its destructor. Stopping must
  // therefore return without waiting for that run to end, or the test would hang.
  worker.stop_job_worker();
}

// Takes one job from pending through running to completed and another from pending to failed,
// asking for status and result on the way.
TEST_F(McpRpcTest, StatusAndResultFollowTheJob) {
  // No worker runs: the jobs stay where the test puts them.
  const std::string id = jobs.create_job("/a.wav");
  const std::string second = jobs.create_job("/b.wav");

  RpcJson status = call("get_transcription_status", {{"job_id", second}});
  EXPECT_EQ(status["result"], RpcJson({{"content", {{{"text", "任务状态: pending, 队列位置: 2"}, {"type", "text"}}}},
                                       {"job_id", second},
                                       {"progress", 0},
                                       {"queue_position", 2},
                                       {"status", "pending"}}));
  EXPECT_EQ(call("get_transcription_result", {{"job_id", id}})["error"],
            RpcJson({{"code", -32005}, {"message", "任务尚未完成"}}));

  jobs.update_job_status(id, JobStatus::Running);
  jobs.update_job_progress(id, 42);
  status = call("get_transcription_status", {{"job_id", id}});
  EXPECT_EQ(status["result"]["content"][0]["text"], "任务状态: running, 进度: 42%");
  // A running job has left the queue, so the key is absent altogether rather than 0 or null.
  EXPECT_FALSE(status["result"].contains("queue_position"));
  EXPECT_EQ(call("get_transcription_result", {{"job_id", id}})["error"]["code"], -32005);

  // An empty transcript is a valid result: the answer carries an empty text with isError false.
  // Completing also takes the progress from 42 to 100.
  jobs.complete_job(id, "");
  EXPECT_EQ(call("get_transcription_result", {{"job_id", id}})["result"],
            RpcJson({{"content", {{{"text", ""}, {"type", "text"}}}}, {"isError", false}, {"job_id", id}}));
  EXPECT_EQ(call("get_transcription_status", {{"job_id", id}})["result"]["content"][0]["text"],
            "任务状态: completed, 进度: 100%");

  jobs.fail_job(second, "文件不存在");
  status = call("get_transcription_status", {{"job_id", second}});
  EXPECT_EQ(status["result"]["content"][0]["text"], "任务失败: 文件不存在");
  EXPECT_EQ(status["result"]["error_message"], "文件不存在");
  EXPECT_EQ(status["result"]["status"], "failed");
  // Asking for the result of a failed job is itself a successful call: the failure travels as
  // isError true inside the result, not as a JSON-RPC error as for an unfinished job.
  EXPECT_EQ(call("get_transcription_result", {{"job_id", second}})["result"],
            RpcJson({{"content", {{{"text", "转录失败: 文件不存在"}, {"type", "text"}}}},
                     {"isError", true},
                     {"job_id", second}}));

  for (const char* tool : {"get_transcription_status", "get_transcription_result"}) {
    EXPECT_EQ(call(tool, {{"job_id", "nope"}})["error"],
              RpcJson({{"code", -32004}, {"message", "任务不存在或已过期"}}));
  }
}

}  // namespace
}  // namespace quorin::mcp
