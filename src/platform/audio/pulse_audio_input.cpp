/*
 * Records from the default PulseAudio source. The host opens a connection, asks the server for the
 * name of its default source and hands both to a device; the device queries the source's format
 * and builds corked streams on the same connection. Requests are asynchronous: the caller holds
 * the loop lock, sends one and sleeps until a callback on the event thread signals the loop.
 * Samples travel from the read callback through `deliver` to the data callback on that same event
 * thread. A closed stream passes its share of the connection to a background thread.
 */
#include "platform/audio/pulse_audio_input.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace quorin::platform::audio {
namespace {

// A server that accepts the connection but stops answering must not hang a recording start.
constexpr pa_usec_t kReplyTimeout = 5 * PA_USEC_PER_SEC;

// Recovers the sample type from a callback type, for example float from
// std::function<void(std::span<const float>)>. The primary template has no definition, so a
// callback of another shape fails to compile.
template <class Callback>
struct SampleOf;
template <class T>
struct SampleOf<std::function<void(std::span<const T>)>> {
  using type = T;
};

std::string pulse_error(int code) { return fmt::format("PulseAudio: {}", pa_strerror(code)); }

// One server connection with its threaded main loop. Every callback of the connection runs
// on that loop's thread with the loop lock held.
class Connection {
 public:
  static std::expected<std::shared_ptr<Connection>, std::string> open() {
    auto conn = std::shared_ptr<Connection>(new Connection());
    conn->loop_ = pa_threaded_mainloop_new();
    if (!conn->loop_) return std::unexpected("PulseAudio: cannot create the main loop");
    conn->context_ = pa_context_new(pa_threaded_mainloop_get_api(conn->loop_), "Quorin");
    if (!conn->context_) return std::unexpected("PulseAudio: cannot create the context");
    // Set before the loop starts, while no other thread can touch the context yet. The callback
    // gets the loop, not the Connection, because waking the waiter is all it does.
    pa_context_set_state_callback(conn->context_, &Connection::on_state, conn->loop_);
    if (pa_threaded_mainloop_start(conn->loop_) < 0) return std::unexpected("PulseAudio: cannot start the main loop");
    conn->running_ = true;

    // Declared after `conn`, so on an early return it unlocks first and the Connection is
    // destroyed afterwards. The destructor takes the lock itself and then joins the event thread,
    // which must not happen with the lock held.
    Lock lock(*conn);
    if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(pulse_error(pa_context_errno(conn->context_)));
    conn->wait_locked([&] { return pa_context_get_state(conn->context_) == PA_CONTEXT_READY; });
    // The wait also ends on failure or time-out. A refused connection leaves an error code in the
    // context; a silent server leaves PA_OK, which would make a meaningless message, so that case
    // has its own text.
    if (pa_context_get_state(conn->context_) != PA_CONTEXT_READY) {
      const int code = pa_context_errno(conn->context_);
      return std::unexpected(code != PA_OK ? pulse_error(code) : "PulseAudio: the server did not answer");
    }
    return conn;
  }

  // Copes with every stage at which `open` can give up: without a running event thread there is
  // nothing to lock against and nothing to stop. The context goes before the loop whose API it
  // uses. Must not run on the event thread, which cannot join itself.
  ~Connection() {
    if (context_) {
      if (running_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (running_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (running_) pa_threaded_mainloop_stop(loop_);  // joins the event thread
      pa_threaded_mainloop_free(loop_);
    }
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Lock {
   public:
    explicit Lock(Connection& conn) : loop_(conn.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // With the lock held: waits until `done` holds, the connection fails or the reply
  // time-out passes. Returns `done()`.
  template <class Done>
  bool wait_locked(Done&& done) {
    // Lives on this stack frame, so the time event that points to it has to be freed before the
    // function returns.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    auto on_timer = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
      auto* t = static_cast<Timer*>(userdata);
      t->expired = true;
      pa_threaded_mainloop_signal(t->loop, 0);
    };
    // Each wait gets a fresh five seconds, so a start made of several requests can take longer
    // than that in total. Waiting releases the loop lock, which lets the event thread run
    // callbacks; each signal makes the loop below test its conditions again.
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + kReplyTimeout, on_timer, &timer);
    while (!done() && !timer.expired && alive()) pa_threaded_mainloop_wait(loop_);
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // With the lock held: waits for an operation; one that does not finish is cancelled so
  // its callback can no longer run. Returns whether it finished.
  bool finish_locked(pa_operation* op) {
    // A null operation means that the request could not even be sent. The operation's own callback
    // has to signal the loop, or the wait would sleep on until something else wakes it. True only
    // says that the reply came, not that the server agreed, so callers check the result they
    // collected as well.
    if (!op) return false;
    const bool done = wait_locked([op] { return pa_operation_get_state(op) == PA_OPERATION_DONE; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  // The context keeps only its latest error, so read this under the same lock as the call that
  // failed.
  std::string last_error() const { return pulse_error(pa_context_errno(context_)); }

 private:
  Connection() = default;

  bool alive() const {
    const auto state = pa_context_get_state(context_);
    return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
  }

  static void on_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

// Drops connections on a thread of their own. Releasing the last hold on a connection stops
// its event thread (a join) and unmaps its memory pools; a recording's stop must not wait
// for that between the last sample and the text. Never destroyed: connections still queued
// when the process ends are left to the end of the process.
void release_in_background(std::shared_ptr<Connection> conn) {
  struct Releaser {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::shared_ptr<Connection>> queued;
  };
  static Releaser* releaser = [] {
    auto* r = new Releaser();
    std::thread([r] {
      for (;;) {
        std::vector<std::shared_ptr<Connection>> batch;
        {
          std::unique_lock lock(r->mutex);
          r->ready.wait(lock, [r] { return !r->queued.empty(); });
          // Takes the whole queue at once, so the slow destructors run without the mutex and a
          // stream being closed can queue its connection meanwhile.
          batch.swap(r->queued);
        }
        batch.clear();
      }
    }).detach();
    return r;
  }();
  {
    std::lock_guard lock(releaser->mutex);
    releaser->queued.push_back(std::move(conn));
  }
  releaser->ready.notify_one();
}

// The sample format, rate and channel count of a PulseAudio stream or source.
using PulseFormat = pa_sample_spec;

// Owns one record stream and a share of its connection. `connect` has to succeed before `play`.
// Both `play` and `close` take the loop lock and so must be called from outside the event thread,
// that is, not from the data or error callback.
class PulseInputStream : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> conn, DataCallback on_data, ErrorCallback on_error)
      : conn_(std::move(conn)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseInputStream() override { close(); }

  std::expected<void, std::string> connect(const std::string& source, const PulseFormat& format,
                                           const pa_channel_map& map) {
    Connection::Lock lock(*conn_);
    stream_ = pa_stream_new(conn_->context(), "Quorin", &format, &map);
    if (!stream_) return std::unexpected(conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    // Bytes in one period: for 48000 Hz mono float, 20 ms is 960 frames of 4 bytes, 3840 bytes.
    // Together with the latency flag below it makes the server deliver in short blocks.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kPulsePeriodMs * PA_USEC_PER_MSEC, &format));
    // Corked means connected but paused: no samples flow until `play` uncorks the stream.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return std::unexpected(conn_->last_error());
    conn_->wait_locked([this] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    // On failure `stream_` stays set; the destructor disconnects and releases it through `close`.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(conn_->last_error());
    // From here on a failure goes to the error callback. Before this point it is only the return
    // value of `connect`, so that one failure is not reported twice.
    connected_ = true;
    return {};
  }

  std::expected<void, std::string> play() override {
    // Has to come before the lock: `close` has moved the connection away, and there would be no
    // loop to lock.
    if (!stream_) return std::unexpected("PulseAudio: the stream is closed");
    Connection::Lock lock(*conn_);
    struct Result {
      pa_threaded_mainloop* loop;
      int success = 0;
    } result{conn_->loop()};
    auto on_done = [](pa_stream*, int success, void* userdata) {
      auto* r = static_cast<Result*>(userdata);
      r->success = success;
      pa_threaded_mainloop_signal(r->loop, 0);
    };
    // Zero uncorks. `result` may live on the stack because `finish_locked` cancels an unfinished
    // operation before it returns.
    if (!conn_->finish_locked(pa_stream_cork(stream_, 0, on_done, &result)) || !result.success)
      return std::unexpected(conn_->last_error());
    return {};
  }

  void close() override {
    // Makes a repeated close harmless, including the one from the destructor, and covers a stream
    // that was never created.
    if (!stream_) return;
    {
      Connection::Lock lock(*conn_);
      // Callbacks run under this lock, so once they are cleared here none can run again.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Done after the lock is released, since the lock refers to this connection's loop. If the
    // device still holds the connection, this gives up one share and the event thread keeps
    // running.
    release_in_background(std::move(conn_));
  }

 private:
  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
    if (self->connected_ && pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_error_) {
      self->on_error_(self->conn_->last_error());
    }
  }

  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means that the buffer is empty; there is no fragment to drop then. Otherwise
      // peek returns the same fragment until it is dropped, so a hole must be dropped as well or
      // the loop would never end.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self->deliver(data, bytes);  // no data with a length is a hole: skipped
      pa_stream_drop(s);
    }
  }

  // Turns raw bytes into the sample type of the stored callback; 3840 bytes become 960 floats. The
  // span points into the server's block or into `scratch_`, so it is valid only during the
  // callback, and a receiver that needs the samples later must copy them.
  void deliver(const void* data, size_t bytes) {
    std::visit(
        [&](auto& callback) {
          using Sample = typename SampleOf<std::remove_cvref_t<decltype(callback)>>::type;
          const size_t count = bytes / sizeof(Sample);
          if (count == 0) return;
          if (reinterpret_cast<std::uintptr_t>(data) % alignof(Sample) == 0) {
            callback(std::span<const Sample>(static_cast<const Sample*>(data), count));
          } else {
            // One buffer for each sample type, kept between blocks so that its capacity is reused.
            auto& copy = std::get<std::vector<Sample>>(scratch_);
            copy.resize(count);
            std::memcpy(copy.data(), data, count * sizeof(Sample));
            callback(std::span<const Sample>(copy));
          }
        },
        on_data_);
  }

  std::shared_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  bool connected_ = false;
  DataCallback on_data_;
  ErrorCallback on_error_;
  // Server memory blocks are normally aligned; this is only for one that is not.
  std::tuple<std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<float>> scratch_;
};

// The format a source is recorded in: float for every format the server can convert, so
// that a 24- or 32-bit microphone records like any other; nothing for a sample
// format, rate or channel count that the server itself calls invalid.
SampleFormat recording_format(const pa_sample_spec& source) {
  return pa_sample_spec_valid(&source) ? SampleFormat::F32 : SampleFormat::Other;
}

class PulseInputDevice : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Connection> conn, std::string source)
      : conn_(std::move(conn)), source_(std::move(source)) {}

  std::expected<InputConfig, std::string> default_input_config() override {
    struct Query {
      pa_threaded_mainloop* loop;
      bool found = false;
      PulseFormat format{};
      pa_channel_map map{};
    } query{conn_->loop()};
    // Called once with the source's data and once more with a nonzero `eol` and no info. Only that
    // last call wakes the waiter. The fields are copied because `info` belongs to the library and
    // ends with the call.
    auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
      auto* q = static_cast<Query*>(userdata);
      if (info) {
        q->found = true;
        q->format = info->sample_spec;
        q->map = info->channel_map;
      }
      if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
    };
    {
      Connection::Lock lock(*conn_);
      if (!conn_->finish_locked(pa_context_get_source_info_by_name(conn_->context(), source_.c_str(), on_info, &query)))
        return std::unexpected(conn_->last_error());
    }
    // The request finished but brought no entry: the source vanished after the host looked up its
    // name.
    if (!query.found) return std::unexpected(fmt::format("PulseAudio: the source \"{}\" is gone", source_));
    // Remembered for `build_input_stream`, so the recording keeps the source's own channel layout.
    map_ = query.map;
    return InputConfig{query.format.rate, query.format.channels, recording_format(query.format)};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override {
    if (!callback_matches(on_data, config.format))
      return std::unexpected("PulseAudio: the data callback does not match the sample format");
    PulseFormat format{};
    // Accepts 16-bit integers besides float, although `default_input_config` itself reports only
    // F32 or Other. NE is the machine's native byte order, so samples can be read in place.
    switch (config.format) {
      case SampleFormat::I16: format.format = PA_SAMPLE_S16NE; break;
      case SampleFormat::F32: format.format = PA_SAMPLE_FLOAT32NE; break;
      default: return std::unexpected(pulse_error(PA_ERR_NOTSUPPORTED));
    }
    format.rate = config.sample_rate;
    format.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&format)) return std::unexpected(pulse_error(PA_ERR_INVALID));
    // The remembered layout fits only if the channel count is the same. For another count, or when
    // the configuration was never queried and the map is still empty, a default layout is made up;
    // with 2 channels remembered and 1 requested, that is a mono map.
    pa_channel_map map = map_;
    if (map.channels != format.channels && !pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT))
      return std::unexpected(pulse_error(PA_ERR_INVALID));
    auto stream = std::make_unique<PulseInputStream>(conn_, std::move(on_data), std::move(on_error));
    // A failed stream is destroyed on return and gives up its share of the connection; the device
    // keeps its own.
    if (auto connected = stream->connect(source_, format, map); !connected) return std::unexpected(connected.error());
    return stream;
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string source_;
  pa_channel_map map_{};
};

}  // namespace

// Opens a new connection at each call. Failure to connect, a missing reply and an empty source
// name all come back as null, without the reason.
std::unique_ptr<InputDevice> PulseAudioHost::default_input_device() {
  auto conn = Connection::open();
  if (!conn) return nullptr;
  struct Query {
    pa_threaded_mainloop* loop;
    std::string source;
  } query{(*conn)->loop()};
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (info && info->default_source_name) q->source = info->default_source_name;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  {
    // In a block of its own, so the lock is released before the connection is moved into the
    // device or, on failure, destroyed.
    Connection::Lock lock(**conn);
    if (!(*conn)->finish_locked(pa_context_get_server_info((*conn)->context(), on_info, &query))) return nullptr;
  }
  if (query.source.empty()) return nullptr;
  return std::make_unique<PulseInputDevice>(std::move(*conn), std::move(query.source));
}

}  // namespace quorin::platform::audio
