#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quorin::test {

// Hides the D-Bus session bus while it lives, so code that would ask the desktop's Secret
// Service falls back to its key file and never touches a real user's keyring.
class NoSessionBus {
 public:
  NoSessionBus() : address_(take("DBUS_SESSION_BUS_ADDRESS")), runtime_(take("XDG_RUNTIME_DIR")) {}
  ~NoSessionBus() {
    restore("DBUS_SESSION_BUS_ADDRESS", address_);
    restore("XDG_RUNTIME_DIR", runtime_);
  }
  NoSessionBus(const NoSessionBus&) = delete;
  NoSessionBus& operator=(const NoSessionBus&) = delete;

 private:
  static std::optional<std::string> take(const char* name) {
    const char* v = std::getenv(name);
    std::optional<std::string> saved = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name);
    return saved;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
  }
  std::optional<std::string> address_;
  std::optional<std::string> runtime_;
};

}  // namespace quorin::test
