/*
 * Keeps one microphone stream open in a process-wide slot and lets recordings switch collecting on
 * and off through an atomic flag that the stream's callback reads. init_persistent_audio has to
 * succeed before collecting can start; starting empties the buffer and raises the flag, stopping
 * lowers it and takes the samples. The slot's mutex guards the stream's state, and the buffer's
 * own mutex guards the samples shared with the driver thread.
 */
#include "transcribe/capture/persistent_audio.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace quorin::transcribe::capture {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::persistent_audio";
constexpr const char* kModuleTarget = "quorin_lib::transcribe";

// The buffer and the flag are also owned by the stream's data callback, so it never sees them
// destroyed while this object goes away.
struct PersistentAudio {
  std::unique_ptr<platform::audio::InputStream> stream;
  std::shared_ptr<SampleBuffer> buffer;
  std::shared_ptr<std::atomic<bool>> is_collecting;
  std::uint32_t sample_rate = 0;
};

struct Slot {
  std::mutex mutex;
  std::optional<PersistentAudio> audio;
};

// Never destroyed: a stream still open at exit must not be torn down during static
// destruction, after the logger and the sound server connection may be gone.
Slot& slot() {
  static Slot* instance = new Slot();
  return *instance;
}

}  // namespace

std::expected<void, std::string> init_persistent_audio(platform::audio::AudioHost& host) {
  static constexpr StreamTexts kTexts{"启动常驻音频流失败: ", "播放常驻音频流失败: ", "常驻音频流错误: ", kTarget};
  logging::info(kModuleTarget, "初始化常驻音频流...");
  auto buffer = std::make_shared<SampleBuffer>();
  // Starts false, so an idle stream does not fill the buffer before the first recording.
  auto is_collecting = std::make_shared<std::atomic<bool>>(false);
  // Opened before the slot is touched, so a failure leaves the older stream running. On success
  // both streams are open for a short time.
  auto opened = open_default_input(host, buffer, is_collecting, kTexts);
  if (!opened) return std::unexpected(opened.error());
  logging::info(kTarget, fmt::format("常驻音频流已启动，采样率: {}Hz, 声道数: {}", opened->config.sample_rate,
                                     opened->config.channels));
  {
    std::lock_guard lock(slot().mutex);
    slot().audio.reset();  // the older stream is closed before the new one takes its place
    slot().audio = PersistentAudio{std::move(opened->stream), std::move(buffer), std::move(is_collecting),
                                   opened->config.sample_rate};
  }
  logging::info(kModuleTarget, "常驻音频流初始化完成");
  return {};
}

void close_persistent_audio() {
  std::lock_guard lock(slot().mutex);
  if (!slot().audio) return;
  // Samples collected so far go with the stream; a later stop_persistent_collecting reports that
  // it is not initialised.
  slot().audio.reset();
  logging::info(kModuleTarget, "常驻音频流已关闭");
}

bool is_persistent_audio_running() {
  std::lock_guard lock(slot().mutex);
  return slot().audio.has_value();
}

std::expected<void, std::string> start_persistent_collecting() {
  std::lock_guard lock(slot().mutex);
  if (!slot().audio) return std::unexpected("常驻音频流未初始化");
  auto& audio = *slot().audio;
  {
    std::lock_guard buffer_lock(audio.buffer->mutex);
    // Also removes a late block that passed the gate just before the previous stop and was
    // appended after it.
    audio.buffer->samples.clear();
  }
  // Cleared before the flag is raised: blocks arriving in between are dropped, not kept.
  audio.is_collecting->store(true, std::memory_order_release);
  logging::debug(kTarget, "常驻音频流: 开始收集数据");
  return {};
}

std::expected<RecordedAudio, std::string> stop_persistent_collecting() {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  {
    std::lock_guard lock(slot().mutex);
    if (!slot().audio) return std::unexpected("常驻音频流未初始化");
    auto& audio = *slot().audio;
    audio.is_collecting->store(false, std::memory_order_release);
    {
      std::lock_guard buffer_lock(audio.buffer->mutex);
      // The exchange leaves a definitely empty vector behind, which a plain move does not promise.
      samples = std::exchange(audio.buffer->samples, {});
    }
    sample_rate = audio.sample_rate;
    const float duration = static_cast<float>(samples.size()) / static_cast<float>(sample_rate);
    logging::debug(kTarget, fmt::format("常驻音频流: 停止收集，获取 {} 个采样点 ({:.2f}s)", samples.size(), duration));
  }
  // By now collecting is off and the locks are released, so an empty recording needs no clean-up
  // before the next start.
  if (samples.empty()) return std::unexpected("录音数据为空");
  logging::debug(kModuleTarget, fmt::format("常驻模式录制完成，采样数: {}, 采样率: {}", samples.size(), sample_rate));
  return RecordedAudio{std::move(samples), sample_rate};
}

}  // namespace quorin::transcribe::capture
