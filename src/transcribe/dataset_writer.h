#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/app_state.h"

// The optional data set: each dictation stored as a WAV file plus one line of
// dataset.jsonl naming the file and holding the recognised texts.
namespace quorin::transcribe {

inline constexpr const char* kDatasetFolder = "dataset";
inline constexpr const char* kDatasetIndexFile = "dataset.jsonl";

// <app data>/dataset, without creating it.
std::expected<std::filesystem::path, std::string> dataset_dir(AppHandle& app);

// The sample as it goes into a 16-bit PCM file: scaled by 32767, saturated, truncated
// toward zero; NaN becomes 0.
int16_t to_pcm16(float sample);

// A canonical 44-byte-header RIFF/WAVE file: PCM, mono, 16 bits, at `sample_rate`.
std::expected<void, std::string> write_dataset_wav(const std::filesystem::path& path, std::span<const float> samples,
                                                   uint32_t sample_rate);

// One line of dataset.jsonl, without the line feed: {"audio":..,"raw_text":..,"text":..}.
std::string dataset_line(std::string_view audio, std::string_view raw_text, std::string_view text);

// Stores the recording and its texts when the data set is switched on in `state`. Never fails the
// caller: every problem is logged and ends the saving of this one sample.
void save_dataset_sample(const AppState& state, std::span<const float> samples, uint32_t sample_rate,
                         std::string_view text, std::string_view raw_text);

}  // namespace quorin::transcribe
