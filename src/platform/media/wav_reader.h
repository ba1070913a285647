#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/files.h"

namespace quorin::platform::media {

enum class WavSampleFormat { Int, Float };

struct WavHeader {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  WavSampleFormat format = WavSampleFormat::Int;
};

// A tolerant reader of RIFF/WAVE files with PCM or IEEE float samples (also inside
// WAVE_FORMAT_EXTENSIBLE): chunks it does not know are skipped, a data chunk whose stated
// size is 0, 0xFFFFFFFF or beyond the end of the file is read to the end of the file, and a
// sample cut off by the end is dropped. Only regular files are opened. Used by one thread.
class WavReader {
 public:
  // The error says why the file is not a readable WAV file (or the system's text).
  static std::expected<std::unique_ptr<WavReader>, std::string> open(const std::filesystem::path& path);

  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  const WavHeader& header() const { return header_; }

  // The next samples, interleaved, up to the size of `out`; fewer only at the end of the
  // data, 0 once it is reached. `read_int` serves integer samples of 1 to 4 bytes (each
  // value sign-extended; 8-bit samples, stored unsigned, are centred on 0); `read_float`
  // serves 32-bit float samples. The error is the system's text.
  std::expected<size_t, std::string> read_int(std::span<int32_t> out);
  std::expected<size_t, std::string> read_float(std::span<float> out);

 private:
  WavReader() = default;
  // Up to `bytes` further bytes of the data chunk into `buffer_`, whole samples only.
  std::expected<std::span<const uint8_t>, std::string> next_bytes(size_t bytes);

  UniqueFd fd_;
  WavHeader header_;
  uint64_t remaining_ = 0;
  size_t sample_bytes_ = 1;
  std::vector<uint8_t> buffer_;
};

}  // namespace quorin::platform::media
