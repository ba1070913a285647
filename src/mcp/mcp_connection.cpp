/*
 * Handles the MCP server's client sockets beneath the HTTP layer. RequestStream moves a request's
 * bytes under a deadline and a byte budget and can pass them through ChunkedFraming, which checks
 * the chunked form as it goes by. ConnectionSlots decides which connections may stay, and
 * ConnectionThreads serves them on threads that are reused while idle. WarningLimiter and
 * HeapReturn hold back repeated warnings and heap trims, and the closing functions end a socket so
 * that the peer can still receive its answer.
 */
#include "mcp/mcp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/heap_trim.h"

namespace quorin::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a connection that is closing after a refused body keeps reading and dropping it.
constexpr auto kLingerLimit = 1s;
// How often an idle connection looks whether the server is stopping.
constexpr auto kIdleSlice = 100ms;

// Polls `fd` for `events` for up to `limit`: 1 ready, 0 not within it, -1 failed.
int poll_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{fd, events, 0};
  for (;;) {
    // The limit is kept at 0 or above, because poll takes a negative timeout as a wait without
    // end.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)));
    // Ready includes errors and hang-ups, which poll reports unasked; the recv or send that
    // follows then meets them.
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

void address_of(const sockaddr_in& address, std::string& ip, int& port) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(address.sin_port);
}

// Reads and drops whatever is waiting, without waiting; false once the peer has ended.
bool drop_pending(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) continue;
    // A result of 0 is the peer's orderly end and gives false, as does a real error. Nothing
    // waiting, or an interrupted call, means the peer may still send.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

}  // namespace

// Chunk data is skipped in bulk and every other byte goes through step, so input may be split
// anywhere between calls. "5\r\nhello\r\n0\r\n\r\n" ends as done. A failed verdict is final, while
// done keeps the loop going, so a byte after the end turns the verdict into malformed.
ChunkedFraming::Verdict ChunkedFraming::feed(std::string_view bytes) {
  while (!bytes.empty() && (verdict_ == Verdict::reading || verdict_ == Verdict::done)) {
    if (state_ == State::data) {
      const size_t n = std::min(size_, bytes.size());
      size_ -= n;
      bytes.remove_prefix(n);
      if (size_ == 0) state_ = State::data_cr;
      continue;
    }
    verdict_ = step(bytes.front());
    bytes.remove_prefix(1);
  }
  return verdict_;
}

ChunkedFraming::Verdict ChunkedFraming::step(char c) {
  const auto hex = [](char d) -> int {
    if (d >= '0' && d <= '9') return d - '0';
    if (d >= 'a' && d <= 'f') return d - 'a' + 10;
    if (d >= 'A' && d <= 'F') return d - 'A' + 10;
    return -1;
  };
  const auto expect = [this](bool fits, State next) {
    if (!fits) return Verdict::malformed;
    state_ = next;
    return next == State::done ? Verdict::done : Verdict::reading;
  };
  switch (state_) {
    case State::size_first: size_ = 0; [[fallthrough]];
    case State::size: {
      const int digit = hex(c);
      // With 100 bytes left, the hex size 64 passes as 6 * 16 + 4 = 100 and 65 is too long at 101.
      // For 70 the first test already refuses, as 7 is more than 100 / 16 = 6.
      if (digit >= 0) {
        // Compared before it grows, so that no number of digits can overflow it.
        if (size_ > left_ / 16 || size_ * 16 + static_cast<size_t>(digit) > left_) return Verdict::too_long;
        size_ = size_ * 16 + static_cast<size_t>(digit);
        state_ = State::size;
        return Verdict::reading;
      }
      // A size line needs at least one digit before its extension or line end.
      if (state_ == State::size_first) return Verdict::malformed;
      if (c == ';') return expect(true, State::extension);
      return expect(c == '\r', State::size_lf);
    }
    case State::extension:
      if (c == '\r') return expect(true, State::size_lf);
      return expect(c == '\t' || (c >= ' ' && c <= '~'), State::extension);
    case State::size_lf:
      if (c != '\n') return Verdict::malformed;
      if (size_ == 0) return expect(true, State::last_cr);
      // Charged once the size line is complete. The digit test has kept size_ within left_, so
      // this cannot wrap, and all the chunks together stay within the first allowance.
      left_ -= size_;
      return expect(true, State::data);
    case State::data_cr: return expect(c == '\r', State::data_lf);
    case State::data_lf: return expect(c == '\n', State::size_first);
    // Trailer fields are not taken: the library reading the body does not take them either.
    case State::last_cr: return expect(c == '\r', State::last_lf);
    case State::last_lf: return expect(c == '\n', State::done);
    case State::data:
    case State::done: break;
  }
  return Verdict::malformed;
}

bool RequestStream::wait_for_request(std::chrono::milliseconds idle, const std::function<bool()>& stopping) {
  // Bytes read along with the previous request already belong to the next one, and poll would not
  // report them because they have left the socket.
  if (offset_ < buffered_) return true;
  const auto until = Clock::now() + idle;
  while (!stopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    // Waits in slices of at most 100 ms so that stopping() is asked again soon; the last slice is
    // cut to the time left.
    const int ready = poll_for(fd_, POLLIN, std::min<std::chrono::milliseconds>(left, kIdleSlice));
    if (ready != 0) return ready > 0;
  }
  return false;
}

// Call before each request on the connection. Buffered bytes are kept, as they may be the start of
// this request, and the chunk check stays off until framing_ is set again.
void RequestStream::start_request(SteadyTime deadline, size_t max_bytes) {
  deadline_ = deadline;
  max_bytes_ = max_bytes;
  bytes_left_ = max_bytes;
  expired_ = false;
  framing_.reset();
}

bool RequestStream::wait(short events) const {
  for (;;) {
    // Rounded up, so that with 0.4 ms left it polls for 1 ms instead of giving up before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= 0ms) {
      expired_ = true;
      return false;
    }
    const int ready = poll_for(fd_, events, left);
    if (ready != 0) return ready > 0;
  }
}

bool RequestStream::is_readable() const { return offset_ < buffered_ || wait(POLLIN); }

bool RequestStream::is_writable() const { return wait(POLLOUT); }

// For the paths that may never poll: a peer that always has data ready would otherwise outlast the
// deadline, which only wait would notice.
bool RequestStream::before_deadline() const {
  if (Clock::now() < deadline_) return true;
  expired_ = true;
  return false;
}

ssize_t RequestStream::read(char* ptr, size_t size) {
  // An exhausted budget is an error, not 0, which would look like the peer's orderly end.
  if (bytes_left_ == 0) return -1;
  if (offset_ == buffered_) {
    offset_ = buffered_ = 0;
    // What has already arrived is taken without a poll; the poll waits only when nothing has.
    if (!before_deadline()) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_, sizeof(buffer_), MSG_DONTWAIT);
      if (n >= 0) {
        if (n == 0) return 0;
        buffered_ = static_cast<size_t>(n);
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (!wait(POLLIN)) return -1;
    }
  }
  // If the caller asks for 4096 with 1000 buffered and 300 left in the budget, it gets 300. The
  // other 700 stay in the buffer, and the next read of this request fails.
  const size_t n = std::min({size, buffered_ - offset_, bytes_left_});
  std::memcpy(ptr, buffer_ + offset_, n);
  offset_ += n;
  bytes_left_ -= n;
  if (framing_) {
    const auto verdict = framing_->feed(std::string_view(ptr, n));
    if (verdict == ChunkedFraming::Verdict::too_long || verdict == ChunkedFraming::Verdict::malformed) return -1;
  }
  return static_cast<ssize_t>(n);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  if (!before_deadline()) return -1;
  for (;;) {
    // May send less than size, and the count returned tells the caller where to go on.
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of a signal that would end
    // the process.
    const ssize_t n = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (!wait(POLLOUT)) return -1;
  }
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  // If the call fails, ip and port keep the values the caller gave them.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
}

ConnectionSlots::Slot& ConnectionSlots::take(int fd, SteadyTime now) {
  // A socket is given back before it is closed, so its number is not held here by another.
  Slot& slot = held_.try_emplace(fd).first->second;
  // A new connection counts as waiting from now, so it cannot be replaced until replace_after_ has
  // passed.
  slot.answering_.store(false, std::memory_order_relaxed);
  slot.waiting_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  return slot;
}

ConnectionSlots::Admission ConnectionSlots::admit(int fd) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // Replaced connections stay in held_ until their threads release them, but no longer count as
  // live.
  const size_t live = held_.size() - replaced_;
  if (live < max_) {
    take(fd, now);
    return Admission::admitted;
  }
  // At the limit, the connection that has waited longest, and at least replace_after_, makes room.
  // With max_ 4 and reserve_ 2, replacing is possible while fewer than 8 are held; otherwise
  // newcomers use the reserve and are refused from 6 live ones on.
  auto oldest = held_.end();
  SteadyTime oldest_since{};
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const Slot& held = it->second;
    // One that is answering would lose its answer, and one already replaced would be counted twice
    // in replaced_.
    if (held.answering_.load(std::memory_order_acquire) || held.replaced_) continue;
    const SteadyTime since{SteadyTime::duration(held.waiting_since_.load(std::memory_order_relaxed))};
    if (now - since < replace_after_) continue;
    if (oldest == held_.end() || since < oldest_since) {
      oldest = it;
      oldest_since = since;
    }
  }
  // Those replaced end at once; the bound only guards against their threads lagging.
  if (oldest != held_.end() && held_.size() < max_ + 2 * reserve_) {
    // The socket is shut down but not closed here. Its number thus stays taken while held_ still
    // lists it, and the shutdown wakes a thread polling on it.
    oldest->second.replaced_ = true;
    ++replaced_;
    ::shutdown(oldest->first, SHUT_RDWR);
    take(fd, now);
    return Admission::replaced_another;
  }
  if (live >= max_ + reserve_) return Admission::refused;
  take(fd, now);
  return Admission::admitted;
}

ConnectionSlots::Slot& ConnectionSlots::slot_of(int fd) {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range for a socket that holds no slot, so call it only between admit and
  // release.
  return held_.at(fd);
}

void ConnectionSlots::release(int fd) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  // Lowered together with the erase, so that held_.size() - replaced_ remains the number of live
  // connections.
  if (it->second.replaced_) --replaced_;
  held_.erase(it);
}

// Gives no value when the warning is to be held back, otherwise how many of its kind were held
// back since the last one passed. With an interval of 60 s and warnings at 0, 10, 20 and 70 s, the
// first passes, the next two do not, and the last passes with 2.
std::optional<size_t> WarningLimiter::pass(const std::string& kind) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  auto [it, first] = kinds_.try_emplace(kind, Kind{now});
  Kind& state = it->second;
  if (!first && now - state.last < interval_) {
    ++state.held_back;
    return std::nullopt;
  }
  state.last = now;
  return std::exchange(state.held_back, 0);
}

void HeapReturn::after_large_request() {
  std::unique_lock lock(mutex_);
  pending_ = true;
  // Within the interval the trim is only noted; a later large request or the end of a connection
  // carries it out.
  if (Clock::now() - last_trim_ >= interval_) trim(lock);
}

void HeapReturn::after_connection() {
  std::unique_lock lock(mutex_);
  if (pending_) trim(lock);
}

// Expects the lock held and returns with it released. The time is set before the trim, so a large
// request arriving meanwhile measures its interval from this one.
void HeapReturn::trim(std::unique_lock<std::mutex>& lock) {
  pending_ = false;
  last_trim_ = Clock::now();
  // Others note their large requests meanwhile; the trim under way may miss their memory, so
  // they leave it pending.
  lock.unlock();
  release_free_heap();
}

void ConnectionThreads::start(std::function<void()> serve) {
  std::unique_lock lock(mutex_);
  join_finished(lock);
  // A thread that was handed a connection counts as waiting until it wakes. With two waiting and
  // one connection not yet taken, the next is handed over too; the one after that gets a new
  // thread.
  if (waiting_ > handed_over_.size()) {
    handed_over_.push_back(std::move(serve));
    // Woken after the lock is let go, so that the thread does not wake only to wait for it.
    lock.unlock();
    handed_.notify_one();
    return;
  }
  const size_t id = next_id_++;
  // Inserted under the lock, which the new thread needs before it can report itself finished, so
  // its id is in running_ by then.
  running_.emplace(id, std::thread([this, id, serve = std::move(serve)]() mutable { run(id, std::move(serve)); }));
}

void ConnectionThreads::run(size_t id, std::function<void()> serve) {
  for (;;) {
    serve();
    std::unique_lock lock(mutex_);
    ++waiting_;
    // A connection handed over while stopping is still served.
    const bool handed = handed_.wait_for(lock, idle_limit_, [this] { return !handed_over_.empty() || stopping_; });
    --waiting_;
    // The predicate is tested once more at the timeout, so a connection handed over at the last
    // moment is still served.
    if (!handed || handed_over_.empty()) {
      // A thread cannot join itself; the next start, or join_all, collects it.
      finished_.push_back(id);
      return;
    }
    serve = std::move(handed_over_.front());
    handed_over_.pop_front();
  }
}

void ConnectionThreads::join_finished(std::unique_lock<std::mutex>&) {
  for (size_t id : finished_) {
    auto it = running_.find(id);
    // join_all may already have taken this thread out of the map.
    if (it == running_.end()) continue;
    it->second.join();
    running_.erase(it);
  }
  finished_.clear();
}

void ConnectionThreads::join_all() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  handed_.notify_all();
  while (!running_.empty()) {
    auto it = running_.begin();
    // Moved out and joined without the lock, because the thread needs the mutex to finish. The map
    // may change meanwhile, so each round begins again at its first entry.
    std::thread thread = std::move(it->second);
    running_.erase(it);
    lock.unlock();
    thread.join();
    lock.lock();
  }
  finished_.clear();
  stopping_ = false;
}

// Takes over the socket and closes it. The send does not block, so a slow peer cannot hold up the
// caller, and an answer that does not fit is not retried.
void refuse_connection(int fd, std::string_view answer) {
  ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // A request already sent and left unread would turn the close into a reset, which can
  // overtake the answer.
  drop_pending(fd);
  ::close(fd);
}

void close_connection(int fd, bool linger) {
  ::shutdown(fd, SHUT_WR);
  if (linger) {
    // One limit for the whole linger, so a peer that keeps sending cannot extend it. The loop also
    // ends when the peer closes or an error occurs.
    const auto until = Clock::now() + kLingerLimit;
    while (drop_pending(fd)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms || poll_for(fd, POLLIN, left) <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace quorin::mcp
