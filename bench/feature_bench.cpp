#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_audio.h"
#include "transcribe/features/fbank_extractor.h"
#include "transcribe/features/feature_processor.h"

extern char** environ;

namespace quorin::transcribe {
namespace {

constexpr float kRate = 16000.0f;

features::FeatureProcessor make_processor() {
  std::string shift, scale;
  for (int i = 0; i < 560; ++i) {
    shift += fmt::format(" {}", -8.0 - (i % 80) * 0.05);
    scale += fmt::format(" {}", 0.2 + (i % 80) * 0.001);
  }
  auto p = features::FeatureProcessor::from_text(
      "<LearnRateCoef> 0 [" + shift + " ]\n<LearnRateCoef> 0 [" + scale + " ]\n", 7, 6);
  return std::move(*p);
}

// Seconds the numpy reference takes for the filter bank of the same samples, or a negative
// value when it cannot run.
double reference_seconds(const std::vector<float>& samples) {
  const auto file = std::filesystem::temp_directory_path() / fmt::format("quorin_bench_{}.f32", getpid());
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  const std::string python = std::getenv("QUORIN_PYTHON") ? std::getenv("QUORIN_PYTHON") : QUORIN_PYTHON;
  const std::string script = std::string(QUORIN_SOURCE_DIR) + "/tests/fixtures/fbank_reference.py";
  std::vector<std::string> args = {python, script, "--time", file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  double seconds = -1.0;
  if (pipe(fds) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      close(fds[1]);
      std::string text;
      char buf[256];
      ssize_t n = 0;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) seconds = std::strtod(text.c_str(), nullptr);
    } else {
      close(fds[1]);
    }
    close(fds[0]);
    posix_spawn_file_actions_destroy(&actions);
  }
  std::filesystem::remove(file);
  return seconds;
}

// A recording of state.range(0) seconds and the extractor with the dither of state.range(1).
struct Inputs {
  double seconds;
  std::vector<float> samples;
  features::FbankExtractor fbank;
  features::FeatureProcessor processor;
};

Inputs inputs(const benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(0));
  return {seconds, bench::speech_like(static_cast<size_t>(seconds * kRate)),
          *features::FbankExtractor::create(kRate, 80, static_cast<float>(state.range(1))), make_processor()};
}

// Features (filter bank, LFR stacking, CMVN) of a recording of state.range(0) seconds, with
// the dither of state.range(1) (the recognisers use 1; the difference to 0 is the dither's
// cost). Counters: rtf = processing time / audio time of the whole pipeline; fbank_rtf the
// same for the filter bank alone; vs_reference = numpy reference time / our filter-bank time
// on the same samples (how many times faster we are).
void BM_Features(benchmark::State& state) {
  const Inputs in = inputs(state);
  const auto& [seconds, samples, fbank, processor] = in;

  double total = 0.0;
  double fbank_total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto features = fbank.extract(samples);
    const auto mid = std::chrono::steady_clock::now();
    features::FeatureMatrix stacked = processor.process(std::move(*features));
    benchmark::DoNotOptimize(stacked.data.data());
    const auto end = std::chrono::steady_clock::now();
    total += std::chrono::duration<double>(end - start).count();
    fbank_total += std::chrono::duration<double>(mid - start).count();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rtf"] = total / iterations / seconds;
  state.counters["fbank_rtf"] = fbank_total / iterations / seconds;

  const double reference = reference_seconds(samples);
  if (reference > 0.0) {
    state.counters["vs_reference"] = reference / (fbank_total / iterations);
  } else {
    state.SetLabel("reference unavailable");
  }
}

// The recognisers' path to the same features: one pass over a recording they own
// (FeatureProcessor::extract_stacked), dither as in BM_Features. rtf as there.
void BM_FeaturesOnePass(benchmark::State& state) {
  const Inputs in = inputs(state);
  const auto& [seconds, samples, fbank, processor] = in;
  double total = 0.0;
  for (auto _ : state) {
    // The recording is handed over, as the recognisers get it: the copy is not feature work.
    state.PauseTiming();
    std::vector<float> recording = samples;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto stacked = processor.extract_stacked(fbank, recording);
    benchmark::DoNotOptimize(stacked->data.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_FeaturesOnePass)->Args({60, 1})->Args({60, 0})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Features)->Args({60, 1})->Args({60, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Features)->Args({3600, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin::transcribe
