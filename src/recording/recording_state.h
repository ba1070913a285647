#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app_handle.h"
#include "platform/audio/audio_input.h"

// The recording state of the application: whether a recording runs, how one starts (mute,
// capture, state event, floating capsule) and how one stops (restore, samples, state reset,
// one job on the transcription queue). The hotkey and shortcut handlers and the four
// recording commands call these.
//
// Threads: start and stop block (capture start, mute threads) and run on runtime or
// blocking threads, never on the event-loop thread; they may overlap. Locks: the capture
// slot's lock is taken before `is_recording`; a start holds `is_recording` from setting it
// until the capsule step is queued, so the capsule's window work is posted to the event loop
// and never waited for there.
namespace quorin::recording {

inline constexpr const char* kCapsuleLabel = "floating_ball";
inline constexpr double kCapsuleWidth = 110.0;
inline constexpr double kCapsuleHeight = 36.0;
inline constexpr double kCapsuleBottomMargin = 40.0;

// What a start and a stop use outside the application: the microphone for per-recording
// capture and the output mute. The defaults are the system's.
struct RecordingDevices {
  std::function<platform::audio::AudioHost&()> audio_host;
  std::function<std::expected<void, std::string>()> mute_output;
  // Gives back the output state found by our mute, if one is on record.
  std::function<std::expected<void, std::string>()> undo_mute;
  // Queues one stopped recording; by default on the transcription queue.
  std::function<void(AppHandle&, std::vector<float>, uint32_t, std::optional<std::string>)> enqueue;
};

RecordingDevices default_recording_devices();

// The capsule's top-left corner on a monitor of this physical size and scale: centred, its
// bottom edge 40 logical pixels above the screen's bottom.
std::pair<double, double> capsule_position(const MonitorInfo& monitor);

std::expected<void, std::string> start_recording_internal(AppHandle& app, const RecordingDevices& devices);
std::expected<void, std::string> stop_recording_internal(AppHandle& app, const RecordingDevices& devices);
std::expected<void, std::string> toggle_recording_internal(AppHandle& app, const RecordingDevices& devices);

// When the program ends during a recording that muted the output, gives the output back,
// so the user's speakers do not stay muted after Quorin is gone.
void restore_output_at_exit(const RecordingDevices& devices = default_recording_devices());

// Sets `is_recording` false, sends the state event and hides the capsule.
void finish_recording_state(AppHandle& app);
// Clears the pressed flag and the active shortcut, and takes the active template id.
std::optional<std::string> take_active_template_id(AppHandle& app);

}  // namespace quorin::recording
