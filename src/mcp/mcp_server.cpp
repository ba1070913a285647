#include "mcp/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "build_config.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "mcp/mcp_connection.h"

namespace quorin::mcp {
namespace {

constexpr const char* kTarget = "quorin_lib::mcp::mcp_server";
constexpr const char* kListenHost = "127.0.0.1";
constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain; charset=utf-8";
// How long a connection may wait for its next request.
constexpr std::chrono::milliseconds kKeepAliveTimeout{5000};
// What one request may send in all: its head and a body at the cap, with room for the framing of
// a chunked body.
constexpr size_t kMaxRequestBytes = 2 * kMaxBodyBytes + 64 * 1024;
constexpr int kListenBacklog = SOMAXCONN;
// A request of this many bytes or more leaves enough free memory behind to be worth giving back.
constexpr size_t kLargeRequestBytes = 64 * 1024;
constexpr std::chrono::milliseconds kHeapTrimInterval{200};
constexpr const char* kBodyTooLong = "Failed to buffer the request body: length limit exceeded";
constexpr const char* kBodyUnreadable = "Failed to buffer the request body: error reading a body from connection";

HttpReply json_reply(int status, const RpcJson& value) { return HttpReply{status, kJsonType, to_wire_json(value)}; }

HttpReply error_reply(int status, const char* error) { return json_reply(status, RpcJson{{"error", error}}); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether a Content-Length value announces more than the cap; digits only, however many.
bool announces_too_long(const std::string& value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  return error == std::errc::result_out_of_range || length > kMaxBodyBytes;
}

}  // namespace

bool host_allowed(const std::optional<std::string>& host, uint16_t port) {
  if (!host) return false;
  const std::string with_port = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (*host == name || *host == std::string(name) + with_port) return true;
  }
  return false;
}

bool origin_allowed(const std::optional<std::string>& origin) {
  if (!origin || origin->empty()) return true;
  for (unsigned char c : *origin) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  const std::string_view value = *origin;
  const auto separator = value.find("://");
  if (separator == std::string_view::npos || !is_scheme(value.substr(0, separator))) return false;
  std::string_view authority = value.substr(separator + 3);
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!is_port(authority.substr(colon + 1))) return false;
  }
  return host == "127.0.0.1" || host == "localhost";
}

bool is_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view value = *content_type;
  value = trim(value.substr(0, value.find(';')));
  const std::string media = ascii_lower(value);
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string subtype = media.substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<HttpReply> check_request_head(const HttpRequestHead& head, uint16_t port) {
  // Before anything else: a page of another site that a rebound name points here names
  // that site, never the loopback, as its host.
  if (!host_allowed(head.host, port)) {
    logging::warn(kTarget, "[MCP] Host 验证失败: 非本地 Host");
    return error_reply(403, "Invalid host");
  }
  if (head.path == "/health") {
    if (head.method == "GET" || head.method == "HEAD") return std::nullopt;
    return HttpReply{405, "", ""};
  }
  if (head.path != "/message") return HttpReply{404, "", ""};
  if (head.method != "POST") return HttpReply{405, "", ""};
  if (!is_json_content_type(head.content_type)) {
    return HttpReply{415, kTextType, "Expected request with `Content-Type: application/json`"};
  }
  // Refused before the body is read: reading it would take the client's time, not ours.
  if (head.content_length && announces_too_long(*head.content_length)) return HttpReply{413, kTextType, kBodyTooLong};
  return std::nullopt;
}

HttpReply handle_message(McpContext& context, const HttpRequestHead& head, std::string_view body) {
  // An array that cannot be a request is only counted.
  const std::optional<size_t> array_length = json_array_length(body);
  std::optional<RpcJson> value;
  if (!array_length || *array_length == 4) {
    // A generic value: a key given twice keeps its last value.
    auto parsed = parse_json_sorted(body, keep_repeated_key);
    if (!parsed) return HttpReply{400, kTextType, "Failed to parse the request body as JSON: " + parsed.error()};
    value = std::move(*parsed);
  }
  if (!origin_allowed(head.origin)) {
    logging::warn(kTarget, "[MCP] Origin 验证失败: 非本地 Origin");
    return error_reply(403, "Invalid origin");
  }
  return HttpReply{
      200, kJsonType,
      to_wire_json(value ? dispatch_json_rpc(context, std::move(*value)) : refuse_array_of_length(*array_length))};
}

HttpReply handle_health(McpContext& context) {
  const size_t queue_length = context.jobs.job_queue_length();
  const bool worker_running = context.worker.is_job_worker_running();
  RpcJson health = {
      {"port", MCP_PORT},
      {"protocol_version", kProtocolVersion},
      {"queue_length", queue_length},
      {"service", kServiceName},
      {"status", "ok"},
      {"version", build::kVersion},
      {"worker_running", worker_running},
  };
  return json_reply(200, health);
}

namespace {

// What the handlers need of the connection that the current thread serves.
struct ConnectionPeer {
  RequestStream& stream;
  ConnectionSlots::Slot& slot;
  // The request being served is the last the connection takes.
  bool last_request = false;
  // Set by an answer after which the connection must end (its body was left unread or refused).
  bool close_after_answer = false;
};
thread_local ConnectionPeer* current_connection = nullptr;

// httplib hands each accepted connection to its task queue on the accepting thread. This one
// runs the hand-over right there, so that the server can check and count the connection and
// refuse it before it takes a thread; the server then serves it on a thread of its own.
class AcceptingThread : public httplib::TaskQueue {
 public:
  explicit AcceptingThread(ConnectionThreads& threads) : threads_(threads) {}
  void enqueue(std::function<void()> hand_over) override { hand_over(); }
  void shutdown() override { threads_.join_all(); }

 private:
  ConnectionThreads& threads_;
};

std::string refusal(int status, const char* reason, const char* error) {
  const std::string body = fmt::format(R"({{"error":"{}"}})", error);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     reason, kJsonType, body.size(), body);
}

std::optional<platform::system::SocketEndpoint> end_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0 || address.sin_family != AF_INET) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return platform::system::socket_endpoint(text, ntohs(address.sin_port));
}

}  // namespace

// httplib's server with a way to close a listener that never served, and to stop one that
// is just starting (its own stop does nothing until the serve loop runs). It serves each
// connection itself: the library would give a connection one of a fixed number of threads for as
// long as its client keeps sending, however slowly.
class LoopbackServer : public httplib::Server {
 public:
  LoopbackServer(McpServerLimits limits, SocketOwnerLookup owner_of)
      : limits_(limits),
        owner_of_(std::move(owner_of)),
        slots_(limits.max_connections, limits.reserve_connections, limits.replace_after),
        warnings_(limits.warning_interval) {
    new_task_queue = [this] { return new AcceptingThread(threads_); };
  }

  // The library listens with a backlog of 5: a burst of clients connecting at once would see
  // connections dropped. Listening again on the bound socket widens the queue.
  bool widen_backlog() { return ::listen(svr_sock_, kListenBacklog) == 0; }

  void close_listener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    // Wakes a serve loop blocked in accept, which then sees the closed listener and ends.
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

 private:
  // Called on the accepting thread: whatever is refused here has taken no slot and no thread.
  bool process_and_close_socket(socket_t sock) override {
    if (!from_own_user(sock)) {
      refuse_connection(sock, refusal(403, "Forbidden", "Invalid user"));
      return false;
    }
    const auto admission = slots_.admit(sock);
    if (admission == ConnectionSlots::Admission::refused) {
      warn_limited("full", "[MCP] 连接过多: 拒绝新连接");
      refuse_connection(sock, refusal(503, "Service Unavailable", "Too many connections"));
      return false;
    }
    if (admission == ConnectionSlots::Admission::replaced_another) {
      warn_limited("replaced", "[MCP] 连接已满: 关闭等待请求最久的连接");
    }
    threads_.start([this, sock] {
      const bool linger = serve_connection(sock);
      // Released before the peer can see the end, so that it may connect again at once.
      slots_.release(sock);
      close_connection(sock, linger);
    });
    return true;
  }

  // The peer's socket is the one whose local end is this connection's remote end, and whose
  // remote end is ours.
  bool from_own_user(int sock) {
    const auto peer = end_of(sock, true);
    const auto self = end_of(sock, false);
    std::optional<uid_t> owner;
    if (peer && self) owner = owner_of_(*peer, *self);
    if (!owner) {
      warn_limited("unknown", "[MCP] 连接验证失败: 无法确定对端的用户");
    } else if (*owner != own_uid_) {
      warn_limited(fmt::format("uid {}", *owner),
                   fmt::format("[MCP] 连接验证失败: 对端用户 uid={} 不是当前用户", *owner));
    }
    return owner == own_uid_;
  }

  void warn_limited(const std::string& kind, const std::string& text) {
    const auto held_back = warnings_.pass(kind);
    if (!held_back) return;
    logging::warn(kTarget, *held_back == 0 ? text : fmt::format("{}（此前另有 {} 次未记录）", text, *held_back));
  }

  // Serves the requests of one connection; true when it ends on an answer that left part of the
  // request unread.
  bool serve_connection(socket_t sock) {
    RequestStream stream(sock);
    ConnectionPeer peer{stream, slots_.slot_of(sock)};
    current_connection = &peer;
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.wait_for_request(kKeepAliveTimeout, stopping)) break;
      stream.start_request(std::chrono::steady_clock::now() + limits_.request_deadline, kMaxRequestBytes);
      bool closed = false;
      peer.last_request = left == 1;
      const bool served = process_request(stream, left == 1, closed, {});
      if (stream.request_bytes() >= kLargeRequestBytes) heap_.after_large_request();
      if (!served || closed || peer.close_after_answer) break;
      peer.slot.waiting();
    }
    current_connection = nullptr;
    heap_.after_connection();
    return peer.close_after_answer && !stream.expired();
  }

  McpServerLimits limits_;
  SocketOwnerLookup owner_of_;
  const uid_t own_uid_ = ::geteuid();
  ConnectionSlots slots_;
  WarningLimiter warnings_;
  HeapReturn heap_{kHeapTrimInterval};
  ConnectionThreads threads_;
};

struct McpHttpServer::Impl {
  Impl(McpContext c, SocketOwnerLookup lookup, McpServerLimits limits)
      : context(c), server(limits, std::move(lookup)) {}
  ~Impl() { server.close_listener(); }

  McpContext context;
  LoopbackServer server;
  uint16_t port = 0;
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
};

namespace {

// The headers that the checks read, each the first of its name, taken in one pass: the library
// finds each name anew through a tree compared letter by letter, case folded, a dozen times a
// request otherwise.
struct RequestHeaders {
  HttpRequestHead head;
  size_t lengths = 0;  // Content-Length headers
  size_t codings = 0;  // Transfer-Encoding headers
  std::string transfer_encoding;
  std::string connection;
};

bool same_name(std::string_view name, std::string_view known) {
  return name.size() == known.size() && std::equal(name.begin(), name.end(), known.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) ==
                  (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

RequestHeaders headers_of(const httplib::Request& req) {
  RequestHeaders headers{HttpRequestHead{req.method, req.path, {}, {}, {}, {}}};
  HttpRequestHead& head = headers.head;
  bool connection_seen = false;
  // Headers of one name, whatever their case, follow each other in the order they came.
  for (const auto& [name, value] : req.headers) {
    const auto first = [&value](auto& slot, bool seen) {
      if (!seen) slot = value;
    };
    if (same_name(name, "Host")) {
      first(head.host, head.host.has_value());
    } else if (same_name(name, "Origin")) {
      first(head.origin, head.origin.has_value());
    } else if (same_name(name, "Content-Type")) {
      first(head.content_type, head.content_type.has_value());
    } else if (same_name(name, "Content-Length")) {
      first(head.content_length, headers.lengths++ > 0);
    } else if (same_name(name, "Transfer-Encoding")) {
      first(headers.transfer_encoding, headers.codings++ > 0);
    } else if (same_name(name, "Connection")) {
      first(headers.connection, std::exchange(connection_seen, true));
    }
  }
  return headers;
}

// The answer is the last on its connection, and says so: a client that took the connection for
// open would send its next request into a closing socket and never see an answer.
void end_connection_after(const RequestHeaders& headers, httplib::Response& res) {
  if (!current_connection) return;
  current_connection->close_after_answer = true;
  // The library says it itself on a connection's last request and when the client asked.
  if (!current_connection->last_request && headers.connection != "close") res.set_header("Connection", "close");
}

// The request says where its body ends in one way only: one Content-Length of digits, or a
// Transfer-Encoding of exactly "chunked", or neither (no body). Any other framing is read one way
// here and another by whatever stands between the client and us, and the rest of the message
// would be taken for a request of its own; the answer then ends the connection.
std::optional<HttpReply> check_framing(const RequestHeaders& headers) {
  const size_t lengths = headers.lengths;
  const size_t codings = headers.codings;
  const auto refuse = [](const char* why) {
    return HttpReply{400, kTextType, std::string("Invalid request framing: ") + why};
  };
  if (lengths > 0 && codings > 0) return refuse("Transfer-Encoding together with Content-Length");
  if (lengths > 1) return refuse("more than one Content-Length");
  if (lengths == 1) {
    const std::string& length = *headers.head.content_length;
    if (length.empty() || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse("a Content-Length that is not a number");
    }
  }
  if (codings > 1 || (codings == 1 && ascii_lower(trim(headers.transfer_encoding)) != "chunked")) {
    return refuse("a Transfer-Encoding other than chunked");
  }
  return std::nullopt;
}

bool has_body(const RequestHeaders& headers) { return headers.lengths > 0 || headers.codings > 0; }

// The body of "/message", at most kMaxBodyBytes after any content coding is undone; none, with
// the answer to give, when it is longer or cannot be read.
std::expected<RequestBody, HttpReply> read_body(const RequestHeaders& headers, const httplib::ContentReader& read) {
  RequestBody body;
  // A request without either header has no body; the library would read until the peer closes.
  if (!has_body(headers)) return body;
  // One allocation for a body of announced length (at most the cap: a longer one was refused).
  if (const auto& length = headers.head.content_length) {
    uint64_t announced = 0;
    std::from_chars(length->data(), length->data() + length->size(), announced);
    body.reserve(std::min<uint64_t>(announced, kMaxBodyBytes));
  }
  bool too_long = false;
  const bool complete = read([&](const char* data, size_t size) {
    too_long = size > kMaxBodyBytes - body.size();
    if (too_long) return false;
    body.insert(body.end(), data, data + size);
    return true;
  });
  const auto framing = current_connection ? current_connection->stream.chunked_verdict() : std::nullopt;
  if (too_long || framing == ChunkedFraming::Verdict::too_long) {
    return std::unexpected(HttpReply{413, kTextType, kBodyTooLong});
  }
  if (!complete) return std::unexpected(HttpReply{400, kTextType, kBodyUnreadable});
  return body;
}

// The request is whole: its connection is not to be replaced while it is answered.
void answering() {
  if (current_connection) current_connection->slot.answering();
}

void send(HttpReply reply, httplib::Response& res) {
  res.status = reply.status;
  if (reply.content_type.empty()) return;
  // The library's setter would copy the body; the header it sets is all that is wanted of it.
  res.set_content("", 0, reply.content_type);
  res.body = std::move(reply.body);
}

void configure(McpHttpServer::Impl& impl) {
  httplib::Server& server = impl.server;
  // SO_REUSEADDR alone: httplib's default also sets SO_REUSEPORT, with which a second
  // listener could share the port without an error.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_payload_max_length(kMaxBodyBytes);
  // An answer goes out in two writes (head, body): without this the second waits for the
  // peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);

  server.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
    const RequestHeaders headers = headers_of(req);
    auto reply = check_framing(headers);
    if (!reply) reply = check_request_head(headers.head, impl.port);
    if (!reply) {
      if (headers.codings > 0 && current_connection) current_connection->stream.expect_chunked_body(kMaxBodyBytes);
      // Only "/message" reads a body: one sent with another request would be taken for the next.
      if (req.path != "/message" && has_body(headers)) end_connection_after(headers, res);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    send(*reply, res);
    // A body that was not read would be taken for the next request on the connection.
    if (has_body(headers)) end_connection_after(headers, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Only the library's own refusals of a body come without a text.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      res.set_content(kBodyTooLong, kTextType);
    } else if (res.status == 400) {
      res.set_content(kBodyUnreadable, kTextType);
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Whatever escapes a handler is answered with a bare 500: the library's own answer would
  // carry the exception's text to the client in a header.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    logging::error(kTarget, "[MCP] 处理请求时发生异常");
    res.status = 500;
    res.headers.clear();
    res.body.clear();
  });
  server.Post("/message",
              [&impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                const RequestHeaders headers = headers_of(req);
                auto body = read_body(headers, read);
                if (!body) {
                  end_connection_after(headers, res);
                  send(std::move(body.error()), res);
                  return;
                }
                answering();
                send(handle_message(impl.context, headers.head, std::string_view(body->data(), body->size())), res);
              });
  server.Get("/health", [&impl](const httplib::Request&, httplib::Response& res) {
    answering();
    send(handle_health(impl.context), res);
  });
}

}  // namespace

McpHttpServer::McpHttpServer(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}

McpHttpServer::~McpHttpServer() = default;

std::expected<std::shared_ptr<McpHttpServer>, std::string> McpHttpServer::bind(uint16_t port, McpContext context,
                                                                               SocketOwnerLookup owner_of,
                                                                               McpServerLimits limits) {
  auto impl = std::make_unique<Impl>(context, std::move(owner_of), limits);
  configure(*impl);
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = impl->server.bind_to_any_port(kListenHost);
  } else if (!impl->server.bind_to_port(kListenHost, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int error = errno;
    return std::unexpected(error != 0 ? io_error_text(error) : std::string("bind failed"));
  }
  if (!impl->server.widen_backlog()) return std::unexpected(io_error_text(errno));
  impl->port = static_cast<uint16_t>(bound);
  return std::shared_ptr<McpHttpServer>(new McpHttpServer(std::move(impl), static_cast<uint16_t>(bound)));
}

void McpHttpServer::serve() {
  std::thread([impl = impl_] {
    impl->server.listen_after_bind();
    logging::info(kTarget, "[MCP] 服务器已停止");
    impl->ended.set_value();
  }).detach();
}

void McpHttpServer::shut_down() {
  logging::info(kTarget, "[MCP] 收到关闭信号");
  impl_->server.close_listener();
}

bool McpHttpServer::wait_ended(std::chrono::milliseconds limit) const {
  return impl_->ended_future.wait_for(limit) == std::future_status::ready;
}

McpServerSlot& mcp_server_slot() {
  static McpServerSlot* slot = new McpServerSlot();
  return *slot;
}

}  // namespace quorin::mcp
