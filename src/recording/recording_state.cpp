#include "recording/recording_state.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "settings/ui_settings.h"
#include "transcribe/capture/audio_capture.h"
#include "transcribe/capture/persistent_audio.h"
#include "volume_control/recording_mute.h"

namespace quorin::recording {
namespace {

constexpr const char* kTarget = "quorin_lib::recording";
constexpr const char* kCaptureTarget = "quorin_lib::transcribe";

namespace capture = transcribe::capture;

// The running per-recording capture, used only when the persistent stream is not running.
struct CaptureSlot {
  std::mutex mutex;
  std::optional<capture::AudioCapture> capture;
};

CaptureSlot& current_capture() {
  static CaptureSlot slot;
  return slot;
}

std::expected<void, std::string> start_capture(platform::audio::AudioHost& microphone) {
  if (capture::is_persistent_audio_running()) {
    if (auto started = capture::start_persistent_collecting(); !started) return started;
    logging::info(kTarget, "音频采集已启动（常驻模式）");
    return {};
  }
  logging::debug(kCaptureTarget, "开始音频采集");
  CaptureSlot& slot = current_capture();
  std::lock_guard lock(slot.mutex);
  auto started = capture::start_capture(microphone);
  if (!started) return std::unexpected(started.error());
  // A start while recording drops the older capture and its samples.
  if (slot.capture) capture::stop_capture(std::move(*slot.capture));
  slot.capture = std::move(*started);
  logging::info(kTarget, "音频采集已启动（传统模式）");
  return {};
}

std::expected<capture::RecordedAudio, std::string> take_samples() {
  if (capture::is_persistent_audio_running()) return capture::stop_persistent_collecting();
  std::optional<capture::AudioCapture> taken;
  {
    CaptureSlot& slot = current_capture();
    std::lock_guard lock(slot.mutex);
    taken = std::exchange(slot.capture, std::nullopt);
  }
  if (!taken) return std::unexpected(std::string("没有正在进行的录音"));
  capture::RecordedAudio audio = capture::stop_capture(std::move(*taken));
  if (audio.samples.empty()) return std::unexpected(std::string("录音数据为空"));
  logging::debug(kCaptureTarget,
                 fmt::format("录制完成，采样数: {}, 采样率: {}", audio.samples.size(), audio.sample_rate));
  return audio;
}

// Shows the capsule and places it, on the event-loop thread. Runs there, so the monitor
// query and the window operations do not wait.
void show_capsule(AppHandle& app) {
  auto window = app.get_window(kCapsuleLabel);
  if (!window) return;
  (void)window->show();
  auto monitor = app.primary_monitor();
  if (!monitor || !*monitor) {
    logging::warn(kTarget, "无法获取主显示器信息，悬浮球使用默认位置");
  } else {
    const MonitorInfo& m = **monitor;
    const auto [x, y] = capsule_position(m);
    logging::debug(kTarget, fmt::format("悬浮球位置: x={:.1f}, y={:.1f}, 屏幕逻辑尺寸={}x{}, scale={}", x, y,
                                        m.width / m.scale_factor, m.height / m.scale_factor, m.scale_factor));
    (void)window->set_position(x, y);
  }
  logging::info(kTarget, "悬浮球已显示");
}

// Gives back the output state found by our mute, if one is on record.
std::expected<void, std::string> undo_mute(AppHandle& app) {
  return volume_control::undo_recording_mute(*app.devices().output_mute);
}

// Without a loaded recogniser a recording could only be thrown away: the press is answered
// at once instead. The widget is shown and told why (it then says 请先下载模型, or shows its
// loading overlay while the models still load); nothing is recorded.
std::expected<void, std::string> refuse_without_engine(AppHandle& app) {
  const AsrEngineStatus status = app.state().asr_engine_status.get();
  if (status.kind == AsrEngineStatus::Kind::Ready) return {};
  const bool failed = status.kind == AsrEngineStatus::Kind::Error;
  const std::string why = failed ? "请先下载模型" : "语音模型加载中";
  logging::warn(kTarget, fmt::format("未加载语音识别引擎，不录音: {}", why));
  app.post_to_event_loop([&app] {
    if (auto widget = app.get_window(kWidgetLabel)) (void)widget->show();
  });
  app.emit(kRefusedEvent, Json{{"reason", failed ? "no_model" : "loading"}});
  return std::unexpected(why);
}

}  // namespace

std::pair<double, double> capsule_position(const MonitorInfo& monitor) {
  const double width = monitor.width / monitor.scale_factor;
  const double height = monitor.height / monitor.scale_factor;
  return {(width - kCapsuleWidth) * 0.5, height - kCapsuleHeight - kCapsuleBottomMargin};
}

std::expected<void, std::string> start_recording_internal(AppHandle& app) {
  if (auto ready = refuse_without_engine(app); !ready) return ready;
  logging::info(kTarget, "开始录音");
  bool muted = false;
  if (settings::load_ui_settings().mute_on_recording) {
    if (auto done = volume_control::mute_system_output_in_thread(*app.devices().output_mute); !done) {
      logging::warn(kTarget, fmt::format("静音系统声音失败: {}", done.error()));
    } else {
      muted = true;
    }
  }
  if (auto started = start_capture(*app.devices().microphone); !started) {
    // In hold mode no stop follows a failed start: give the output back now, unless an
    // earlier recording still runs and keeps it muted.
    if (muted && !app.state().is_recording.get()) {
      if (auto restored = undo_mute(app); !restored) {
        logging::warn(kTarget, fmt::format("恢复系统音量失败: {}", restored.error()));
      }
    }
    return started;
  }
  app.state().is_recording.with([&](bool& recording) {
    recording = true;
    app.emit("transcribe-state", Json{{"isRecording", true}});
    if (settings::load_ui_settings().floating_ball_enabled && app.get_window(kCapsuleLabel)) {
      app.post_to_event_loop([&app] { show_capsule(app); });
    }
  });
  return {};
}

std::optional<std::string> take_active_template_id(AppHandle& app) {
  AppState& state = app.state();
  state.hotkey_gate->pressed = false;
  state.active_template_shortcut.set(std::nullopt);
  return state.active_template_id.take();
}

void finish_recording_state(AppHandle& app) {
  app.state().is_recording.set(false);
  app.emit("transcribe-state", Json{{"isRecording", false}});
  // Posted, not waited for: the stop hands its recording to the queue without waiting for
  // the event loop to be free.
  app.post_to_event_loop([&app] {
    if (auto window = app.get_window(kCapsuleLabel)) {
      (void)window->hide();
      logging::info(kTarget, "悬浮球已隐藏");
    }
  });
}

std::expected<void, std::string> stop_recording_internal(AppHandle& app, const RecordingSink& sink) {
  logging::info(kTarget, "停止录音");
  if (auto restored = undo_mute(app); !restored) {
    logging::warn(kTarget, fmt::format("恢复系统音量失败: {}", restored.error()));
  }
  auto audio = take_samples();
  std::optional<std::string> template_id = take_active_template_id(app);
  finish_recording_state(app);
  if (!audio) {
    logging::error(kTarget, fmt::format("停止录音后提取音频失败: {}", audio.error()));
    return std::unexpected(audio.error());
  }
  sink(app, std::move(audio->samples), audio->sample_rate, std::move(template_id));
  return {};
}

void restore_output_at_exit(AppHandle& app) {
  if (auto restored = undo_mute(app); !restored) {
    logging::warn(kTarget, fmt::format("恢复系统音量失败: {}", restored.error()));
  }
}

std::expected<void, std::string> toggle_recording_internal(AppHandle& app, const RecordingSink& sink) {
  const bool recording = app.state().is_recording.get();
  logging::info(kTarget,
                fmt::format("切换录音状态: {} -> {}", recording ? "录音中" : "空闲", recording ? "停止" : "开始"));
  return recording ? stop_recording_internal(app, sink) : start_recording_internal(app);
}

}  // namespace quorin::recording
