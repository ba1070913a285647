#include "mcp/mcp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)));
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
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

}  // namespace

bool RequestStream::wait_for_request(std::chrono::milliseconds idle, const std::function<bool()>& stopping) {
  if (offset_ < buffered_) return true;
  const auto until = Clock::now() + idle;
  while (!stopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    const int ready = poll_for(fd_, POLLIN, std::min<std::chrono::milliseconds>(left, kIdleSlice));
    if (ready != 0) return ready > 0;
  }
  return false;
}

void RequestStream::start_request(SteadyTime deadline, size_t max_bytes) {
  deadline_ = deadline;
  bytes_left_ = max_bytes;
  expired_ = false;
}

bool RequestStream::wait(short events) const {
  for (;;) {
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

ssize_t RequestStream::read(char* ptr, size_t size) {
  if (bytes_left_ == 0) return -1;
  if (offset_ == buffered_) {
    offset_ = buffered_ = 0;
    for (;;) {
      if (!wait(POLLIN)) return -1;
      const ssize_t n = ::recv(fd_, buffer_, sizeof(buffer_), MSG_DONTWAIT);
      if (n >= 0) {
        if (n == 0) return 0;
        buffered_ = static_cast<size_t>(n);
        break;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }
  const size_t n = std::min({size, buffered_ - offset_, bytes_left_});
  std::memcpy(ptr, buffer_ + offset_, n);
  offset_ += n;
  bytes_left_ -= n;
  return static_cast<ssize_t>(n);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  for (;;) {
    if (!wait(POLLOUT)) return -1;
    const ssize_t n = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_of(address, ip, port);
}

std::string peer_address(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  std::string ip;
  int port = 0;
  address_of(address, ip, port);
  return ip;
}

bool ClientSlots::admit(const std::string& client) {
  std::lock_guard lock(mutex_);
  size_t& mine = per_client_[client];
  if (total_ >= max_total_ || mine >= max_per_client_) {
    if (mine == 0) per_client_.erase(client);
    return false;
  }
  ++mine;
  ++total_;
  return true;
}

void ClientSlots::release(const std::string& client) {
  std::lock_guard lock(mutex_);
  auto it = per_client_.find(client);
  if (it == per_client_.end()) return;
  --total_;
  if (--it->second == 0) per_client_.erase(it);
}

void ConnectionThreads::start(std::function<void()> serve) {
  std::unique_lock lock(mutex_);
  join_finished(lock);
  const size_t id = next_id_++;
  running_.emplace(id, std::thread([this, id, serve = std::move(serve)] {
                     serve();
                     std::lock_guard done(mutex_);
                     finished_.push_back(id);
                   }));
}

void ConnectionThreads::join_finished(std::unique_lock<std::mutex>&) {
  for (size_t id : finished_) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;
    it->second.join();
    running_.erase(it);
  }
  finished_.clear();
}

void ConnectionThreads::join_all() {
  std::unique_lock lock(mutex_);
  while (!running_.empty()) {
    auto it = running_.begin();
    std::thread thread = std::move(it->second);
    running_.erase(it);
    lock.unlock();
    thread.join();
    lock.lock();
  }
  finished_.clear();
}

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
    const auto until = Clock::now() + kLingerLimit;
    while (drop_pending(fd)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms || poll_for(fd, POLLIN, left) <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace quorin::mcp
