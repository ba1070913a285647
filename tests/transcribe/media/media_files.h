/*
 * Builds WAV files from samples held as doubles, measures the level of float samples, and fetches
 * encoded media that a Python script generates on demand. Samples, such as those from sine, are
 * encoded by wav_data, wrapped in header and chunks by wav_bytes, and put on disk by write_wav.
 * One WavFormat drives both the sample encoding and the header fields, which keeps the two in
 * step.
 */
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/model_fixtures.h"
#include "support/test_env.h"

// Media files for the file-transcription tests: WAV files written here, the encoded fixtures
// of make_media.py.
namespace quorin::test::media {

struct WavFormat {
  uint32_t rate = 16000;
  uint16_t channels = 1;
  uint16_t bits = 16;
  bool is_float = false;
};

// WAV fields are little-endian, so the low byte goes out first: 0x1234 becomes 34 12. Bits above
// the low 16 are dropped.
inline void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The sample data of `interleaved` values in [-1, 1] in the format's encoding.
inline std::string wav_data(const WavFormat& f, const std::vector<double>& interleaved) {
  std::string data;
  for (double v : interleaved) {
    if (f.is_float && f.bits == 32) {
      put32(data, std::bit_cast<uint32_t>(static_cast<float>(v)));
    } else if (f.is_float && f.bits == 64) {
      const auto bits = std::bit_cast<uint64_t>(v);
      put32(data, static_cast<uint32_t>(bits));
      put32(data, static_cast<uint32_t>(bits >> 32));
    } else if (f.bits == 8) {
      // Eight-bit WAV is unsigned with silence at 128: -1 gives 1, 0 gives 128 and 1 gives 255.
      data.push_back(static_cast<char>(static_cast<uint8_t>(std::lround(v * 127.0) + 128)));
    } else {
      const double full = std::ldexp(1.0, f.bits - 1);
      // The positive end has one step less than the negative, so the clamp keeps 1.0 in range:
      // with 16 bits, full is 32768, 1.0 becomes 32767 and -1.0 becomes -32768.
      const auto value = static_cast<int64_t>(std::llround(std::clamp(v * full, -full, full - 1)));
      for (int byte = 0; byte < f.bits / 8; ++byte) data.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
    }
  }
  return data;
}

// A fmt chunk (tag 1 or 3) and a data chunk; `data_size` overrides the data chunk's stated size.
inline std::string wav_bytes(const WavFormat& f, const std::vector<double>& interleaved,
                             std::optional<uint32_t> data_size = std::nullopt, const std::string& extra_chunk = {}) {
  const std::string data = wav_data(f, interleaved);
  std::string out = "RIFF";
  // Counts what follows this field: 4 for WAVE, 24 for the fmt chunk with its header, 8 for the
  // data header. 100 mono 16-bit samples give 236. The real data size counts here even when
  // data_size is set.
  put32(out, static_cast<uint32_t>(4 + extra_chunk.size() + 24 + 8 + data.size()));
  out += "WAVE";
  out += extra_chunk;
  out += "fmt ";
  put32(out, 16);
  put16(out, f.is_float ? 3 : 1);
  put16(out, f.channels);
  put32(out, f.rate);
  put32(out, f.rate * f.channels * f.bits / 8);
  put16(out, f.channels * f.bits / 8);
  put16(out, f.bits);
  out += "data";
  put32(out, data_size.value_or(static_cast<uint32_t>(data.size())));
  out += data;
  return out;
}

inline std::filesystem::path write_wav(const std::filesystem::path& path, const WavFormat& f,
                                       const std::vector<double>& interleaved) {
  write_text(path, wav_bytes(f, interleaved));
  return path;
}

// n samples of a sine of `hz` at `rate`.
inline std::vector<double> sine(size_t n, double hz, uint32_t rate, double amplitude) {
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
  }
  return out;
}

// OUT/media/NAME from make_media.py, written on first use.
inline std::filesystem::path media_fixture(const std::string& name) {
  const auto dir = fixtures_dir() / "media";
  const auto path = dir / name;
  // An existing file is reused as it is, so a changed script has no effect until the old output is
  // deleted.
  if (!std::filesystem::exists(path)) {
    const int rc =
        run_program({python_executable(), (fixture_scripts_dir() / "make_media.py").string(), dir.string(), name});
    if (rc != 0) throw std::runtime_error("make_media.py failed for " + name);
  }
  return path;
}

// Root mean square of samples [from, to).
inline double rms(const std::vector<float>& s, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to && i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  // A `to` beyond the end is clipped here as in the loop, and the minimum of 1 makes an empty
  // range give 0 instead of 0/0.
  return std::sqrt(sum / static_cast<double>(std::max<size_t>(1, std::min(to, s.size()) - from)));
}

}  // namespace quorin::test::media
