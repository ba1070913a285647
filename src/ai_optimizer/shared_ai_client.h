#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

// The client of every chat-completions request, over the program's one HTTP transport,
// which keeps connections open between requests, so calls to a service reuse them.
//
// Threads: `post_json` blocks; call it on the network or blocking pool, from any number of
// threads at once.
namespace quorin::ai_optimizer {

class AiHttpClient {
 public:
  struct Request {
    std::string url;      // http or https only; redirects are not followed
    std::string api_key;  // sent as "Authorization: Bearer <key>"; empty: no Authorization header
    std::string json_body;
    // The whole exchange, from connecting until the body has been read. 0 times out at once.
    uint64_t timeout_ms = 0;
  };

  // Reply bodies longer than this are not read: the transfer ends at the first byte past it.
  static constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

  // A reply whose head arrived. `body_error` tells why the body could not be read whole;
  // `body_too_large` that it was longer than kMaxReplyBytes (and `body` is then empty).
  struct Reply {
    long status = 0;
    std::string content_type;
    std::string body;
    std::optional<std::string> body_error;
    bool body_too_large = false;
  };

  // Why no reply head arrived.
  struct SendFailure {
    enum class Kind { TimedOut, Connect, Other };
    Kind kind = Kind::Other;
    std::string description;
  };

  ~AiHttpClient();
  AiHttpClient(const AiHttpClient&) = delete;
  AiHttpClient& operator=(const AiHttpClient&) = delete;

  static std::expected<std::shared_ptr<AiHttpClient>, std::string> create();

  // One POST with "Content-Type: application/json". A key holding a control character is
  // refused before anything is sent: it would end the header line.
  std::expected<Reply, SendFailure> post_json(const Request& request);

 private:
  struct Impl;
  explicit AiHttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide client, built on first use ("创建AI HTTP客户端失败: …" when that fails;
// the next call tries again) and kept until the process ends.
std::expected<std::shared_ptr<AiHttpClient>, std::string> shared_ai_client();

}  // namespace quorin::ai_optimizer
