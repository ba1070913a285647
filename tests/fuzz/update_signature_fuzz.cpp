// The minisign files of an update: the public-key file, the signature file that comes with
// the manifest, and the package it is checked against.
//
// Input, as text: the Base64 of a public-key file on the first line (when it does not read
// as one, a fixed test key is used), the Base64 of a signature file on the second, then the
// package's bytes.
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/app/updater/update_signature.h"
#include "platform/app/updater/update_version.h"

using namespace quorin;
using namespace quorin::platform::updater;

namespace {

// Made from a seed of zero bytes and the key id 0102030405060708: a key for this target only.
MinisignPublicKey test_key() {
  MinisignPublicKey key;
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  if (sodium_init() < 0 || crypto_sign_seed_keypair(key.key.data(), secret.data(), seed.data()) != 0) std::abort();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MinisignPublicKey fixed = test_key();
  std::string_view text = fuzz::as_text(data, size);
  const std::string_view key_line = fuzz::take_line(text);
  const std::string_view signature_line = fuzz::take_line(text);
  auto parsed = parse_minisign_public_key(key_line);
  const int fd = fuzz::memory_file(text);
  auto trusted_comment = verify_minisign(parsed ? *parsed : fixed, signature_line, fd);
  ::close(fd);
  (void)signed_file_name(signature_line);
  if (!trusted_comment) return 0;
  if (auto name = signed_file_name(*trusted_comment)) (void)file_name_names_version(*name, "1.5.0");
  return 0;
}
