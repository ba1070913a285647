/*
 * Registers permission commands that answer with fixed values and change nothing. The two checks
 * report access as granted, while the request, open and prompt commands log a line and answer
 * null.
 */
#include "permission/permission_commands.h"

#include "common/log.h"

namespace quorin::permission {
namespace {

constexpr const char* kTarget = "quorin_lib::permission::permission_command";

// The handler keeps just the pointer, so the text must live as long as the registered command; the
// string literals passed below do.
CommandBody logs_and_answers_null(const char* line) {
  return [line](CommandContext&) -> CommandResult {
    logging::debug(kTarget, line);
    return Json(nullptr);
  };
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.add("check_microphone_permission", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return Json("Authorized"); });
  d.add("request_microphone_permission", RunMode::Direct,
        logs_and_answers_null("[权限] 非 macOS 平台，无需请求麦克风权限"));
  d.add("open_microphone_settings", RunMode::Direct, logs_and_answers_null("[权限] 非 macOS 平台，无法打开麦克风设置"));
  // A boolean here, whereas the microphone check answers with a string.
  d.add("check_accessibility_permission", RunMode::Direct, [](CommandContext&) -> CommandResult { return Json(true); });
  d.add("open_accessibility_settings", RunMode::Direct,
        logs_and_answers_null("[权限] 非 macOS 平台，无法打开辅助功能设置"));
  d.add("trigger_accessibility_prompt", RunMode::Task,
        logs_and_answers_null("[权限] 非 macOS 平台，无需触发辅助功能权限"));
}

}  // namespace quorin::permission
