#pragma once

#include <httplib.h>
#include <sys/mman.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What keeps a slow or greedy local client from holding the MCP server: a socket stream whose
// reads and writes end at the request's deadline, the count of connections open per client
// address, the threads that serve them, and memory for request bodies that goes back.
//
// Threads: a RequestStream belongs to the thread serving its connection. ClientSlots and
// ConnectionThreads are called from the accepting thread and the connection threads; each
// takes only its own lock.
namespace quorin::mcp {

using SteadyTime = std::chrono::steady_clock::time_point;

// A connected socket, read and written until a deadline per request, with a cap on the bytes
// one request may send (head, chunk framing and body together).
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(int fd) : fd_(fd) {}

  // Waits up to `idle` for the first byte of the next request; `stopping` is asked now and then.
  // False when none comes (idle, closed, or stopping).
  bool wait_for_request(std::chrono::milliseconds idle, const std::function<bool()>& stopping);
  // Starts the next request's clock and byte count.
  void start_request(SteadyTime deadline, size_t max_bytes);
  // Whether a read or write was cut off by the deadline.
  bool expired() const { return expired_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  bool wait(short events) const;

  int fd_;
  SteadyTime deadline_{};
  size_t bytes_left_ = 0;
  mutable bool expired_ = false;
  char buffer_[4096];
  size_t buffered_ = 0;
  size_t offset_ = 0;
};

// Memory of a large body straight from the system, given back when it is freed: a body of up to
// a megabyte read on each of many connection threads would otherwise stay in those threads' heaps
// (over a minute of clients sending bodies past the cap, the server grew by 140 MB). A small body
// comes from the heap, which keeps no more than a few such blocks per thread: a mapping of its
// own for every request would take the process-wide memory-map lock twice per request.
template <class T>
struct MappedAllocator {
  using value_type = T;
  static constexpr size_t kMappedFromBytes = 64 * 1024;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) < kMappedFromBytes) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* memory = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t n) {
    if (n * sizeof(T) < kMappedFromBytes) {
      ::operator delete(memory, n * sizeof(T));
      return;
    }
    ::munmap(memory, n * sizeof(T));
  }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};
using RequestBody = std::vector<char, MappedAllocator<char>>;

// The numeric address at the far end of a connected socket; empty when unknown.
std::string peer_address(int fd);

// Connections open at once, in all and per client address.
class ClientSlots {
 public:
  ClientSlots(size_t max_total, size_t max_per_client) : max_total_(max_total), max_per_client_(max_per_client) {}
  // Takes a slot for a connection from `client`, if both limits allow it.
  bool admit(const std::string& client);
  void release(const std::string& client);

 private:
  std::mutex mutex_;
  size_t max_total_;
  size_t max_per_client_;
  size_t total_ = 0;
  std::map<std::string, size_t> per_client_;
};

// A thread per served connection; finished ones are joined as new ones start.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { join_all(); }

  void start(std::function<void()> serve);
  // Waits for every connection to end.
  void join_all();

 private:
  void join_finished(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::map<size_t, std::thread> running_;
  std::vector<size_t> finished_;
  size_t next_id_ = 0;
};

// Sends `answer` if the socket takes it at once, then closes: for a connection that is refused
// on the accepting thread, which must not wait.
void refuse_connection(int fd, std::string_view answer);
// Ends a served connection. With `linger`, what the peer still sends (a body that was refused)
// is read and dropped for a short while first, so that the answer reaches it rather than a reset.
void close_connection(int fd, bool linger);

}  // namespace quorin::mcp
