#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorin::desktop::updater {

// A minisign public key: the key line of a minisign public-key file decodes to the
// algorithm "Ed", an 8-byte key id and a 32-byte Ed25519 key.
struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// `encoded` is the Base64 of the whole public-key file (untrusted comment line, key line).
// Failure: "更新公钥无效: " + cause.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view encoded);

inline constexpr std::string_view kSignatureRefused = "更新包签名校验失败";

// Checks the file open at `fd` (read from its start with pread, so the caller keeps its
// offset) against `signature`, the Base64 of a minisign signature file of four lines:
// untrusted comment, signature line, trusted comment, global signature. "Ed" signs the
// file itself, "ED" its BLAKE2b-512 hash (read in pieces); the key ids must match, and the
// global signature over signature and trusted comment must hold as well. Every refusal
// begins with kSignatureRefused; a file whose own signature fails is exactly that text.
// Answers the verified trusted comment (without its "trusted comment: " prefix).
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                                        int fd);

}  // namespace quorin::desktop::updater
