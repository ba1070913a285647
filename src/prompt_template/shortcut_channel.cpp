/*
 * Keeps the process-wide shortcut channel behind a mutex and hands out shared ownership of it,
 * falling back to a channel that refuses everything while none is set.
 */
#include "prompt_template/shortcut_channel.h"

#include <mutex>

namespace quorin::prompt_template {
namespace {

constexpr const char* kNotReady = "快捷键服务未就绪";

class UnavailableChannel : public ShortcutChannel {
 public:
  std::expected<std::string, std::string> normalize(std::string_view) const override {
    return std::unexpected(std::string(kNotReady));
  }
  bool watched_by_monitor(std::string_view) const override { return false; }
  std::expected<void, std::string> register_combination(AppHandle&, const std::string&, const std::string&) override {
    return std::unexpected(std::string(kNotReady));
  }
  std::expected<void, std::string> unregister_combination(const std::string&) override {
    return std::unexpected(std::string(kNotReady));
  }
  void monitored_shortcuts_changed() override {}
};

std::mutex g_mutex;
std::shared_ptr<ShortcutChannel> g_channel;

}  // namespace

void set_shortcut_channel(std::shared_ptr<ShortcutChannel> channel) {
  std::lock_guard lock(g_mutex);
  g_channel = std::move(channel);
}

// The caller's shared_ptr keeps its channel alive even if another is set meanwhile, and the mutex
// is not held during calls on the channel.
std::shared_ptr<ShortcutChannel> shortcut_channel() {
  std::lock_guard lock(g_mutex);
  // Created on demand and kept, so later calls get the same object until a channel is set.
  if (!g_channel) g_channel = std::make_shared<UnavailableChannel>();
  return g_channel;
}

}  // namespace quorin::prompt_template
