// A WAV file handed to media transcription: the reader alone, read to its end in both sample
// forms, and the decoding of a ".wav" file that FFmpeg could not read (the tolerant reader's
// route, mixed down to mono and resampled to 16 kHz).
#include <array>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/media/wav_reader.h"
#include "transcribe/media/media_decoder.h"

using namespace quorin;
using quorin::platform::media::WavReader;
using quorin::platform::media::WavSampleFormat;
namespace media = quorin::transcribe::media;

namespace {

void read_to_end(WavReader& reader) {
  // Odd sizes leave samples of several channels split across calls.
  if (reader.header().format == WavSampleFormat::Float) {
    std::array<float, 333> samples;
    while (true) {
      auto got = reader.read_float(samples);
      if (!got || *got == 0) break;
    }
  } else {
    std::array<int32_t, 333> samples;
    while (true) {
      auto got = reader.read_int(samples);
      if (!got || *got == 0) break;
    }
  }
}

media::DecodeRoutes wav_route_only() {
  media::DecodeRoutes routes;
  routes.first = [](const std::string&, const media::DecodeGuard&) -> media::DecodeResult {
    return std::unexpected(media::DecodeError::other("FFmpeg is not asked here"));
  };
  routes.repair = [](const std::string&, const media::DecodeError& error,
                     const media::DecodeGuard&) -> media::DecodeResult { return std::unexpected(error); };
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = fuzz::fuzz_home() / "input.wav";
  static const media::DecodeRoutes routes = wav_route_only();
  fuzz::put_file(path, fuzz::as_text(data, size));
  if (auto reader = WavReader::open(path)) read_to_end(**reader);
  (void)media::decode_audio_file(path.string(), media::DecodeGuard{.memory_budget_bytes = 64 << 20}, routes);
  return 0;
}
