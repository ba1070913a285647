// The media interface on FFmpeg: libavformat demuxes, libavcodec decodes and libswresample
// turns every decoded frame into interleaved 32-bit floats of the same layout and rate.
#include <dlfcn.h>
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
#include "platform/media/ffmpeg_libraries.h"

namespace quorin::platform::media {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::media";

// FFmpeg is opened with the first media file, not linked: its libraries and the codec libraries
// they load are some ninety shared objects more, whose symbol lookups made most of the program's
// time before its first log line. The functions used here, by the library that has each.
#define QUORIN_FFMPEG_FUNCTIONS(X)        \
  X(format, avformat_open_input)          \
  X(format, avformat_find_stream_info)    \
  X(format, avformat_close_input)         \
  X(format, av_read_frame)                \
  X(format, avio_feof)                    \
  X(codec, avcodec_find_decoder)          \
  X(codec, avcodec_alloc_context3)        \
  X(codec, avcodec_parameters_to_context) \
  X(codec, avcodec_open2)                 \
  X(codec, avcodec_free_context)          \
  X(codec, avcodec_send_packet)           \
  X(codec, avcodec_receive_frame)         \
  X(codec, av_packet_alloc)               \
  X(codec, av_packet_free)                \
  X(codec, av_packet_unref)               \
  X(util, av_dict_set)                    \
  X(util, av_dict_free)                   \
  X(util, av_frame_alloc)                 \
  X(util, av_frame_free)                  \
  X(util, av_frame_unref)                 \
  X(util, av_strerror)                    \
  X(util, av_log_set_callback)            \
  X(util, av_log_format_line2)            \
  X(util, av_rescale_q)                   \
  X(util, av_channel_layout_copy)         \
  X(util, av_channel_layout_compare)      \
  X(util, av_channel_layout_uninit)       \
  X(swresample, swr_alloc_set_opts2)      \
  X(swresample, swr_init)                 \
  X(swresample, swr_free)                 \
  X(swresample, swr_convert)

// One function pointer for each row of the table. decltype takes the type from FFmpeg's headers
// without evaluating the name, so calls are type-checked but leave no symbol for the linker to
// resolve.
struct Ffmpeg {
// The argument is the member's name, which takes no parentheses.
#define QUORIN_FFMPEG_MEMBER(library, name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  QUORIN_FFMPEG_FUNCTIONS(QUORIN_FFMPEG_MEMBER)
#undef QUORIN_FFMPEG_MEMBER
};

// The libraries opened once, for the life of the process; the error names what is missing.
const std::expected<Ffmpeg, std::string>& load_ffmpeg() {
  // The lambda runs under the thread-safe initialisation of a local static. A failure is kept too:
  // later calls get the same error without another attempt.
  static const std::expected<Ffmpeg, std::string> loaded = []() -> std::expected<Ffmpeg, std::string> {
    struct Library {
      const char* file;
      void* handle = nullptr;
    };
    // Each after the libraries it needs.
    Library util{kLibavutil}, swresample{kLibswresample}, codec{kLibavcodec}, format{kLibavformat};
    for (Library* library : {&util, &swresample, &codec, &format}) {
      // RTLD_NOW resolves the library's functions here, so a mismatched one fails with a message
      // instead of at some later call. The handles are not closed, because the pointers looked up
      // below must stay valid.
      library->handle = ::dlopen(library->file, RTLD_NOW | RTLD_LOCAL);
      if (!library->handle) return std::unexpected(fmt::format("无法加载 FFmpeg 库: {}", ::dlerror()));
    }
    Ffmpeg api;
#define QUORIN_FFMPEG_LOOKUP(library, name)                                          \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym((library).handle, #name)); \
  if (!api.name) return std::unexpected(fmt::format("FFmpeg 库缺少函数: {}", #name));
    // The first column of the table picks one of the four local variables above, so their names
    // must match it; the second gives both the member and the symbol to look up.
    QUORIN_FFMPEG_FUNCTIONS(QUORIN_FFMPEG_LOOKUP)
#undef QUORIN_FFMPEG_LOOKUP
    return api;
  }();
  return loaded;
}

// The functions, once open_media_file has found them loaded.
const Ffmpeg& ff() { return *load_ffmpeg(); }

// The return value of av_strerror can be ignored: for an unknown code it still writes a generic
// text.
std::string av_error_text(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(rc, buf, sizeof buf);
  return buf;
}

// FFmpeg's own warnings go to the log file instead of standard error.
void log_callback(void* avcl, int level, const char* fmt, va_list args) {
  // FFmpeg's levels grow with verbosity, so "greater than warning" drops the informational and
  // debug messages. Both tests come before the formatting to keep dropped messages cheap.
  if (level > AV_LOG_WARNING || !logging::enabled(logging::Level::Debug)) return;
  char line[1024];
  // Set anew for each call, so every piece FFmpeg hands over is logged as a line of its own, with
  // its context prefix. Text beyond the buffer is cut off.
  int prefix = 1;
  ff().av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  logging::debug(kTarget, fmt::format("[FFmpeg] {}", text));
}

void install_log_callback() {
  // The callback is global to FFmpeg, so one installation serves all sources. It needs the loaded
  // functions, hence the call after load_media_libraries.
  static std::once_flag once;
  std::call_once(once, [] { ff().av_log_set_callback(log_callback); });
}

// FFmpeg's release functions take a pointer to the pointer and null it; in these deleters that is
// only the local parameter. Closing the input also closes the file that avformat_open_input
// opened.
struct FormatCloser {
  void operator()(AVFormatContext* ctx) const { ff().avformat_close_input(&ctx); }
};
struct CodecFree {
  void operator()(AVCodecContext* ctx) const { ff().avcodec_free_context(&ctx); }
};
struct PacketFree {
  void operator()(AVPacket* pkt) const { ff().av_packet_free(&pkt); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { ff().av_frame_free(&frame); }
};
struct SwrFree {
  void operator()(SwrContext* swr) const { ff().swr_free(&swr); }
};

// Serves both the opening and the stream probing. AVERROR_EOF counts as damage because the file
// ended while its header or first packets were still being read.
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
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that fstat can then
  // reject it. Symbolic links are followed, so a link to a regular file passes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, io_error_text(errno)});
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, io_error_text(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, "不是普通文件"});
  return {};
}

// Scanning and decoding share one read position in format_, and nothing here seeks back: packets
// taken by next_packet are gone for decode_next. open_decoder must have succeeded before
// decode_next is called, since codec_ is null until then.
class FfmpegMediaSource final : public MediaSource {
 public:
  FfmpegMediaSource(std::unique_ptr<AVFormatContext, FormatCloser> format, int stream_index, AudioTrack track)
      : format_(std::move(format)),
        stream_index_(stream_index),
        track_(track),
        packet_(ff().av_packet_alloc()),
        frame_(ff().av_frame_alloc()) {}
  // The layout is a plain C struct that may own a heap-allocated channel map, which no member
  // destructor would free.
  ~FfmpegMediaSource() override { ff().av_channel_layout_uninit(&swr_layout_); }

  const AudioTrack& audio_track() const override { return track_; }

  ScanStep next_packet() override {
    for (;;) {
      const int rc = ff().av_read_frame(format_.get(), packet_.get());
      if (rc < 0) return end_of_reading(rc);
      const AVPacket& p = *packet_;
      // The discard flags set at opening need not keep a demuxer from delivering other tracks, so
      // their packets are dropped here as well.
      if (p.stream_index != stream_index_) {
        ff().av_packet_unref(packet_.get());
        continue;
      }
      // Falls back to the decoding time when there is no presentation time: no pts, dts 4096 and
      // duration 1024 give the timing {4096, 1024}, in units of the stream's time base.
      const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
      // Copied before the unref, which resets the fields that p refers to.
      const PacketTiming timing{ts, p.duration};
      ff().av_packet_unref(packet_.get());
      if (ts == AV_NOPTS_VALUE) continue;  // nothing to measure
      return timing;
    }
  }

  std::expected<void, std::string> open_decoder() override {
    const AVCodecParameters* par = stream()->codecpar;
    const AVCodec* codec = ff().avcodec_find_decoder(par->codec_id);
    if (!codec) return std::unexpected(av_error_text(AVERROR_DECODER_NOT_FOUND));
    std::unique_ptr<AVCodecContext, CodecFree> ctx(ff().avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(av_error_text(AVERROR(ENOMEM)));
    if (int rc = ff().avcodec_parameters_to_context(ctx.get(), par); rc < 0) return std::unexpected(av_error_text(rc));
    // The codec parameters do not carry the time base, so the decoder is told the unit of its
    // packets' timestamps before it is opened.
    ctx->pkt_timebase = stream()->time_base;
    if (int rc = ff().avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return std::unexpected(av_error_text(rc));
    // Stored only once opened, so a failure leaves no half-prepared decoder behind.
    codec_ = std::move(ctx);
    return {};
  }

  // One decoded frame per call: a packet's frames come out one after the other before the
  // next packet is read.
  DecodeStep decode_next() override {
    for (;;) {
      // While receiving_ is set the decoder may hold more frames. For a packet with two frames,
      // the first call sends it and returns frame one, the second returns frame two, and the third
      // gets EAGAIN, clears the flag and reads the next packet.
      if (receiving_) {
        const int rc = ff().avcodec_receive_frame(codec_.get(), frame_.get());
        if (rc >= 0) {
          DecodedBuffer out;
          auto appended = append_frame(*frame_, out);
          // The samples have been converted into the buffer's own memory by now. If that failed,
          // receiving_ stays set and the next call goes on with the following frame.
          ff().av_frame_unref(frame_.get());
          if (!appended) return PacketError{appended.error()};
          return out;
        }
        // EAGAIN means the decoder wants another packet and AVERROR_EOF that it is drained; both
        // go on below. Any other error is returned with the flag cleared, so the next call moves
        // on instead of asking the decoder again.
        receiving_ = false;
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return PacketError{av_error_text(rc)};
      }
      // Reached only after the decoder has been drained. A read error is handed out once, after
      // the last frames, and every call after it gives the end of the input.
      if (finished_) {
        if (!final_error_) return EndOfInput{};
        ReadError error{std::move(*final_error_)};
        final_error_.reset();
        return error;
      }
      const int rc = ff().av_read_frame(format_.get(), packet_.get());
      if (rc < 0) {
        // The end of the input, or a read error: the decoder gives up what it still holds.
        finished_ = true;
        const ScanStep end = end_of_reading(rc);
        if (const auto* error = std::get_if<ReadError>(&end)) final_error_ = error->text;
        // A null packet starts the drain: the decoder returns its delayed frames and then
        // AVERROR_EOF. No further packet is read after this, because finished_ is never cleared.
        ff().avcodec_send_packet(codec_.get(), nullptr);
        receiving_ = true;
        continue;
      }
      if (packet_->stream_index != stream_index_) {
        ff().av_packet_unref(packet_.get());
        continue;
      }
      const int sent = ff().avcodec_send_packet(codec_.get(), packet_.get());
      // The decoder keeps its own reference to the data, so the packet can be reused at once.
      ff().av_packet_unref(packet_.get());
      // Set even when the send failed: the error costs one call, and the next one asks the decoder
      // for frames before reading on.
      receiving_ = true;
      if (sent < 0 && sent != AVERROR(EAGAIN)) return PacketError{av_error_text(sent)};
    }
  }

 private:
  AVStream* stream() const { return format_->streams[stream_index_]; }

  // Judges a failed read by the state of the input, so it must be called right after that read: an
  // I/O error with the end-of-file flag set counts as a normal end. pb can be null for demuxers
  // that do their own I/O.
  ScanStep end_of_reading(int rc) const {
    // Some demuxers report the end of the file as an I/O error.
    if (rc == AVERROR_EOF || (format_->pb && ff().avio_feof(format_->pb))) return EndOfInput{};
    return ReadError{av_error_text(rc)};
  }

  // Keeps one converter for as long as format, rate and layout stay the same, and builds another
  // when a stream changes midway. With equal rates there is no resampling and so no delay, which
  // is why the old converter can be dropped without a flush.
  std::expected<void, std::string> configure(const AVFrame& frame) {
    if (swr_ && frame.format == swr_format_ && frame.sample_rate == swr_rate_ &&
        ff().av_channel_layout_compare(&frame.ch_layout, &swr_layout_) == 0) {
      return {};
    }
    SwrContext* raw = nullptr;
    // The same layout and rate on both sides: only the sample format changes.
    auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
    int rc = ff().swr_alloc_set_opts2(&raw, layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, layout,
                                      static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    // Owned before rc is looked at, so each early return below frees it.
    std::unique_ptr<SwrContext, SwrFree> swr(raw);
    if (rc < 0) return std::unexpected(av_error_text(rc));
    if ((rc = ff().swr_init(swr.get())) < 0) return std::unexpected(av_error_text(rc));
    // The converter and the values it is compared by change together, and only after swr_init
    // succeeded; a failed setup leaves the earlier pair intact.
    swr_ = std::move(swr);
    swr_format_ = frame.format;
    swr_rate_ = frame.sample_rate;
    ff().av_channel_layout_uninit(&swr_layout_);
    // A copy of its own, since the frame is released after the conversion while the layout is
    // compared with later frames.
    ff().av_channel_layout_copy(&swr_layout_, &frame.ch_layout);
    return {};
  }

  // The frame as interleaved floats of its own layout and rate.
  std::expected<void, std::string> append_frame(const AVFrame& frame, DecodedBuffer& out) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0 || frame.sample_rate <= 0) return std::unexpected(av_error_text(AVERROR_INVALIDDATA));
    // Filled in before the check for samples, so an empty frame succeeds with its channels and
    // rate but no data.
    out.channels = static_cast<uint32_t>(channels);
    out.sample_rate = static_cast<uint32_t>(frame.sample_rate);
    if (frame.nb_samples <= 0) return {};
    if (auto configured = configure(frame); !configured) return configured;
    // Sized for the whole frame: 1024 samples in stereo make 2048 floats. Interleaved output is a
    // single plane, so the address of one pointer is enough for swr_convert.
    out.interleaved.resize(static_cast<size_t>(frame.nb_samples) * static_cast<size_t>(channels));
    auto* dst = reinterpret_cast<uint8_t*>(out.interleaved.data());
    // extended_data rather than data, because planar audio with more than eight channels does not
    // fit the fixed data array.
    const int converted = ff().swr_convert(swr_.get(), &dst, frame.nb_samples,
                                           const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0) {
      out.interleaved.clear();
      return std::unexpected(av_error_text(converted));
    }
    // The result counts samples per channel, so 1000 converted in stereo leave 2000 floats and no
    // zeros at the tail.
    out.interleaved.resize(static_cast<size_t>(converted) * static_cast<size_t>(channels));
    return {};
  }

  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  int stream_index_;
  AudioTrack track_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  // Null until open_decoder succeeds.
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<SwrContext, SwrFree> swr_;
  // Format, rate and layout of the frames swr_ was built for.
  int swr_format_ = -1;
  int swr_rate_ = 0;
  AVChannelLayout swr_layout_{};
  bool receiving_ = false;
  bool finished_ = false;
  // The read error that ended the input, held back until the decoder is drained.
  std::optional<std::string> final_error_;
};

// Sets only what the container states; the other fields keep their defaults.
AudioTrack describe(const AVStream& stream) {
  AudioTrack track;
  const AVCodecParameters& par = *stream.codecpar;
  if (par.sample_rate > 0) track.sample_rate = static_cast<uint32_t>(par.sample_rate);
  if (stream.time_base.num > 0 && stream.time_base.den > 0) {
    track.time_base = TimeBase{stream.time_base.num, stream.time_base.den};
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && track.sample_rate > 0) {
      // Converts from the stream's time base to sample frames: a duration of 2500 at 1/1000 and
      // 48000 Hz gives 120000.
      track.frames = static_cast<uint64_t>(
          ff().av_rescale_q(stream.duration, stream.time_base, AVRational{1, static_cast<int>(track.sample_rate)}));
    }
  }
  return track;
}

}  // namespace

std::expected<std::unique_ptr<MediaSource>, OpenError> open_media_file(const std::filesystem::path& path) {
  // Comes first because everything below, even the error texts, goes through the loaded functions.
  if (auto loaded = load_media_libraries(); !loaded) {
    return std::unexpected(OpenError{OpenErrorKind::Unsupported, loaded.error()});
  }
  install_log_callback();
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(OpenError{OpenErrorKind::CannotOpen, io_error_text(ec)});
  if (auto regular = check_regular_file(absolute); !regular) return std::unexpected(regular.error());

  // "file:" keeps a name with a colon from being read as another protocol.
  const std::string url = "file:" + absolute.string();
  AVDictionary* options = nullptr;
  // The whitelists bind FFmpeg itself, including the inputs a container refers to, so they must be
  // set before the open.
  ff().av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  ff().av_dict_set(&options, "format_whitelist", kDemuxerWhitelist, 0);
  AVFormatContext* raw = nullptr;
  int rc = ff().avformat_open_input(&raw, url.c_str(), nullptr, &options);
  // The open leaves the options it did not use in the dictionary, so it is freed whether or not
  // the open succeeded.
  ff().av_dict_free(&options);
  // On failure FFmpeg has already freed the context, so raw needs no release here.
  if (rc < 0) return std::unexpected(OpenError{classify(rc), av_error_text(rc)});
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);

  // Reads some packets to fill in what the header does not tell. FFmpeg buffers them and returns
  // them from later reads, so none is lost to the source.
  if ((rc = ff().avformat_find_stream_info(format.get(), nullptr)) < 0) {
    return std::unexpected(OpenError{classify(rc), av_error_text(rc)});
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream& stream = *format->streams[i];
    // The first audio stream with a known codec wins: after a video stream and an audio stream
    // without a codec, the third is taken and the first two are discarded.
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

// Lets a caller have the libraries loaded ahead of the first file. The result is the one ff()
// uses, so calling it again costs nothing.
std::expected<void, std::string> load_media_libraries() {
  if (const auto& ffmpeg = load_ffmpeg(); !ffmpeg) return std::unexpected(ffmpeg.error());
  return {};
}

}  // namespace quorin::platform::media
