/*
 * Changes the prompt list of the saved AI settings and sends single texts to an AI provider. The
 * prompt functions hand a small edit to `change_settings`, which loads, edits and saves under one
 * lock. Summary and correction first look up provider and model with `choose`, then `send` makes
 * the request and waits for the reply. The key test goes to the provider client directly, with the
 * key and model name it is given.
 */
#include "ai_optimizer/ai_command.h"

#include <algorithm>

#include <fmt/format.h>

#include "ai_optimizer/ai_service.h"
#include "ai_optimizer/ai_settings.h"
#include "ai_optimizer/provider_client.h"
#include "ai_providers/providers_file.h"
#include "common/log.h"
#include "http_utils/token_storage.h"

namespace quorin::ai_optimizer {
namespace {

constexpr const char* kTarget = "quorin_lib::ai_optimizer::ai_command";
constexpr const char* kDefaultPromptId = "default";
constexpr uint64_t kKeyTestTimeoutMs = 10000;

// Ends right after the topic label, without a line break, so that the description continues the
// same line.
constexpr const char* kSummaryBeforeDescription =
    "# Role\n"
    "资深内容分析师\n"
    "\n"
    "# Task\n"
    "根据用户提供的背景描述和原始转录文本，提取最有价值的信息。\n"
    "\n"
    "# Context\n"
    "内容主题：";

// The first line break ends the description's line and the second leaves a blank line before the
// next heading.
constexpr const char* kSummaryAfterDescription =
    "\n"
    "\n"
    "# Output Format\n"
    "请严格按照以下结构输出：\n"
    "\n"
    "## \U0001F4DD 一句话总结\n"
    "(简练概括核心内容)\n"
    "\n"
    "## \U0001F3F7\uFE0F 关键词\n"
    "(提取 3-5 个核心关键词，用逗号分隔)\n"
    "\n"
    "## \U0001F4CC 核心内容与结论\n"
    "1. **(要点标题)**：(简要说明，保留关键数据、结论或步骤)\n"
    "2. **(要点标题)**：...\n"
    "3. ...\n"
    "\n"
    "(注意：去除口语废话，仅保留有价值的干货信息)";

constexpr std::string_view kCorrectionPrompt =
    "# Role\n"
    "你是一位专业的语音转写纠错专家。\n"
    "\n"
    "# Task\n"
    "对语音识别转写的文本进行纠错处理，修正识别错误，优化表达，但保持原意不变。\n"
    "\n"
    "# Rules\n"
    "1. 纠正明显的同音字错误（如\"因为\"误识别为\"因位\"）\n"
    "2. 修正标点符号使用不当的问题\n"
    "3. 优化口语化表达，使文字更通顺流畅\n"
    "4. 删除冗余的语气词和重复内容\n"
    "5. 保持原文的核心意思和关键信息不变\n"
    "6. 不要添加原文没有的内容\n"
    "7. 不要改变原文的语气和风格\n"
    "\n"
    "# Output\n"
    "直接输出纠错后的完整文本，不需要任何解释说明。";

// Runs `change` on the settings as loaded and saves them when it succeeds, all under the
// AI settings lock, so that no other change to the file is lost in between.
template <class Change>
std::expected<void, std::string> change_settings(Change change) {
  // `change` runs with this lock held and the mutex is not recursive: it must work on the settings
  // it is given and not call the load or save that takes the lock itself.
  const AiSettingsLock lock = lock_ai_settings();
  AiSettings settings = load_ai_settings(lock);
  // A refused change returns before the save, so the edits made to this copy are dropped with it.
  if (auto changed = change(settings); !changed) return changed;
  return save_ai_settings(lock, settings);
}

// The provider and model that a summary or correction names, from the catalogue as saved now.
struct Chosen {
  // Both are held by value, as the catalogue they come from ends with `choose`.
  ai_providers::Provider provider;
  ai_providers::Model model;
};

std::expected<Chosen, std::string> choose(data_protection::KeyStore& keys, const std::string& provider_id,
                                          const std::string& model_id) {
  ai_providers::AiProviders catalogue = ai_providers::load_providers(keys);
  auto provider = std::find_if(catalogue.providers.begin(), catalogue.providers.end(),
                               [&](const ai_providers::Provider& p) { return p.id == provider_id; });
  if (provider == catalogue.providers.end()) return std::unexpected(fmt::format("Provider {} 不存在", provider_id));
  // The model comes back as a copy, so moving the provider out of the catalogue below does not
  // disturb it.
  auto model = find_provider_model(provider->models, model_id);
  if (!model) return std::unexpected(model.error());
  return Chosen{std::move(*provider), std::move(*model)};
}

// Sends `text` through the chosen provider with the AI settings' time limit.
std::expected<std::string, std::string> send(data_protection::KeyStore& keys, const char* tag, const std::string& text,
                                             const std::string& prompt, const std::string& provider_id,
                                             const Chosen& chosen) {
  // The settings lock is held just for this load and is free again before the request, so a slow
  // reply does not hold up changes to the settings.
  const uint64_t timeout_ms = load_ai_settings().global.timeout_ms;
  // Logs the length and not the text. The length is in bytes: 100 Chinese characters of three
  // UTF-8 bytes each show as 300.
  logging::info(kTarget, fmt::format("{} 开始调用 {} - {}, 文本长度={}", tag, chosen.provider.display_name,
                                     chosen.model.api_model_name, text.size()));
  auto client = create_provider(keys, provider_id);
  if (!client) return std::unexpected(client.error());
  // `get` blocks the calling thread until the reply or an error is there.
  return (*client)->optimize(text, prompt, chosen.provider.api_key, chosen.model.api_model_name, timeout_ms).get();
}

}  // namespace

// With "周会" as description the topic line reads "内容主题：周会". An empty description leaves the label
// bare; the rest of the prompt stays the same.
std::string summary_system_prompt(std::string_view description) {
  return std::string(kSummaryBeforeDescription) + std::string(description) + kSummaryAfterDescription;
}

std::string_view correction_system_prompt() { return kCorrectionPrompt; }

std::expected<void, std::string> add_prompt(const std::string& id, const std::string& name,
                                            const std::string& content) {
  auto added = change_settings([&](AiSettings& settings) -> std::expected<void, std::string> {
    // Ids must be unique, names may repeat. A duplicate is refused before the list is touched, and
    // the file is not rewritten.
    for (const auto& prompt : settings.prompts) {
      if (prompt.id == id) return std::unexpected(fmt::format("Prompt ID {} 已存在", id));
    }
    settings.prompts.push_back(PromptTemplate{id, name, content});
    return {};
  });
  if (added) logging::info(kTarget, "[AI设置] Prompt模板已添加");
  return added;
}

std::expected<void, std::string> update_prompt(data_protection::KeyStore& keys, const std::string& id,
                                               const std::string& name, const std::string& content) {
  // The login is checked before the settings lock is taken, so a caller without one neither waits
  // for the lock nor loads the file.
  if (auto login = http_utils::require_login_text(keys); !login) return login;
  auto updated = change_settings([&](AiSettings& settings) -> std::expected<void, std::string> {
    // Changes the first prompt with this id, in place: its position and id stay, so a
    // `current_prompt_id` that names it remains valid.
    for (auto& prompt : settings.prompts) {
      if (prompt.id != id) continue;
      prompt.name = name;
      prompt.content = content;
      return {};
    }
    return std::unexpected(fmt::format("Prompt ID {} 不存在", id));
  });
  if (updated) logging::info(kTarget, "[AI设置] Prompt模板已更新");
  return updated;
}

std::expected<void, std::string> delete_prompt(data_protection::KeyStore& keys, const std::string& id) {
  if (auto login = http_utils::require_login_text(keys); !login) return login;
  auto deleted = change_settings([&](AiSettings& settings) -> std::expected<void, std::string> {
    if (id == kDefaultPromptId) return std::unexpected(std::string("不能删除默认Prompt模板"));
    // If the prompt in use is deleted, the choice falls back to "default", which cannot be deleted
    // here; otherwise the settings would name a prompt that is gone.
    if (settings.global.current_prompt_id == id) settings.global.current_prompt_id = kDefaultPromptId;
    // Removes every entry with the id. When there is none, the call still succeeds and saves the
    // list as it was.
    std::erase_if(settings.prompts, [&](const PromptTemplate& prompt) { return prompt.id == id; });
    return {};
  });
  if (deleted) logging::info(kTarget, "[AI设置] Prompt模板已删除");
  return deleted;
}

std::expected<std::string, std::string> ai_summary(data_protection::KeyStore& keys, const std::string& text,
                                                   const std::string& description, const std::string& provider_id,
                                                   const std::string& model_id) {
  // An unknown provider or model ends the call here, before anything is sent.
  auto chosen = choose(keys, provider_id, model_id);
  if (!chosen) return std::unexpected(chosen.error());
  return send(keys, "[AI整理]", text, summary_system_prompt(description), provider_id, *chosen);
}

std::expected<std::string, std::string> ai_correction(data_protection::KeyStore& keys, const std::string& text,
                                                      const std::string& provider_id, const std::string& model_id) {
  auto chosen = choose(keys, provider_id, model_id);
  if (!chosen) return std::unexpected(chosen.error());
  // The fixed instructions go as the system prompt and the text goes separately, so the text is
  // not mixed into the rules.
  return send(keys, "[AI纠错]", text, std::string(correction_system_prompt()), provider_id, *chosen);
}

std::expected<void, std::string> test_api_key(data_protection::KeyStore& keys, const std::string& provider,
                                              const std::string& api_key, const std::string& model) {
  logging::info(kTarget, fmt::format("[API测试] 开始测试 {} - {}", provider, model));
  auto client = create_provider(keys, provider);
  if (!client) return std::unexpected(client.error());
  // Key and model name are passed on as given, without a lookup in the catalogue through `choose`.
  // The time limit is fixed, so a long one in the settings does not slow the test.
  auto reply = (*client)->optimize("hi", "请回复'ok'", api_key, model, kKeyTestTimeoutMs).get();
  if (!reply) return std::unexpected(reply.error());
  logging::info(kTarget, fmt::format("[API测试] {} 测试成功", provider));
  return {};
}

}  // namespace quorin::ai_optimizer
