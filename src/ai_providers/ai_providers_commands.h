#pragma once

#include <expected>
#include <string>
#include <vector>

#include "ai_providers/provider_records.h"
#include "common/data_protection.h"
#include "core/dispatcher.h"

// The provider editor's commands. Each loads the catalogue, works on that copy and saves
// the whole catalogue when it changed something; they run one at a time on the event-loop
// thread. Identifiers compare as exact bytes; a lookup takes the first match. The API keys
// are sealed and opened with `keys`, the devices' key store in the commands.
namespace quorin::ai_providers {

std::vector<Provider> list_providers(data_protection::KeyStore& keys);
std::expected<Provider, std::string> get_provider(data_protection::KeyStore& keys, const std::string& provider_id);
// An empty id gets a new UUID, a `created_at` of 0 the current time.
std::expected<Provider, std::string> add_provider(data_protection::KeyStore& keys, Provider provider);
// Replaces the stored provider of that id in its place, keeping its `created_at`.
std::expected<Provider, std::string> update_provider(data_protection::KeyStore& keys, Provider provider);
std::expected<void, std::string> delete_provider(data_protection::KeyStore& keys, const std::string& provider_id);
// An empty id gets a new UUID, a `sort_order` of 0 the number of models already there.
std::expected<Model, std::string> add_model(data_protection::KeyStore& keys, const std::string& provider_id,
                                            Model model);
std::expected<void, std::string> delete_model(data_protection::KeyStore& keys, const std::string& provider_id,
                                              const std::string& model_id);

void register_commands(Dispatcher& dispatcher);

}  // namespace quorin::ai_providers
