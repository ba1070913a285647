#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

// Reading of provider API keys that older versions stored encrypted. Nothing here
// encrypts any more.
namespace quorin::ai_providers {

using CipherKey = std::array<uint8_t, 32>;  // an AES-256 key

struct DecryptedApiKey {
  std::string text;
  // True when only the older machine-bound key could decrypt it.
  bool needs_migration = false;

  bool operator==(const DecryptedApiKey&) const = default;
};

// The machine identifier that the older key derivation is bound to.
using MachineIdReader = std::function<std::expected<std::string, std::string>()>;

// /etc/machine-id with surrounding white space removed.
std::expected<std::string, std::string> read_machine_id();

// SHA-256 of application secret ‖ key prefix ‖ salt (build settings).
CipherKey derive_current_key();
// SHA-256 of machine id ‖ key prefix ‖ salt.
CipherKey derive_legacy_key(std::string_view machine_id);

// Base64 of nonce(12) ‖ AES-256-GCM ciphertext ‖ tag(16), tried with the current key and
// then with the legacy key. Every error reported comes from the legacy attempt.
std::expected<DecryptedApiKey, std::string> decrypt_api_key(std::string_view encrypted,
                                                            const MachineIdReader& machine_id = read_machine_id);

std::expected<std::string, std::string> decrypt_with_current_key(std::string_view encrypted);

std::expected<std::string, std::string> decrypted_to_string(std::string bytes);

}  // namespace quorin::ai_providers
