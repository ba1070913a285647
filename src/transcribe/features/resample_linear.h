#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorin::transcribe::features {

// Linear interpolation between neighbouring samples, without filtering; the last sample is
// repeated where the next one is missing. A source rate of 0 gives no samples.
std::vector<float> resample_linear(std::span<const float> input, uint32_t from_rate, uint32_t to_rate);

// The same result in `samples` itself. Going down in rate, each output sample reads only input
// at or after its own position, so the buffer is reused; going up takes a new one.
void resample_linear_in_place(std::vector<float>& samples, uint32_t from_rate, uint32_t to_rate);

}  // namespace quorin::transcribe::features
