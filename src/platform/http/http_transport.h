#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's one HTTP client (libcurl): every outgoing request goes through it. Each
// client keeps only its policy (addresses, headers, what a status means, its texts); the
// mechanics live here: TLS peers are verified, redirects are not followed unless the
// request asks (and then only to https), every body is capped, every transfer has its
// deadline, stall limit and cancel, and quitting the program ends every transfer.
//
// Threads: `fetch` and `fetch_to_file` block until the transfer ends; call them on the
// blocking pool, from any number of threads at once. Inside, one mutex guards the idle
// handles and one per kind of shared data (DNS answers, TLS sessions); each is held only
// for a moment and never two at once. The callbacks of a request run on the calling thread.
namespace quorin::platform::http {

inline constexpr uint64_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
};

struct Limits {
  // The body is not read past this: the transfer ends at the first byte beyond it.
  uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // The whole exchange, counted from the call; none: no limit; zero: fails at once, before
  // anything is sent.
  std::optional<std::chrono::milliseconds> deadline;
  // Until the connection stands (the library's default of 300 s when none).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Nothing received for this long ends the transfer.
  std::optional<std::chrono::milliseconds> stall_limit;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as given. A value holding a control character other than a tab is refused and
  // nothing is sent: it would end the header line.
  std::vector<Header> headers;
  // Sent as it stands; a GET with a body stays a GET.
  std::optional<std::string> body;
  // The schemes the address may have, as libcurl lists them.
  std::string protocols = "http,https";
  // Redirects followed, each to https only; 0: a redirect is an answer like any other.
  long max_redirects = 0;
  // PEM trust anchors that replace the system's; empty for the system's.
  std::string ca_file;
  Limits limits;
  // Asked often (at least every 100 ms) while the transfer runs; true ends it.
  std::function<bool()> cancelled;
};

// The head of an answer: its status and headers (values without surrounding blanks).
struct Head {
  long status = 0;
  std::vector<Header> headers;
  std::optional<uint64_t> content_length;

  // The first value of the header `name`, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Failure {
  enum class Kind {
    TimedOut,         // the deadline passed
    ConnectTimedOut,  // no connection within the connect limit
    Stalled,          // nothing arrived for the stall limit
    CouldNotResolve,
    CouldNotResolveProxy,
    CouldNotConnect,
    TlsFailed,         // no secure connection: handshake, certificate or trust anchors
    ConnectionBroken,  // the connection ended in the middle of the exchange
    ProtocolRefused,   // a scheme (of the address or of a redirect) that is not allowed
    TooManyRedirects,
    TooLarge,      // the body went past its cap
    Cancelled,     // `Request::cancelled` said so
    ShuttingDown,  // the program is quitting
    Refused,       // the caller's check of the head said no; `description` is its text
    WriteFailed,   // the file could not be written; `description` is why
    Setup,         // the library could not prepare the transfer
    Other,
  };
  Kind kind = Kind::Other;
  // The library's words, or ours for the limits above, or the caller's for Refused.
  std::string description;
  // The head of the last answer that arrived whole (a redirect's, when one was refused).
  std::optional<Head> head;

  bool timed_out() const { return kind == Kind::TimedOut || kind == Kind::ConnectTimedOut || kind == Kind::Stalled; }
};

struct Response {
  Head head;
  std::string body;
};

// Looks at the final answer's head once its body begins (or it ended without one), before
// any of the body is taken; may tighten the limits. An error ends the transfer as Refused.
using HeadCheck = std::function<std::expected<void, std::string>(const Head& head, Limits& limits)>;

struct FileTarget {
  // Like a HeadCheck, and gives the open file the body is written into (kept open; the
  // caller owns it). Nothing is asked of it when no answer came.
  std::function<std::expected<int, std::string>(const Head& head, Limits& limits)> open;
  // With the body bytes written so far: at most once per interval while data comes, during
  // a pause when bytes arrived since the last call, and once at the end for the last ones.
  std::function<void(uint64_t written)> on_progress;
  std::chrono::milliseconds progress_interval{1000};
};

class Transport {
 public:
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The library's words when it cannot be set up.
  static std::expected<std::shared_ptr<Transport>, std::string> create();

  // One exchange with the whole body in memory.
  std::expected<Response, Failure> fetch(const Request& request, const HeadCheck& check = {});
  // One exchange with the body written into the file that `target.open` gives.
  std::expected<Head, Failure> fetch_to_file(const Request& request, const FileTarget& target);

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide transport, built on first use (a failed build is tried again at the next
// call) and kept until the process ends.
std::expected<std::shared_ptr<Transport>, std::string> shared_transport();

// The scheme and host of an address as the transport reads it (lower-case scheme; an IPv6
// host in brackets); none when it is no address.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> split_url(const std::string& url);

}  // namespace quorin::platform::http
