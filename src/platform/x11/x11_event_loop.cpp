/*
 * Runs one thread that owns an X connection and alternates between submitted work, due timers and
 * X events, sleeping in poll when none is left. Other threads reach it through a locked queue and
 * an eventfd that ends the sleep; clients, timers and watched windows are touched on the loop's
 * thread and need no lock. When the loop stops or the server is lost, clients are told first, then
 * the connection closes, and last the end is published and queued work dropped.
 */
#include "platform/x11/x11_event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fmt/format.h>

#include "platform/x11/x11_error_trap.h"

namespace quorin::platform::x11 {

std::expected<std::unique_ptr<X11EventLoop>, std::string> X11EventLoop::start(
    const std::optional<std::string>& display) {
  std::unique_ptr<X11EventLoop> loop(new X11EventLoop());
  loop->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  std::promise<std::expected<void, std::string>> opened;
  auto ready = opened.get_future();
  X11EventLoop* self = loop.get();
  loop->thread_ = std::thread([self, display, opened = std::move(opened)]() mutable { self->run(display, opened); });
  // Blocks until the thread has opened the connection or failed to, so a loop handed to the caller
  // has its display set.
  auto result = ready.get();
  if (!result) return std::unexpected(result.error());  // the destructor joins the ended thread
  return loop;
}

void X11EventLoop::request_stop() {
  // The flag is set before the wake, so the woken thread finds it.
  stop_requested_ = true;
  wake();
}

X11EventLoop::~X11EventLoop() {
  request_stop();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11EventLoop::run(const std::optional<std::string>& name, std::promise<std::expected<void, std::string>>& opened) {
  thread_id_ = std::this_thread::get_id();
  auto connection = X11Connection::open(name);
  if (!connection) {
    mark_ended(connection.error());
    opened.set_value(std::unexpected(connection.error()));
    return;
  }
  connection_ = std::move(*connection);
  display_ = connection_->display();
  // Held keys repeat as presses only, so each press is reported once.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display_, True, &supported);
  XFlush(display_);
  opened.set_value({});

  loop();

  const bool was_lost = lost();
  // Moved out first, so a client that detaches from its on_close does not change the map being
  // walked.
  auto clients = std::move(clients_);
  clients_.clear();
  timers_.clear();
  for (auto& [id, client] : clients) {
    if (client->on_close) client->on_close();
  }
  // Needs the display pointer as its key, so it comes before the close; a later connection could
  // get the same address.
  untrap_x11_errors(display_);
  connection_.reset();
  display_ = nullptr;
  mark_ended(was_lost ? std::string(kX11ConnectionLost) : std::string("stopped"));
}

void X11EventLoop::loop() {
  while (!stop_requested_ && !lost()) {
    run_commands();
    run_due_timers();
    while (!lost() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      dispatch(event);
    }
    if (stop_requested_ || lost()) break;
    XFlush(display_);
    {
      std::lock_guard lock(mutex_);
      if (!commands_.empty()) continue;
    }
    // Events already read from the socket into Xlib's queue are invisible to poll; sleeping now
    // could leave them undelivered until something else arrives.
    if (XEventsQueued(display_, QueuedAlready) > 0) continue;
    std::optional<Clock::time_point> next_timer;
    if (!timers_.empty()) next_timer = timers_.begin()->first;
    wait_for_input(poll_timeout_ms(next_timer));
  }
}

bool X11EventLoop::await_event(Clock::time_point deadline, const std::function<bool(const XEvent&)>& wanted,
                               XEvent& event) {
  // The queue is drained before the deadline is checked, so an event that has already arrived is
  // found even with a deadline in the past. The accepted event goes to the caller alone and is not
  // dispatched.
  while (!lost()) {
    while (!lost() && XPending(display_) > 0) {
      XNextEvent(display_, &event);
      if (wanted(event)) return true;
      dispatch(event);
    }
    if (lost() || Clock::now() >= deadline) break;
    // Leaves wake_fd_ out: a wake that comes meanwhile stays counted in the eventfd and ends the
    // loop's next wait at once.
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&fd, 1, poll_timeout_ms(deadline));
  }
  return false;
}

void X11EventLoop::dispatch(XEvent& event) {
  if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  // The data of an extension's event is fetched once, for every client; none when it fails.
  const bool cookie = event.type == GenericEvent && XGetEventData(display_, &event.xcookie);
  if (event.type == GenericEvent && !cookie) event.xcookie.data = nullptr;
  const bool key = event.type == KeyPress || event.type == KeyRelease;
  // Handlers may attach or detach clients, so the walk goes over a copy of the ids; a client
  // attached during it does not get this event.
  std::vector<ClientId> ids;
  if (key && keyboard_holder_) {
    ids.push_back(*keyboard_holder_);
  } else {
    for (const auto& [id, client] : clients_) ids.push_back(id);
  }
  for (ClientId id : ids) {
    // A handler may detach a client, itself included.
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    // This reference keeps the handler alive while it runs, even if it detaches its own client.
    std::shared_ptr<Client> client = it->second;
    if (client->on_event) client->on_event(event);
  }
  if (cookie) XFreeEventData(display_, &event.xcookie);
}

X11EventLoop::ClientId X11EventLoop::attach(Client client) {
  const ClientId id = next_client_++;
  clients_.emplace(id, std::make_shared<Client>(std::move(client)));
  return id;
}

void X11EventLoop::detach(ClientId client) {
  clients_.erase(client);
  std::erase_if(timers_, [client](const auto& entry) { return entry.second.client == client; });
  if (keyboard_holder_ == client) keyboard_holder_.reset();
}

void X11EventLoop::call_at(ClientId client, Clock::time_point when, std::function<void()> body) {
  timers_.emplace(when, Timer{client, std::move(body)});
}

void X11EventLoop::run_due_timers() {
  // Read once: a body that sets its timer again for a later moment waits for the next round
  // instead of holding the loop here.
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Taken out and erased before the call, because the body may itself add timers or detach its
    // client, which changes timers_.
    auto body = std::move(timers_.begin()->second.body);
    timers_.erase(timers_.begin());
    body();
  }
}

void X11EventLoop::hold_keyboard(ClientId client, bool held) {
  if (held)
    keyboard_holder_ = client;
  else if (keyboard_holder_ == client)
    keyboard_holder_.reset();
}

void X11EventLoop::watch_properties(unsigned long window) {
  // Counts the watchers per window. With two, the first call selects the events and the second
  // only raises the count to 2; the mask is cleared when the second unwatch brings it to 0.
  if (watched_windows_[window]++ == 0) XSelectInput(display_, window, PropertyChangeMask);
}

void X11EventLoop::unwatch_properties(unsigned long window) {
  auto it = watched_windows_.find(window);
  if (it == watched_windows_.end()) return;
  if (--it->second > 0) return;
  watched_windows_.erase(it);
  XSelectInput(display_, window, NoEventMask);
}

int X11EventLoop::poll_timeout_ms(std::optional<Clock::time_point> deadline) const {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // The cast drops fractions, so 1 is added to keep poll from waking early and spinning: 2.7 ms
  // left gives 2, then 3. A deadline 5 ms past gives -4, clamped to 0. With 90 s left the wait is
  // 60 s and the caller then computes the rest.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

void X11EventLoop::wait_for_input(int timeout_ms) {
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  ::poll(fds, 2, timeout_ms);
  if (fds[1].revents & POLLIN) {
    std::uint64_t count;
    // One read resets the counter however many wakes it holds, and without it poll would keep
    // returning at once.
    [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
  }
}

void X11EventLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool X11EventLoop::enqueue(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that mark_ended holds while it sets the flag and empties the queue,
    // so no work can slip in afterwards and wait forever.
    if (ended_) return false;
    commands_.push_back(std::move(body));
  }
  wake();
  return true;
}

void X11EventLoop::post(std::function<void()> body) { enqueue(std::move(body)); }

void X11EventLoop::run_commands() {
  while (true) {
    std::function<void()> command;
    {
      std::lock_guard lock(mutex_);
      if (commands_.empty()) return;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    // Called without the lock, so a command may post more work; that work runs in this same pass.
    command();
  }
}

void X11EventLoop::mark_ended(std::string why) {
  // Declared outside the locked block, so the tasks are destroyed after the lock is released.
  // Destroying a submitted task breaks its promise, which `submit` turns into the lost-connection
  // error.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    end_reason_ = std::move(why);
    ended_ = true;
    dropped.swap(commands_);
  }
  ended_cv_.notify_all();
  // Dropping the queued work tells the callers waiting for it that it will not run.
}

std::string X11EventLoop::wait_ended() {
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [this] { return ended_.load(); });
  return end_reason_;
}

}  // namespace quorin::platform::x11
