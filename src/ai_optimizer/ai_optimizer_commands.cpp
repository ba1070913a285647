#include "ai_optimizer/ai_optimizer_commands.h"

#include "ai_optimizer/ai_settings.h"
#include "common/log.h"

namespace quorin::ai_optimizer {
namespace {

constexpr const char* kTarget = "quorin_lib::ai_optimizer::ai_command";

}  // namespace

void register_commands(Dispatcher& d) {
  d.add("get_ai_settings", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return to_json(load_ai_settings()); });
  d.add("save_ai_settings_command", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(settings, AiSettings, ctx, "settings");
    if (auto saved = save_ai_settings(settings); !saved) return std::unexpected(CommandFailure(saved.error()));
    logging::info(kTarget, "[AI设置] 配置已保存");
    return Json(nullptr);
  });
}

}  // namespace quorin::ai_optimizer
