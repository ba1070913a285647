/*
 * Edits the provider catalogue and offers each edit as a dispatcher command. The functions that
 * change something follow one path: load a copy, find the entry, check it, change it in memory and
 * write the whole copy back. A failed lookup or a duplicate id returns before save_providers is
 * reached. That sequence takes no lock of its own, so it relies on edits not overlapping.
 * register_commands wraps the functions with argument decoding and turns their results into JSON.
 */
#include "ai_providers/ai_providers_commands.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ai_providers/default_providers.h"
#include "ai_providers/providers_file.h"
#include "common/clock.h"
#include "common/log.h"

namespace quorin::ai_providers {
namespace {

constexpr const char* kTarget = "quorin_lib::ai_providers::ai_providers_command";

std::string provider_missing(const std::string& id) { return fmt::format("Provider {} 不存在", id); }

// Returns a pointer into `catalogue.providers`, or null when no id matches. It holds only while
// that catalogue lives and its vector is neither grown nor shrunk, which is why callers keep the
// loaded catalogue in a local variable.
Provider* find_provider(AiProviders& catalogue, const std::string& id) {
  auto it = std::find_if(catalogue.providers.begin(), catalogue.providers.end(),
                         [&id](const Provider& p) { return p.id == id; });
  return it == catalogue.providers.end() ? nullptr : &*it;
}

// A clock set before 1970 gives 0 instead of a negative time.
int64_t unix_now() {
  const int64_t now = unix_seconds_now();
  return now < 0 ? 0 : now;
}

// For commands that answer with a record; the delete commands have no value to return and use
// null_or_error.
template <class T>
CommandResult json_or_error(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  return to_json(*result);
}

}  // namespace

std::vector<Provider> list_providers(data_protection::KeyStore& keys) { return load_providers(keys).providers; }

std::expected<Provider, std::string> get_provider(data_protection::KeyStore& keys, const std::string& provider_id) {
  AiProviders catalogue = load_providers(keys);
  const Provider* found = find_provider(catalogue, provider_id);
  if (!found) return std::unexpected(provider_missing(provider_id));
  // Copied out, because `found` points into the local catalogue.
  return *found;
}

std::expected<Provider, std::string> add_provider(data_protection::KeyStore& keys, Provider provider) {
  AiProviders catalogue = load_providers(keys);
  // The id and the time are filled in before the duplicate check and the save, so the returned
  // provider carries exactly the values handed to save_providers.
  if (provider.id.empty()) provider.id = new_uuid_v4();
  if (provider.created_at == 0) provider.created_at = unix_now();
  // An id already in the catalogue is refused; replacing an entry is left to update_provider.
  if (find_provider(catalogue, provider.id)) return std::unexpected(fmt::format("Provider ID {} 已存在", provider.id));
  logging::info(kTarget, fmt::format("[AI Providers] 新增 Provider: {} ({})", provider.display_name, provider.id));
  // Pushed as a copy, since the completed record is also the return value.
  catalogue.providers.push_back(provider);
  if (auto saved = save_providers(keys, catalogue); !saved) return std::unexpected(saved.error());
  return provider;
}

// The incoming record replaces the stored one whole, its models included, so a caller must send
// the full model list and not just the changed fields. Only the creation time, and under the
// condition below the sealed key, are carried over.
std::expected<Provider, std::string> update_provider(data_protection::KeyStore& keys, Provider provider) {
  AiProviders catalogue = load_providers(keys);
  Provider* stored = find_provider(catalogue, provider.id);
  if (!stored) return std::unexpected(provider_missing(provider.id));
  // Has to be read before the assignment below overwrites the stored record; whatever time the
  // caller sent is ignored.
  provider.created_at = stored->created_at;
  // A key that could not be unsealed was shown as empty; sent back empty, it is kept.
  if (provider.api_key.empty()) provider.unopened_sealed_key = stored->unopened_sealed_key;
  *stored = provider;
  logging::info(kTarget, fmt::format("[AI Providers] 更新 Provider: {} ({})", provider.display_name, provider.id));
  if (auto saved = save_providers(keys, catalogue); !saved) return std::unexpected(saved.error());
  return provider;
}

std::expected<void, std::string> delete_provider(data_protection::KeyStore& keys, const std::string& provider_id) {
  AiProviders catalogue = load_providers(keys);
  // Removes every entry with this id, whereas find_provider stops at the first. The count tells a
  // real deletion from an unknown id, which is reported without saving.
  const auto removed = std::erase_if(catalogue.providers, [&](const Provider& p) { return p.id == provider_id; });
  if (removed == 0) return std::unexpected(provider_missing(provider_id));
  logging::info(kTarget, "[AI Providers] 删除 Provider: " + provider_id);
  return save_providers(keys, catalogue);
}

std::expected<Model, std::string> add_model(data_protection::KeyStore& keys, const std::string& provider_id,
                                            Model model) {
  AiProviders catalogue = load_providers(keys);
  Provider* provider = find_provider(catalogue, provider_id);
  if (!provider) return std::unexpected(provider_missing(provider_id));
  if (model.id.empty()) model.id = new_uuid_v4();
  // Model ids have to be unique within their provider only; the same id under another provider is
  // accepted.
  const bool taken =
      std::any_of(provider->models.begin(), provider->models.end(), [&](const Model& m) { return m.id == model.id; });
  if (taken) return std::unexpected(fmt::format("Model ID {} 已存在", model.id));
  // Counted before the push, so with three models already there a 0 becomes 3, and the first model
  // of an empty provider stays at 0. A caller cannot ask for position 0 once models exist, because
  // 0 stands for "not given".
  if (model.sort_order == 0) model.sort_order = static_cast<int32_t>(provider->models.size());
  logging::info(kTarget, fmt::format("[AI Providers] 向 {} 添加 Model: {} ({})", provider->display_name,
                                     model.display_name, model.id));
  provider->models.push_back(model);
  if (auto saved = save_providers(keys, catalogue); !saved) return std::unexpected(saved.error());
  return model;
}

std::expected<void, std::string> delete_model(data_protection::KeyStore& keys, const std::string& provider_id,
                                              const std::string& model_id) {
  AiProviders catalogue = load_providers(keys);
  Provider* provider = find_provider(catalogue, provider_id);
  if (!provider) return std::unexpected(provider_missing(provider_id));
  // The models that remain keep their order and their sort_order values; nothing is renumbered.
  const auto removed = std::erase_if(provider->models, [&](const Model& m) { return m.id == model_id; });
  if (removed == 0) return std::unexpected(fmt::format("Model {} 不存在", model_id));
  logging::info(kTarget, fmt::format("[AI Providers] 从 {} 删除 Model: {}", provider->display_name, model_id));
  return save_providers(keys, catalogue);
}

// The handlers capture nothing and fetch the key store from the context on each call, so it must
// be set before any of these commands runs, not before they are registered. The argument names are
// the camel-case keys of the command's JSON.
void register_commands(Dispatcher& d) {
  d.add("list_providers", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    // Starts as an array so that an empty catalogue answers [] and not null.
    Json out = Json::array();
    for (const auto& p : list_providers(*ctx.app.devices().key_store)) out.push_back(to_json(p));
    return out;
  });
  d.add("get_provider", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(provider_id, std::string, ctx, "providerId");
    return json_or_error(get_provider(*ctx.app.devices().key_store, provider_id));
  });
  d.add("add_provider", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(provider, Provider, ctx, "provider");
    return json_or_error(add_provider(*ctx.app.devices().key_store, std::move(provider)));
  });
  d.add("update_provider", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(provider, Provider, ctx, "provider");
    return json_or_error(update_provider(*ctx.app.devices().key_store, std::move(provider)));
  });
  d.add("delete_provider", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(provider_id, std::string, ctx, "providerId");
    return null_or_error(delete_provider(*ctx.app.devices().key_store, provider_id));
  });
  d.add("add_model", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(provider_id, std::string, ctx, "providerId");
    QUORIN_ARG(model, Model, ctx, "model");
    return json_or_error(add_model(*ctx.app.devices().key_store, provider_id, std::move(model)));
  });
  d.add("delete_model", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(provider_id, std::string, ctx, "providerId");
    QUORIN_ARG(model_id, std::string, ctx, "modelId");
    return null_or_error(delete_model(*ctx.app.devices().key_store, provider_id, model_id));
  });
}

}  // namespace quorin::ai_providers
