/*
 * Wraps the template service's three writes with what lies outside the database: the login check
 * before anything else, the shortcut rules before the write, and the registration work around it.
 * Each shortcut passes check_shortcut first, which rewrites the request's text in normalised form,
 * and the service then tests it against the other templates. Registration failures are only
 * logged, so the stored row decides the command's result.
 */
#include "prompt_template/template_command.h"

#include <fmt/format.h>

#include "common/log.h"
#include "http_utils/token_storage.h"
#include "prompt_template/shortcut_channel.h"
#include "prompt_template/template_shortcut.h"

namespace quorin::prompt_template {
namespace {

constexpr const char* kTarget = "quorin_lib::prompt_template::command";

// A given shortcut, normalised, unless it is a lone Ctrl or Win or the recording hotkey.
std::expected<void, std::string> check_shortcut(std::optional<std::string>& shortcut) {
  // Only an absent shortcut skips the checks; a blank one still goes to normalize.
  if (!shortcut) return {};
  auto normalized = shortcut_channel()->normalize(*shortcut);
  if (!normalized) return std::unexpected(normalized.error());
  if (auto refused = check_single_modifier(*normalized)) return std::unexpected(*refused);
  auto recording = is_recording_hotkey(*normalized);
  if (!recording) return std::unexpected(recording.error());
  if (*recording) return std::unexpected(fmt::format("快捷键 {} 已被录音快捷键占用", *normalized));
  // The request now carries the normalised text, which is what gets stored and later compared with
  // the old shortcut.
  shortcut = std::move(*normalized);
  return {};
}

// The input monitor grabs what the stored templates name: a shortcut of its own that went
// away (deleted, replaced) must be let go.
void monitor_forgets(const std::optional<std::string>& shortcut) {
  if (!shortcut) return;
  const auto channel = shortcut_channel();
  auto normalized = channel->normalize(*shortcut);
  // Must run after the row has changed, because the monitor goes by the stored templates and would
  // otherwise still find the old shortcut. Combinations are skipped, as the monitor does not watch
  // them.
  if (normalized && channel->watched_by_monitor(*normalized)) channel->monitored_shortcuts_changed();
}

}  // namespace

std::expected<PromptTemplateRecord, std::string> create_prompt_template(AppHandle& app, CreateTemplateRequest request) {
  if (auto login = http_utils::require_login_text(*app.devices().key_store); !login)
    return std::unexpected(login.error());
  if (auto checked = check_shortcut(request.shortcut); !checked) return std::unexpected(checked.error());
  auto created = create_template(request);
  if (!created) return created;
  if (created->shortcut) {
    if (auto registered = register_template_shortcut(app, *created); !registered) {
      logging::warn(kTarget, "[模板命令] 注册快捷键失败: " + registered.error());
    }
  }
  return created;
}

std::expected<PromptTemplateRecord, std::string> update_prompt_template(AppHandle& app, UpdateTemplateRequest request) {
  if (auto login = http_utils::require_login_text(*app.devices().key_store); !login)
    return std::unexpected(login.error());
  if (auto checked = check_shortcut(request.shortcut); !checked) return std::unexpected(checked.error());
  auto old = get_template(request.id);
  if (!old) return std::unexpected(old.error());
  // Read before the update overwrites it. An unknown id gives no shortcut here and is left for
  // update_template to report.
  const std::optional<std::string> old_shortcut = *old ? (*old)->shortcut : std::nullopt;
  auto updated = update_template(request);
  if (!updated) return updated;
  // With the same shortcut text on both sides the existing registration still fits, so an edit of
  // the name or content alone never touches it.
  if (old_shortcut == updated->shortcut) return updated;
  if (old_shortcut) {
    if (auto unregistered = unregister_template_shortcut(app, *old_shortcut); !unregistered) {
      logging::warn(kTarget, "[模板命令] 注销旧快捷键失败: " + unregistered.error());
    }
    // Unregistering does nothing for a shortcut that the monitor watches, so the monitor is told
    // separately. This also covers an update that leaves the template with no shortcut, where no
    // later registration would notify it.
    monitor_forgets(old_shortcut);
  }
  if (updated->shortcut) {
    if (auto registered = register_template_shortcut(app, *updated); !registered) {
      logging::warn(kTarget, "[模板命令] 注册新快捷键失败: " + registered.error());
    }
  }
  return updated;
}

std::expected<void, std::string> delete_prompt_template(AppHandle& app, const std::string& id) {
  if (auto login = http_utils::require_login_text(*app.devices().key_store); !login) return login;
  auto existing = get_template(id);
  if (!existing) return std::unexpected(existing.error());
  const std::optional<std::string> shortcut = *existing ? (*existing)->shortcut : std::nullopt;
  if (shortcut) {
    if (auto unregistered = unregister_template_shortcut(app, *shortcut); !unregistered) {
      logging::warn(kTarget, "[模板命令] 注销快捷键失败: " + unregistered.error());
    }
  }
  if (auto deleted = delete_template(id); !deleted) return deleted;
  // Comes after the delete so that the monitor no longer finds the template when it looks again.
  monitor_forgets(shortcut);
  return {};
}

}  // namespace quorin::prompt_template
