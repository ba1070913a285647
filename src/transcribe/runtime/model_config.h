#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorin::transcribe::runtime {

// `frontend_conf` of a model's config.yaml. The extractor always uses 25 ms Hamming frames
// every 10 ms, so `window`, `frame_length` and `frame_shift` are read but not used.
struct FrontendConfig {
  uint32_t fs = 0;
  std::string window;
  size_t n_mels = 0;
  uint32_t frame_length = 0;
  uint32_t frame_shift = 0;
  size_t lfr_m = 0;
  size_t lfr_n = 0;
  float dither = 1.0f;
};

// `model_conf`: every field may be absent; its user decides what absence means.
struct ModelConfig {
  std::optional<int32_t> predictor_bias;
  std::optional<size_t> silence_pdf_num;
  std::optional<std::vector<size_t>> sil_pdf_ids;
  std::optional<float> speech_noise_thres;
  std::optional<float> speech_2_noise_ratio;
};

struct Config {
  FrontendConfig frontend_conf;
  ModelConfig model_conf;
};

// Reads a recogniser's or the voice-activity model's config.yaml. A key given twice in one
// mapping is an error, and `lfr_m` / `lfr_n` of 0 are refused.
std::expected<Config, std::string> load_config(const std::filesystem::path& path);

// The same from text already read (`load_config` without the file).
std::expected<Config, std::string> parse_config(const std::string& text);

}  // namespace quorin::transcribe::runtime
