#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "common/data_protection.h"

// The one way to send a text through a chat-completions provider.
namespace quorin::ai_optimizer {

// The rewritten text, or the error text for the user.
using OptimizeResult = std::expected<std::string, std::string>;

class ProviderClient {
 public:
  virtual ~ProviderClient() = default;

  // Sends `text` as the user message with `prompt` as the system message and `model` as
  // the model name, authorised by `api_key` (empty: sent without a key), within
  // `timeout_ms`. Completes with the first choice's content, white space trimmed, or an
  // error text. Called on the blocking or network pool, the request runs there in line;
  // otherwise on the network pool, and a task that must not block hands the wait on as well.
  virtual std::future<OptimizeResult> optimize(std::string text, std::string prompt, std::string api_key,
                                               std::string model, uint64_t timeout_ms) const = 0;

  // The provider id of a built-in client, the display name of any other.
  virtual std::string name() const = 0;
};

// "qwen", "zhipu", "doubao" and "deepseek" (exact bytes) get their built-in clients at
// their fixed endpoints without reading the catalogue; any other id the generic client of
// the first catalogue provider with that id (read with the key store `keys`). Fails with
// "Provider {id} 不存在".
std::expected<std::unique_ptr<ProviderClient>, std::string> create_provider(data_protection::KeyStore& keys,
                                                                            std::string_view provider_id);

}  // namespace quorin::ai_optimizer
