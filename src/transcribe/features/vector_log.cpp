#include "transcribe/features/vector_log.h"

#include <cstdint>
#include <cstring>

namespace quorin::transcribe::features {
namespace {

using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));

// x = m * 2^e with m in [sqrt(1/2), sqrt(2)); ln x = ln m + e ln 2, ln(1 + f) by the Cephes
// polynomial for f = m - 1, ln 2 split in two so that e ln 2 keeps its precision. Branch-free
// on the bits, so the compiler keeps all four lanes in vector registers.
F4 log4(F4 x) {
  const I4 bits = reinterpret_cast<I4>(x);
  I4 exponent = ((bits >> 23) & 0xff) - 126;
  const F4 mantissa = reinterpret_cast<F4>((bits & 0x007fffff) | 0x3f000000);  // [0.5, 1)
  const I4 small = mantissa < 0.70710678f;                                     // -1 where true
  exponent += small;
  const F4 f = mantissa - 1.0f + reinterpret_cast<F4>(small & reinterpret_cast<I4>(mantissa));
  const F4 z = f * f;
  F4 y = f * 7.0376836292e-2f - 1.1514610310e-1f;
  y = y * f + 1.1676998740e-1f;
  y = y * f - 1.2420140846e-1f;
  y = y * f + 1.4249322787e-1f;
  y = y * f - 1.6668057665e-1f;
  y = y * f + 2.0000714765e-1f;
  y = y * f - 2.4999993993e-1f;
  y = y * f + 3.3333331174e-1f;
  y = y * f * z;
  const F4 e = __builtin_convertvector(exponent, F4);
  y += e * -2.12194440e-4f;
  y += z * -0.5f;
  F4 result = f + y;
  result += e * 0.693359375f;
  // The all-ones exponent (infinity) keeps its input.
  const I4 special = bits >= 0x7f800000;
  return reinterpret_cast<F4>((special & bits) | (~special & reinterpret_cast<I4>(result)));
}

}  // namespace

void vector_log(const float* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    F4 x;
    std::memcpy(&x, in + i, sizeof x);
    x = log4(x);
    std::memcpy(out + i, &x, sizeof x);
  }
  if (i == n) return;
  F4 x = {1.0f, 1.0f, 1.0f, 1.0f};
  std::memcpy(&x, in + i, (n - i) * sizeof(float));
  x = log4(x);
  std::memcpy(out + i, &x, (n - i) * sizeof(float));
}

}  // namespace quorin::transcribe::features
