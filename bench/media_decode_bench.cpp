// Decoding and resampling a 10-minute 44.1 kHz stereo MP3 (written by make_media.py on first
// use): the time, and the process's peak resident memory afterwards.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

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
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Decodes the ten-minute MP3 with `decode` once per iteration and reports its samples and memory.
template <class Decode>
void decode_bench_mp3(benchmark::State& state, Decode decode) {
  const std::string& path = bench_mp3();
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

// The whole decoding: FFmpeg, then the FFT converter to 16 kHz.
void BM_DecodeAndResampleMp3TenMinutes(benchmark::State& state) {
  decode_bench_mp3(state,
                   [](const std::string& path, const DecodeGuard& guard) { return decode_audio_file(path, guard); });
}
BENCHMARK(BM_DecodeAndResampleMp3TenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorin::transcribe::media
