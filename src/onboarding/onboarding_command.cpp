/*
 * Treats a missing settings file as the sign of a first launch and offers that answer to the pages
 * as a command without arguments.
 */
#include "onboarding/onboarding_command.h"

#include <sys/stat.h>

#include "common/log.h"
#include "common/paths.h"

namespace quorin::onboarding {
namespace {

constexpr const char* kTarget = "quorin_lib::onboarding::onboarding_command";

}  // namespace

std::expected<bool, std::string> check_is_first_launch() {
  auto path = app_data_path("ui_settings.json");
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // stat failing for another reason, such as a folder that may not be searched, also gives true.
  const bool first = ::stat(path->c_str(), &st) != 0;
  logging::info(kTarget, fmt::format("[引导] 检查首次启动: {}", first));
  return first;
}

void register_commands(Dispatcher& d) {
  d.add("check_is_first_launch", RunMode::Direct, [](CommandContext&) -> CommandResult {
    auto first = check_is_first_launch();
    if (!first) return std::unexpected(CommandFailure(first.error()));
    return Json(*first);
  });
}

}  // namespace quorin::onboarding
