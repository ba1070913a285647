// The engines' start-up with model files of the published sizes: the start-up task's loading
// of the three models (recogniser, punctuation, voice activity); each load alone is timed by
// bench/model_load_bench.cpp, and the task should take no longer than the slowest. Then the memory the three loaded engines
// hold: anonymous (the process's own copies) and file-backed (the model files mapped in place),
// read from /proc/self/smaps_rollup before and after.
//
//   build/bench/quorin_bench --benchmark_filter='BM_Engine|BM_Load'   (the loads alone: model_load_bench.cpp)
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "engine_startup.h"
#include "support/fake_app.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "transcribe/vad/vad_engine.h"

namespace quorin {
namespace {

constexpr int kRounds = 5;

// The three model folders at their published sizes in a private HOME, made on first use.
test::TempHome& startup_home() {
  static test::TempHome* home = [] {
    auto* h = new test::TempHome();
    for (auto id : {test::kZhModelId, test::kPuncModelId, test::kVadModelId}) {
      test::install_exact_size_model(h->home(), id);
    }
    logging::set_stdout_enabled(false);
    return h;
  }();
  return *home;
}

void BM_EngineStartup(benchmark::State& state) {
  startup_home();
  for (auto _ : state) {
    test::FakeApp app;
    init_engines_on_startup(app);
    if (app.state().asr_engine_status.get() != AsrEngineStatus::ready()) throw std::runtime_error("engines not ready");
  }
}
BENCHMARK(BM_EngineStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRounds);

// Anonymous and file-backed resident memory of this process, in MiB.
struct Resident {
  double anonymous = 0;
  double file = 0;
};
Resident resident() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  double rss = 0;
  Resident r;
  while (rollup >> key) {
    double kib = 0;
    if (key == "Rss:" && rollup >> kib) rss = kib / 1024;
    if (key == "Anonymous:" && rollup >> kib) r.anonymous = kib / 1024;
  }
  r.file = rss - r.anonymous;
  return r;
}

// The three engines loaded at once, as start-up leaves them: what they add to the process.
void BM_EngineFootprint(benchmark::State& state) {
  startup_home();
  for (auto _ : state) {
    malloc_trim(0);
    const Resident before = resident();
    auto asr = transcribe::asr::create_asr_engine(model_cache::AsrModelType::ParaformerChinese);
    auto punc = transcribe::punctuation::PunctuationEngine::create();
    auto vad = transcribe::vad::VadEngine::create();
    if (!asr || !punc || !vad) throw std::runtime_error("a model did not load");
    malloc_trim(0);
    const Resident after = resident();
    state.counters["anonymous_MiB"] = after.anonymous - before.anonymous;
    state.counters["file_MiB"] = after.file - before.file;
  }
}
BENCHMARK(BM_EngineFootprint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quorin
