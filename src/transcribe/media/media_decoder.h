#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.h"
#include "platform/media/media_source.h"

// Media files to 16 kHz mono samples: the check of a path, the memory budget of one
// decoding, the duration probe, the decoding routes (FFmpeg, the tolerant WAV reader, an
// installed `ffmpeg` as repair), the FFT resampling and the mapping of failures onto command
// errors. Every call blocks and runs on the thread that makes it (the blocking pool);
// nothing here keeps state between calls.
namespace quorin::transcribe::media {

inline constexpr uint32_t kTargetRate = 16000;
inline constexpr uint64_t kBudgetFloor = 536'870'912;      // 512 MiB
inline constexpr uint64_t kBudgetCeiling = 2'147'483'648;  // 2 GiB
inline constexpr uint32_t kMinSampleRate = 4000;           // lower than any real recording
inline constexpr size_t kResampleBlock = 1024;
inline constexpr size_t kResampleSubBlocks = 2;
inline constexpr size_t kWavReadFrames = 4096;

// The accepted extensions, compared after lower-casing, in the order the front end lists them.
inline constexpr std::array<std::string_view, 10> kSupportedExtensions = {"wav", "mp3", "flac", "aac",  "m4a",
                                                                          "ogg", "mp4", "mkv",  "webm", "mov"};

// The limit of one decoding: the decoded mono samples may take at most this many bytes, at
// four bytes a sample, and the buffer that holds them never grows past that.
// `cancel`, when given, is read between buffers: true ends the decoding with Cancelled.
struct DecodeGuard {
  uint64_t memory_budget_bytes = 0;
  const std::atomic<bool>* cancel = nullptr;

  bool cancelled() const { return cancel && cancel->load(); }
};

struct DecodeError {
  enum class Kind { MemoryBudget, Cancelled, Other };
  Kind kind = Kind::Other;
  uint64_t bytes = 0;   // MemoryBudget: four times the samples decoded when the limit was found crossed
  uint64_t budget = 0;  // MemoryBudget: the limit in force
  std::string text;     // Other

  static DecodeError memory_budget(uint64_t bytes, uint64_t budget);
  static DecodeError other(std::string text);
  static DecodeError cancelled();
  // "解码内存预算超限: {bytes} bytes > {budget} bytes", "转录已取消", or the text.
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

// Mono samples at the rate they were decoded at.
struct DecodedAudio {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
};

// Mono samples at 16 kHz and their length in seconds.
struct DecodedFile {
  std::vector<float> samples;
  double duration_secs = 0.0;
};

using DecodeResult = std::expected<DecodedAudio, DecodeError>;

// 5010 "文件不存在" (details: the path) when the path's metadata cannot be read; 5011
// "不支持的文件格式: .{ext}" when its lower-cased extension is not one of the ten. A folder
// with a supported name passes.
std::expected<void, CommandError> validate_media_file(const std::string& path);

// The part of the file name after its last dot, lower-cased; empty when there is none (a
// name whose only dot is its first character has none) or when it is not valid UTF-8.
std::string media_extension(std::string_view path);

// Half the machine's memory, at least 512 MiB and at most 2 GiB, but never more than all of
// it; 512 MiB when the total is unknown (0).
uint64_t decode_memory_budget_for(uint64_t total_bytes, uint64_t available_bytes);
// The same from a fresh reading of the machine's memory.
uint64_t decode_memory_budget();

// The length of the file's first audio track in seconds, from the end of its last packet,
// else from its stated frame count; the error says which step failed.
std::expected<double, std::string> probe_media_duration(const std::string& path);
std::expected<double, std::string> probe_source_duration(platform::media::MediaSource& source);

// An already opened file at the rate it was decoded at: its stated rate, its decoder, every
// decoded buffer mixed down to mono, the budget tested before each is added. A buffer that
// fails to decode is skipped; a read error ends the decoding with what was decoded.
DecodeResult decode_source_packets(platform::media::MediaSource& source, const DecodeGuard& guard);
// The same with FFmpeg on the path (the repair decodes its converted file so).
DecodeResult decode_media_packets(const std::string& path, const DecodeGuard& guard);

// The first route on an already opened file: as decode_source_packets, but every mono buffer
// goes through the FFT converter as it comes, so only 16 kHz samples are held (answered with
// the rate 16000). The rate is taken from the first buffer; one below kMinSampleRate ends the
// decoding at once with that rate and no samples, for decode_audio_file to refuse. The
// budget counts the 16 kHz output: before the conversion starts from the stated length when
// the file has one (the output is reserved from it), and before every buffer's output is added.
DecodeResult decode_source_to_16k(platform::media::MediaSource& source, const DecodeGuard& guard);
// The first route: FFmpeg on the path, converted to 16 kHz as it decodes.
DecodeResult decode_media_to_16k(const std::string& path, const DecodeGuard& guard);
// The second route, for ".wav" files: the tolerant WAV reader.
DecodeResult decode_wav_tolerant(const std::string& path, const DecodeGuard& guard);

// The routes that decode_audio_file tries in order; tests replace them.
struct DecodeRoutes {
  std::function<DecodeResult(const std::string&, const DecodeGuard&)> first = decode_media_to_16k;
  std::function<DecodeResult(const std::string&, const DecodeGuard&)> wav = decode_wav_tolerant;
  std::function<DecodeResult(const std::string&, const DecodeError&, const DecodeGuard&)> repair;
  DecodeRoutes();
};

// The file as 16 kHz mono samples: the first route; on its failure (other than a crossed
// budget) the WAV reader for ".wav" files, then the repair; then the resampling of what a
// route gave at another rate, whose input and output count against the budget before it
// starts. A rate below kMinSampleRate is refused. Only regular files are decoded.
std::expected<DecodedFile, DecodeError> decode_audio_file(const std::string& path, const DecodeGuard& guard,
                                                          const DecodeRoutes& routes = {});

// Samples at `sample_rate` converted to 16 kHz: blocks of 1024 samples (the last filled up
// with zeros) through the FFT converter, its delay dropped from the front. The input and the
// output together are held to the guard's budget before the conversion starts. Samples at
// 16 kHz come back as they are.
std::expected<std::vector<float>, DecodeError> resample_media_to_16k(std::vector<float> samples, uint32_t sample_rate,
                                                                     const DecodeGuard& guard = DecodeGuard{
                                                                         std::numeric_limits<uint64_t>::max()});

// MemoryBudget -> 4006, Other -> 4001, the error's text form being the details; Cancelled ->
// the cancel of the transcription (code 0, "转录已取消").
CommandError decode_error_to_command_error(const DecodeError& error);

}  // namespace quorin::transcribe::media
