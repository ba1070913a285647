/*
 * Performs HTTP requests through libcurl and delivers the body either as a string or piece by
 * piece to a file descriptor. Both fetch functions wrap the caller's limits and callbacks in a
 * Transfer and hand it to Impl::run, which borrows a Pair of handles, sets its options, lets drive
 * loop to the end and gives the pair back. While drive runs, libcurl calls the static functions of
 * Transfer on the same thread, so a Transfer needs no lock. Concurrent runs meet only in Impl,
 * whose mutexes cover the idle pairs and the shared DNS and TLS session data. A reason recorded in
 * Transfer::stop takes precedence over libcurl's result code.
 */
#include "platform/http/http_transport.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/files.h"
#include "common/retry_cell.h"
#include "common/runtime.h"

namespace quorin::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// Handles kept for reuse beyond this many are closed with their connections.
constexpr size_t kMaxIdleHandles = 8;
// The longest a transfer goes without looking at its limits and its cancel: libcurl's own
// progress calls can be a second apart while nothing arrives.
constexpr int kPollMilliseconds = 100;

// A failed initialisation is tried again at the next creation.
CURLcode ensure_curl_initialised() {
  static std::mutex mutex;
  static bool initialised = false;
  // Held across curl_global_init, so that callers arriving at the same time wait for its outcome
  // instead of starting a second initialisation.
  std::lock_guard lock(mutex);
  if (initialised) return CURLE_OK;
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  initialised = code == CURLE_OK;
  return code;
}

// In whole milliseconds, so that a limit near the largest count is not multiplied past it.
std::chrono::milliseconds since(Clock::time_point from, Clock::time_point to) {
  // The cast drops fractions: 99.9 ms counts as 99, so a limit of 100 ms is not reached early.
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the argument's characters and lives no longer than they do. A bare
// "\r\n" becomes empty, which is how on_header_line recognises the end of a head.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Folds ASCII letters only and ignores the locale; bytes outside A to Z must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool holds_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // A plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and
    // count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Consulted by run only when the transfer was not ended from this side; a cancel or a deadline
// already has its kind in Transfer::stop.
Failure::Kind kind_of(CURLcode code) {
  using Kind = Failure::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::ConnectTimedOut;  // the only limit left to libcurl
    case CURLE_COULDNT_RESOLVE_HOST: return Kind::CouldNotResolve;
    case CURLE_COULDNT_RESOLVE_PROXY: return Kind::CouldNotResolveProxy;
    case CURLE_COULDNT_CONNECT: return Kind::CouldNotConnect;
    case CURLE_SEND_ERROR:
    // Besides real receive errors, drive returns this code when the multi handle itself fails, so
    // that case is reported as a broken connection too.
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return Kind::ConnectionBroken;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: return Kind::TlsFailed;
    case CURLE_UNSUPPORTED_PROTOCOL: return Kind::ProtocolRefused;
    case CURLE_TOO_MANY_REDIRECTS: return Kind::TooManyRedirects;
    default: return Kind::Other;
  }
}

// One easy handle with the multi handle that drives it. The open connections stay in the
// multi handle's cache, so they go with the pair: libcurl does not support sharing its
// connection cache between threads that transfer at the same time.
struct Pair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void close_pair(Pair pair) {
  // The easy handle goes before the multi handle whose connections it used. Either may be null, as
  // when take could create only one of the two.
  if (pair.easy) curl_easy_cleanup(pair.easy);
  if (pair.multi) curl_multi_cleanup(pair.multi);
}

// Everything one transfer needs and keeps while libcurl calls back.
struct Transfer {
  CURL* easy = nullptr;
  Limits limits;
  // A reference to the request's own function, so the request must outlive the transfer.
  const std::function<bool()>& cancelled;
  std::function<std::expected<void, std::string>(const Head&, Limits&)> on_head;
  std::function<std::expected<void, std::string>(std::string_view)> on_data;
  std::function<void(uint64_t)> on_progress;
  std::chrono::milliseconds progress_interval{0};

  Clock::time_point started = Clock::now();
  // Starts at the beginning of the transfer, so the stall limit also runs while connecting and
  // waiting for the first header line.
  Clock::time_point last_activity = started;
  // The head being read, and whether it has arrived whole.
  Head head;
  bool head_complete = false;
  bool body_started = false;
  uint64_t received = 0;
  // The count last passed to on_progress; equal to received when there is nothing new to tell.
  uint64_t reported = 0;
  Clock::time_point last_report;
  // Why the transfer was ended from this side, when it was.
  std::optional<Failure> stop;

  void end(Failure::Kind kind, std::string description) {
    // The first reason wins: a later one would only describe a consequence of the transfer being
    // stopped.
    if (!stop) stop = Failure{kind, std::move(description), std::nullopt};
  }

  // The answer's head is final once its body begins; the caller looks at it then.
  bool begin_body() {
    body_started = true;
    last_report = Clock::now();
    // libcurl leaves -1 here when the answer names no length; content_length then stays as it was.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<uint64_t>(length);
    }
    if (!on_head) return true;
    // The callback gets the transfer's own copy of the limits and may change it: the size check in
    // on_body and the time checks in must_end use the new values from here on. The connect timeout
    // was already handed to libcurl.
    auto accepted = on_head(head, limits);
    if (!accepted) end(Failure::Kind::Refused, std::move(accepted.error()));
    return accepted.has_value();
  }

  void report(bool only_when_due) {
    if (!on_progress || received == reported) return;
    const auto now = Clock::now();
    // With an interval of 200 ms, a piece arriving 150 ms after the last report stays unreported
    // until a later piece, a later must_end or the final report in run.
    if (only_when_due && since(last_report, now) < progress_interval) return;
    reported = received;
    last_report = now;
    on_progress(received);
  }

  // Whether the transfer must end now, and why; reports bytes a pause holds back.
  bool must_end() {
    // Once a reason is recorded, the caller's cancel function is not asked again.
    if (stop) return true;
    const auto now = Clock::now();
    // The order decides which reason is given when several hold: quitting, then cancel, then the
    // deadline, then the stall limit.
    if (rt::shutting_down()) {
      end(Failure::Kind::ShuttingDown, "the program is quitting");
    } else if (cancelled && cancelled()) {
      end(Failure::Kind::Cancelled, "cancelled");
    } else if (limits.deadline && since(started, now) >= *limits.deadline) {
      end(Failure::Kind::TimedOut, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                               since(started, now).count(), received));
    } else if (limits.stall_limit && since(last_activity, now) >= *limits.stall_limit) {
      end(Failure::Kind::Stalled, fmt::format("no data received for {} ms", limits.stall_limit->count()));
    } else {
      if (body_started) report(true);
      return false;
    }
    return true;
  }

  static size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    t.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new head: an interim answer (100 Continue) or a redirect came before it.
      t.head = Head{};
      t.head_complete = false;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        // The three characters after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200" both give
        // "200". If they are not digits, from_chars leaves the status untouched.
        const std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.head.status);
      }
    } else if (trim_blanks(line).empty()) {
      // The blank line after a 100 Continue ends only an interim head, so the real answer is still
      // awaited.
      if (t.head.status >= 200) t.head_complete = true;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      t.head.headers.push_back(
          Header{std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    }
    // Any other count would make libcurl abort the transfer.
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    t.last_activity = Clock::now();
    // The first piece triggers the look at the head, so on_data gets nothing until on_head has
    // accepted the answer.
    if (!t.body_started && !t.begin_body()) return CURL_WRITEFUNC_ERROR;
    // Compares with the room that is left rather than adding, which could overflow. With a limit
    // of 100 and 90 bytes received, 10 more pass and 11 fail. The min keeps the unsigned
    // subtraction from wrapping below zero. A piece that is too large is refused whole, before
    // on_data sees it.
    if (length > t.limits.max_body_bytes - std::min(t.received, t.limits.max_body_bytes)) {
      t.end(Failure::Kind::TooLarge, fmt::format("response body exceeds {} bytes", t.limits.max_body_bytes));
      return CURL_WRITEFUNC_ERROR;
    }
    if (auto taken = t.on_data(std::string_view(data, length)); !taken) {
      t.end(Failure::Kind::WriteFailed, std::move(taken.error()));
      return CURL_WRITEFUNC_ERROR;
    }
    // Counted only after on_data has taken the piece, so progress does not include bytes whose
    // write failed.
    t.received += length;
    t.report(true);
    return length;
  }

  // A nonzero return makes libcurl abort, so a transfer can also end in the middle of
  // curl_multi_perform and not just between two rounds of drive.
  static int on_progress_call(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->must_end() ? 1 : 0;
  }
};

// Runs the transfer to its end, waking at least every kPollMilliseconds to ask whether it
// must end now.
CURLcode drive(Pair pair, Transfer& transfer) {
  if (curl_multi_add_handle(pair.multi, pair.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(pair.multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      // With no transfer running, the outcome waits in the message queue; curl_multi_perform
      // itself reports only errors of the multi handle.
      while (CURLMsg* message = curl_multi_info_read(pair.multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (transfer.must_end()) {
      // The code merely marks the end as unsuccessful; run reports the reason that must_end
      // recorded.
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns earlier when a socket has something to do, so the interval bounds the reaction to a
    // cancel without slowing the data.
    if (curl_multi_poll(pair.multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // Every way out of the loop passes here: the pair can be reused only with its easy handle
  // detached. The connection stays in the multi handle's cache for the next transfer.
  curl_multi_remove_handle(pair.multi, pair.easy);
  return result;
}

// Header lines as libcurl takes them; none when a value would end its line early.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // A failed append returns null and leaves the old list intact; keeping the result apart lets
    // the destructor still free that list. The line is copied, so a temporary string will do.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

// Gives a copy of the first match, so of several headers with the same name only the earliest is
// seen.
std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// A Pair taken from idle belongs to a single run until it is given back; the share handle is used
// by all pairs at once, and libcurl takes share_locks through the two callbacks below.
struct Transport::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  std::vector<Pair> idle;

  ~Impl() {
    // Handles must go before the share, which libcurl refuses to clean up while one is attached.
    // The mutexes, being members, outlive this body and still serve the lock callbacks.
    for (const Pair& pair : idle) close_pair(pair);
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex per kind of shared data, so DNS lookups do not wait for TLS sessions. The access
    // kind is ignored: readers exclude each other as well.
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  std::optional<Pair> take() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        // Takes the pair returned last, whose connections have had the least time to go stale.
        const Pair pair = idle.back();
        idle.pop_back();
        return pair;
      }
    }
    // Created outside the lock, so other transfers can take or return pairs meanwhile.
    Pair pair{curl_multi_init(), curl_easy_init()};
    if (pair.multi && pair.easy) return pair;
    close_pair(pair);
    return std::nullopt;
  }

  // Forgets the finished transfer's options (and its pointers into the caller's buffers);
  // the open connections stay.
  void give_back(Pair pair) {
    // Must come before the pair is put on the list, since another thread may take it at once.
    curl_easy_reset(pair.easy);
    {
      std::lock_guard guard(idle_mutex);
      // When eight pairs are idle already, a ninth is closed below, after the lock is released.
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(pair);
        return;
      }
    }
    close_pair(pair);
  }

  std::expected<Head, Failure> run(const Request& request, Transfer& transfer);
  CURLcode set_options(CURL* c, const Request& request, Transfer& transfer, curl_slist* headers,
                       char* error_buffer) const;
};

// Sets every option of one transfer: CURLE_OK, or the first option that failed.
CURLcode Transport::Impl::set_options(CURL* c, const Request& request, Transfer& transfer, curl_slist* headers,
                                      char* error_buffer) const {
  CURLcode setup = CURLE_OK;
  // Keeps the first failure; later options are then left alone.
  const auto set = [&](CURLoption option, auto value) {
    // curl_easy_setopt is variadic and cannot convert its argument, so each value must already
    // have the type libcurl reads: 1L, not 1.
    if (setup == CURLE_OK) setup = curl_easy_setopt(c, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  if (request.max_redirects > 0) {
    // A redirect never leaves TLS.
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_MAXREDIRS, request.max_redirects);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) set(CURLOPT_CAINFO, request.ca_file.c_str());
  // A timeout of 0 would mean libcurl's default rather than no time at all, so it becomes 1 ms.
  // Without a value that default applies.
  if (request.limits.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(request.limits.connect_timeout->count(), 1)));
  }
  set(CURLOPT_HTTPHEADER, headers);
  // libcurl keeps a pointer to the body instead of a copy, so the request must stay alive until
  // the transfer is over. The explicit size lets the body contain zero bytes. A POST without a
  // body states size 0, or libcurl would try to read one through its read callback.
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->c_str());
    // Setting the post fields turns the request into a POST; this restores the method name while
    // the body is still sent.
    if (request.method == Method::Get) set(CURLOPT_CUSTOMREQUEST, "GET");
  } else if (request.method == Method::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  // A proxy's answer to CONNECT is not the service's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress_call);
  set(CURLOPT_XFERINFODATA, &transfer);
  return setup;
}

std::expected<Head, Failure> Transport::Impl::run(const Request& request, Transfer& transfer) {
  const auto failure = [](Failure::Kind kind, std::string description) {
    return std::unexpected(Failure{kind, std::move(description), std::nullopt});
  };
  HeaderList headers;
  for (const Header& h : request.headers) {
    // A line break inside a name or value would start a header of its own, so the request fails
    // before a handle is taken.
    if (holds_control_character(h.name) || holds_control_character(h.value)) {
      return failure(Failure::Kind::Other, "invalid header value: " + h.name + " holds a control character");
    }
    if (!headers.add(h.name + ": " + h.value)) return failure(Failure::Kind::Setup, "curl_slist_append failed");
  }
  // Send a body at once, never wait for "100 Continue".
  if (request.body && !headers.add("Expect:")) return failure(Failure::Kind::Setup, "curl_slist_append failed");
  // No time left means no connection attempt; the failure then carries no head.
  if (request.limits.deadline && request.limits.deadline->count() <= 0) {
    return failure(Failure::Kind::TimedOut, "Operation timed out after 0 milliseconds");
  }

  auto pair = take();
  if (!pair) return failure(Failure::Kind::Setup, "curl_easy_init failed");
  CURL* c = pair->easy;
  // begin_body asks this handle for the content length.
  transfer.easy = c;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const CURLcode setup = set_options(c, request, transfer, headers.list, error_buffer);

  const CURLcode code = setup == CURLE_OK ? drive(*pair, transfer) : setup;
  // Done on failure as well, so the pair is not lost. The reset removes libcurl's pointers to
  // error_buffer and the header list while both still exist.
  give_back(*pair);

  if (setup != CURLE_OK) return failure(Failure::Kind::Setup, curl_easy_strerror(setup));
  if (!transfer.stop && code == CURLE_OK) {
    if (!transfer.head_complete) {
      transfer.end(Failure::Kind::Other, "no response head received");
    } else if (!transfer.body_started) {
      // An answer without a body, such as a 204, makes no call to on_body. The head is presented
      // here instead, so it can still be refused, and fetch_to_file still opens its target.
      transfer.begin_body();
    }
  }
  // Passes on the last bytes held back by the interval, also when the transfer failed.
  transfer.report(false);
  std::optional<Head> head;
  // A failure after the head arrived, such as TooLarge, thus still carries the status and headers.
  if (transfer.head_complete) head = transfer.head;
  if (transfer.stop) {
    transfer.stop->head = std::move(head);
    return std::unexpected(std::move(*transfer.stop));
  }
  if (code != CURLE_OK) {
    // The buffer holds details of this one transfer when libcurl wrote any; otherwise the code's
    // general text is used.
    std::string description = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    return std::unexpected(Failure{kind_of(code), std::move(description), std::move(head)});
  }
  // The head is present here: a successful code without a complete head has set stop above.
  return std::move(*head);
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Transport::~Transport() = default;

std::expected<std::shared_ptr<Transport>, std::string> Transport::create() {
  if (const CURLcode global = ensure_curl_initialised(); global != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(global)));
  }
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return std::unexpected(std::string("curl_share_init failed"));
  // All five calls run in the order written before the first code is checked. The user data is the
  // address of the Impl on the heap, which stays the same when the unique_ptr moves. On an early
  // return ~Impl frees the share.
  for (CURLSHcode code : {
           curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()),
           curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock),
           curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock),
           curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
           curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
       }) {
    if (code != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(code)));
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

std::expected<Response, Failure> Transport::fetch(const Request& request, const HeadCheck& check) {
  std::string body;
  // The lambda may refer to the local body because run returns only when the transfer is over.
  // After a failure the partial body is dropped.
  Transfer transfer{.limits = request.limits,
                    .cancelled = request.cancelled,
                    .on_head = check,
                    .on_data = [&body](std::string_view piece) -> std::expected<void, std::string> {
                      body.append(piece);
                      return {};
                    }};
  auto head = impl_->run(request, transfer);
  if (!head) return std::unexpected(std::move(head.error()));
  return Response{std::move(*head), std::move(body)};
}

std::expected<Head, Failure> Transport::fetch_to_file(const Request& request, const FileTarget& target) {
  // Set by on_head, which runs before the first on_data, so write_all does not see -1. This
  // function does not close the descriptor.
  int fd = -1;
  Transfer transfer{.limits = request.limits,
                    .cancelled = request.cancelled,
                    .on_head = [&](const Head& head, Limits& limits) -> std::expected<void, std::string> {
                      auto opened = target.open(head, limits);
                      if (!opened) return std::unexpected(std::move(opened.error()));
                      fd = *opened;
                      return {};
                    },
                    .on_data = [&fd](std::string_view piece) { return write_all(fd, piece); },
                    .on_progress = target.on_progress,
                    .progress_interval = target.progress_interval};
  return impl_->run(request, transfer);
}

std::expected<std::shared_ptr<Transport>, std::string> shared_transport() {
  static RetryCell<Transport> cell;
  return cell.get_or_try_init(&Transport::create);
}

std::optional<UrlParts> split_url(const std::string& url) {
  if (ensure_curl_initialised() != CURLE_OK) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    // A part the URL lacks becomes an empty string, not a failure of the whole split.
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || !text) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
}

}  // namespace quorin::platform::http
