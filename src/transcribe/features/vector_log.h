#pragma once

#include <cstddef>

namespace quorin::transcribe::features {

// Natural logarithms of `n` floats from `in` to `out` (which may be `in`), four at a time.
// For every positive normal float the result is within one unit in the last place of the
// true logarithm (0.83 ulp at worst over a sweep of the range; absolute error below 4e-6,
// reached only near the largest floats); +inf gives +inf. Zero, negative, subnormal and NaN inputs give unspecified
// values: the filter bank floors its energies first.
void vector_log(const float* in, float* out, size_t n);

}  // namespace quorin::transcribe::features
