/*
 * Binds six command names to handlers that decode their arguments from the context, call into the
 * template code and turn its std::expected result into JSON or a CommandFailure. The two reads and
 * the shortcut check run Direct and call the template service itself. The three writes run
 * Blocking and go through functions that also check the login and update the shortcut
 * registrations.
 */
#include "prompt_template/prompt_template_commands.h"

#include "prompt_template/template_command.h"
#include "prompt_template/template_service.h"

namespace quorin::prompt_template {
namespace {

template <class T>
CommandResult record_or_error(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  return to_json(*result);
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.add("list_prompt_templates", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return record_or_error(list_templates()); });
  d.add("get_prompt_template", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(id, std::string, ctx, "id");
    auto found = get_template(id);
    if (!found) return std::unexpected(CommandFailure(found.error()));
    // An unknown id is a success carrying JSON null: the outer expected holds errors, the inner
    // optional a missing row.
    return *found ? to_json(**found) : Json(nullptr);
  });
  d.add("validate_prompt_shortcut", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(shortcut, std::string, ctx, "shortcut");
    auto exclude_id = ctx.args.get_optional<std::string>("excludeId");
    // The decoding error is passed on as it is; only the service's plain texts need wrapping in
    // CommandFailure.
    if (!exclude_id) return std::unexpected(std::move(exclude_id.error()));
    auto valid = validate_prompt_shortcut(shortcut, *exclude_id);
    if (!valid) return std::unexpected(CommandFailure(valid.error()));
    return Json(*valid);
  });
  d.add("create_prompt_template", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(req, CreateTemplateRequest, ctx, "req");
    return record_or_error(create_prompt_template(ctx.app, std::move(req)));
  });
  d.add("update_prompt_template", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(req, UpdateTemplateRequest, ctx, "req");
    return record_or_error(update_prompt_template(ctx.app, std::move(req)));
  });
  d.add("delete_prompt_template", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(id, std::string, ctx, "id");
    return null_or_error(delete_prompt_template(ctx.app, id));
  });
}

}  // namespace quorin::prompt_template
