#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext (OpenSSL).
namespace quorin::aes_gcm {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

using Key = std::array<uint8_t, kKeySize>;

// Ciphertext followed by the tag.
std::expected<std::string, std::string> seal(const Key& key, std::string_view nonce, std::string_view plaintext,
                                             std::string_view aad = {});

struct OpenError {
  // Setup: the cipher could not be set up. Authentication: the data does not authenticate
  // under this key (wrong key, damaged data, no room for the tag).
  enum class Kind { Setup, Authentication };
  Kind kind;
  std::string text;
};

std::expected<std::string, OpenError> open(const Key& key, std::string_view nonce, std::string_view ciphertext_and_tag,
                                           std::string_view aad = {});

// Bytes from the operating system's random source.
std::expected<std::string, std::string> random_bytes(size_t count);

}  // namespace quorin::aes_gcm
