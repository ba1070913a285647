#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

// The bodies exchanged with an OpenAI-compatible chat-completions endpoint: the request,
// the general reply and the more lenient deepseek reply that also carries reasoning text.
namespace quorin::ai_optimizer {

struct ChatMessage {
  std::string role;
  std::string content;

  bool operator==(const ChatMessage&) const = default;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<uint32_t> max_tokens;
  bool stream = false;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> think;
};

struct Usage {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;

  bool operator==(const Usage&) const = default;
};

struct ChatChoice {
  uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
};

struct ZhipuChatResponse {
  std::string id;
  std::vector<ChatChoice> choices;
  std::optional<Usage> usage;
};

struct DeepSeekMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
};

struct DeepSeekChatChoice {
  uint32_t index = 0;
  DeepSeekMessage message;
  std::optional<std::string> finish_reason;
};

struct DeepSeekChatResponse {
  std::optional<std::string> id;
  std::vector<DeepSeekChatChoice> choices;
  std::optional<Usage> usage;
};

// Compact JSON in field order; absent options are left out; the temperature in its
// shortest 32-bit form (1.0, 0.7); text as UTF-8 with only `"`, `\` and control
// characters escaped.
std::string write_chat_request(const ChatRequest& request);

// A whole reply document: keys exact, unknown keys skipped, a key given twice fails,
// nothing but white space after the value. Each record may also be an array of exactly
// its field values. Errors describe the problem for the log.
std::expected<ZhipuChatResponse, std::string> read_zhipu_response(std::string_view text);
std::expected<DeepSeekChatResponse, std::string> read_deepseek_response(std::string_view text);

}  // namespace quorin::ai_optimizer
