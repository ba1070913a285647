/*
 * Encrypts secrets for storage and decrypts them again, and decides where the key lives. Protected
 * data is the magic, one source byte, the nonce, then the ciphertext with its tag; magic and
 * source byte are also authenticated. Writing asks the KeyStore first and falls back to a key
 * file, while reading follows the source byte and does not switch. Within the process a mutex
 * serializes the choice and creation of a key; against other processes, the key file is put in
 * place with a hard link that fails if one exists.
 */
#include "common/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <libsecret/secret.h>

#include "common/aes_gcm.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoted.h"

namespace quorin::data_protection {
namespace {

constexpr const char* kTarget = "quorin_lib::common::data_protection";

// Starts with a NUL byte, which no JSON text does, and ends with one: stored data carries all
// 19 bytes.
constexpr std::string_view kMagic{"\0QUORIN-PROTECTED\x01\0", 19};

// Which key protected the data, so that reading uses the same one even when the Secret
// Service has come or gone in the meantime.
enum class Source : char { SecretService = 'S', KeyFile = 'F' };

// Carries the key's origin along with it, so that protect() can record it in the header.
struct SourcedKey {
  Source source;
  aes_gcm::Key key;
};

// One key is created at a time, so two first-time writers cannot each make their own.
std::mutex key_mutex;
std::atomic<bool> warned_no_secret_service{false};

std::expected<aes_gcm::Key, std::string> to_key(std::string_view bytes) {
  if (bytes.size() != aes_gcm::kKeySize) return std::unexpected(std::string("密钥长度无效"));
  aes_gcm::Key key;
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// Looks for signs of a bus without connecting: a non-empty address variable, or else a socket
// named "bus" in the runtime directory.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The schema is static because libsecret receives a pointer to it; the entry with the null name
// ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "Quorin.DataProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Lookup and store must use the same value. Changing it would hide the key already stored, so a
// new one would be made and data sealed under the old one could no longer be read.
constexpr const char* kPurpose = "file-encryption";

// Takes ownership of `error` and frees it; null is accepted and gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Keeps the key as base64 text, because libsecret takes a password as a C string and a raw key may
// contain NUL bytes.
class SecretServiceStore : public KeyStore {
 public:
  std::expected<std::optional<std::string>, std::string> lookup() override {
    if (!has_session_bus()) return std::unexpected(std::string("no D-Bus session bus"));
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) return std::unexpected(take_error(error));
    // No secret and no error means that nothing is stored yet. The difference matters to
    // key_for_writing, which makes a new key here but turns to the key file on an error.
    if (!secret) return std::optional<std::string>{};
    auto key = base64::decode(secret);
    // Freed before the checks, so both ways out below release it; `key` holds its own decoded
    // bytes.
    secret_password_free(secret);
    // An unusable entry is an error, not an absence, so that key_for_writing does not overwrite it
    // with a fresh key.
    if (!key || key->size() != aes_gcm::kKeySize) {
      return std::unexpected(std::string("Secret Service 中的密钥无效"));
    }
    return std::optional<std::string>(std::move(*key));
  }

  std::expected<void, std::string> store(std::string_view key) override {
    if (!has_session_bus()) return std::unexpected(std::string("no D-Bus session bus"));
    GError* error = nullptr;
    const std::string encoded = base64::encode(key);
    const gboolean ok =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quorin data protection key",
                                   encoded.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (!ok || error) return std::unexpected(take_error(error));
    return {};
  }
};

// The key of the key file; absent when there is no file yet.
std::expected<std::optional<aes_gcm::Key>, std::string> read_key_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Just a missing file counts as "no key yet". Treating, say, a permission error the same way
    // would lead key_file_key to try to create a key where one may exist.
    if (errno == ENOENT) return std::optional<aes_gcm::Key>{};
    return std::unexpected("读取密钥文件失败: " + io_error_text(errno));
  }
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected("读取密钥文件失败: " + bytes.error());
  auto key = to_key(*bytes);
  if (!key) return std::unexpected("密钥文件已损坏: " + quote(path));
  return std::optional<aes_gcm::Key>(*key);
}

// Writes the key to a private temporary file and links it into place, so the key file
// is either absent or complete, and an existing one is never replaced.
std::expected<aes_gcm::Key, std::string> create_key_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("创建密钥目录失败: " + io_error_text(ec));
  auto bytes = aes_gcm::random_bytes(aes_gcm::kKeySize);
  if (!bytes) return std::unexpected("生成密钥失败: " + bytes.error());
  std::filesystem::path tmp = path;
  tmp += ".new";
  ::unlink(tmp.c_str());
  if (auto written = write_file_atomic(tmp, *bytes, 0600); !written) {
    return std::unexpected("写入密钥文件失败: " + written.error());
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink below may change errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Another process created the file first. Its key is used and ours dropped, since data may
    // already be sealed under the one in place. Should that file have gone again by now, the link
    // error is reported.
    if (link_errno == EEXIST) {
      auto existing = read_key_file(path);
      if (!existing) return std::unexpected(existing.error());
      if (*existing) return **existing;
    }
    return std::unexpected("写入密钥文件失败: " + io_error_text(link_errno));
  }
  return to_key(*bytes);
}

std::expected<aes_gcm::Key, std::string> key_file_key() {
  auto path = key_file_path();
  if (!path) return std::unexpected(path.error());
  auto existing = read_key_file(*path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  return create_key_file(*path);
}

// The key to protect with: the Secret Service's (created there on first use), or the key
// file's when the Secret Service does not answer.
std::expected<SourcedKey, std::string> key_for_writing(KeyStore& store) {
  // Held across lookup and store, so a second caller finds the key that the first one made. The
  // mutex is not recursive: a KeyStore must not call protect() from its own methods.
  std::lock_guard lock(key_mutex);
  std::string cause;
  auto found = store.lookup();
  if (found && *found) {
    auto key = to_key(**found);
    if (key) return SourcedKey{Source::SecretService, *key};
    // A key of the wrong length is left where it is, and writing goes on with the key file.
    cause = key.error();
  } else if (found) {
    auto fresh = aes_gcm::random_bytes(aes_gcm::kKeySize);
    if (!fresh) return std::unexpected("生成密钥失败: " + fresh.error());
    auto stored = store.store(*fresh);
    // The fresh key is used once the store has accepted it; otherwise data could be sealed under a
    // key that nobody kept.
    if (stored) return SourcedKey{Source::SecretService, *to_key(*fresh)};
    cause = stored.error();
  } else {
    cause = found.error();
  }
  auto path = key_file_path();
  // The exchange lets one caller through, so the warning appears once per process. `path` serves
  // the message here; key_file_key resolves it again and reports its failure.
  if (!warned_no_secret_service.exchange(true)) {
    logging::warn(kTarget, fmt::format("[数据保护] Secret Service 不可用({}), 密钥改存于本地文件: {}", cause,
                                       path ? quote(*path) : path.error()));
  }
  auto key = key_file_key();
  if (!key) return std::unexpected(key.error());
  return SourcedKey{Source::KeyFile, *key};
}

// Neither creates a key nor tries the other source: a different key could not authenticate the
// data, so a missing one is reported as such.
std::expected<aes_gcm::Key, std::string> key_for_reading(Source source, KeyStore& store) {
  if (source == Source::KeyFile) {
    auto path = key_file_path();
    if (!path) return std::unexpected(path.error());
    auto key = read_key_file(*path);
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected("密钥文件不存在: " + quote(*path));
    return **key;
  }
  auto found = store.lookup();
  if (!found) return std::unexpected("Secret Service 不可用: " + found.error());
  if (!*found) return std::unexpected(std::string("Secret Service 中没有密钥"));
  return to_key(**found);
}

}  // namespace

std::shared_ptr<KeyStore> secret_service() { return std::make_shared<SecretServiceStore>(); }

std::expected<std::filesystem::path, std::string> key_file_path() {
  auto config = config_home_dir();
  if (!config) return std::unexpected(config.error());
  return *config / "Quorin" / "data-protection.key";
}

bool is_protected(std::string_view bytes) { return bytes.starts_with(kMagic); }

std::expected<std::string, std::string> protect(std::string_view plaintext, KeyStore& store) {
  auto key = key_for_writing(store);
  if (!key) return std::unexpected(key.error());
  // A fresh nonce for each call, because GCM loses its protection when a nonce repeats under the
  // same key. It is not secret and is stored beside the ciphertext.
  auto nonce = aes_gcm::random_bytes(aes_gcm::kNonceSize);
  if (!nonce) return std::unexpected("生成随机数失败: " + nonce.error());
  std::string header(kMagic);
  header += static_cast<char>(key->source);
  // The header goes in as additional authenticated data: it stays readable, but changing it makes
  // opening fail.
  auto sealed = aes_gcm::seal(key->key, *nonce, plaintext, header);
  if (!sealed) return std::unexpected("加密失败: " + sealed.error());
  return header + *nonce + *sealed;
}

std::expected<std::string, std::string> unprotect(std::string_view bytes, KeyStore& store) {
  const size_t header_size = kMagic.size() + 1;
  // The shortest valid input is 19 + 1 + 12 + 16 = 48 bytes, which is an empty plaintext. This
  // check also keeps the indexing and substr calls below in range.
  if (!is_protected(bytes) || bytes.size() < header_size + aes_gcm::kNonceSize + aes_gcm::kTagSize) {
    return std::unexpected(std::string("不是受保护的数据"));
  }
  const char source_byte = bytes[kMagic.size()];
  // Checked before the cast, because key_for_reading treats whatever is not KeyFile as
  // SecretService.
  if (source_byte != static_cast<char>(Source::SecretService) && source_byte != static_cast<char>(Source::KeyFile)) {
    return std::unexpected(std::string("不是受保护的数据"));
  }
  auto key = key_for_reading(static_cast<Source>(source_byte), store);
  if (!key) return std::unexpected(key.error());
  // Must be the same bytes that protect() passed as additional data, magic and source byte, or
  // authentication fails.
  const std::string_view header = bytes.substr(0, header_size);
  const std::string_view nonce = bytes.substr(header_size, aes_gcm::kNonceSize);
  auto plain = aes_gcm::open(*key, nonce, bytes.substr(header_size + aes_gcm::kNonceSize), header);
  if (!plain) return std::unexpected(std::string("解密失败: 数据已损坏或密钥不匹配"));
  return std::move(*plain);
}

}  // namespace quorin::data_protection
