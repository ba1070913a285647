#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "ai_providers/provider_records.h"
#include "common/data_protection.h"

// "ai_providers.json" in the application data folder: the catalogue, read whole and written
// whole, never cached. Keys rest sealed by `data_protection::protect` under the member
// "api_key_protected" (Base64 of the sealed bytes; "" for no key), with the key that the
// given key store keeps; the older "api_key_base64" (Base64 of the key itself) is still
// read. No key is ever logged.
//
// Threads: readers on any thread; writers are start-up (`init_providers`, before any
// command is served) and the provider commands on the event-loop thread. A write goes
// through a temporary file and a rename, so a reader meets the old or the new file.
namespace quorin::ai_providers {

inline constexpr const char* kProvidersFileName = "ai_providers.json";

// Never fails: a missing, unreadable or unparsable file gives the built-in catalogue (and
// is left as it is). A key that cannot be unsealed stays empty.
AiProviders load_providers_from(data_protection::KeyStore& keys, const std::filesystem::path& path);
AiProviders load_providers(data_protection::KeyStore& keys);

// Replaces the file with the whole catalogue, keys sealed. A file there that could not be
// read is first kept as "<name>.<unix seconds>.bak".
std::expected<void, std::string> save_providers(data_protection::KeyStore& keys, const AiProviders& catalogue);

// At the first start (no file yet): writes the built-in catalogue, with the keys that an
// older "ai_settings.json" kept encrypted carried over. An existing file is left alone.
std::expected<void, std::string> init_providers(data_protection::KeyStore& keys);

}  // namespace quorin::ai_providers
