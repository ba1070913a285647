#pragma once

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

// What keeps a slow or greedy local client from holding the MCP server: a socket stream whose
// reads and writes end at the request's deadline, the count of the user's connections open at
// once, the threads that serve them, and memory for request bodies that goes back.
//
// Threads: a RequestStream belongs to the thread serving its connection. ConnectionSlots,
// WarningLimiter and ConnectionThreads are called from the accepting thread and the connection
// threads; each takes only its own lock.
namespace quorin::mcp {

using SteadyTime = std::chrono::steady_clock::time_point;

// Follows a chunked body as its bytes are read: a chunk that would take the body past its cap is
// refused from its size line, before any of it arrives, and framing other than exactly
// chunk-size [";" extensions] CRLF data CRLF ... "0" CRLF CRLF is refused where it goes wrong,
// not read leniently (what follows a body that ends early would be taken for another request).
class ChunkedFraming {
 public:
  enum class Verdict { reading, done, too_long, malformed };

  explicit ChunkedFraming(size_t max_body) : left_(max_body) {}
  // The bytes next read; the verdict stays once it is no longer `reading` or `done`.
  Verdict feed(std::string_view bytes);
  Verdict verdict() const { return verdict_; }

 private:
  enum class State { size_first, size, extension, size_lf, data, data_cr, data_lf, last_cr, last_lf, done };
  Verdict step(char c);

  State state_ = State::size_first;
  Verdict verdict_ = Verdict::reading;
  size_t left_;      // of the body's cap
  size_t size_ = 0;  // of the chunk being read
};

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
  // The bytes of the current request read so far.
  size_t request_bytes() const { return max_bytes_ - bytes_left_; }
  // Whether a read or write was cut off by the deadline.
  bool expired() const { return expired_; }
  // The rest of this request is a chunked body of at most `max_body` bytes, checked as it is read:
  // a read that meets a fault in its framing fails.
  void expect_chunked_body(size_t max_body) { framing_.emplace(max_body); }
  // What the check of a chunked body found; none when the request has no such body.
  std::optional<ChunkedFraming::Verdict> chunked_verdict() const {
    return framing_ ? std::optional(framing_->verdict()) : std::nullopt;
  }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  bool wait(short events) const;
  // False, and the stream expired, once the request's deadline has passed.
  bool before_deadline() const;

  int fd_;
  SteadyTime deadline_{};
  size_t max_bytes_ = 0;
  size_t bytes_left_ = 0;
  mutable bool expired_ = false;
  std::optional<ChunkedFraming> framing_;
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

// The user's connections open at once. Up to `max` are taken as they come. Past that, a new one
// takes the place of the connection that has waited longest for its request, if that one has
// waited at least `replace_after`, or else one of `reserve` places more: a program that holds
// every slot with connections that send nothing, or a byte now and then, must not keep a fresh
// request out, while a client that sends its request at once always gets it answered. Past both,
// with none to replace, the new one is refused. Only connections of the user running the server
// are counted here: those of another or an unknown user are closed before they take a slot.
class ConnectionSlots {
 public:
  enum class Admission { admitted, replaced_another, refused };

  // One admitted connection's place. Its thread says on it when it answers and when it waits,
  // without the slots' lock: those two come with every request.
  class Slot {
   public:
    // The connection has its whole request and is answering it: it is not replaced meanwhile.
    void answering() { answering_.store(true, std::memory_order_release); }
    // The connection waits for its next request (or for the rest of one).
    void waiting() {
      waiting_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      answering_.store(false, std::memory_order_release);
    }

   private:
    friend class ConnectionSlots;
    std::atomic<bool> answering_{false};
    std::atomic<SteadyTime::rep> waiting_since_{0};
    bool replaced_ = false;  // under the slots' lock
  };

  ConnectionSlots(size_t max, size_t reserve, std::chrono::milliseconds replace_after)
      : max_(max), reserve_(reserve), replace_after_(replace_after) {}
  // Takes a slot for the connection on `fd`; replacing shuts the other connection's socket down,
  // which ends its thread's reads and waits at once.
  Admission admit(int fd);
  // The slot of an admitted connection, for its thread until it gives it back.
  Slot& slot_of(int fd);
  // Gives the slot back; called before the socket is closed.
  void release(int fd);

 private:
  Slot& take(int fd, SteadyTime now);

  std::mutex mutex_;
  size_t max_;
  size_t reserve_;
  std::chrono::milliseconds replace_after_;
  std::map<int, Slot> held_;  // a slot stays where it is until it is given back
  size_t replaced_ = 0;       // of held_, shut down and ending
};

// Lets a warning of each kind through at most once per `interval`, with the number held back
// since the last one: a flood of refused connections must not flood the log.
class WarningLimiter {
 public:
  explicit WarningLimiter(std::chrono::milliseconds interval) : interval_(interval) {}
  // None when the warning is held back; else how many of its kind were held back before it.
  std::optional<size_t> pass(const std::string& kind);

 private:
  struct Kind {
    SteadyTime last;
    size_t held_back = 0;
  };
  std::mutex mutex_;
  std::chrono::milliseconds interval_;
  std::map<std::string, Kind> kinds_;
};

// Gives the memory that the heap holds free back to the system after large requests. Parsing a
// large body leaves megabytes free in the heap of the thread that served it, and the heap keeps
// them for that thread; with a thread per connection the process would keep the size of its
// busiest moment for good. A trim takes every heap's lock, so it runs at most once per
// `interval` while large requests follow each other, and once more when a connection ends
// after them.
class HeapReturn {
 public:
  explicit HeapReturn(std::chrono::milliseconds interval) : interval_(interval) {}
  void after_large_request();
  void after_connection();

 private:
  void trim(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::chrono::milliseconds interval_;
  SteadyTime last_trim_{};
  bool pending_ = false;
};

// A thread per served connection. One whose connection has ended waits up to `idle_limit` for
// the next before it ends: making a thread for each connection cost more than serving a short
// one. Threads that ended are joined as new ones start.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::chrono::milliseconds idle_limit = std::chrono::seconds(2))
      : idle_limit_(idle_limit) {}
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { join_all(); }

  // Serves on a waiting thread, or on a new one.
  void start(std::function<void()> serve);
  // Waits for every connection to end and every thread with it.
  void join_all();

 private:
  void run(size_t id, std::function<void()> serve);
  void join_finished(std::unique_lock<std::mutex>& lock);

  std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable handed_;
  std::deque<std::function<void()>> handed_over_;  // not yet taken by a waiting thread
  size_t waiting_ = 0;
  bool stopping_ = false;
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
