#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorin::transcribe::features {

// Linear interpolation between neighbouring samples, without filtering; the last sample is
// repeated where the next one is missing. A source rate of 0 gives no samples.
std::vector<float> resample_linear(std::span<const float> input, uint32_t from_rate, uint32_t to_rate);

}  // namespace quorin::transcribe::features
