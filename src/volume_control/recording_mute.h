#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "platform/audio/output_mute.h"

// Muting the sound output while the user dictates, and giving back the state found before.
// Only the mute switch of the default output device is touched, never its volume. The
// recording start and stop call this; they log its errors and go on.
namespace quorin::volume_control {

inline constexpr const char* kThreadCrashed = "音量控制线程崩溃";

// The two process-wide flags: both start false and are never persisted.
struct MuteFlags {
  // The mute state found by the last mute attempt (true only when read and muted).
  std::atomic<bool> saved_mute_state{false};
  // Set when a mute attempt actually muted the output; the stop tests and clears it.
  std::atomic<bool> muted_by_app{false};
};

MuteFlags& mute_flags();

// The bodies, run on the calling thread. A mute attempt while `muted_by_app` is set (a
// second start during a recording) leaves `saved_mute_state` as it is, so the stop still
// gives back the state from before the first start.
std::expected<void, std::string> mute_system_output(platform::audio::OutputMute& output, MuteFlags& flags);
std::expected<void, std::string> restore_system_output(platform::audio::OutputMute& output, bool saved);

// The same on a short-lived thread of their own (with the process-wide flags), waited for;
// kThreadCrashed when that thread ends abnormally.
std::expected<void, std::string> mute_system_output_in_thread(platform::audio::OutputMute& output);
std::expected<void, std::string> restore_system_output_in_thread(platform::audio::OutputMute& output, bool saved);

// What a stop does, and what a start that fails after muting does at once (in hold mode no
// stop follows a failed start): when a mute of ours is on record, clears the record and
// restores `saved_mute_state` on a thread of its own. Nothing to do is a success.
std::expected<void, std::string> undo_recording_mute(platform::audio::OutputMute& output);

}  // namespace quorin::volume_control
