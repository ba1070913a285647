#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Protection of secrets at rest (the login token): AES-256-GCM under a random 256-bit key
// that the Secret Service keeps for this user. Where no Secret Service answers, the key
// lives in a 0600 file under $XDG_CONFIG_HOME/Quorin instead, and a warning says so.
namespace quorin::data_protection {

// Somewhere that keeps the key for this user.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key; absent when none has been stored yet. An error when the store does
  // not answer.
  virtual std::expected<std::optional<std::string>, std::string> lookup() = 0;
  virtual std::expected<void, std::string> store(std::string_view key) = 0;
};

// The desktop's Secret Service (libsecret). Answers with an error, without trying, when
// there is no D-Bus session bus. The composition root makes it once for the devices;
// modules are handed it.
std::shared_ptr<KeyStore> secret_service();

// $XDG_CONFIG_HOME/Quorin/data-protection.key
std::expected<std::filesystem::path, std::string> key_file_path();

// Whether these bytes are the protected form (as opposed to, say, plain JSON).
bool is_protected(std::string_view bytes);

// Seals with the key that `store` keeps (made there on first use), or with the key file's
// key when `store` does not answer.
std::expected<std::string, std::string> protect(std::string_view plaintext, KeyStore& store);

// The plaintext of protected bytes, with the key that protected them.
std::expected<std::string, std::string> unprotect(std::string_view bytes, KeyStore& store);

}  // namespace quorin::data_protection
