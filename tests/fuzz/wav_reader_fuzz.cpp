// A WAV file handed to media transcription, read to its end in both sample forms.
#include <array>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/media/wav_reader.h"

using namespace quorin;
using quorin::platform::media::WavReader;
using quorin::platform::media::WavSampleFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = fuzz::fuzz_home() / "input.wav";
  fuzz::put_file(path, fuzz::as_text(data, size));
  auto reader = WavReader::open(path);
  if (!reader) return 0;
  // Odd sizes leave samples of several channels split across calls.
  if ((*reader)->header().format == WavSampleFormat::Float) {
    std::array<float, 333> samples;
    while (true) {
      auto got = (*reader)->read_float(samples);
      if (!got || *got == 0) break;
    }
  } else {
    std::array<int32_t, 333> samples;
    while (true) {
      auto got = (*reader)->read_int(samples);
      if (!got || *got == 0) break;
    }
  }
  return 0;
}
