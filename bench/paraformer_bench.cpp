#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_audio.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/asr/paraformer_chinese.h"
#include "transcribe/runtime/onnx_session.h"

namespace quorin::transcribe {
namespace {

using Clock = std::chrono::steady_clock;

// The Chinese recogniser loaded from a model of realistic size (input width 560, 8404
// tokens), generated into a private HOME on first use.
struct BenchEngine {
  test::TempHome home;
  std::shared_ptr<runtime::SharedSession> session;
  std::shared_ptr<asr::ParaformerChineseEngine> engine;
  std::unique_ptr<features::FbankExtractor> fbank;
  std::unique_ptr<features::FeatureProcessor> processor;

  BenchEngine() {
    const std::vector<std::string> args = {test::python_executable(),
                                           (test::fixture_scripts_dir() / "make_models.py").string(), "--bench-home",
                                           home.home().string()};
    if (test::run_program(args) != 0) throw std::runtime_error("make_models.py --bench-home failed");
    auto model = asr::load_paraformer_model(asr::ParaformerChineseEngine::kVariant);
    if (!model) throw std::runtime_error(model.error());
    session = model->session;
    fbank = std::make_unique<features::FbankExtractor>(model->fbank);
    processor = std::make_unique<features::FeatureProcessor>(model->feature_processor);
    engine = std::make_shared<asr::ParaformerChineseEngine>(std::move(*model));
  }
};

BenchEngine& bench_engine() {
  static BenchEngine engine;
  return engine;
}

// The bare model Run over a feature matrix, nothing of ours around it.
double run_seconds(runtime::SharedSession& session, features::FeatureMatrix& features) {
  const int64_t speech_shape[] = {1, static_cast<int64_t>(features.rows), static_cast<int64_t>(features.cols)};
  int32_t length = static_cast<int32_t>(features.rows);
  const int64_t length_shape[] = {1};
  auto speech = runtime::tensor_over(std::span<float>(features.data), speech_shape);
  auto lengths = runtime::tensor_over(std::span<int32_t>(&length, 1), length_shape);
  runtime::SharedSession::Lock lock(session);
  const auto start = Clock::now();
  auto outputs = lock.run({"speech", "speech_lengths"}, {speech->get(), lengths->get()});
  const auto end = Clock::now();
  if (!outputs) throw std::runtime_error(outputs.error());
  return std::chrono::duration<double>(end - start).count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `transcribe` of a recording of range(0) seconds at range(1) Hz. Each iteration is one
// whole recognition (timed) followed by a bare model Run on the same features (untimed).
// The machine may be shared, so the fastest of each is compared: outside_run = (fastest
// recognition - fastest bare Run) / fastest recognition, the share spent outside the model
// Run (features, tensors, copying the logits, decoding, the hand-over to the blocking
// pool). caller_cpu = CPU time of the calling thread (resampling, features, decoding) per
// recognition, as a share of the fastest recognition: a direct measure of most of it.
void BM_Transcribe(benchmark::State& state) {
  BenchEngine& b = bench_engine();
  const auto seconds = static_cast<double>(state.range(0));
  const auto rate = static_cast<uint32_t>(state.range(1));
  const std::vector<float> samples =
      bench::speech_like(static_cast<size_t>(seconds * rate), static_cast<float>(rate));
  auto features = asr::paraformer_features(*b.fbank, *b.processor, samples, rate);
  if (!features) {
    state.SkipWithError(features.error().c_str());
    return;
  }

  double fastest_whole = 1e300;
  double fastest_run = 1e300;
  double caller_cpu = 0.0;
  for (auto _ : state) {
    // The caller hands its recording over, as the pipeline does: the copy is not recognition.
    state.PauseTiming();
    std::vector<float> recording = samples;
    state.ResumeTiming();
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    auto text = b.engine->transcribe(std::move(recording), rate);
    const auto end = Clock::now();
    caller_cpu += thread_cpu_seconds() - cpu_start;
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
    fastest_whole = std::min(fastest_whole, std::chrono::duration<double>(end - start).count());
    state.PauseTiming();
    fastest_run = std::min(fastest_run, run_seconds(*b.session, *features));
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double outside = (fastest_whole - fastest_run) / fastest_whole;
  const double caller_share = caller_cpu / iterations / fastest_whole;
  state.counters["rtf"] = fastest_whole / seconds;
  state.counters["run_s"] = fastest_run;
  state.counters["outside_run"] = outside;
  state.counters["caller_cpu"] = caller_share;
  fmt::print("{} s at {} Hz ({} LFR rows): recognition {:.3f} s, outside the model Run {:.1f}% "
             "(calling thread {:.1f}%)\n",
             state.range(0), rate, features->rows, fastest_whole, 100.0 * outside, 100.0 * caller_share);
}
BENCHMARK(BM_Transcribe)->Args({10, 16000})->Args({10, 48000})->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transcribe)->Args({60, 16000})->Args({60, 48000})->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin::transcribe
