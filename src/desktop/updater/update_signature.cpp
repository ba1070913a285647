/*
 * Checks a downloaded file against a minisign signature, using libsodium for the hash and for
 * Ed25519. Both the key and the signature arrive as Base64 of a whole minisign file, so each is
 * decoded once to get its lines and again for the binary line inside. verify_minisign first
 * settles the format, the algorithm and the key id, which costs no file reading, then checks the
 * signature over the file and last the one over the trusted comment. The comment is handed out
 * only when both hold.
 */
#include "desktop/updater/update_signature.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/base64.h"
#include "common/files.h"

namespace quorin::desktop::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm, key id and key make 42 bytes; the signature line below has a 64-byte signature in
// place of the key, which makes 74.
constexpr size_t kKeyLineBytes = 2 + 8 + 32;
constexpr size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr size_t kReadPiece = 64 * 1024;

bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  // sodium_init answers 1 when the library was already initialised, so only a negative result is a
  // failure. The outcome is kept, and a failure is not tried again.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// The lines of a minisign file; a final line feed ends the last line, and a carriage return
// before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // while "a\n\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The bytes 01 AB come out as "AB01".
std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  // minisign prints key ids as the little-endian number they are.
  for (size_t i = n; i-- > 0;) out += fmt::format("{:02X}", bytes[i]);
  return out;
}

std::unexpected<std::string> refused(std::string_view cause) {
  return std::unexpected(fmt::format("{}: {}", kSignatureRefused, cause));
}

// The whole file, for the algorithm that signs it as it is.
std::expected<std::string, std::string> read_whole(int fd) {
  std::string data;
  std::string piece(kReadPiece, '\0');
  for (off_t offset = 0;;) {
    // A short read is no problem, since the offset advances by what actually arrived and only a
    // read of 0 bytes ends the file.
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("读取更新包失败: " + io_error_text(errno));
    }
    if (n == 0) return data;
    data.append(piece.data(), static_cast<size_t>(n));
    offset += n;
  }
}

// Reads like read_whole but feeds each piece to the hash, so memory use stays at one piece however
// large the package is. The hash takes no key, and the digest length is part of its parameters, so
// init and final must be given the same size.
std::expected<std::array<uint8_t, crypto_generichash_BYTES_MAX>, std::string> blake2b_512(int fd) {
  crypto_generichash_state state;
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  std::vector<uint8_t> piece(kReadPiece);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("读取更新包失败: " + io_error_text(errno));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, piece.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view encoded) {
  const auto invalid = [](std::string_view cause) { return std::unexpected(fmt::format("更新公钥无效: {}", cause)); };
  auto file = base64::decode(encoded);
  if (!file) return invalid("不是有效的 Base64: " + file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return invalid("不是 minisign 公钥文件");
  auto raw = base64::decode(lines[1]);
  if (!raw || raw->size() != kKeyLineBytes) return invalid("密钥行的长度不对");
  // Key files carry "Ed" even when the signatures made with them are prehashed, so "ED" is refused
  // here although verify_minisign accepts it. The length check above makes the fixed offsets below
  // valid: id at 2 to 9, key at 10 to 41.
  if (raw->compare(0, 2, "Ed") != 0) return invalid(fmt::format("不支持的签名算法 {}", raw->substr(0, 2)));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                                        int fd) {
  if (!sodium_ready()) return refused("无法初始化 libsodium");
  auto file = base64::decode(signature);
  if (!file) return refused("签名不是有效的 Base64");
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return refused("签名文件格式无效");
  auto line = base64::decode(lines[1]);
  if (!line || line->size() != kSignatureLineBytes) return refused("签名行无效");
  auto global = base64::decode(lines[3]);
  // This line is a bare 64-byte signature, without the algorithm and key id that begin the line
  // above.
  if (!global || global->size() != crypto_sign_BYTES) return refused("全局签名行无效");

  const std::string algorithm = line->substr(0, 2);
  // The two algorithms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return refused(fmt::format("不支持的签名算法 {}", algorithm));
  const auto* key_id = reinterpret_cast<const uint8_t*>(line->data() + 2);
  // This tells a signature by another key apart from a damaged file; the proof itself comes from
  // the signature checks below.
  if (std::memcmp(key_id, key.key_id.data(), key.key_id.size()) != 0)
    return refused(fmt::format("签名的密钥 ID {} 与公钥 {} 不符", hex(key_id, 8), hex(key.key_id.data(), 8)));
  const auto* sig = reinterpret_cast<const unsigned char*>(line->data() + 10);

  int file_check = -1;
  if (prehashed) {
    auto digest = blake2b_512(fd);
    // A read error is not a refusal, so it is passed on without the kSignatureRefused prefix.
    if (!digest) return std::unexpected(digest.error());
    file_check = crypto_sign_verify_detached(sig, digest->data(), digest->size(), key.key.data());
  } else {
    auto data = read_whole(fd);
    if (!data) return std::unexpected(data.error());
    file_check = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data->data()), data->size(),
                                             key.key.data());
  }
  if (file_check != 0) return std::unexpected(std::string(kSignatureRefused));

  // The trusted comment is covered by the global signature, together with the signature.
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // What is signed is the 64 signature bytes followed directly by the comment without its prefix.
  // With the prefix or a line ending left in, a valid file would fail here.
  std::string covered(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  covered += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0)
    return refused("可信注释的签名无效");
  // Copied into a string because the view points into the decoded file, which ends with this
  // function.
  return std::string(trusted);
}

}  // namespace quorin::desktop::updater
