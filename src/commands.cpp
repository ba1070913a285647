#include "commands.h"

#include "model_cache/model_commands.h"
#include "onboarding/onboarding_command.h"
#include "permission/permission_command.h"
#include "settings/settings_command.h"

namespace quorin {

void register_all_commands(Dispatcher& d) {
  permission::register_commands(d);
  onboarding::register_commands(d);
  model_cache::register_commands(d);
  settings::register_commands(d);
}

}  // namespace quorin
