/*
 * Switches the default output's mute on for a recording and puts the earlier state back
 * afterwards. The mute step leaves two facts in the flags, the state it found and whether it
 * changed anything, and undo_recording_mute uses them up. Muting and restoring each open the
 * default output anew instead of keeping the endpoint.
 */
#include "volume_control/recording_mute.h"

#include <system_error>
#include <thread>

#include "common/log.h"

namespace quorin::volume_control {
namespace {

// The log target under which these lines are filed.
constexpr const char* kTarget = "quorin_lib::volume_control::volume_control_windows";

// Runs `body` on a new thread and waits for it.
template <class F>
std::expected<void, std::string> run_in_thread(F body) {
  std::expected<void, std::string> result = std::unexpected(std::string(kThreadCrashed));
  try {
    // Capturing by reference works because join returns before `result` and `body` go out of
    // scope.
    std::thread worker([&result, &body] {
      // An exception that left the thread's function would end the process through std::terminate,
      // so it becomes an error here.
      try {
        result = body();
      } catch (...) {
        result = std::unexpected(std::string(kThreadCrashed));
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kThreadCrashed));  // no thread could be started
  }
  return result;
}

}  // namespace

MuteFlags& mute_flags() {
  static MuteFlags flags;
  return flags;
}

std::expected<void, std::string> mute_system_output(platform::audio::OutputMute& output, MuteFlags& flags) {
  auto endpoint = output.open_default_output();
  if (!endpoint) return std::unexpected(endpoint.error());
  // An unreadable state counts as not muted, so the mute is still attempted.
  const bool muted = (*endpoint)->is_muted().value_or(false);
  if (!flags.muted_by_app.load()) flags.saved_mute_state.store(muted);
  if (muted) {
    logging::info(kTarget, "系统已处于静音状态，跳过静音操作");
    return {};
  }
  if (auto set = (*endpoint)->set_muted(true); !set) return std::unexpected("静音失败: " + set.error());
  // Set only after set_muted succeeded, so a failed first mute leaves nothing for the stop to
  // undo.
  flags.muted_by_app.store(true);
  logging::info(kTarget, "录音开始，已静音系统声音");
  return {};
}

std::expected<void, std::string> restore_system_output(platform::audio::OutputMute& output, bool saved) {
  auto endpoint = output.open_default_output();
  if (!endpoint) return std::unexpected(endpoint.error());
  if (auto set = (*endpoint)->set_muted(saved); !set) return std::unexpected("恢复静音状态失败: " + set.error());
  logging::info(kTarget, std::string("录音结束，已恢复系统音量状态: ") + (saved ? "静音" : "正常"));
  return {};
}

std::expected<void, std::string> mute_system_output_in_thread(platform::audio::OutputMute& output) {
  return run_in_thread([&output] { return mute_system_output(output, mute_flags()); });
}

std::expected<void, std::string> restore_system_output_in_thread(platform::audio::OutputMute& output, bool saved) {
  return run_in_thread([&output, saved] { return restore_system_output(output, saved); });
}

std::expected<void, std::string> undo_recording_mute(platform::audio::OutputMute& output) {
  // The exchange tests and clears in one atomic step, so of two stops at the same time only one
  // restores.
  if (!mute_flags().muted_by_app.exchange(false)) return {};
  return restore_system_output_in_thread(output, mute_flags().saved_mute_state.load());
}

}  // namespace quorin::volume_control
