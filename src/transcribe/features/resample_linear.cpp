#include "transcribe/features/resample_linear.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace quorin::transcribe::features {
namespace {

size_t saturating_index(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(value);
}

// Output samples for `n` input samples at the ratio of the two rates (from_rate > 0).
size_t output_length(size_t n, double ratio) { return saturating_index(std::ceil(static_cast<double>(n) * ratio)); }

// Writes `m` interpolated samples to `out`, which may be `input` itself when to < from: output
// i reads input from position floor(i * from / to) >= i on, which no earlier output overwrote.
// The position advances by whole samples and a phase out of to / gcd, exactly and without a
// division per sample.
void interpolate(const float* input, size_t n, uint32_t from, uint32_t to, float* out, size_t m) {
  if (m == 0) return;
  const uint64_t g = std::gcd(from, to);
  const uint64_t phases = to / g;
  const uint64_t step = from / g;
  const uint64_t whole_step = step / phases;
  const uint64_t phase_step = step % phases;
  const double per_phase = 1.0 / static_cast<double>(phases);
  if (phases == 1) {
    // A whole ratio: every output is an input sample.
    for (size_t i = 0, k = 0; i < m; ++i, k += whole_step) out[i] = k < n ? input[k] : 0.0f;
    return;
  }
  size_t k = 0;
  uint64_t phase = 0;
  for (size_t i = 0; i < m; ++i) {
    const float s0 = k < n ? input[k] : 0.0f;
    const float s1 = k + 1 < n ? input[k + 1] : s0;
    const auto frac = static_cast<float>(static_cast<double>(phase) * per_phase);
    out[i] = (s1 - s0) * frac + s0;
    k += whole_step;
    phase += phase_step;
    if (phase >= phases) {
      phase -= phases;
      ++k;
    }
  }
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> input, uint32_t from_rate, uint32_t to_rate) {
  if (input.empty() || from_rate == to_rate) return {input.begin(), input.end()};
  // Without a source rate there is no ratio: the output length would be infinite.
  if (from_rate == 0) return {};
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  std::vector<float> out(output_length(input.size(), ratio));
  interpolate(input.data(), input.size(), from_rate, to_rate, out.data(), out.size());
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
  interpolate(samples.data(), samples.size(), from_rate, to_rate, samples.data(), m);
  samples.resize(m);
}

}  // namespace quorin::transcribe::features
