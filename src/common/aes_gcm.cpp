/*
 * AES-256-GCM through OpenSSL's EVP interface, and random bytes. seal returns the ciphertext
 * followed by the tag and open expects that layout; the nonce is in neither, so callers keep it
 * themselves. Both take a context from make_context, feed the additional data, then the text, and
 * then finish.
 */
#include "common/aes_gcm.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorin::aes_gcm {
namespace {

// Frees the context on every return path; EVP_CIPHER_CTX_free also clears the key material in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest error of this thread's queue and clears the rest, so that leftovers are not
// reported for a later failure.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A context set up for one operation with key and nonce, or the set-up failure.
std::expected<Ctx, std::string> make_context(bool encrypt, const Key& key, std::string_view nonce) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openssl_error());
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: cipher, nonce length, then key and nonce. The length must be set before the
  // nonce is read, and the null cipher in the last call keeps the one already chosen.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), u8(nonce)) != 1) {
    return std::unexpected(openssl_error());
  }
  return ctx;
}

}  // namespace

std::expected<std::string, std::string> seal(const Key& key, std::string_view nonce, std::string_view plaintext,
                                             std::string_view aad) {
  auto ctx = make_context(true, key, nonce);
  if (!ctx) return std::unexpected(ctx.error());
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text give 5 + 16 = 21 bytes here.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  // A null output marks the input as additional data, which must go in before any text.
  if (!aad.empty() && EVP_EncryptUpdate(ctx->get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(openssl_error());
  }
  if (EVP_EncryptUpdate(ctx->get(), dst, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(openssl_error());
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx->get(), dst + total, &len) != 1) return std::unexpected(openssl_error());
  total += len;
  // The tag exists only after the final call and goes directly behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + total) != 1) {
    return std::unexpected(openssl_error());
  }
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

std::expected<std::string, OpenError> open(const Key& key, std::string_view nonce, std::string_view ciphertext_and_tag,
                                           std::string_view aad) {
  auto ctx = make_context(false, key, nonce);
  if (!ctx) return std::unexpected(OpenError{OpenError::Kind::Setup, ctx.error()});
  // One error stands for short input, a wrong key and altered data alike; callers can tell it from
  // a set-up failure by its kind.
  const OpenError failed{OpenError::Kind::Authentication, "aead::Error"};
  // Without this check the subtraction below would wrap around. An input of 20 bytes splits into 4
  // of ciphertext and 16 of tag.
  if (ciphertext_and_tag.size() < kTagSize) return std::unexpected(failed);
  const std::string_view ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kTagSize);
  // A copy, because the ctrl call takes a non-const pointer.
  std::string tag(ciphertext_and_tag.substr(ciphertext.size()));
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx->get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(failed);
  }
  // The bytes written here are not yet authenticated; they are returned only once the final call
  // has accepted the tag.
  if (EVP_DecryptUpdate(ctx->get(), dst, &len, u8(ciphertext), static_cast<int>(ciphertext.size())) != 1) {
    return std::unexpected(failed);
  }
  int total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), dst + total, &len) != 1) {
    // Clears the queue so that this failure does not surface in a later openssl_error().
    ERR_clear_error();
    return std::unexpected(failed);
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

std::expected<std::string, std::string> random_bytes(size_t count) {
  std::string out(count, '\0');
  // On failure the error is returned and the zero-filled buffer is discarded.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return std::unexpected(openssl_error());
  }
  return out;
}

}  // namespace quorin::aes_gcm
