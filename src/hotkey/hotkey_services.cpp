/*
 * Keeps one process-wide HotkeyServices value behind a mutex and hands out copies of it. The first
 * read builds the defaults. Connecting and shutting down copy the value, change the facility in
 * the copy and put the copy in force, so a caller with an earlier copy still shares the old
 * facility until it lets go.
 */
#include "hotkey/hotkey_services.h"

#include <mutex>
#include <optional>

#include "common/log.h"
#include "hotkey/input_monitor.h"
#include "hotkey/template_shortcuts.h"

namespace quorin::hotkey {
namespace {

std::mutex g_mutex;
std::optional<HotkeyServices> g_services;

HotkeyServices defaults() {
  return HotkeyServices{nullptr, recording::enqueue_recording_job, stored_template_shortcuts(), {}};
}

}  // namespace

HotkeyServices services() {
  std::lock_guard lock(g_mutex);
  if (!g_services) g_services = defaults();
  return *g_services;
}

// The replaced services are dropped after the lock is released: dropping the facility waits
// for its thread, which may be asking for the services.
void set_services(HotkeyServices replacement) {
  std::optional<HotkeyServices> old = std::move(replacement);
  std::lock_guard lock(g_mutex);
  g_services.swap(old);
}

void reset_services() {
  // Declared before the lock, so the old services are destroyed after the unlock. The empty value
  // left behind makes the next services() build the defaults again.
  std::optional<HotkeyServices> old;
  std::lock_guard lock(g_mutex);
  g_services.swap(old);
}

void connect_global_shortcuts(AppHandle& app) {
  auto facility = app.devices().global_shortcuts();
  if (!facility) {
    logging::error("quorin_lib::hotkey", "[快捷键] 全局快捷键服务启动失败: " + facility.error());
    return;
  }
  HotkeyServices with_facility = services();
  with_facility.shortcuts = std::move(*facility);
  set_services(std::move(with_facility));
}

void shutdown_hotkeys() {
  stop_input_monitor();
  HotkeyServices without = services();
  without.shortcuts.reset();
  set_services(std::move(without));
}

}  // namespace quorin::hotkey
