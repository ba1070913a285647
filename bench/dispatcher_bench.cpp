#include <benchmark/benchmark.h>

#include "core/dispatcher.h"
#include "support/fake_app.h"

namespace quorin {
namespace {

// One direct command call from argument text to answer text: the fixed cost that every
// call from a page pays before the transport.
void BM_DirectCall(benchmark::State& state) {
  test::FakeApp app;
  Dispatcher dispatcher(app);
  dispatcher.add("set_mute_on_recording", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(enabled, bool, ctx, "enabled");
    return Json(enabled);
  });
  for (auto _ : state) {
    bool done = false;
    dispatcher.invoke("set_mute_on_recording", R"({"enabled":true})", "settings",
                      [&](bool ok, std::string json) { done = ok && json == "true"; });
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_DirectCall);

// Decoding a large numeric argument, as the segmentation test command receives a whole
// recording from the page.
void BM_LargeSampleArgument(benchmark::State& state) {
  test::FakeApp app;
  Dispatcher dispatcher(app);
  dispatcher.add("count", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(samples, std::vector<float>, ctx, "audioSamples");
    return Json(samples.size());
  });
  std::string args = R"({"audioSamples":[)";
  for (int i = 0; i < state.range(0); ++i) args += (i ? ",0.0125" : "0.0125");
  args += "]}";
  for (auto _ : state) {
    std::string answer;
    dispatcher.invoke("count", args, "settings", [&](bool, std::string json) { answer = std::move(json); });
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(args.size()));
}
BENCHMARK(BM_LargeSampleArgument)->Arg(16000 * 10);

}  // namespace
}  // namespace quorin
