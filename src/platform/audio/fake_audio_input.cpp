/*
 * Plays the part of a sound server in memory. The host, its devices and its streams share one
 * State, which holds the scripted answers and weak references to the callback halves of the
 * streams. Building a stream registers such a half; delivering a block or an error takes a
 * snapshot of the live halves under the state lock, drops that lock, then runs each callback under
 * the lock of its own stream. The two locks are taken one after the other and not nested, so a
 * callback may still use the host's setters.
 */
#include "platform/audio/fake_audio_input.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorin::platform::audio {
namespace {

// The part of a stream the host reaches; its lock is held while a callback runs, so
// closing waits for a running callback.
struct StreamCore {
  std::mutex mutex;
  DataCallback on_data;
  ErrorCallback on_error;
  bool playing = false;
  bool closed = false;
};

}  // namespace

struct FakeAudioHost::State {
  mutable std::mutex mutex;
  bool device_present = true;
  std::expected<InputConfig, std::string> config = InputConfig{48000, 1, SampleFormat::F32};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Weak, so that a stream destroyed by its owner goes away while the host lives on. Expired
  // entries stay until the next successful build sweeps them out.
  std::vector<std::weak_ptr<StreamCore>> streams;

  // Returns strong references, so a core outlives the caller's loop even if its stream is
  // destroyed meanwhile; such a core is then found closed and skipped.
  std::vector<std::shared_ptr<StreamCore>> live_streams() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<StreamCore>> out;
    for (const auto& weak : streams)
      if (auto core = weak.lock()) out.push_back(std::move(core));
    return out;
  }
};

namespace {

class FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::State> host, std::shared_ptr<StreamCore> core)
      : host_(std::move(host)), core_(std::move(core)) {}
  ~FakeStream() override { close(); }

  // The scripted failure is read at each call and comes before the closed check, so with both in
  // place the caller sees the scripted text.
  std::expected<void, std::string> play() override {
    std::optional<std::string> error;
    {
      std::lock_guard lock(host_->mutex);
      error = host_->play_error;
    }
    if (error) return std::unexpected(*error);
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return std::unexpected("fake audio: the stream is closed");
    core_->playing = true;
    return {};
  }

  // Must not be called from the stream's own callback: that runs with this non-recursive mutex
  // held. Resetting the callbacks also releases whatever they captured. A second call, such as the
  // one from the destructor, changes nothing.
  void close() override {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->playing = false;
    core_->on_data = DataCallback{};
    core_->on_error = nullptr;
  }

 private:
  std::shared_ptr<FakeAudioHost::State> host_;
  std::shared_ptr<StreamCore> core_;
};

class FakeDevice : public InputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeAudioHost::State> host) : host_(std::move(host)) {}

  std::expected<InputConfig, std::string> default_input_config() override {
    std::lock_guard lock(host_->mutex);
    return host_->config;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override {
    // A type mismatch is reported ahead of a scripted build error; neither leaves a stream
    // registered.
    if (!callback_matches(on_data, config.format))
      return std::unexpected("fake audio: the data callback does not match the sample format");
    auto core = std::make_shared<StreamCore>();
    core->on_data = std::move(on_data);
    core->on_error = std::move(on_error);
    std::lock_guard lock(host_->mutex);
    if (host_->build_error) return std::unexpected(*host_->build_error);
    std::erase_if(host_->streams, [](const auto& weak) { return weak.expired(); });
    host_->streams.push_back(core);
    return std::make_unique<FakeStream>(host_, std::move(core));
  }

 private:
  std::shared_ptr<FakeAudioHost::State> host_;
};

// T selects the alternative to call: a float block finds none in a stream built for int16_t and
// passes it by without an error. Blocks pushed before `play` are dropped, not queued.
template <class T>
void deliver_to(const FakeAudioHost::State& state, std::span<const T> block) {
  for (const auto& core : state.live_streams()) {
    std::lock_guard lock(core->mutex);
    if (!core->playing) continue;
    if (auto* callback = std::get_if<std::function<void(std::span<const T>)>>(&core->on_data); callback && *callback)
      (*callback)(block);
  }
}

}  // namespace

FakeAudioHost::FakeAudioHost() : state_(std::make_shared<State>()) {}

void FakeAudioHost::set_device_present(bool present) {
  std::lock_guard lock(state_->mutex);
  state_->device_present = present;
}

void FakeAudioHost::set_config(std::expected<InputConfig, std::string> config) {
  std::lock_guard lock(state_->mutex);
  state_->config = std::move(config);
}

void FakeAudioHost::set_build_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->build_error = std::move(error);
}

void FakeAudioHost::set_play_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->play_error = std::move(error);
}

void FakeAudioHost::deliver(std::span<const std::int16_t> block) { deliver_to(*state_, block); }
void FakeAudioHost::deliver(std::span<const std::uint16_t> block) { deliver_to(*state_, block); }
void FakeAudioHost::deliver(std::span<const float> block) { deliver_to(*state_, block); }

void FakeAudioHost::raise_error(const std::string& error) {
  for (const auto& core : state_->live_streams()) {
    std::lock_guard lock(core->mutex);
    // Tests `closed` rather than `playing`, so a stream that was built but not started hears of
    // the error too.
    if (!core->closed && core->on_error) core->on_error(error);
  }
}

size_t FakeAudioHost::open_streams() const {
  size_t open = 0;
  for (const auto& core : state_->live_streams()) {
    std::lock_guard lock(core->mutex);
    if (!core->closed) ++open;
  }
  return open;
}

std::unique_ptr<InputDevice> FakeAudioHost::default_input_device() {
  std::lock_guard lock(state_->mutex);
  // Presence matters only here: a device handed out earlier keeps working after it is set to
  // false.
  if (!state_->device_present) return nullptr;
  return std::make_unique<FakeDevice>(state_);
}

}  // namespace quorin::platform::audio
