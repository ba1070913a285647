/*
 * Converts the catalogue's records to and from JSON. Writing builds an object member by member;
 * reading fills a default-constructed struct through a chain of required and optional calls, whose
 * outcome is checked once at the end.
 */
#include "ai_providers/provider_records.h"

namespace quorin::ai_providers {

Json to_json(const Model& model) {
  Json out = Json::object();
  out["id"] = model.id;
  out["display_name"] = model.display_name;
  out["api_model_name"] = model.api_model_name;
  out["is_enabled"] = model.is_enabled;
  out["max_tokens"] = model.max_tokens ? Json(*model.max_tokens) : Json(nullptr);
  // f32_json keeps a 32-bit 0.7 as 0.7; widened to a double it would read 0.699999988079071.
  out["default_temperature"] = model.default_temperature ? f32_json(*model.default_temperature) : Json(nullptr);
  out["supports_vision"] = model.supports_vision;
  out["sort_order"] = model.sort_order;
  return out;
}

Json to_json(const Provider& provider) {
  Json models = Json::array();
  for (const auto& model : provider.models) models.push_back(to_json(model));
  Json out = Json::object();
  out["id"] = provider.id;
  out["display_name"] = provider.display_name;
  out["base_url"] = provider.base_url;
  // unopened_sealed_key is not written, so a provider rebuilt from this JSON has it empty.
  out["api_key"] = provider.api_key;
  out["is_enabled"] = provider.is_enabled;
  out["models"] = std::move(models);
  out["created_at"] = provider.created_at;
  return out;
}

std::expected<Model, std::string> model_from_json(const Json& value) {
  Model m;
  JsonObjectReader r(value, "Model", 8);
  // The order of these calls is the field order used for records given as arrays, so moving one
  // changes what such an array means. The 8 above equals the number of fields named here.
  r.required("id", m.id)
      .required("display_name", m.display_name)
      .required("api_model_name", m.api_model_name)
      .optional("is_enabled", m.is_enabled)
      .optional("max_tokens", m.max_tokens)
      .optional("default_temperature", m.default_temperature)
      .optional("supports_vision", m.supports_vision)
      .optional("sort_order", m.sort_order);
  if (!r.ok()) return std::unexpected(r.error());
  return m;
}

std::expected<Provider, std::string> provider_from_json(const Json& value) {
  Provider p;
  JsonObjectReader r(value, "Provider", 7);
  // created_at is required and comes last, so a provider given as an array needs all seven values,
  // the optional ones included.
  r.required("id", p.id)
      .required("display_name", p.display_name)
      .required("base_url", p.base_url)
      .optional("api_key", p.api_key)
      .optional("is_enabled", p.is_enabled)
      .optional("models", p.models)
      .required("created_at", p.created_at);
  if (!r.ok()) return std::unexpected(r.error());
  return p;
}

std::expected<AiProviders, std::string> ai_providers_from_json(const Json& value) {
  AiProviders c;
  JsonObjectReader r(value, "AiProviders", 2);
  // The struct's default version of 1 does not stand in for a missing one: both members must be
  // present.
  r.required("version", c.version).required("providers", c.providers);
  if (!r.ok()) return std::unexpected(r.error());
  return c;
}

}  // namespace quorin::ai_providers
