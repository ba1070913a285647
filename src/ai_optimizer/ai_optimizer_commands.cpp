/*
 * Connects the AI functions to the command dispatcher under the names a caller uses. Each handler
 * that takes arguments reads them from the context by key, calls one function and turns its
 * `std::expected` into a command result: a value or null on success, a `CommandFailure` with the
 * error text otherwise. The handlers keep no state of their own; the settings lock is taken inside
 * the functions they call.
 */
#include "ai_optimizer/ai_optimizer_commands.h"

#include "ai_optimizer/ai_command.h"
#include "ai_optimizer/ai_settings.h"
#include "common/log.h"

namespace quorin::ai_optimizer {
namespace {

// The same target as in ai_command.cpp, so the log shows both under one name.
constexpr const char* kTarget = "quorin_lib::ai_optimizer::ai_command";

// For commands whose success carries a text; those without a value use `null_or_error`.
CommandResult text_or_error(const std::expected<std::string, std::string>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  return Json(*result);
}

}  // namespace

void register_commands(Dispatcher& d) {
  // This can also write: loading creates a missing settings file and replaces an unusable one with
  // the defaults.
  d.add("get_ai_settings", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return to_json(load_ai_settings()); });
  d.add("save_ai_settings_command", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(settings, AiSettings, ctx, "settings");
    // The given settings replace the whole file, prompt list included; nothing is merged with what
    // was saved before.
    if (auto saved = save_ai_settings(settings); !saved) return std::unexpected(CommandFailure(saved.error()));
    logging::info(kTarget, "[AI设置] 配置已保存");
    return Json(nullptr);
  });

  d.add("add_prompt", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(id, std::string, ctx, "id");
    QUORIN_ARG(name, std::string, ctx, "name");
    QUORIN_ARG(content, std::string, ctx, "content");
    return null_or_error(add_prompt(id, name, content));
  });
  d.add("update_prompt", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(id, std::string, ctx, "id");
    QUORIN_ARG(name, std::string, ctx, "name");
    QUORIN_ARG(content, std::string, ctx, "content");
    // The key store is needed here for the login check, which `add_prompt` does not make.
    return null_or_error(update_prompt(*ctx.app.devices().key_store, id, name, content));
  });
  d.add("delete_prompt", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(id, std::string, ctx, "id");
    return null_or_error(delete_prompt(*ctx.app.devices().key_store, id));
  });

  // These wait for a provider's reply.
  d.add("ai_summary", RunMode::Network, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(text, std::string, ctx, "text");
    QUORIN_ARG(description, std::string, ctx, "description");
    // The argument keys are in camel case, unlike the variables; a caller must send "providerId"
    // and "modelId".
    QUORIN_ARG(provider_id, std::string, ctx, "providerId");
    QUORIN_ARG(model_id, std::string, ctx, "modelId");
    return text_or_error(ai_summary(*ctx.app.devices().key_store, text, description, provider_id, model_id));
  });
  d.add("ai_correction", RunMode::Network, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(text, std::string, ctx, "text");
    QUORIN_ARG(provider_id, std::string, ctx, "providerId");
    QUORIN_ARG(model_id, std::string, ctx, "modelId");
    return text_or_error(ai_correction(*ctx.app.devices().key_store, text, provider_id, model_id));
  });
  d.add("test_api_key", RunMode::Network, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(provider, std::string, ctx, "provider");
    // The key under test comes from the caller, not from the saved catalogue.
    QUORIN_ARG(api_key, std::string, ctx, "apiKey");
    QUORIN_ARG(model, std::string, ctx, "model");
    return null_or_error(test_api_key(*ctx.app.devices().key_store, provider, api_key, model));
  });
}

}  // namespace quorin::ai_optimizer
