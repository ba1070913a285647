#include "transcribe/features/resample_linear.h"

#include <cmath>
#include <limits>

namespace quorin::transcribe::features {
namespace {

size_t saturating_index(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(value);
}

// Output samples for `n` input samples at the ratio of the two rates (from_rate > 0).
size_t output_length(size_t n, double ratio) { return saturating_index(std::ceil(static_cast<double>(n) * ratio)); }

// Writes `m` interpolated samples to `out`, which may be `input` itself when ratio < 1: output
// i reads input from position floor(i / ratio) >= i on, which no earlier output overwrote.
void interpolate(const float* input, size_t n, double ratio, float* out, size_t m) {
  for (size_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    const size_t k = saturating_index(std::floor(pos));
    const float s0 = k < n ? input[k] : 0.0f;
    const float s1 = k + 1 < n && k + 1 != 0 ? input[k + 1] : s0;
    const float frac = static_cast<float>(pos - static_cast<double>(k));
    out[i] = (s1 - s0) * frac + s0;
  }
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> input, uint32_t from_rate, uint32_t to_rate) {
  if (input.empty() || from_rate == to_rate) return {input.begin(), input.end()};
  // Without a source rate there is no ratio: the output length would be infinite.
  if (from_rate == 0) return {};
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  std::vector<float> out(output_length(input.size(), ratio));
  interpolate(input.data(), input.size(), ratio, out.data(), out.size());
  return out;
}

void resample_linear_in_place(std::vector<float>& samples, uint32_t from_rate, uint32_t to_rate) {
  if (samples.empty() || from_rate == to_rate) return;
  if (from_rate == 0) {
    samples.clear();
    return;
  }
  if (to_rate > from_rate) {
    samples = resample_linear(samples, from_rate, to_rate);
    return;
  }
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const size_t m = output_length(samples.size(), ratio);
  interpolate(samples.data(), samples.size(), ratio, samples.data(), m);
  samples.resize(m);
}

}  // namespace quorin::transcribe::features
