#pragma once

#include <string>

#include "ai_providers/provider_records.h"

namespace quorin::ai_providers {

// The four services that have clients of their own, each at a fixed endpoint.
enum class BuiltinService { Qwen, DeepSeek, Zhipu, Doubao };

// Scheme, host and port of the service: the vendor's public HTTPS host, or the value of
// QUOR_QWEN_URL, QUOR_DEEPSEEK_URL, QUOR_ZHIPU_URL or QUOR_DOUBAO_URL when that is set
// (tests point them at loopback servers). Trailing slashes are dropped.
std::string builtin_root(BuiltinService service);

// The root followed by the service's fixed path ("/compatible-mode/v1", "/v1",
// "/api/paas/v4", "/api/v3").
std::string builtin_base_url(BuiltinService service);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid_v4();

// The built-in catalogue: version 1 and thirteen providers with their models, no keys,
// everything enabled. The ten models of the four built-in services get new ids on every
// call; every other id is fixed.
AiProviders default_providers();

}  // namespace quorin::ai_providers
