/*
 * Gives boolean settings one shared way to be changed, with the member to change passed in by the
 * caller.
 */
#include "settings/switch_setter.h"

#include "common/log.h"
#include "settings/refresh.h"

namespace quorin::settings {

const char* on_off_text(bool enabled) { return enabled ? "开启" : "关闭"; }

std::expected<void, std::string> save_switch(AppHandle& app, bool UiSettings::* member, bool enabled,
                                             const char* target, std::string_view saved_line, std::string_view trigger,
                                             const std::function<void()>& action) {
  UiSettings ui = load_ui_settings();
  // With `&UiSettings::hold_to_record` as `member`, this sets `ui.hold_to_record`.
  ui.*member = enabled;
  if (auto saved = save_ui_settings(ui); !saved) return saved;
  logging::info(target, std::string(saved_line));
  // Calling an empty function would throw, so it is skipped. The action runs before the refresh,
  // while AppState still has the old switches.
  if (action) action();
  // The refresh reads the file just written and cannot fail.
  settings::refresh_and_emit_settings(app, trigger);
  return {};
}

}  // namespace quorin::settings
