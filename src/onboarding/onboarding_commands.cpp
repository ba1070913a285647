/*
 * Uses the existence of ui_settings.json as the mark that the guide has been completed. The check
 * reads that mark and completion sets it by creating the file, so after a successful completion
 * the check answers false.
 */
#include "onboarding/onboarding_commands.h"

#include <sys/stat.h>

#include "common/log.h"
#include "common/paths.h"
#include "settings/ui_settings.h"

namespace quorin::onboarding {
namespace {

constexpr const char* kTarget = "quorin_lib::onboarding::onboarding_command";

}  // namespace

std::expected<bool, std::string> check_is_first_launch() {
  auto path = app_data_path("ui_settings.json");
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // A failed stat of any kind counts as a first launch, not just a missing file.
  const bool first = ::stat(path->c_str(), &st) != 0;
  logging::info(kTarget, fmt::format("[引导] 检查首次启动: {}", first));
  return first;
}

std::expected<void, std::string> complete_onboarding(AppHandle& app) {
  logging::info(kTarget, "[引导] 用户完成引导流程");
  // Checked and written in one step: a setting saved meanwhile is never overwritten.
  auto created = settings::create_ui_settings(settings::UiSettings{});
  // Leaving here keeps the guide window as it is, so the user can still repeat the step.
  if (!created) return std::unexpected(created.error());
  // False means the file was already there, which counts as success too.
  logging::info(kTarget, *created ? "[引导] 已创建 ui_settings.json" : "[引导] ui_settings.json 已存在，跳过覆盖");
  // Hidden, not closed: the tray's guide item can show it again.
  if (auto guide = app.get_window("onboarding")) {
    (void)guide->hide();
    logging::info(kTarget, "[引导] 已隐藏引导窗口");
  }
  return {};
}

void register_commands(Dispatcher& d) {
  d.add("check_is_first_launch", RunMode::Direct, [](CommandContext&) -> CommandResult {
    auto first = check_is_first_launch();
    if (!first) return std::unexpected(CommandFailure(first.error()));
    return Json(*first);
  });
  d.add("complete_onboarding", RunMode::Task, [](CommandContext& ctx) -> CommandResult {
    auto done = complete_onboarding(ctx.app);
    if (!done) return std::unexpected(CommandFailure(done.error()));
    return Json(nullptr);
  });
}

}  // namespace quorin::onboarding
