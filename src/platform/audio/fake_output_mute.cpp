/*
 * Imitates a mute switch in memory. The fake and the endpoints it opens share one State, so a test
 * can flip the switch, script failures and read the call log while the code under test holds an
 * endpoint. Opening, reading and setting go through `record`, which logs the call and looks up its
 * failure under one lock.
 */
#include "platform/audio/fake_output_mute.h"

#include <stdexcept>

namespace quorin::platform::audio {

struct FakeOutputMute::State {
  std::mutex mutex;
  bool muted = false;
  bool throw_on_open = false;
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;

  // With the lock held.
  std::optional<std::string> record(const std::string& operation, const std::string& call) {
    // Logged before the failure lookup, so a call scripted to fail still appears in `calls()`.
    calls.push_back(call);
    if (auto it = failures.find(operation); it != failures.end()) return it->second;
    return std::nullopt;
  }
};

namespace {

class FakeEndpoint : public OutputEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<FakeOutputMute::State> state) : state_(std::move(state)) {}

  std::expected<bool, std::string> is_muted() override {
    std::lock_guard lock(state_->mutex);
    if (auto error = state_->record("is_muted", "is_muted")) return std::unexpected(*error);
    return state_->muted;
  }

  std::expected<void, std::string> set_muted(bool muted) override {
    std::lock_guard lock(state_->mutex);
    // The failure key is the same for both directions, while the log keeps the value. On failure
    // the switch stays as it was.
    if (auto error = state_->record("set_muted", muted ? "set_muted true" : "set_muted false"))
      return std::unexpected(*error);
    state_->muted = muted;
    return {};
  }

 private:
  std::shared_ptr<FakeOutputMute::State> state_;
};

}  // namespace

FakeOutputMute::FakeOutputMute() : state_(std::make_shared<State>()) {}

bool FakeOutputMute::muted() const {
  std::lock_guard lock(state_->mutex);
  return state_->muted;
}

void FakeOutputMute::set_device_muted(bool muted) {
  std::lock_guard lock(state_->mutex);
  state_->muted = muted;
}

// Applies to each later call of that operation; scripting it again replaces the text.
void FakeOutputMute::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->failures[operation] = std::move(error);
}

void FakeOutputMute::throw_on_open(bool enabled) {
  std::lock_guard lock(state_->mutex);
  state_->throw_on_open = enabled;
}

std::vector<std::string> FakeOutputMute::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::expected<std::unique_ptr<OutputEndpoint>, std::string> FakeOutputMute::open_default_output() {
  std::lock_guard lock(state_->mutex);
  // With both a scripted error and a throw set, the error is returned and nothing is thrown.
  if (auto error = state_->record("open", "open")) return std::unexpected(*error);
  if (state_->throw_on_open) throw std::runtime_error("fake sound library crashed");
  return std::make_unique<FakeEndpoint>(state_);
}

}  // namespace quorin::platform::audio
