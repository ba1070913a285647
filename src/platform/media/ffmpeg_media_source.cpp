// The media interface on FFmpeg: libavformat demuxes, libavcodec decodes and libswresample
// turns every decoded frame into interleaved 32-bit floats of the same layout and rate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/media/media_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "common/files.h"
#include "common/log.h"

namespace quorin::platform::media {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::media";

std::string av_error_text(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

// FFmpeg's own warnings go to the log file instead of standard error.
void log_callback(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING || !logging::enabled(logging::Level::Debug)) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  logging::debug(kTarget, fmt::format("[FFmpeg] {}", text));
}

void install_log_callback() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(log_callback); });
}

struct FormatCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecFree {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrFree {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};

OpenErrorKind classify(int rc) {
  if (rc == AVERROR_INVALIDDATA || rc == AVERROR_EOF) return OpenErrorKind::DamagedHeader;
  if (rc == AVERROR_DEMUXER_NOT_FOUND || rc == AVERROR_DECODER_NOT_FOUND || rc == AVERROR_PATCHWELCOME ||
      rc == AVERROR(ENOSYS)) {
    return OpenErrorKind::Unsupported;
  }
  // EINVAL among them: a container that is not on the whitelist, or a reader giving up.
  return OpenErrorKind::ProbeFailed;
}

// Refuses what is not a regular file before any library opens it: a FIFO or a device would
// block the reader for ever or never end.
std::expected<void, OpenError> check_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, io_error_text(errno)});
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, io_error_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, "不是普通文件"});
  return {};
}

class FfmpegMediaSource final : public MediaSource {
 public:
  FfmpegMediaSource(std::unique_ptr<AVFormatContext, FormatCloser> format, int stream_index, AudioTrack track)
      : format_(std::move(format)),
        stream_index_(stream_index),
        track_(track),
        packet_(av_packet_alloc()),
        frame_(av_frame_alloc()) {}
  ~FfmpegMediaSource() override { av_channel_layout_uninit(&swr_layout_); }

  const AudioTrack& audio_track() const override { return track_; }

  ScanStep next_packet() override {
    for (;;) {
      const int rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) return end_of_reading(rc);
      const AVPacket& p = *packet_;
      if (p.stream_index != stream_index_) {
        av_packet_unref(packet_.get());
        continue;
      }
      const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
      const PacketTiming timing{ts, p.duration};
      av_packet_unref(packet_.get());
      if (ts == AV_NOPTS_VALUE) continue;  // nothing to measure
      return timing;
    }
  }

  std::expected<void, std::string> open_decoder() override {
    const AVCodecParameters* par = stream()->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return std::unexpected(av_error_text(AVERROR_DECODER_NOT_FOUND));
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(av_error_text(AVERROR(ENOMEM)));
    if (int rc = avcodec_parameters_to_context(ctx.get(), par); rc < 0) return std::unexpected(av_error_text(rc));
    ctx->pkt_timebase = stream()->time_base;
    if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return std::unexpected(av_error_text(rc));
    codec_ = std::move(ctx);
    return {};
  }

  // One decoded frame per call: a packet's frames come out one after the other before the
  // next packet is read.
  DecodeStep decode_next() override {
    for (;;) {
      if (receiving_) {
        const int rc = avcodec_receive_frame(codec_.get(), frame_.get());
        if (rc >= 0) {
          DecodedBuffer out;
          auto appended = append_frame(*frame_, out);
          av_frame_unref(frame_.get());
          if (!appended) return PacketError{appended.error()};
          return out;
        }
        receiving_ = false;
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return PacketError{av_error_text(rc)};
      }
      if (finished_) {
        if (!final_error_) return EndOfInput{};
        ReadError error{std::move(*final_error_)};
        final_error_.reset();
        return error;
      }
      const int rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) {
        // The end of the input, or a read error: the decoder gives up what it still holds.
        finished_ = true;
        const ScanStep end = end_of_reading(rc);
        if (const auto* error = std::get_if<ReadError>(&end)) final_error_ = error->text;
        avcodec_send_packet(codec_.get(), nullptr);
        receiving_ = true;
        continue;
      }
      if (packet_->stream_index != stream_index_) {
        av_packet_unref(packet_.get());
        continue;
      }
      const int sent = avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
      receiving_ = true;
      if (sent < 0 && sent != AVERROR(EAGAIN)) return PacketError{av_error_text(sent)};
    }
  }

 private:
  AVStream* stream() const { return format_->streams[stream_index_]; }

  ScanStep end_of_reading(int rc) const {
    // Some demuxers report the end of the file as an I/O error.
    if (rc == AVERROR_EOF || (format_->pb && avio_feof(format_->pb))) return EndOfInput{};
    return ReadError{av_error_text(rc)};
  }

  std::expected<void, std::string> configure(const AVFrame& frame) {
    if (swr_ && frame.format == swr_format_ && frame.sample_rate == swr_rate_ &&
        av_channel_layout_compare(&frame.ch_layout, &swr_layout_) == 0) {
      return {};
    }
    SwrContext* raw = nullptr;
    // The same layout and rate on both sides: only the sample format changes.
    auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
    int rc = swr_alloc_set_opts2(&raw, layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, layout,
                                 static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    std::unique_ptr<SwrContext, SwrFree> swr(raw);
    if (rc < 0) return std::unexpected(av_error_text(rc));
    if ((rc = swr_init(swr.get())) < 0) return std::unexpected(av_error_text(rc));
    swr_ = std::move(swr);
    swr_format_ = frame.format;
    swr_rate_ = frame.sample_rate;
    av_channel_layout_uninit(&swr_layout_);
    av_channel_layout_copy(&swr_layout_, &frame.ch_layout);
    return {};
  }

  // The frame as interleaved floats of its own layout and rate.
  std::expected<void, std::string> append_frame(const AVFrame& frame, DecodedBuffer& out) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0 || frame.sample_rate <= 0) return std::unexpected(av_error_text(AVERROR_INVALIDDATA));
    out.channels = static_cast<uint32_t>(channels);
    out.sample_rate = static_cast<uint32_t>(frame.sample_rate);
    if (frame.nb_samples <= 0) return {};
    if (auto configured = configure(frame); !configured) return configured;
    out.interleaved.resize(static_cast<size_t>(frame.nb_samples) * static_cast<size_t>(channels));
    auto* dst = reinterpret_cast<uint8_t*>(out.interleaved.data());
    const int converted = swr_convert(swr_.get(), &dst, frame.nb_samples,
                                      const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0) {
      out.interleaved.clear();
      return std::unexpected(av_error_text(converted));
    }
    out.interleaved.resize(static_cast<size_t>(converted) * static_cast<size_t>(channels));
    return {};
  }

  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  int stream_index_;
  AudioTrack track_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
  int swr_format_ = -1;
  int swr_rate_ = 0;
  AVChannelLayout swr_layout_{};
  bool receiving_ = false;
  bool finished_ = false;
  std::optional<std::string> final_error_;
};

AudioTrack describe(const AVStream& stream) {
  AudioTrack track;
  const AVCodecParameters& par = *stream.codecpar;
  if (par.sample_rate > 0) track.sample_rate = static_cast<uint32_t>(par.sample_rate);
  if (stream.time_base.num > 0 && stream.time_base.den > 0) {
    track.time_base = TimeBase{stream.time_base.num, stream.time_base.den};
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && track.sample_rate > 0) {
      track.frames = static_cast<uint64_t>(
          av_rescale_q(stream.duration, stream.time_base, AVRational{1, static_cast<int>(track.sample_rate)}));
    }
  }
  return track;
}

}  // namespace

std::expected<std::unique_ptr<MediaSource>, OpenError> open_media_file(const std::filesystem::path& path) {
  install_log_callback();
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, io_error_text(ec)});
  if (auto regular = check_regular_file(absolute); !regular) return std::unexpected(regular.error());

  // "file:" keeps a name with a colon from being read as another protocol.
  const std::string url = "file:" + absolute.string();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  av_dict_set(&options, "format_whitelist", kDemuxerWhitelist, 0);
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return std::unexpected(OpenError{classify(rc), av_error_text(rc)});
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);

  if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    return std::unexpected(OpenError{classify(rc), av_error_text(rc)});
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream& stream = *format->streams[i];
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO || stream.codecpar->codec_id == AV_CODEC_ID_NONE) continue;
    // Only the chosen track's packets are wanted.
    for (unsigned j = 0; j < format->nb_streams; ++j) {
      if (j != i) format->streams[j]->discard = AVDISCARD_ALL;
    }
    AudioTrack track = describe(stream);
    return std::make_unique<FfmpegMediaSource>(std::move(format), static_cast<int>(i), track);
  }
  return std::unexpected(OpenError{OpenErrorKind::NoAudioTrack, ""});
}

}  // namespace quorin::platform::media
