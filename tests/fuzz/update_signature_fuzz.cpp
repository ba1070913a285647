// The minisign files of an update: the public-key file, the signature file that comes with
// the manifest, and the package it is checked against.
//
// Input, as text: a public-key file (two lines), a signature file (four lines), then the
// package's bytes. Both files travel as Base64, so they are encoded before they are handed
// over, and also handed over as they are. Where the key file does not read as one, a fixed
// test key checks the signature.
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <sodium.h>

#include "common/base64.h"
#include "desktop/updater/update_signature.h"
#include "fuzz_support.h"

using namespace quorin;
using namespace quorin::desktop::updater;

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
  const std::string key_file(fuzz::take_lines(text, 2));
  const std::string signature_file(fuzz::take_lines(text, 4));

  (void)parse_minisign_public_key(key_file);
  auto parsed = parse_minisign_public_key(base64::encode(key_file));
  const MinisignPublicKey& key = parsed ? *parsed : fixed;
  const int fd = fuzz::memory_file(text);
  (void)verify_minisign(key, signature_file, fd);
  (void)verify_minisign(key, base64::encode(signature_file), fd);
  ::close(fd);
  return 0;
}
