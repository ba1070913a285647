#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The narrow interface through which media files are demuxed and decoded: one opened file,
// its first audio track, the packets of that track and their decoded samples.
namespace quorin::platform::media {

// The demuxers of the accepted file types (WAV, MP3, FLAC, raw AAC, the MP4 family, Ogg,
// Matroska and WebM). Nothing else is opened: no playlists, no concat lists, no protocol
// other than a plain file.
inline constexpr const char* kDemuxerWhitelist = "wav,mp3,flac,aac,mov,ogg,matroska";
inline constexpr const char* kProtocolWhitelist = "file";

struct TimeBase {
  int64_t num = 0;
  int64_t den = 1;
};

// The chosen track as the file states it.
struct AudioTrack {
  uint32_t sample_rate = 0;  // 0 when the file does not state it
  std::optional<TimeBase> time_base;
  std::optional<uint64_t> frames;  // stated length in sample frames
};

enum class OpenErrorKind {
  CannotOpen,     // the file itself cannot be opened (missing, not a regular file, no access)
  DamagedHeader,  // the container is damaged or cut short
  Unsupported,    // no reader or decoder for what the file holds
  ProbeFailed,    // any other failure to recognise the container
  NoAudioTrack,
};

struct OpenError {
  OpenErrorKind kind;
  std::string text;  // the library's or the system's own text
};

// A packet of the audio track, seen without decoding: its time stamp and duration in units
// of the track's time base.
struct PacketTiming {
  int64_t timestamp = 0;
  int64_t duration = 0;
};

// One decoded buffer (one frame of the codec): interleaved sample frames of `channels`
// 32-bit floats at `sample_rate`, which may differ from the stated rate (HE-AAC).
struct DecodedBuffer {
  std::vector<float> interleaved;
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
};

// A packet that did not decode; the next one may.
struct PacketError {
  std::string text;
};

// The input cannot be read further; what was decoded so far stays valid.
struct ReadError {
  std::string text;
};

struct EndOfInput {};

using ScanStep = std::variant<PacketTiming, ReadError, EndOfInput>;
using DecodeStep = std::variant<DecodedBuffer, PacketError, ReadError, EndOfInput>;

// One opened media file. Used by one thread at a time.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  virtual const AudioTrack& audio_track() const = 0;
  // The next packet of the audio track (packets of other tracks are passed over).
  virtual ScanStep next_packet() = 0;
  // Creates the decoder of the audio track; the error is the library's text.
  virtual std::expected<void, std::string> open_decoder() = 0;
  // The next decoded buffer of the audio track, reading packets as needed. After the last
  // packet the decoder is drained, so the samples it held back come out before the end.
  virtual DecodeStep decode_next() = 0;
};

// Opens a regular file with the whitelisted demuxers and chooses its first audio track.
std::expected<std::unique_ptr<MediaSource>, OpenError> open_media_file(const std::filesystem::path& path);

// Opens the libraries that read media files, which open_media_file does with the first file;
// the error names the library or function that is missing.
std::expected<void, std::string> load_media_libraries();

}  // namespace quorin::platform::media
