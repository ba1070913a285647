/*
 * Runs a transcript through the provider and model that a prompt template names.
 * `optimize_with_template` resolves the template, then its provider, then its model, and stops
 * with an error text at the first one it cannot find, so a request goes out only when all are
 * known. The two small lookups are separate functions, and the model lookup also serves the
 * summary and correction commands.
 */
#include "ai_optimizer/ai_service.h"

#include <fmt/format.h>

#include "ai_optimizer/provider_client.h"
#include "ai_providers/providers_file.h"
#include "common/log.h"
#include "prompt_template/template_service.h"

namespace quorin::ai_optimizer {
namespace {

constexpr const char* kTarget = "quorin_lib::ai_optimizer::ai_service";

}  // namespace

std::expected<std::string, std::string> template_model_id(const std::optional<std::string>& model_id) {
  // Only an absent id is refused here. An empty string passes and is then looked up like another
  // id.
  if (!model_id) return std::unexpected(std::string("模板未配置模型"));
  return *model_id;
}

std::expected<ai_providers::Model, std::string> find_provider_model(const std::vector<ai_providers::Model>& models,
                                                                    const std::string& model_id) {
  // Returns a copy, so the result stays valid when the list is gone.
  for (const auto& model : models) {
    if (model.id == model_id) return model;
  }
  return std::unexpected(fmt::format("模型 {} 不存在", model_id));
}

std::expected<std::string, std::string> optimize_with_template(AppHandle& app, const std::string& template_id,
                                                               const std::string& text) {
  auto found = prompt_template::get_template(template_id);
  if (!found) return std::unexpected(found.error());
  // Two levels: the outer result says whether the lookup worked, the inner one whether the
  // template exists.
  if (!*found) return std::unexpected(fmt::format("模板 {} 不存在", template_id));
  const prompt_template::PromptTemplateRecord& record = **found;
  // A template without a provider counts as success and gives the text back unchanged, whereas a
  // missing model further down is an error.
  if (!record.provider_id) {
    logging::info(kTarget, fmt::format("[AI优化] 模板 {} 未配置供应商，返回原文", record.name));
    return text;
  }
  const std::string& provider_id = *record.provider_id;

  data_protection::KeyStore& keys = *app.devices().key_store;
  ai_providers::AiProviders catalogue = ai_providers::load_providers(keys);
  // Points into `catalogue`, which must stay alive and unchanged until the request below has taken
  // the key.
  const ai_providers::Provider* provider = nullptr;
  for (const auto& candidate : catalogue.providers) {
    if (candidate.id == provider_id) {
      provider = &candidate;
      break;
    }
  }
  if (!provider) return std::unexpected(fmt::format("供应商 {} 不存在", provider_id));
  // An empty key is no reason to refuse: local model servers take requests without one.
  auto model_id = template_model_id(record.model_id);
  if (!model_id) return std::unexpected(model_id.error());
  auto model = find_provider_model(provider->models, *model_id);
  if (!model) return std::unexpected(model.error());

  logging::info(kTarget, fmt::format("[AI优化] 使用模板 {}: Provider={}, Model={}, Timeout={}ms", record.name,
                                     provider->display_name, model->api_model_name, record.timeout_ms));
  auto client = create_provider(keys, provider_id);
  if (!client) return std::unexpected(client.error());
  // Prompt and time limit come from the template, not from the global AI settings.
  return (*client)->optimize(text, record.content, provider->api_key, model->api_model_name, record.timeout_ms).get();
}

}  // namespace quorin::ai_optimizer
