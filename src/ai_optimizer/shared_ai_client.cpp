/*
 * Sends one JSON POST over the shared transport and sorts the outcome in two. Once a reply head
 * has arrived, the caller gets a Reply with its status, even if the body then failed; without a
 * head it gets a SendFailure of one of three coarse kinds. shared_ai_client() hands out one client
 * from a static cell, and that client holds on to the transport it was created with.
 */
#include "ai_optimizer/shared_ai_client.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "common/retry_cell.h"
#include "platform/http/http_transport.h"

namespace quorin::ai_optimizer {
namespace {

// The cast matters: where char is signed, a UTF-8 byte such as 0xE4 would be negative and pass for
// a value below 0x20. Tab (0x09) is refused as well.
bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

AiHttpClient::SendFailure::Kind failure_kind(platform::http::Failure::Kind kind) {
  using Kind = platform::http::Failure::Kind;
  using Out = AiHttpClient::SendFailure::Kind;
  switch (kind) {
    case Kind::TimedOut:
    case Kind::ConnectTimedOut:
    case Kind::Stalled: return Out::TimedOut;
    case Kind::CouldNotResolveProxy:
    case Kind::CouldNotResolve:
    case Kind::CouldNotConnect:
    case Kind::TlsFailed: return Out::Connect;
    // Groups the remaining kinds, and a kind added to the transport later lands here without a
    // compile error.
    default: return Out::Other;
  }
}

}  // namespace

struct AiHttpClient::Impl {
  std::shared_ptr<platform::http::Transport> transport;
};

AiHttpClient::AiHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, after Impl is defined, because unique_ptr needs the complete type to delete it.
AiHttpClient::~AiHttpClient() = default;

std::expected<std::shared_ptr<AiHttpClient>, std::string> AiHttpClient::create() {
  auto transport = platform::http::shared_transport();
  if (!transport) return std::unexpected(transport.error());
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<AiHttpClient>(new AiHttpClient(std::make_unique<Impl>(Impl{std::move(*transport)})));
}

std::expected<AiHttpClient::Reply, AiHttpClient::SendFailure> AiHttpClient::post_json(const Request& request) {
  if (holds_control_character(request.api_key)) {
    return std::unexpected(
        SendFailure{SendFailure::Kind::Other, "invalid header value: the API key holds a control character"});
  }
  // Limits beyond what a duration holds are clamped, not read as "none".
  constexpr auto kLongest = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
  // Without the clamp, a timeout_ms of 2^64 - 1 would turn into -1 ms in the signed duration.
  platform::http::Request out{
      .method = platform::http::Method::Post,
      .url = request.url,
      .body = request.json_body,
      .limits = {.max_body_bytes = kMaxReplyBytes,
                 .deadline = std::chrono::milliseconds(std::min(request.timeout_ms, kLongest))}};
  // Local model servers (ollama, LM Studio) need no key; "Bearer " with nothing after it
  // would be a malformed credential.
  if (!request.api_key.empty()) out.headers.push_back({"Authorization", "Bearer " + request.api_key});
  out.headers.push_back({"Content-Type", "application/json"});

  auto answer = impl_->transport->fetch(out);
  if (answer) {
    auto content_type = answer->head.header("content-type");
    return Reply{answer->head.status, content_type.value_or(""), std::move(answer->body), std::nullopt, false};
  }
  auto& failure = answer.error();
  // The test is on the head, not on the kind: a timeout while the body is being read still returns
  // a Reply, with its status and a body_error.
  if (!failure.head) return std::unexpected(SendFailure{failure_kind(failure.kind), std::move(failure.description)});
  // The head arrived; the body could not be read whole.
  auto content_type = failure.head->header("content-type");
  return Reply{failure.head->status, content_type.value_or(""), std::string(), std::move(failure.description),
               failure.kind == platform::http::Failure::Kind::TooLarge};
}

std::expected<std::shared_ptr<AiHttpClient>, std::string> shared_ai_client() {
  static RetryCell<AiHttpClient> cell;
  auto client = cell.get_or_try_init(&AiHttpClient::create);
  if (!client) return std::unexpected("创建AI HTTP客户端失败: " + client.error());
  return client;
}

}  // namespace quorin::ai_optimizer
