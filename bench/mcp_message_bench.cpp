// One MCP request's own work, without the network: the body parsed, checked, answered and
// serialised by handle_message, for the two requests of the load benchmark. The request log
// lines go to standard output as in the program, which the benchmark sends to /dev/null.
//
//   build/bench/quorin_bench --benchmark_filter=BM_McpMessage >/dev/null  (or --benchmark_out)
#include <benchmark/benchmark.h>

#include <string>

#include "mcp/job_manager.h"
#include "mcp/job_worker.h"
#include "mcp/mcp_server.h"

namespace quorin::mcp {
namespace {

void BM_McpMessage(benchmark::State& state) {
  JobManager jobs;
  JobWorker worker(jobs);
  McpContext context{jobs, worker};
  const std::string job_id = jobs.create_job("/bench/waiting.wav");
  const std::string body = state.range(0) == 0
                               ? std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")
                               : R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":)"
                                 R"("get_transcription_status","arguments":{"job_id":")" +
                                     job_id + R"("}}})";
  const HttpRequestHead head{"POST", "/message", "127.0.0.1", std::nullopt, "application/json", std::nullopt};
  for (auto _ : state) {
    HttpReply reply = handle_message(context, head, body);
    if (reply.status != 200) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(reply);
  }
  state.SetLabel(state.range(0) == 0 ? "tools/list" : "get_transcription_status");
}
BENCHMARK(BM_McpMessage)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quorin::mcp
