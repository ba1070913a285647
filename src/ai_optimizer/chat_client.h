#pragma once

#include <optional>
#include <string>

#include "ai_optimizer/provider_client.h"

// The five provider clients are one request routine; what sets them apart is this table.
namespace quorin::ai_optimizer {

enum class ReplyRead {
  TextAsDeepSeek,  // body decoded in its character set, then the lenient deepseek shape
  TextAsZhipu,     // body decoded in its character set, then the general shape
  BytesAsZhipu,    // raw body bytes as UTF-8 JSON of the general shape; an unreadable body is a failed read
};

enum class RawBodyLog { None, TraceAsReceived, DebugIndented };

struct ClientProfile {
  std::string name;
  std::string tag;  // leads every log line: "[DeepSeek]"
  std::string log_target;
  std::string base_url;  // "/chat/completions" is appended as it is
  float temperature = 1.0f;
  std::optional<bool> think;
  // Request parameters, address, timings and status are logged, with a stopwatch.
  bool logs_exchange = true;
  ReplyRead reply_read = ReplyRead::TextAsZhipu;
  RawBodyLog raw_body_log = RawBodyLog::None;
  bool parse_error_logs_body = true;
  bool logs_reasoning = false;
  // Fails with "AI未返回有效内容" when the content is absent or blank.
  bool requires_content = false;
};

ClientProfile deepseek_profile();
ClientProfile qwen_profile();
ClientProfile zhipu_profile();
ClientProfile doubao_profile();
ClientProfile generic_profile(const std::string& display_name, std::string base_url);

// Blocking: one request and its reply, as the profile says.
OptimizeResult run_chat(const ClientProfile& profile, const std::string& text, const std::string& prompt,
                        const std::string& api_key, const std::string& model, uint64_t timeout_ms);

class ChatClient : public ProviderClient {
 public:
  explicit ChatClient(ClientProfile profile) : profile_(std::move(profile)) {}
  std::future<OptimizeResult> optimize(std::string text, std::string prompt, std::string api_key, std::string model,
                                       uint64_t timeout_ms) const override;
  std::string name() const override { return profile_.name; }

 private:
  ClientProfile profile_;
};

}  // namespace quorin::ai_optimizer
