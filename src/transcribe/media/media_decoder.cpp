#include "transcribe/media/media_decoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/files.h"
#include "common/log.h"
#include "platform/media/wav_reader.h"
#include "platform/system/memory_info.h"
#include "transcribe/media/fft_resampler.h"
#include "transcribe/media/media_repair.h"

namespace quorin::transcribe::media {
namespace {

constexpr const char* kCommandTarget = "quorin_lib::transcribe::file_transcribe_command";
constexpr const char* kEngineTarget = "quorin_lib::transcribe::file_transcribe_engine";

namespace pm = platform::media;

std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::optional<DecodeError> over_budget(size_t samples, const DecodeGuard& guard) {
  const uint64_t bytes = static_cast<uint64_t>(samples) * 4;
  if (bytes > guard.memory_budget_bytes) return DecodeError::memory_budget(bytes, guard.memory_budget_bytes);
  return std::nullopt;
}

// Makes room for `more` samples, or says that they would cross the budget. The test comes
// before the samples are added and the capacity never passes the budget: a vector that
// doubles as it grows would otherwise hold up to twice the budget when the limit is found.
std::optional<DecodeError> make_room(std::vector<float>& mono, size_t more, const DecodeGuard& guard) {
  const size_t needed = mono.size() + more;
  if (auto crossed = over_budget(needed, guard)) return crossed;
  if (needed > mono.capacity()) {
    const uint64_t limit = guard.memory_budget_bytes / 4;
    const uint64_t doubled = std::max<uint64_t>(needed, 2 * static_cast<uint64_t>(mono.capacity()));
    mono.reserve(static_cast<size_t>(std::min(doubled, limit)));
  }
  return std::nullopt;
}

// Lengths are counted up to here: four bytes a sample still fit in 64 bits.
constexpr uint64_t kLengthLimit = std::numeric_limits<uint64_t>::max() / 8;

// The output of `input` samples filled up to whole blocks: the converter's whole units, less
// its delay. A stated length past any budget saturates instead of wrapping around.
uint64_t converted_length(const FftResampler& resampler, uint64_t input) {
  const unsigned __int128 padded =
      (static_cast<unsigned __int128>(input) + kResampleBlock - 1) / kResampleBlock * kResampleBlock;
  const unsigned __int128 out = padded / resampler.unit_in() * resampler.unit_out();
  if (out == 0) return 0;
  return static_cast<uint64_t>(std::min<unsigned __int128>(out - resampler.output_delay(), kLengthLimit));
}

// Mono samples turned into 16 kHz as they come: at another rate through the FFT converter,
// whose delay is left out of the output; at 16 kHz as they are. Only the output is kept, and
// the budget is tested before any of it is added.
class ConversionTo16k {
 public:
  explicit ConversionTo16k(const DecodeGuard& guard) : guard_(guard) {}

  // Starts at `rate`. When the input's length is known the output's is too, and is reserved.
  // An exact length (samples in hand, `held` of them kept elsewhere meanwhile) is held to the
  // budget at once; a length that the file only states is not, since a header can overstate
  // it: the output is then counted against the budget as it comes.
  std::optional<DecodeError> start(uint32_t rate, std::optional<uint64_t> input_length, bool exact, uint64_t held = 0) {
    if (rate != kTargetRate) {
      auto resampler = FftResampler::create(rate, kTargetRate, kResampleBlock, kResampleSubBlocks);
      if (!resampler) return DecodeError::other("创建重采样器失败: " + resampler.error());
      resampler_.emplace(std::move(*resampler));
      to_skip_ = resampler_->output_delay();
    }
    if (input_length) {
      const uint64_t length =
          std::min(resampler_ ? converted_length(*resampler_, *input_length) : *input_length, kLengthLimit);
      if (exact) {
        if (auto crossed = over_budget(length + std::min(held, kLengthLimit), guard_)) return crossed;
      }
      // A little room past the stated length, which a decoder may overstep by a few frames.
      const uint64_t room = std::min(length + kTargetRate, guard_.memory_budget_bytes / 4);
      out_.reserve(static_cast<size_t>(room));
    }
    if (resampler_) logging::trace(kEngineTarget, fmt::format("重采样: {}Hz -> {}Hz", rate, kTargetRate));
    return std::nullopt;
  }

  std::optional<DecodeError> add(std::span<const float> mono) {
    input_ += mono.size();
    if (!resampler_) return append(mono);
    converted_.clear();
    resampler_->process(mono, converted_);
    std::span<const float> fresh(converted_);
    const size_t skipped = std::min(to_skip_, fresh.size());
    to_skip_ -= skipped;
    return append(fresh.subspan(skipped));
  }

  // The output, after the input has been filled up to a whole block with zeros.
  std::expected<std::vector<float>, DecodeError> finish() {
    if (resampler_) {
      const uint64_t inputs = input_;
      const std::vector<float> zeros((kResampleBlock - input_ % kResampleBlock) % kResampleBlock, 0.0f);
      if (auto crossed = add(zeros)) return std::unexpected(*crossed);
      logging::trace(kEngineTarget, fmt::format("重采样完成: {} -> {} 采样点", inputs, out_.size()));
    }
    return std::move(out_);
  }

  uint64_t input() const { return input_; }

 private:
  std::optional<DecodeError> append(std::span<const float> samples) {
    if (auto crossed = make_room(out_, samples.size(), guard_)) return crossed;
    out_.insert(out_.end(), samples.begin(), samples.end());
    return std::nullopt;
  }

  const DecodeGuard& guard_;
  std::optional<FftResampler> resampler_;
  std::vector<float> out_;
  std::vector<float> converted_;
  size_t to_skip_ = 0;
  uint64_t input_ = 0;
};

// Appends the interleaved frames of `buffer` as their channels' average.
void mix_down(const pm::DecodedBuffer& buffer, std::vector<float>& mono) {
  const std::vector<float>& in = buffer.interleaved;
  const size_t channels = buffer.channels;
  if (channels == 1) {
    mono.insert(mono.end(), in.begin(), in.end());
    return;
  }
  const float k = static_cast<float>(channels);
  const size_t frames = in.size() / channels;
  const size_t start = mono.size();
  mono.resize(start + frames);
  float* out = mono.data() + start;
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += in[f * channels + c];
    out[f] = sum / k;
  }
}

// The packet loop of the FFmpeg routes: every decoded buffer with channels goes to `take`,
// which answers whether to go on or the error that ends the decoding. A buffer that fails to
// decode is skipped; a read error ends the loop as the end of the input does.
template <class Take>
std::optional<DecodeError> for_each_buffer(pm::MediaSource& source, const DecodeGuard& guard, Take&& take) {
  bool first = true;
  for (;;) {
    if (guard.cancelled()) return DecodeError::cancelled();
    pm::DecodeStep step = source.decode_next();
    if (const auto* buffer = std::get_if<pm::DecodedBuffer>(&step)) {
      if (buffer->channels == 0) continue;
      if (first) {
        logging::trace(kEngineTarget, fmt::format("音频轨道: 采样率={}Hz, 声道数={}", source.audio_track().sample_rate,
                                                  buffer->channels));
        first = false;
      }
      std::expected<bool, DecodeError> go_on = take(*buffer);
      if (!go_on) return go_on.error();
      if (!*go_on) return std::nullopt;
    } else if (const auto* bad = std::get_if<pm::PacketError>(&step)) {
      logging::warn(kEngineTarget, "解码错误: " + bad->text);
    } else if (const auto* error = std::get_if<pm::ReadError>(&step)) {
      logging::warn(kEngineTarget, "读取数据包错误: " + error->text);
      return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

// The stated rate, and the decoder opened.
std::expected<uint32_t, DecodeError> open_track(pm::MediaSource& source) {
  const uint32_t rate = source.audio_track().sample_rate;
  if (rate == 0) return std::unexpected(DecodeError::other("无法获取采样率"));
  if (auto decoder = source.open_decoder(); !decoder) {
    return std::unexpected(DecodeError::other("无法创建解码器: " + decoder.error()));
  }
  return rate;
}

// With HE-AAC the decoder doubles the rate the container states; the samples are at the
// decoded rate, and resampling them from the stated one would change their speed.
uint32_t rate_of_samples(uint32_t stated, uint32_t decoded) {
  if (decoded == 0 || decoded == stated) return stated;
  logging::warn(kEngineTarget,
                fmt::format("[解码] 解码采样率 {}Hz 与声明的 {}Hz 不同，按解码采样率处理", decoded, stated));
  return decoded;
}

// The end of the last packet, converted through the time base.
double seconds_of(int64_t end, const pm::TimeBase& tb) {
  const __int128 units = static_cast<__int128>(end) * tb.num;
  const __int128 whole = units / tb.den;
  const __int128 rest = units % tb.den;
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(tb.den);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

std::string open_error_text(const std::string& path, const pm::OpenError& error) {
  switch (error.kind) {
    case pm::OpenErrorKind::CannotOpen: return fmt::format("无法打开文件 {}: {}", path, error.text);
    case pm::OpenErrorKind::DamagedHeader: return "音频文件头损坏或不完整: " + error.text;
    case pm::OpenErrorKind::Unsupported: return "不支持的音频编码格式: " + error.text;
    case pm::OpenErrorKind::ProbeFailed: return "音频文件解析失败: " + error.text;
    case pm::OpenErrorKind::NoAudioTrack: return "未找到音频轨道";
  }
  return error.text;
}

// Refuses a FIFO, a device or a folder before any route opens it: a FIFO would hold every
// reader, the external repair included, for ever.
std::expected<void, std::string> check_regular_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("无法打开文件 {}: {}", path, io_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("无法打开文件 {}: 不是普通文件", path));
  return {};
}

}  // namespace

DecodeError DecodeError::memory_budget(uint64_t bytes, uint64_t budget) {
  return DecodeError{Kind::MemoryBudget, bytes, budget, {}};
}

DecodeError DecodeError::other(std::string text) { return DecodeError{Kind::Other, 0, 0, std::move(text)}; }

DecodeError DecodeError::cancelled() { return DecodeError{Kind::Cancelled, 0, 0, {}}; }

std::string DecodeError::to_string() const {
  if (kind == Kind::MemoryBudget) return fmt::format("解码内存预算超限: {} bytes > {} bytes", bytes, budget);
  if (kind == Kind::Cancelled) return "转录已取消";
  return text;
}

std::string media_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return lower(ext);
}

std::expected<void, CommandError> validate_media_file(const std::string& path) {
  struct stat st;
  // A NUL would cut the name short: the system would be asked about another file.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return std::unexpected(CommandError::make(5010, "error.file.not_found", "文件不存在").with_details(path));
  }
  const std::string ext = media_extension(path);
  if (std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), ext) == kSupportedExtensions.end()) {
    return std::unexpected(CommandError::make(5011, "error.file.unsupported_format", "不支持的文件格式: ." + ext));
  }
  return {};
}

uint64_t decode_memory_budget_for(uint64_t total, uint64_t available) {
  const uint64_t base = total / 2;
  uint64_t target = std::min(base, kBudgetCeiling);
  if (target <= kBudgetFloor) target = kBudgetFloor;
  const uint64_t final_budget = total == 0 ? kBudgetFloor : std::min(total, target);
  logging::debug(kCommandTarget, fmt::format("解码内存预算计算: total={} available={} base={} target={} final={}",
                                             total, available, base, target, final_budget));
  return final_budget;
}

uint64_t decode_memory_budget() {
  const platform::system::MemoryInfo memory = platform::system::read_memory_info();
  return decode_memory_budget_for(memory.total_bytes, memory.available_bytes);
}

std::expected<double, std::string> probe_source_duration(pm::MediaSource& source) {
  const pm::AudioTrack& track = source.audio_track();
  if (track.time_base) {
    bool seen = false;
    int64_t last_end = std::numeric_limits<int64_t>::min();
    for (bool reading = true; reading;) {
      pm::ScanStep step = source.next_packet();
      if (const auto* packet = std::get_if<pm::PacketTiming>(&step)) {
        last_end = std::max(last_end, saturating_add(packet->timestamp, packet->duration));
        seen = true;
      } else if (const auto* error = std::get_if<pm::ReadError>(&step)) {
        return std::unexpected("读取媒体包失败: " + error->text);
      } else {
        reading = false;
      }
    }
    if (seen) {
      const double secs = seconds_of(last_end, *track.time_base);
      if (secs > 0.0) return secs;
    }
  }
  if (track.frames && track.sample_rate != 0) {
    return static_cast<double>(*track.frames) / static_cast<double>(track.sample_rate);
  }
  return std::unexpected(std::string("无法从媒体元数据推断音频时长"));
}

std::expected<double, std::string> probe_media_duration(const std::string& path) {
  auto source = pm::open_media_file(path);
  if (!source) {
    const pm::OpenError& error = source.error();
    if (error.kind == pm::OpenErrorKind::CannotOpen) {
      return std::unexpected(fmt::format("无法打开文件 {}: {}", path, error.text));
    }
    if (error.kind == pm::OpenErrorKind::NoAudioTrack) return std::unexpected(std::string("未找到音频轨道"));
    return std::unexpected("媒体探测失败: " + error.text);
  }
  return probe_source_duration(**source);
}

DecodeResult decode_source_packets(pm::MediaSource& source, const DecodeGuard& guard) {
  const auto stated = open_track(source);
  if (!stated) return std::unexpected(stated.error());

  std::vector<float> mono;
  // The stated length, when it fits the budget, saves the copies of a growing buffer.
  const std::optional<uint64_t> frames = source.audio_track().frames;
  if (frames && *frames <= guard.memory_budget_bytes / 4) mono.reserve(static_cast<size_t>(*frames));
  uint32_t decoded_rate = 0;
  auto end = for_each_buffer(source, guard, [&](const pm::DecodedBuffer& buffer) -> std::expected<bool, DecodeError> {
    if (decoded_rate == 0) decoded_rate = buffer.sample_rate;
    if (auto crossed = make_room(mono, buffer.interleaved.size() / buffer.channels, guard)) {
      return std::unexpected(*crossed);
    }
    mix_down(buffer, mono);
    return true;
  });
  if (end) return std::unexpected(*end);
  if (mono.empty()) return std::unexpected(DecodeError::other("解码后音频为空"));
  return DecodedAudio{std::move(mono), rate_of_samples(*stated, decoded_rate)};
}

DecodeResult decode_source_to_16k(pm::MediaSource& source, const DecodeGuard& guard) {
  const auto stated = open_track(source);
  if (!stated) return std::unexpected(stated.error());

  ConversionTo16k conversion(guard);
  std::optional<uint32_t> rate;
  std::vector<float> mono;
  auto end = for_each_buffer(source, guard, [&](const pm::DecodedBuffer& buffer) -> std::expected<bool, DecodeError> {
    if (!rate) {
      rate = rate_of_samples(*stated, buffer.sample_rate);
      if (*rate < kMinSampleRate) return false;
      // The stated frames are at the stated rate.
      std::optional<uint64_t> frames = source.audio_track().frames;
      if (frames && *rate != *stated) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(*frames) * *rate / *stated;
        *frames = static_cast<uint64_t>(std::min<unsigned __int128>(scaled, kLengthLimit));
      }
      if (auto refused = conversion.start(*rate, frames, false)) return std::unexpected(*refused);
    }
    mono.clear();
    mix_down(buffer, mono);
    if (auto refused = conversion.add(mono)) return std::unexpected(*refused);
    return true;
  });
  if (end) return std::unexpected(*end);
  if (rate && *rate < kMinSampleRate) return DecodedAudio{{}, *rate};
  if (conversion.input() == 0) return std::unexpected(DecodeError::other("解码后音频为空"));
  auto samples = conversion.finish();
  if (!samples) return std::unexpected(samples.error());
  return DecodedAudio{std::move(*samples), kTargetRate};
}

DecodeResult decode_media_packets(const std::string& path, const DecodeGuard& guard) {
  logging::debug(kEngineTarget, "开始解码: " + path);
  auto source = pm::open_media_file(path);
  if (!source) return std::unexpected(DecodeError::other(open_error_text(path, source.error())));
  return decode_source_packets(**source, guard);
}

DecodeResult decode_media_to_16k(const std::string& path, const DecodeGuard& guard) {
  logging::debug(kEngineTarget, "开始解码: " + path);
  auto source = pm::open_media_file(path);
  if (!source) return std::unexpected(DecodeError::other(open_error_text(path, source.error())));
  return decode_source_to_16k(**source, guard);
}

DecodeResult decode_wav_tolerant(const std::string& path, const DecodeGuard& guard) {
  auto reader = pm::WavReader::open(path);
  if (!reader) return std::unexpected(DecodeError::other("WAV 读取器打开文件失败: " + reader.error()));
  const pm::WavHeader header = (*reader)->header();
  if (header.channels == 0) return std::unexpected(DecodeError::other("WAV 声道数无效（0）"));
  const bool is_float = header.format == pm::WavSampleFormat::Float;
  logging::trace(kEngineTarget,
                 fmt::format("WAV 文件信息: 采样率={}Hz, 声道数={}, 位深={}bit, 格式={}", header.sample_rate,
                             header.channels, header.bits_per_sample, is_float ? "Float" : "Int"));

  float scale = 1.0f;
  if (is_float && header.bits_per_sample == 32) {
    scale = 1.0f;
  } else if (!is_float && header.bits_per_sample == 16) {
    scale = 1.0f / 32768.0f;
  } else if (!is_float && header.bits_per_sample == 24) {
    scale = 1.0f / 8388608.0f;
  } else if (!is_float && header.bits_per_sample == 32) {
    scale = 1.0f / 2147483648.0f;
  } else {
    return std::unexpected(DecodeError::other(
        fmt::format("不支持的 WAV 采样格式: {} {}bit", is_float ? "Float" : "Int", header.bits_per_sample)));
  }

  const size_t channels = header.channels;
  const float k = static_cast<float>(channels);
  std::vector<float> mono;
  std::vector<int32_t> ints(is_float ? 0 : kWavReadFrames * channels);
  std::vector<float> floats(is_float ? kWavReadFrames * channels : 0);
  float sum = 0.0f;
  size_t in_frame = 0;
  for (;;) {
    if (guard.cancelled()) return std::unexpected(DecodeError::cancelled());
    auto read = is_float ? (*reader)->read_float(floats) : (*reader)->read_int(ints);
    if (!read) return std::unexpected(DecodeError::other("WAV 读取器读取采样失败: " + read.error()));
    if (*read == 0) break;
    for (size_t i = 0; i < *read; ++i) {
      sum += is_float ? floats[i] : static_cast<float>(ints[i]) * scale;
      if (++in_frame < channels) continue;
      if (auto crossed = make_room(mono, 1, guard)) return std::unexpected(*crossed);
      mono.push_back(sum / k);
      sum = 0.0f;
      in_frame = 0;
    }
  }
  if (mono.empty()) return std::unexpected(DecodeError::other("解码后音频为空"));
  logging::trace(kEngineTarget, fmt::format("WAV 解码完成: {} 个采样点", mono.size()));
  return DecodedAudio{std::move(mono), header.sample_rate};
}

DecodeRoutes::DecodeRoutes() : repair(repair_with_ffmpeg) {}

std::expected<DecodedFile, DecodeError> decode_audio_file(const std::string& path, const DecodeGuard& guard,
                                                          const DecodeRoutes& routes) {
  logging::debug(kEngineTarget, "[解码] 开始解码文件: " + path);
  if (auto regular = check_regular_file(path); !regular) return std::unexpected(DecodeError::other(regular.error()));

  DecodeResult decoded = routes.first(path, guard);
  if (!decoded) {
    // A crossed budget and a cancel are answers, not failures for another route to mend.
    if (decoded.error().kind != DecodeError::Kind::Other) return std::unexpected(decoded.error());
    const DecodeError first_error = decoded.error();
    logging::warn(kEngineTarget, "[解码] FFmpeg 解码失败: " + first_error.to_string());
    if (media_extension(path) == "wav") {
      logging::debug(kEngineTarget, "[解码] 尝试使用容错 WAV 读取器解码...");
      decoded = routes.wav(path, guard);
      if (!decoded && decoded.error().kind == DecodeError::Kind::Cancelled) return std::unexpected(decoded.error());
      if (decoded) {
        logging::debug(kEngineTarget, "[解码] 容错 WAV 读取器解码成功");
      } else {
        logging::warn(kEngineTarget,
                      fmt::format("[解码] 容错 WAV 读取器解码失败: {}，尝试 ffmpeg...", decoded.error().to_string()));
      }
    }
    if (!decoded) decoded = routes.repair(path, first_error, guard);
    if (!decoded) return std::unexpected(decoded.error());
  }

  logging::debug(kEngineTarget, fmt::format("[解码] 音频解码完成: {} 个采样点, 采样率 {}Hz", decoded->samples.size(),
                                            decoded->sample_rate));
  // Below this no real recording exists, and the resampling would multiply a small file
  // into an enormous signal.
  if (decoded->sample_rate < kMinSampleRate) {
    return std::unexpected(
        DecodeError::other(fmt::format("采样率过低: {}Hz（至少 {}Hz）", decoded->sample_rate, kMinSampleRate)));
  }
  std::vector<float> samples;
  if (decoded->sample_rate == kTargetRate) {
    samples = std::move(decoded->samples);
  } else {
    if (guard.cancelled()) return std::unexpected(DecodeError::cancelled());
    auto resampled = resample_media_to_16k(std::move(decoded->samples), decoded->sample_rate, guard);
    if (!resampled) return std::unexpected(resampled.error());
    samples = std::move(*resampled);
  }
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(kTargetRate);
  logging::debug(kEngineTarget,
                 fmt::format("[解码] 重采样完成: {} 个采样点, 时长 {:.1f} 秒", samples.size(), duration));
  return DecodedFile{std::move(samples), duration};
}

std::expected<std::vector<float>, DecodeError> resample_media_to_16k(std::vector<float> samples, uint32_t sample_rate,
                                                                     const DecodeGuard& guard) {
  ConversionTo16k conversion(guard);
  if (auto refused = conversion.start(sample_rate, samples.size(), true, samples.size()))
    return std::unexpected(*refused);
  if (auto refused = conversion.add(samples)) return std::unexpected(*refused);
  return conversion.finish();
}

CommandError decode_error_to_command_error(const DecodeError& error) {
  if (error.kind == DecodeError::Kind::MemoryBudget) return CommandError::resource_limit(error.to_string());
  if (error.kind == DecodeError::Kind::Cancelled) return CommandError::unknown(error.to_string());
  return CommandError::audio_decode_failed(error.to_string());
}

}  // namespace quorin::transcribe::media
