/*
 * Carries out one chat-completion exchange with an AI provider and gives back either the trimmed
 * answer or a short message for the user. `run_chat` goes through sending, the status check,
 * reading the body and the content checks in that order, and the first step to fail ends the run
 * with its own message. A `ClientProfile` travels through the steps and settles the address, the
 * reply shape and how much is logged, so providers differ in data and not in code.
 * `ChatClient::optimize` wraps the routine in a future and chooses the thread it runs on. Causes
 * of read and parse failures go to the log only.
 */
#include "ai_optimizer/chat_client.h"

#include <chrono>

#include <fmt/format.h>

#include "ai_optimizer/chat_records.h"
#include "ai_optimizer/http_text.h"
#include "ai_optimizer/shared_ai_client.h"
#include "ai_providers/default_providers.h"
#include "common/log.h"
#include "common/quoted.h"
#include "common/runtime.h"
#include "common/unicode.h"

namespace quorin::ai_optimizer {
namespace {

using Clock = std::chrono::steady_clock;
using ai_providers::BuiltinService;

constexpr uint32_t kMaxTokens = 1024;
// Counted in characters, not bytes: a preview of 200 Chinese characters takes about 600 bytes.
constexpr size_t kReasoningPreviewChars = 200;

// Keeps a value of false apart from no value in the log: `Some(false)` means the key is sent as
// false, `None` that it is left out of the request.
std::string optional_text(const std::optional<bool>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string optional_text(const std::optional<float>& v) {
  return v ? fmt::format("Some({})", f32_text(*v)) : std::string("None");
}

// The parts of either reply shape that the routine goes on with.
struct ReplyContent {
  // Kept apart from `content` because the two cases end differently: a reply without choices
  // always fails, while a choice without content fails only if the profile has `requires_content`.
  bool has_choice = false;
  std::optional<std::string> content;
  // Set only from the deepseek shape; the general shape has no such field.
  std::optional<std::string> reasoning;
  std::optional<Usage> usage;
};

// Reduces either shape to its first choice; further choices are dropped. An empty `choices` array
// is no error at this point, `run_chat` turns it into one.
std::expected<ReplyContent, std::string> read_reply(ReplyRead how, std::string_view body) {
  ReplyContent out;
  if (how == ReplyRead::TextAsDeepSeek) {
    auto reply = read_deepseek_response(body);
    if (!reply) return std::unexpected(reply.error());
    out.usage = reply->usage;
    if (!reply->choices.empty()) {
      out.has_choice = true;
      out.content = std::move(reply->choices.front().message.content);
      out.reasoning = std::move(reply->choices.front().message.reasoning_content);
    }
    return out;
  }
  // Both Zhipu modes end up here. They differ only in how the caller prepared the body, not in the
  // shape that is read.
  auto reply = read_zhipu_response(body);
  if (!reply) return std::unexpected(reply.error());
  out.usage = reply->usage;
  if (!reply->choices.empty()) {
    out.has_choice = true;
    out.content = std::move(reply->choices.front().message.content);
  }
  return out;
}

// Cuts only between characters, so the log never gets half a UTF-8 sequence from the cut. With n =
// 2 and "a智b", `i` goes 0, 1, 4 and the result is the four bytes of "a智".
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp;
    const size_t length = unicode::decode_utf8_at(text, i, cp);
    // A length of 0 marks a byte that does not decode; it counts as one character, and stepping
    // over it keeps the loop from standing still.
    i += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, i));
}

// Sends the request and waits for the reply head. A failure to send becomes the text the
// user sees: a timeout and a refused connection have their own.
std::expected<AiHttpClient::Reply, std::string> send_chat(const ClientProfile& p, const std::string& text,
                                                          const std::string& prompt, const std::string& api_key,
                                                          const std::string& model, uint64_t timeout_ms) {
  const auto& target = p.log_target;
  // The prompt goes first as the system message and the user's text second. Options left at
  // `nullopt` do not appear in the JSON at all, which is how `think` is withheld for the generic
  // profile.
  ChatRequest request{.model = model,
                      .messages = {{"system", prompt}, {"user", text}},
                      .temperature = p.temperature,
                      .max_tokens = kMaxTokens,
                      .stream = false,
                      .reasoning_effort = std::nullopt,
                      .think = p.think};
  if (p.logs_exchange) {
    logging::debug(target, fmt::format("{} 请求参数: model={}, think={}, temperature={}", p.tag, model,
                                       optional_text(request.think), optional_text(request.temperature)));
  }
  const std::string url = p.base_url + "/chat/completions";
  // The steady clock keeps the logged durations right when the system time is changed. It starts
  // before the client is fetched, so that time is included.
  const auto started = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  if (p.logs_exchange) logging::debug(target, fmt::format("{} 发送请求到: {}", p.tag, url));

  auto client = shared_ai_client();
  // Without a client nothing was sent; its error text goes to the caller as it is.
  if (!client) return std::unexpected(client.error());
  auto reply = (*client)->post_json({url, api_key, write_chat_request(request), timeout_ms});
  if (!reply) {
    if (p.logs_exchange) {
      logging::error(target,
                     fmt::format("{} 请求失败 (耗时 {:.2f}s): {}", p.tag, seconds(), reply.error().description));
    }
    // `Other` leaves the switch for the general message below, the only one of the three that
    // carries the failure's description to the user.
    switch (reply.error().kind) {
      case AiHttpClient::SendFailure::Kind::TimedOut: return std::unexpected(std::string("AI优化超时"));
      case AiHttpClient::SendFailure::Kind::Connect: return std::unexpected(std::string("网络连接失败"));
      case AiHttpClient::SendFailure::Kind::Other: break;
    }
    return std::unexpected("请求失败: " + reply.error().description);
  }
  if (p.logs_exchange) {
    logging::debug(target,
                   fmt::format("{} 收到响应 (耗时 {:.2f}s), 状态码: {}", p.tag, seconds(), status_text(reply->status)));
  }
  return std::move(*reply);
}

// A body too long to read, or a status outside 2xx, ends the exchange.
std::expected<void, std::string> check_reply_status(const ClientProfile& p, const AiHttpClient::Reply& reply) {
  const std::string status = status_text(reply.status);
  // Tested before the status, so an oversized body reports a read failure even when the status is
  // an error too. A reply with this flag must also carry `body_error`, which is dereferenced here.
  if (reply.body_too_large) {
    logging::error(p.log_target, fmt::format("{} 读取响应体失败: {} ({})", p.tag, *reply.body_error, status));
    return std::unexpected(std::string("读取AI响应失败"));
  }
  // 299 still passes and 300 does not, so a redirect that reaches this point counts as a failure.
  if (reply.status < 200 || reply.status > 299) {
    // If an error reply's body could not be read, the log shows an empty text and the status is
    // still reported: the status matters more here than the read error.
    const std::string body = reply.body_error ? std::string() : decode_body_text(reply.body, reply.content_type);
    logging::error(p.log_target, fmt::format("{} API返回错误: {} - {}", p.tag, status, log_excerpt(body)));
    // The user can cure a 401 by changing the key, so it gets a message of its own; other codes
    // are shown with their reason phrase.
    if (reply.status == 401) return std::unexpected(std::string("API Key无效，请检查配置"));
    return std::unexpected("API调用失败: " + status);
  }
  return {};
}

// The level is checked before the text is built, so a reply is not formatted for a log that would
// drop it.
void log_raw_body(const ClientProfile& p, const std::string& body) {
  if (p.raw_body_log == RawBodyLog::TraceAsReceived && logging::enabled(logging::Level::Trace)) {
    logging::trace(p.log_target, fmt::format("{} 原始响应: {}", p.tag, log_excerpt(body)));
  } else if (p.raw_body_log == RawBodyLog::DebugIndented && logging::enabled(logging::Level::Debug)) {
    // Only a short reply is shown indented; its strings stay escaped, so it forges no line.
    auto parsed = body.size() <= kLogExcerptBytes ? parse_json_strict(body, keep_repeated_key)
                                                  : std::unexpected(std::string("long"));
    // A body that is too long or is not valid JSON falls back to the excerpt. The "long" error
    // only selects that path and is not shown.
    logging::debug(p.log_target, parsed ? fmt::format("{} 原始响应:\n{}", p.tag, to_pretty_json(*parsed))
                                        : fmt::format("{} 原始响应: {}", p.tag, log_excerpt(body)));
  }
}

// The body of a 2xx reply read as the profile says.
std::expected<ReplyContent, std::string> read_reply_content(const ClientProfile& p, const AiHttpClient::Reply& reply) {
  std::expected<ReplyContent, std::string> content;
  // Stays empty in the raw-bytes mode, so logging the body after a parse error is useful only to
  // profiles that decode it as text.
  std::string body;
  if (p.reply_read == ReplyRead::BytesAsZhipu) {
    // A body that could not be read is treated like one that could not be parsed, so the user sees
    // "解析AI响应失败" here, where the text modes report "读取AI响应失败".
    content = reply.body_error ? std::unexpected(*reply.body_error) : read_reply(p.reply_read, reply.body);
  } else {
    if (reply.body_error) {
      logging::error(p.log_target, fmt::format("{} 读取响应体失败: {}", p.tag, *reply.body_error));
      return std::unexpected(std::string("读取AI响应失败"));
    }
    // Decoded once, before logging and parsing, so the log shows the same text that the parser
    // gets.
    body = decode_body_text(reply.body, reply.content_type);
    log_raw_body(p, body);
    content = read_reply(p.reply_read, body);
  }
  if (!content) {
    logging::error(p.log_target, p.parse_error_logs_body ? fmt::format("{} 解析响应失败: {}, 原始响应: {}", p.tag,
                                                                       content.error(), log_excerpt(body))
                                                         : fmt::format("{} 解析响应失败: {}", p.tag, content.error()));
    return std::unexpected(std::string("解析AI响应失败"));
  }
  return content;
}

// The length is logged at info level, the reasoning text itself only at trace level.
void log_reasoning(const ClientProfile& p, const std::string& reasoning) {
  logging::info(p.log_target, fmt::format("{} 检测到 thinking 内容，长度: {} 字符 (这可能导致较慢的响应)", p.tag,
                                          unicode::char_count(reasoning)));
  if (logging::enabled(logging::Level::Trace)) {
    logging::trace(p.log_target, fmt::format("{} thinking 内容前200字: {}...", p.tag,
                                             first_chars(reasoning, kReasoningPreviewChars)));
  }
}

}  // namespace

// The one profile here that reads reasoning text and that refuses a blank answer. `think = false`
// is sent as an explicit false.
ClientProfile deepseek_profile() {
  return ClientProfile{.name = "deepseek",
                       .tag = "[DeepSeek]",
                       .log_target = "quorin_lib::ai_optimizer::providers::deepseek",
                       .base_url = ai_providers::builtin_base_url(BuiltinService::DeepSeek),
                       .temperature = 1.0f,
                       .think = false,
                       .logs_exchange = true,
                       .reply_read = ReplyRead::TextAsDeepSeek,
                       .raw_body_log = RawBodyLog::TraceAsReceived,
                       .parse_error_logs_body = true,
                       .logs_reasoning = true,
                       .requires_content = true};
}

// `logs_exchange = false` silences only the request and timing lines; the start and finish lines
// of `run_chat` and the status and parse errors are still logged.
ClientProfile qwen_profile() {
  return ClientProfile{.name = "qwen",
                       .tag = "[通义千问]",
                       .log_target = "quorin_lib::ai_optimizer::providers::qwen",
                       .base_url = ai_providers::builtin_base_url(BuiltinService::Qwen),
                       .temperature = 1.0f,
                       .think = false,
                       .logs_exchange = false,
                       .reply_read = ReplyRead::BytesAsZhipu,
                       .raw_body_log = RawBodyLog::None,
                       .parse_error_logs_body = false};
}

// Starts as a copy of the qwen profile and replaces only its identity and address, so a change to
// qwen's temperature, reply mode or logging takes effect here as well.
ClientProfile zhipu_profile() {
  ClientProfile p = qwen_profile();
  p.name = "zhipu";
  p.tag = "[智谱AI]";
  p.log_target = "quorin_lib::ai_optimizer::providers::zhipu";
  p.base_url = ai_providers::builtin_base_url(BuiltinService::Zhipu);
  return p;
}

// Reads the same general shape as qwen but decodes the body to text first, so a byte-order mark or
// the charset of the Content-Type is respected.
ClientProfile doubao_profile() {
  return ClientProfile{.name = "doubao",
                       .tag = "[豆包AI]",
                       .log_target = "quorin_lib::ai_optimizer::providers::doubao",
                       .base_url = ai_providers::builtin_base_url(BuiltinService::Doubao),
                       .temperature = 1.0f,
                       .think = false,
                       .logs_exchange = true,
                       .reply_read = ReplyRead::TextAsZhipu,
                       .raw_body_log = RawBodyLog::TraceAsReceived,
                       .parse_error_logs_body = true};
}

// Sends no `think` key at all, while the built-in profiles send false. The display name serves
// both as the client's name and, in brackets, as the log tag.
ClientProfile generic_profile(const std::string& display_name, std::string base_url) {
  return ClientProfile{.name = display_name,
                       .tag = "[" + display_name + "]",
                       .log_target = "quorin_lib::ai_optimizer::providers::generic",
                       .base_url = std::move(base_url),
                       .temperature = 0.7f,
                       .think = std::nullopt,
                       .logs_exchange = true,
                       .reply_read = ReplyRead::TextAsZhipu,
                       .raw_body_log = RawBodyLog::DebugIndented,
                       .parse_error_logs_body = true};
}

OptimizeResult run_chat(const ClientProfile& p, const std::string& text, const std::string& prompt,
                        const std::string& api_key, const std::string& model, uint64_t timeout_ms) {
  const auto& target = p.log_target;
  // The lengths logged here and at the end are UTF-8 bytes, not characters: "你好" counts as 6.
  logging::info(target, fmt::format("{} 准备调用AI优化，模型={}，文本长度={}", p.tag, model, text.size()));
  auto reply = send_chat(p, text, prompt, api_key, model, timeout_ms);
  if (!reply) return std::unexpected(reply.error());
  if (auto accepted = check_reply_status(p, *reply); !accepted) return std::unexpected(accepted.error());
  auto content = read_reply_content(p, *reply);
  if (!content) return std::unexpected(content.error());
  // Has to precede the content checks: without a choice `content` is empty too, and the profiles
  // that accept blank answers would report success.
  if (!content->has_choice) return std::unexpected(std::string("AI未返回有效结果"));

  if (p.logs_reasoning && content->reasoning) log_reasoning(p, *content->reasoning);
  // Missing content becomes an empty string. Where the profile does not require content, that
  // empty string is returned as a successful result.
  std::string result(unicode::trim(content->content.value_or(std::string())));
  if (p.requires_content && result.empty()) return std::unexpected(std::string("AI未返回有效内容"));

  logging::info(target, fmt::format("{} AI优化完成，原文长度={}，优化后长度={}", p.tag, text.size(), result.size()));
  if (content->usage) {
    logging::debug(target, fmt::format("{} Token使用: 输入={}, 输出={}, 总计={}", p.tag, content->usage->prompt_tokens,
                                       content->usage->completion_tokens, content->usage->total_tokens));
  }
  return result;
}

std::future<OptimizeResult> ChatClient::optimize(std::string text, std::string prompt, std::string api_key,
                                                 std::string model, uint64_t timeout_ms) const {
  // The task owns copies of the profile and all arguments and holds no reference to this object,
  // so the client may be destroyed before the future is ready.
  auto call = [profile = profile_, text = std::move(text), prompt = std::move(prompt), api_key = std::move(api_key),
               model = std::move(model),
               timeout_ms] { return run_chat(profile, text, prompt, api_key, model, timeout_ms); };
  // Work already on a pool (an AI command, the dictation queue's template step) runs the
  // exchange in line: a pool thread that waited for another could exhaust the pool, and
  // dictation must not queue behind other AI calls.
  if (rt::on_blocking_pool() || rt::on_network_pool()) {
    // On this path the whole exchange blocks inside `optimize`, and the future handed back is
    // already filled, so callers can treat both paths alike.
    std::promise<OptimizeResult> done;
    done.set_value(call());
    return done.get_future();
  }
  return rt::spawn_network(std::move(call));
}

}  // namespace quorin::ai_optimizer
