/*
 * Translates between the chat records and JSON, writing the request and reading the two reply
 * shapes. A reply is first parsed into a JSON tree, with `refuse_reply_repeat` deciding which
 * repeated keys are errors, and then a `JsonObjectReader` fills the record field by field. Nested
 * records go through the `JsonDecoder` specialisations, which have to be declared before the code
 * that uses them, inner records first. The first stage that fails returns its error text, and no
 * partly filled record gets out.
 */
#include "ai_optimizer/chat_records.h"

namespace quorin {
namespace {

constexpr auto kExact = JsonObjectReader::ArrayForm::Exact;

// A reply may repeat keys that no record here names (services add their own members); a
// repeated key of the reply's own records is refused, as it leaves the value in doubt.
// Depths: 1 the reply, 2 the usage, 3 a choice, 4 its message.
bool refuse_reply_repeat(size_t depth, std::string_view key) {
  // A choice sits at depth 3 because the `choices` array takes a level of its own. The test knows
  // the depth but not the parent: a second "content" is refused at depth 4 and tolerated at depth
  // 1, and a repeated "total_tokens" is refused in any object at depth 2.
  switch (depth) {
    case 1: return key == "id" || key == "choices" || key == "usage";
    case 2: return key == "prompt_tokens" || key == "completion_tokens" || key == "total_tokens";
    case 3: return key == "index" || key == "message" || key == "finish_reason";
    case 4: return key == "role" || key == "content" || key == "reasoning_content";
    default: return false;
  }
}

}  // namespace

template <>
struct JsonDecoder<ai_optimizer::ChatMessage> {
  static std::expected<ai_optimizer::ChatMessage, std::string> decode(const Json& v) {
    ai_optimizer::ChatMessage m;
    // The number is the count of fields read below. The calls follow the field order, which gives
    // the positions in the array form, so a new field needs both changed.
    JsonObjectReader r(v, "ChatMessage", 2, kExact);
    r.required("role", m.role).required("content", m.content);
    if (!r.ok()) return std::unexpected(r.error());
    return m;
  }
};

template <>
struct JsonDecoder<ai_optimizer::Usage> {
  static std::expected<ai_optimizer::Usage, std::string> decode(const Json& v) {
    ai_optimizer::Usage u;
    JsonObjectReader r(v, "Usage", 3, kExact);
    r.required("prompt_tokens", u.prompt_tokens)
        .required("completion_tokens", u.completion_tokens)
        .required("total_tokens", u.total_tokens);
    if (!r.ok()) return std::unexpected(r.error());
    return u;
  }
};

// Its message is decoded by the `ChatMessage` specialisation above, so an error in the message
// fails the choice and with it the whole reply.
template <>
struct JsonDecoder<ai_optimizer::ChatChoice> {
  static std::expected<ai_optimizer::ChatChoice, std::string> decode(const Json& v) {
    ai_optimizer::ChatChoice c;
    JsonObjectReader r(v, "ChatChoice", 3, kExact);
    r.required("index", c.index).required("message", c.message).required("finish_reason", c.finish_reason);
    if (!r.ok()) return std::unexpected(r.error());
    return c;
  }
};

// Both texts go into optional fields, which keeps an absent text distinct from an empty one.
template <>
struct JsonDecoder<ai_optimizer::DeepSeekMessage> {
  static std::expected<ai_optimizer::DeepSeekMessage, std::string> decode(const Json& v) {
    ai_optimizer::DeepSeekMessage m;
    JsonObjectReader r(v, "DeepSeekMessage", 3, kExact);
    r.required("role", m.role).required("content", m.content).required("reasoning_content", m.reasoning_content);
    if (!r.ok()) return std::unexpected(r.error());
    return m;
  }
};

// `finish_reason` is optional here, while `ChatChoice` holds it as a plain string.
template <>
struct JsonDecoder<ai_optimizer::DeepSeekChatChoice> {
  static std::expected<ai_optimizer::DeepSeekChatChoice, std::string> decode(const Json& v) {
    ai_optimizer::DeepSeekChatChoice c;
    JsonObjectReader r(v, "DeepSeekChatChoice", 3, kExact);
    r.required("index", c.index).required("message", c.message).required("finish_reason", c.finish_reason);
    if (!r.ok()) return std::unexpected(r.error());
    return c;
  }
};

}  // namespace quorin

namespace quorin::ai_optimizer {

std::string write_chat_request(const ChatRequest& request) {
  Json messages = Json::array();
  for (const auto& m : request.messages) {
    Json message = Json::object();
    message["role"] = m.role;
    message["content"] = m.content;
    messages.push_back(std::move(message));
  }
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  // Goes through `f32_json` because a float widened to double would show its rounding: 0.7f would
  // be written as 0.699999988079071.
  if (request.temperature) body["temperature"] = f32_json(*request.temperature);
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  body["stream"] = request.stream;
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  // Tests whether a value is present, not whether it is true, so false is still written to the
  // request.
  if (request.think) body["think"] = *request.think;
  return to_compact_json(body);
}

std::expected<ZhipuChatResponse, std::string> read_zhipu_response(std::string_view text) {
  // Syntax errors and refused repeats end here, before any field is looked at; missing or mistyped
  // fields show up in the reader below.
  auto doc = parse_json_strict(text, refuse_reply_repeat);
  if (!doc) return std::unexpected(doc.error());
  ZhipuChatResponse out;
  JsonObjectReader r(*doc, "ZhipuChatResponse", 3, kExact);
  r.required("id", out.id).required("choices", out.choices).required("usage", out.usage);
  if (!r.ok()) return std::unexpected(r.error());
  return out;
}

// Takes the same steps as the general reader. The leniency comes only from the record types, whose
// id, content and finish reason are optional.
std::expected<DeepSeekChatResponse, std::string> read_deepseek_response(std::string_view text) {
  auto doc = parse_json_strict(text, refuse_reply_repeat);
  if (!doc) return std::unexpected(doc.error());
  DeepSeekChatResponse out;
  JsonObjectReader r(*doc, "DeepSeekChatResponse", 3, kExact);
  r.required("id", out.id).required("choices", out.choices).required("usage", out.usage);
  if (!r.ok()) return std::unexpected(r.error());
  return out;
}

}  // namespace quorin::ai_optimizer
