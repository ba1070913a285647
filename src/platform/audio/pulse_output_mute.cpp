/*
 * Reads and sets the mute switch of the default PulseAudio sink. Each opened endpoint has its own
 * Session, whose main loop has no thread: it turns only inside `run_until`, on the caller's
 * thread, so the reply callbacks run there too and need no lock or signal. Opening connects, asks
 * for the default sink's name, then resolves it to an index that the endpoint uses from then on.
 */
#include "platform/audio/pulse_output_mute.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

namespace quorin::platform::audio {
namespace {

using Clock = std::chrono::steady_clock;

// A server connection with a main loop of its own, run only while a step waits for it.
class Session {
 public:
  Session() : loop_(pa_mainloop_new()) {
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quorin");
  }
  // The context goes first, because it still uses the loop's API while it disconnects.
  ~Session() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool connect() {
    // Also covers a loop that could not be created, since the constructor then leaves the context
    // null.
    if (!context_) return false;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    run_until([this] {
      const auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Runs the loop until the operation is done; one that is not is cancelled, so its callback
  // cannot run later with a dangling pointer.
  bool finish(pa_operation* op) {
    if (!op) return false;
    // Waits for anything but RUNNING, so an operation that the library cancels, as when the
    // connection is lost, ends the wait too. Only DONE counts as success, and the state must be
    // read before the reference is dropped.
    const bool done = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    const bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return completed;
  }

  pa_context* context() const { return context_; }
  int last_error() const { return pa_context_errno(context_); }
  std::string error_text() const { return fmt::format("PulseAudio: {}", pa_strerror(last_error())); }

 private:
  // Turns the loop until `done` holds; false on time-out, loop error or a lost connection. The
  // deadline is set anew for each step.
  template <class Done>
  bool run_until(Done done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPulseMuteReplyTimeoutMs);
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return done();
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The poll time-out is in microseconds and capped at one second: with 2,500,000 left it
      // sleeps at most 1,000,000, with 300,000 left at most that. The cap also keeps the value
      // within int.
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left, 1'000'000))) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SinkReply {
  bool found = false;
  std::uint32_t index = PA_INVALID_INDEX;
  bool muted = false;
};

// The entry comes with `eol` 0, the end of the list with another value and no entry. The end call
// leaves the reply alone, so `found` tells whether a sink was seen.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* reply = static_cast<SinkReply*>(userdata);
  if (eol == 0 && info) {
    reply->found = true;
    reply->index = info->index;
    reply->muted = info->mute != 0;
  }
}

class PulseEndpoint : public OutputEndpoint {
 public:
  // Holds on to the sink by index, so a mute and its later undo reach the same device even if the
  // default changes in between.
  PulseEndpoint(std::unique_ptr<Session> session, std::uint32_t sink) : session_(std::move(session)), sink_(sink) {}

  std::expected<bool, std::string> is_muted() override {
    SinkReply reply;
    const bool done =
        session_->finish(pa_context_get_sink_info_by_index(session_->context(), sink_, &on_sink_info, &reply));
    // A finished request without an entry is an error as well: the sink is gone.
    if (!done || !reply.found) return std::unexpected(session_->error_text());
    return reply.muted;
  }

  std::expected<void, std::string> set_muted(bool muted) override {
    int success = 0;
    auto on_done = [](pa_context*, int ok, void* userdata) { *static_cast<int*>(userdata) = ok; };
    const bool done = session_->finish(
        pa_context_set_sink_mute_by_index(session_->context(), sink_, muted ? 1 : 0, on_done, &success));
    // `done` means that the server replied, `success` that it accepted the change; both are
    // needed.
    if (!done || !success) return std::unexpected(session_->error_text());
    return {};
  }

 private:
  std::unique_ptr<Session> session_;
  std::uint32_t sink_;
};

}  // namespace

std::expected<std::unique_ptr<OutputEndpoint>, std::string> PulseOutputMute::open_default_output() {
  auto session = std::make_unique<Session>();
  if (!session->connect()) return std::unexpected(kNoMasterSession);

  std::string sink_name;
  auto on_server = [](pa_context*, const pa_server_info* info, void* userdata) {
    if (info && info->default_sink_name) *static_cast<std::string*>(userdata) = info->default_sink_name;
  };
  if (!session->finish(pa_context_get_server_info(session->context(), on_server, &sink_name)) || sink_name.empty())
    return std::unexpected(kNoMasterSession);

  SinkReply reply;
  const bool done =
      session->finish(pa_context_get_sink_info_by_name(session->context(), sink_name.c_str(), &on_sink_info, &reply));
  // Tells the two messages apart: the server answering that the name does not exist means no
  // device, while a time-out or another error means a device whose state cannot be read. The error
  // code is consulted only when the request finished.
  if (!reply.found) {
    // A default that names no existing sink is no default output device at all.
    if (done && session->last_error() == PA_ERR_NOENTITY) return std::unexpected(kNoMasterSession);
    return std::unexpected(kNoVolumeEndpoint);
  }
  // The session moves into the endpoint, which keeps the connection open as long as the endpoint
  // lives.
  return std::make_unique<PulseEndpoint>(std::move(session), reply.index);
}

}  // namespace quorin::platform::audio
