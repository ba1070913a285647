#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "recording/recording_job.h"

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
inline constexpr const char* kWidgetLabel = "widget";
// Sent when a start is refused because no recogniser is loaded: {"reason": "no_model"} after
// the models failed, {"reason": "loading"} while they still load or download.
inline constexpr const char* kRefusedEvent = "recording-refused";
inline constexpr double kCapsuleWidth = 110.0;
inline constexpr double kCapsuleHeight = 36.0;
inline constexpr double kCapsuleBottomMargin = 40.0;

// Where a stopped recording goes: by default one job on the transcription queue.
using RecordingSink =
    std::function<void(AppHandle&, std::vector<float> samples, uint32_t sample_rate, std::optional<std::string>)>;

// The capsule's top-left corner on a monitor of this physical size and scale: centred, its
// bottom edge 40 logical pixels above the screen's bottom.
std::pair<double, double> capsule_position(const MonitorInfo& monitor);

// A start records from the handle's microphone and, when the settings ask for it, mutes the
// handle's output; without a loaded recogniser it records nothing, shows the widget, sends
// kRefusedEvent and fails. A stop gives the output back and hands the recording to `sink`.
std::expected<void, std::string> start_recording_internal(AppHandle& app);
std::expected<void, std::string> stop_recording_internal(AppHandle& app,
                                                         const RecordingSink& sink = enqueue_recording_job);
std::expected<void, std::string> toggle_recording_internal(AppHandle& app,
                                                           const RecordingSink& sink = enqueue_recording_job);

// When the program ends during a recording that muted the output, gives the output back,
// so the user's speakers do not stay muted after Quorin is gone.
void restore_output_at_exit(AppHandle& app);

// Sets `is_recording` false, sends the state event and hides the capsule (on the event-loop
// thread, without waiting for it).
void finish_recording_state(AppHandle& app);
// Clears the pressed flag and the active shortcut, and takes the active template id.
std::optional<std::string> take_active_template_id(AppHandle& app);

}  // namespace quorin::recording
