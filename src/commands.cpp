/*
 * Registers the commands of the feature modules with one dispatcher. Most need nothing else; the
 * hotkey commands and the template shortcut channel also receive the same Hotkeys object, so both
 * act on one set of shortcuts.
 */
#include "commands.h"

#include "ai_optimizer/ai_optimizer_commands.h"
#include "ai_providers/ai_providers_commands.h"
#include "hotkey/hotkey_commands.h"
#include "hotkey/template_shortcuts.h"
#include "mcp/mcp_commands.h"
#include "model_cache/model_cache_commands.h"
#include "onboarding/onboarding_commands.h"
#include "permission/permission_commands.h"
#include "prompt_template/prompt_template_commands.h"
#include "prompt_template/shortcut_channel.h"
#include "recording/recording_commands.h"
#include "replace_dict/replace_dict_commands.h"
#include "settings/settings_commands.h"
#include "transcribe/transcribe_commands.h"
#include "usage_stats/usage_stats_commands.h"
#include "user/user_commands.h"
#include "window/window_commands.h"

namespace quorin {

// A new module needs its header included above and a call in this list.
void register_all_commands(Dispatcher& d, const std::shared_ptr<hotkey::Hotkeys>& hotkeys) {
  permission::register_commands(d);
  onboarding::register_commands(d);
  model_cache::register_commands(d);
  settings::register_commands(d);
  transcribe::register_commands(d);
  replace_dict::register_commands(d);
  window::register_commands(d);
  usage_stats::register_commands(d);
  user::register_commands(d);
  // The shared pointer goes both here and into the channel below, so neither depends on the other
  // to reach the Hotkeys object.
  hotkey::register_commands(d, hotkeys);
  recording::register_commands(d);
  ai_providers::register_commands(d);
  ai_optimizer::register_commands(d);
  // The template commands register shortcuts through the hotkey module, which sits above them.
  prompt_template::set_shortcut_channel(hotkey::template_shortcut_channel(hotkeys));
  // Comes after the channel is set, so the template commands are not registered before their way
  // to the shortcuts exists.
  prompt_template::register_commands(d);
  mcp::register_commands(d);
}

}  // namespace quorin
