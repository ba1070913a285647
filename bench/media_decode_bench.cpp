// Decoding and resampling a 10-minute 44.1 kHz stereo MP3 (written by make_media.py on first
// use): the time, and the process's peak resident memory afterwards. The peak is the
// process's highest so far: run one benchmark per process (--benchmark_filter) to read
// peak_growth_MiB, the rise of the peak over the process's own before the decoding, against
// output_MiB, the size of the samples it gave.
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>

#include "platform/media/media_source.h"
#include "transcribe/media/media_decoder.h"
#include "transcribe/media/media_files.h"

namespace quorin::transcribe::media {
namespace {

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

const std::string& bench_mp3() {
  static const std::string path = test::media::media_fixture("bench.mp3").string();
  return path;
}

void report(benchmark::State& state, size_t samples, double rss_before) {
  const double peak = peak_rss_mib();
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_growth_MiB"] = peak - rss_before;
  state.counters["output_MiB"] = static_cast<double>(samples) * sizeof(float) / (1024.0 * 1024.0);
}

// Decodes the ten-minute MP3 with `decode` once per iteration and reports its samples and memory.
template <class Decode>
void decode_bench_mp3(benchmark::State& state, Decode decode) {
  const std::string& path = bench_mp3();
  // FFmpeg's libraries, opened with the program's first media file, are not decoding's memory.
  if (auto loaded = platform::media::load_media_libraries(); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  const double before = peak_rss_mib();
  size_t samples = 0;
  for (auto _ : state) {
    auto decoded = decode(path, DecodeGuard{kBudgetCeiling});
    if (!decoded) {
      state.SkipWithError(decoded.error().to_string().c_str());
      return;
    }
    samples = decoded->samples.size();
    benchmark::DoNotOptimize(decoded->samples.data());
  }
  report(state, samples, before);
}

// The first route alone: FFmpeg to mono at 44.1 kHz.
void BM_DecodeMp3TenMinutes(benchmark::State& state) {
  decode_bench_mp3(state,
                   [](const std::string& path, const DecodeGuard& guard) { return decode_media_packets(path, guard); });
}
BENCHMARK(BM_DecodeMp3TenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole decoding: FFmpeg, every buffer through the FFT converter to 16 kHz as it comes.
void BM_DecodeAndResampleMp3TenMinutes(benchmark::State& state) {
  decode_bench_mp3(state,
                   [](const std::string& path, const DecodeGuard& guard) { return decode_audio_file(path, guard); });
}
BENCHMARK(BM_DecodeAndResampleMp3TenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorin::transcribe::media
