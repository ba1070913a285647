#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/mcp_rpc.h"
#include "platform/system/socket_owner.h"

// The network side of the MCP server: HTTP on the IPv4 loopback address only, POST "/message"
// with JSON-RPC and GET "/health". Before anything else the socket at the far end of a new
// connection must belong to the user running the server: any other account on the machine
// could otherwise have every file this user can read transcribed, and read the text, or hold
// the server's connections so that the user's own requests find no room. Then every request
// must frame its body unambiguously and name the loopback host (a guard against DNS
// rebinding); "/message" then needs a JSON body of at most kMaxBodyBytes, however it travels (a
// length announced above it, or a chunk that would pass it, is refused before it is read), and
// a local Origin, if any.
//
// A local program of the user's own that sends slowly, or not at all, must not hold the server
// either: each connection has a thread of its own, each request a deadline, and the user's
// connections are counted, a new one taking the place of one that has long waited for its
// request once all are taken.
//
// Threads: the server answers each connection on a thread of its own and accepts on a thread
// of its own until shut down; shut_down may be called from any thread and does not wait.
namespace quorin::mcp {

// The one port the server listens on, whatever mcp_config.json says.
inline constexpr uint16_t MCP_PORT = 36058;
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr const char* kServiceName = "quorin-mcp";

// One answer as it goes out.
struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The request as the checks see it; a header that is absent is none (the first value counts).
struct HttpRequestHead {
  std::string method;
  std::string path;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;
};

// The value of a Host header that names this server: "127.0.0.1" or "localhost", with or
// without ":" and the port.
bool host_allowed(const std::optional<std::string>& host, uint16_t port);
// No Origin, an empty one, or one whose host is exactly "127.0.0.1" or "localhost".
bool origin_allowed(const std::optional<std::string>& origin);
// application/json or application/<anything>+json, letter case ignored, parameters allowed.
bool is_json_content_type(const std::optional<std::string>& content_type);

// The answer decided from the request line and headers alone (wrong host, unknown path,
// wrong method, no JSON media type, a body announced longer than kMaxBodyBytes), or none when
// the body is to be read.
std::optional<HttpReply> check_request_head(const HttpRequestHead& head, uint16_t port);
// POST "/message" once its body has been read: 400 for a body that is not JSON (or that the
// reader refuses: nested too deep, a number out of range), 403 for a foreign Origin, else
// 200 with the JSON-RPC answer.
HttpReply handle_message(McpContext& context, const HttpRequestHead& head, std::string_view body);
// GET "/health": 200 with the health record.
HttpReply handle_health(McpContext& context);

// The owner of the socket with the given local and remote ends, none when unknown. Called on
// the accepting thread, once per connection.
using SocketOwnerLookup = std::function<std::optional<uid_t>(const platform::system::SocketEndpoint& local,
                                                             const platform::system::SocketEndpoint& remote)>;

// What the server grants its clients.
struct McpServerLimits {
  // From the first byte of a request until its answer is written; a request still unfinished
  // then is dropped with its connection.
  std::chrono::milliseconds request_deadline{10'000};
  // The user's connections open at once. Past it a new connection takes the place of the one
  // that has waited longest for its request, when that one has waited at least `replace_after`,
  // or else one of `reserve_connections` places more. A new connection that finds none to
  // replace and every reserve place taken is answered 503 and closed.
  size_t max_connections = 64;
  size_t reserve_connections = 16;
  std::chrono::milliseconds replace_after{1'000};
  // Warnings about refused connections: at most one of a kind per interval.
  std::chrono::milliseconds warning_interval{10'000};
};

// A listener bound on 127.0.0.1 that serves once `serve` is called, until `shut_down`.
class McpHttpServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) with SO_REUSEADDR alone, so that a port that
  // another socket holds, even one with SO_REUSEPORT, is refused. The error is the system's.
  // A connection is served only when `owner_of` its peer's socket is this process's user;
  // otherwise, or when the owner is unknown, it is answered 403 if it takes the answer at once,
  // and closed as soon as it is accepted.
  static std::expected<std::shared_ptr<McpHttpServer>, std::string> bind(
      uint16_t port, McpContext context, SocketOwnerLookup owner_of = platform::system::socket_owner_uid,
      McpServerLimits limits = {});
  ~McpHttpServer();

  uint16_t port() const { return port_; }
  // Serves on a thread of its own; logs "[MCP] 服务器已停止" when the serve ends.
  void serve();
  // Stops taking connections; the requests in progress finish. Does not wait.
  void shut_down();
  // Whether the serve ended (after shut_down) within `limit`.
  bool wait_ended(std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit McpHttpServer(std::unique_ptr<Impl> impl, uint16_t port);
  std::shared_ptr<Impl> impl_;
  uint16_t port_;
};

// The process's server slot: it holds the server exactly while the server counts as running.
// The lock serialises start, stop and the status query.
struct McpServerSlot {
  std::mutex mutex;
  std::shared_ptr<McpHttpServer> server;
};
McpServerSlot& mcp_server_slot();

}  // namespace quorin::mcp
