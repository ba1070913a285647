/*
 * Chooses the chat client for a provider id: four ids are matched against constants first, any
 * other is looked up in the stored catalogue, and since one client class serves them all, the
 * choice comes down to the profile it is given.
 */
#include "ai_optimizer/provider_client.h"

#include <fmt/format.h>

#include "ai_optimizer/chat_client.h"
#include "ai_providers/providers_file.h"
#include "common/log.h"

namespace quorin::ai_optimizer {
namespace {

constexpr const char* kTarget = "quorin_lib::ai_optimizer::providers";

}  // namespace

std::expected<std::unique_ptr<ProviderClient>, std::string> create_provider(data_protection::KeyStore& keys,
                                                                            std::string_view provider_id) {
  if (provider_id == "qwen") return std::make_unique<ChatClient>(qwen_profile());
  if (provider_id == "zhipu") return std::make_unique<ChatClient>(zhipu_profile());
  if (provider_id == "doubao") return std::make_unique<ChatClient>(doubao_profile());
  if (provider_id == "deepseek") return std::make_unique<ChatClient>(deepseek_profile());
  // A catalogue entry whose id is one of the four above is not reached here, so its own base_url
  // has no effect on the client.
  for (auto& provider : ai_providers::load_providers(keys).providers) {
    if (provider.id != provider_id) continue;
    logging::info(kTarget, "[AI Provider] 使用自定义 Provider: " + provider.display_name);
    return std::make_unique<ChatClient>(generic_profile(provider.display_name, provider.base_url));
  }
  return std::unexpected(fmt::format("Provider {} 不存在", provider_id));
}

}  // namespace quorin::ai_optimizer
