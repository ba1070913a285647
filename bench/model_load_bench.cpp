// Each model that the program loads at start, loaded alone through the same entry point
// (the recogniser's folder with its features and tokens, the punctuation and VAD sessions),
// from a HOME with model files of the published sizes (bench/realistic_models.py). The
// start-up benchmark of scripts/bench holds the program's time to the engines ready against
// the slowest of these.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_cache/model_cache_detector.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/asr/paraformer_chinese.h"
#include "transcribe/punctuation/punctuation_model.h"
#include "transcribe/vad/vad_model.h"

namespace quorin::transcribe {
namespace {

using Clock = std::chrono::steady_clock;

struct ModelHome {
  test::TempHome home;

  ModelHome() {
    const std::vector<std::string> args = {test::python_executable(),
                                           std::string(QUORIN_SOURCE_DIR) + "/bench/realistic_models.py",
                                           home.home().string()};
    if (test::run_program(args) != 0) throw std::runtime_error("realistic_models.py failed");
  }
};

ModelHome& model_home() {
  static ModelHome home;
  return home;
}

std::filesystem::path model_file(std::string_view model_id) {
  auto dir = model_cache::get_model_dir(model_id);
  if (!dir) throw std::runtime_error(dir.error());
  return *dir / "model_quant.onnx";
}

// Loads with `load` once per iteration; load_s is the fastest load.
template <class Load>
void time_loads(benchmark::State& state, Load load) {
  model_home();
  double fastest = 1e300;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string error = load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    fastest = std::min(fastest, seconds);
  }
  state.counters["load_s"] = fastest;
}

void BM_LoadRecogniser(benchmark::State& state) {
  time_loads(state, [] {
    auto model = asr::load_paraformer_model(asr::ParaformerChineseEngine::kVariant);
    return model ? std::string() : model.error();
  });
}
BENCHMARK(BM_LoadRecogniser)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPunctuation(benchmark::State& state) {
  time_loads(state, [] {
    auto model = punctuation::PunctuationModel::load(model_file(model_cache::kPuncModelId));
    return model ? std::string() : model.error();
  });
}
BENCHMARK(BM_LoadPunctuation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadVad(benchmark::State& state) {
  time_loads(state, [] {
    auto model = vad::VadModel::load(model_file(model_cache::kVadModelId));
    return model ? std::string() : model.error();
  });
}
BENCHMARK(BM_LoadVad)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorin::transcribe
