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

}  // namespace

std::vector<float> resample_linear(std::span<const float> input, uint32_t from_rate, uint32_t to_rate) {
  if (input.empty() || from_rate == to_rate) return {input.begin(), input.end()};
  // Without a source rate there is no ratio: the output length would be infinite.
  if (from_rate == 0) return {};
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const size_t n = input.size();
  const size_t m = saturating_index(std::ceil(static_cast<double>(n) * ratio));
  std::vector<float> out;
  out.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    const size_t k = saturating_index(std::floor(pos));
    const float s0 = k < n ? input[k] : 0.0f;
    const float s1 = k + 1 < n && k + 1 != 0 ? input[k + 1] : s0;
    const float frac = static_cast<float>(pos - static_cast<double>(k));
    out.push_back((s1 - s0) * frac + s0);
  }
  return out;
}

}  // namespace quorin::transcribe::features
