/*
 * Decrypts stored API keys, trying two derived AES-256-GCM keys in turn. Both are SHA-256 over a
 * first part followed by the same prefix and salt; the first part is the build's application
 * secret or the machine's id. decrypt_api_key takes the current-key path and turns to the
 * machine-bound one only if that fails, so the machine id is not read when the first key fits. The
 * GCM tag decides whether a key fits, and the plaintext must then also be valid UTF-8.
 */
#include "ai_providers/legacy_api_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/aes_gcm.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/log.h"
#include "common/unicode.h"

#if !defined(QUORIN_LEGACY_APP_SECRET) || !defined(QUORIN_LEGACY_KEY_PREFIX) || !defined(QUORIN_LEGACY_SALT)
#error "the legacy key settings come from the build (cmake/Dependencies.cmake)"
#endif

namespace quorin::ai_providers {
namespace {

constexpr const char* kTarget = "quorin_lib::crypto_utils";

// The values older versions derived their keys from; their lengths are part of the format.
constexpr std::string_view kAppSecret = QUORIN_LEGACY_APP_SECRET;
constexpr std::string_view kKeyPrefix = QUORIN_LEGACY_KEY_PREFIX;
constexpr std::string_view kSalt = QUORIN_LEGACY_SALT;
// A setting of the wrong length stops the build here; otherwise it would show only at run time, as
// a key that opens no stored value.
static_assert(kAppSecret.size() == 30, "QUORIN_LEGACY_APP_SECRET must be 30 characters");
static_assert(kKeyPrefix.size() == 16, "QUORIN_LEGACY_KEY_PREFIX must be 16 characters");
static_assert(kSalt.size() == 18, "QUORIN_LEGACY_SALT must be 18 characters");

CipherKey sha256(std::string_view data) {
  CipherKey digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

// SHA-256 of first ‖ key prefix ‖ salt.
CipherKey derive_key(std::string_view first) {
  // No separators go between the parts, so their order and exact bytes decide the key. For the
  // current key this hashes 30 + 16 + 18 = 64 bytes.
  std::string material = std::string(first) + std::string(kKeyPrefix) + std::string(kSalt);
  CipherKey key = sha256(material);
  // OPENSSL_cleanse is not optimised away, as a plain memset on a string about to be destroyed may
  // be.
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

// Wipes derived key material when it goes out of scope.
struct ScopedKey {
  CipherKey key;
  ~ScopedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// The stored bytes nonce ‖ ciphertext ‖ tag, checked for room for the nonce.
std::expected<std::string, std::string> decode_blob(std::string_view encrypted) {
  auto data = base64::decode(encrypted);
  if (!data) return std::unexpected("Base64解码失败: " + data.error());
  // This keeps both substr calls in open_blob within range. A blob of exactly the nonce's length
  // passes, and aes_gcm::open then refuses it for lacking a tag.
  if (data->size() < aes_gcm::kNonceSize) return std::unexpected(std::string("加密数据格式错误：数据过短"));
  return data;
}

std::expected<std::string, aes_gcm::OpenError> open_blob(const CipherKey& key, std::string_view blob) {
  return aes_gcm::open(key, blob.substr(0, aes_gcm::kNonceSize), blob.substr(aes_gcm::kNonceSize));
}

}  // namespace

std::expected<std::string, std::string> read_machine_id() {
  auto text = read_file("/etc/machine-id");
  if (!text) return std::unexpected(text.error());
  // The id is hashed byte for byte, so a trailing newline left in it would give a different key.
  std::string id(unicode::trim(*text));
  if (id.empty()) return std::unexpected(std::string("/etc/machine-id 为空"));
  return id;
}

CipherKey derive_current_key() { return derive_key(kAppSecret); }

CipherKey derive_legacy_key(std::string_view machine_id) { return derive_key(machine_id); }

std::expected<std::string, std::string> decrypted_to_string(std::string bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string("解密数据不是有效的UTF-8: invalid utf-8 sequence"));
  return bytes;
}

std::expected<std::string, std::string> decrypt_with_current_key(std::string_view encrypted) {
  // Empty input means that no key was stored and succeeds with empty text.
  if (encrypted.empty()) return std::string();
  auto blob = decode_blob(encrypted);
  if (!blob) return std::unexpected(blob.error());
  ScopedKey current{derive_current_key()};
  auto plain = open_blob(current.key, *blob);
  if (!plain) {
    if (plain.error().kind == aes_gcm::OpenError::Kind::Setup) {
      return std::unexpected("创建解密器失败: " + plain.error().text);
    }
    return std::unexpected("解密失败（可能密钥不匹配）: " + plain.error().text);
  }
  return decrypted_to_string(std::move(*plain));
}

std::expected<DecryptedApiKey, std::string> decrypt_api_key(std::string_view encrypted,
                                                            const MachineIdReader& machine_id) {
  if (encrypted.empty()) return DecryptedApiKey{};
  // Any failure here, even bad Base64, is dropped and the input is decoded again below, which then
  // reports it.
  if (auto current = decrypt_with_current_key(encrypted)) return DecryptedApiKey{std::move(*current), false};

  auto blob = decode_blob(encrypted);
  if (!blob) return std::unexpected(blob.error());
  auto id = machine_id();
  if (!id) return std::unexpected("获取机器ID失败: " + id.error());
  ScopedKey legacy{derive_legacy_key(*id)};
  auto plain = open_blob(legacy.key, *blob);
  if (!plain) {
    if (plain.error().kind == aes_gcm::OpenError::Kind::Setup) {
      return std::unexpected("创建解密器失败: " + plain.error().text);
    }
    return std::unexpected(std::string("解密失败：新旧密钥均无法解密"));
  }
  auto text = decrypted_to_string(std::move(*plain));
  if (!text) return std::unexpected(text.error());
  logging::info(kTarget, "[加密迁移] 使用旧密钥解密成功，需要迁移到新格式");
  // The flag tells the caller that the text came from the machine-bound key.
  return DecryptedApiKey{std::move(*text), true};
}

}  // namespace quorin::ai_providers
