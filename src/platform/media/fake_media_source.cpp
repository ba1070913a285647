/*
 * Replays two independent scripts, one of packet timings and one of decoded buffers, each with its
 * own position, so scanning packets uses up no decode steps; open_decoder gives the same stated
 * result on every call.
 */
#include "platform/media/fake_media_source.h"

namespace quorin::platform::media {

FakeMediaSource::FakeMediaSource(AudioTrack track, std::vector<ScanStep> packets, std::vector<DecodeStep> buffers,
                                 std::optional<std::string> decoder_error)
    : track_(track),
      packets_(std::move(packets)),
      buffers_(std::move(buffers)),
      decoder_error_(std::move(decoder_error)) {}

ScanStep FakeMediaSource::next_packet() {
  if (next_packet_ >= packets_.size()) return EndOfInput{};
  return packets_[next_packet_++];
}

std::expected<void, std::string> FakeMediaSource::open_decoder() {
  if (decoder_error_) return std::unexpected(*decoder_error_);
  return {};
}

DecodeStep FakeMediaSource::decode_next() {
  // Counted before the end check: two scripted buffers read to the end give 3.
  ++decode_calls_;
  if (next_buffer_ >= buffers_.size()) return EndOfInput{};
  return buffers_[next_buffer_++];
}

}  // namespace quorin::platform::media
