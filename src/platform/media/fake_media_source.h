#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media_source.h"

namespace quorin::platform::media {

// A media file for tests: a stated track and the steps its reads give, in order; after the
// scripted steps every read is the end of the input.
class FakeMediaSource final : public MediaSource {
 public:
  FakeMediaSource(AudioTrack track, std::vector<ScanStep> packets, std::vector<DecodeStep> buffers,
                  std::optional<std::string> decoder_error = std::nullopt);

  const AudioTrack& audio_track() const override { return track_; }
  ScanStep next_packet() override;
  std::expected<void, std::string> open_decoder() override;
  DecodeStep decode_next() override;

  // How many decode steps have been taken, the end included.
  size_t decode_calls() const { return decode_calls_; }

 private:
  AudioTrack track_;
  std::vector<ScanStep> packets_;
  std::vector<DecodeStep> buffers_;
  std::optional<std::string> decoder_error_;
  size_t next_packet_ = 0;
  size_t next_buffer_ = 0;
  size_t decode_calls_ = 0;
};

}  // namespace quorin::platform::media
