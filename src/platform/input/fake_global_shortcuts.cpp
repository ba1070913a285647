/*
 * Keeps the registered handlers, the planned refusals and the call log behind one mutex.
 * Registering and unregistering write their log entry before the outcome is decided, so failed
 * calls show up in the log too. Playing a press or release looks the chord up and runs its
 * handler, leaving the registration as it was.
 */
#include "platform/input/fake_global_shortcuts.h"

#include <fmt/format.h>

namespace quorin::platform::input {

std::expected<void, std::string> FakeGlobalShortcuts::register_chord(const KeyChord& chord, ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  calls_.push_back("register " + chord.text());
  // Checked before the duplicate test, so a chord refused after it was registered answers with the
  // refusal text, while its earlier handler stays in place.
  if (auto it = refusals_.find(chord); it != refusals_.end()) return std::unexpected(it->second);
  if (handlers_.contains(chord)) return std::unexpected(fmt::format("快捷键 {} 已注册", chord.text()));
  handlers_[chord] = std::move(handler);
  return {};
}

std::expected<void, std::string> FakeGlobalShortcuts::unregister_chord(const KeyChord& chord) {
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + chord.text());
  if (handlers_.erase(chord) == 0) return std::unexpected(fmt::format("快捷键 {} 未注册", chord.text()));
  return {};
}

void FakeGlobalShortcuts::refuse(const KeyChord& chord, std::string error) {
  std::lock_guard lock(mutex_);
  refusals_[chord] = std::move(error);
}

std::optional<ShortcutHandler> FakeGlobalShortcuts::handler_of(const KeyChord& chord) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(chord);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

bool FakeGlobalShortcuts::press(const KeyChord& chord) {
  // The handler is copied out and the lock released before it runs, so it may itself register or
  // unregister chords without deadlocking on the mutex.
  auto handler = handler_of(chord);
  if (!handler) return false;
  (*handler)(ShortcutState::Pressed);
  return true;
}

bool FakeGlobalShortcuts::release(const KeyChord& chord) {
  auto handler = handler_of(chord);
  if (!handler) return false;
  (*handler)(ShortcutState::Released);
  return true;
}

std::vector<std::string> FakeGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  // Follows the map's order, not the order of registration: plain chords sort before those with
  // shift, so "F2" precedes "shift+KeyA".
  for (const auto& [chord, handler] : handlers_) out.push_back(chord.text());
  return out;
}

std::vector<std::string> FakeGlobalShortcuts::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace quorin::platform::input
