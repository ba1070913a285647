#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.h"

// What the templates need of the hotkey module, which sits above this one: the hotkey
// notation and the desktop-wide registration of key combinations, whose handlers start and
// stop recordings. The composition root puts the hotkey module's channel in place before any
// command runs; tests may put their own.
//
// Threads: any; the channel is replaced only before use, and each call takes the one in force.
namespace quorin::prompt_template {

class ShortcutChannel {
 public:
  virtual ~ShortcutChannel() = default;

  // The normalised text of a hotkey, or the notation's error text ("快捷键不能为空", ...).
  virtual std::expected<std::string, std::string> normalize(std::string_view text) const = 0;

  // True for a mouse button or a lone modifier: the input monitor watches those itself and
  // looks the template up at every event, so nothing is registered for them.
  virtual bool watched_by_monitor(std::string_view normalized) const = 0;

  // Registers the key combination `normalized` desktop-wide, its presses and releases going
  // to the template `id`. Fails with "无法解析快捷键 {normalized}: …" or "注册快捷键失败: …".
  virtual std::expected<void, std::string> register_combination(AppHandle& app, const std::string& id,
                                                                const std::string& normalized) = 0;

  // Fails with "无法解析快捷键 {normalized}: …" or "注销快捷键失败: …".
  virtual std::expected<void, std::string> unregister_combination(const std::string& normalized) = 0;

  // The stored shortcuts that the input monitor watches may have changed.
  virtual void monitored_shortcuts_changed() = 0;
};

void set_shortcut_channel(std::shared_ptr<ShortcutChannel> channel);

// The channel in force. Until one is set, every shortcut is refused with
// "快捷键服务未就绪" and nothing is registered.
std::shared_ptr<ShortcutChannel> shortcut_channel();

}  // namespace quorin::prompt_template
