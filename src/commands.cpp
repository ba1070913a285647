#include "commands.h"

#include "ai_optimizer/ai_optimizer_commands.h"
#include "ai_providers/ai_providers_commands.h"
#include "hotkey/hotkey_command.h"
#include "model_cache/model_commands.h"
#include "onboarding/onboarding_command.h"
#include "permission/permission_command.h"
#include "replace_dict/replace_dict.h"
#include "settings/settings_command.h"
#include "transcribe/asr_model_command.h"
#include "transcribe/hotwords_command.h"
#include "transcribe/vad_command.h"
#include "usage_stats/usage_stats.h"
#include "window/window_command.h"

namespace quorin {

void register_all_commands(Dispatcher& d) {
  permission::register_commands(d);
  onboarding::register_commands(d);
  model_cache::register_commands(d);
  settings::register_commands(d);
  transcribe::register_commands(d);
  transcribe::register_vad_commands(d);
  replace_dict::register_commands(d);
  transcribe::register_hotword_commands(d);
  window::register_commands(d);
  usage_stats::register_commands(d);
  hotkey::register_commands(d);
  ai_providers::register_commands(d);
  ai_optimizer::register_commands(d);
}

}  // namespace quorin
