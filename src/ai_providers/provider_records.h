#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

// The provider catalogue: the user's chat-completions services and the models each offers.
namespace quorin::ai_providers {

struct Model {
  std::string id;
  std::string display_name;
  std::string api_model_name;  // the name sent to the service as "model"
  bool is_enabled = true;
  std::optional<uint32_t> max_tokens;
  std::optional<float> default_temperature;
  bool supports_vision = false;
  int32_t sort_order = 0;

  bool operator==(const Model&) const = default;
};

struct Provider {
  std::string id;
  std::string display_name;
  std::string base_url;
  std::string api_key;  // plain text in memory only; "" for none
  bool is_enabled = true;
  std::vector<Model> models;
  int64_t created_at = 0;  // Unix seconds
  // In memory only: the sealed key as stored when it could not be unsealed on reading (a
  // locked keyring, say). While `api_key` stays empty a save writes it back unchanged, so
  // the key is not lost.
  std::string unopened_sealed_key;

  bool operator==(const Provider&) const = default;
};

struct AiProviders {
  uint32_t version = 1;
  std::vector<Provider> providers;

  bool operator==(const AiProviders&) const = default;
};

// The record form of the commands: keys in field order, every field present, the key in
// plain text, absent options as null, the temperature in its shortest 32-bit form.
Json to_json(const Model& model);
Json to_json(const Provider& provider);

// Reads a record from an object or from an array of its values in field order; values
// missing at the end of an array take their defaults. Unknown keys are skipped.
std::expected<Model, std::string> model_from_json(const Json& value);
std::expected<Provider, std::string> provider_from_json(const Json& value);
std::expected<AiProviders, std::string> ai_providers_from_json(const Json& value);

}  // namespace quorin::ai_providers

namespace quorin {

template <>
struct JsonDecoder<ai_providers::Model> {
  static std::expected<ai_providers::Model, std::string> decode(const Json& v) {
    return ai_providers::model_from_json(v);
  }
};

template <>
struct JsonDecoder<ai_providers::Provider> {
  static std::expected<ai_providers::Provider, std::string> decode(const Json& v) {
    return ai_providers::provider_from_json(v);
  }
};

}  // namespace quorin
