#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorin::transcribe::media {

// A synchronous FFT sample-rate converter for one channel. The ratio is exact: with
// g = gcd(in, out), each unit of k * in / g input samples becomes k * out / g output samples,
// k the smallest count that makes a unit at least one sub-block (block / sub_blocks) long. A
// unit is filtered by a windowed-sinc low-pass (Blackman-Harris window, cutoff below the lower
// Nyquist frequency) as a product of spectra and overlap-added; input that does not fill a
// unit waits for the next call. The output lags the input by output_delay() samples.
class FftResampler {
 public:
  // The error names an unusable rate or a unit too large to allocate.
  static std::expected<FftResampler, std::string> create(uint32_t rate_in, uint32_t rate_out, size_t block,
                                                         size_t sub_blocks);
  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  // Takes any number of input samples and appends the output of every unit they complete to
  // `out`; the output does not depend on how the input is split between calls.
  void process(std::span<const float> input, std::vector<float>& out);

  size_t block() const { return block_; }
  size_t unit_in() const { return unit_in_; }
  size_t unit_out() const { return unit_out_; }
  // Half a unit of output: where the filter's centre puts the first input sample.
  size_t output_delay() const { return unit_out_ / 2; }

  // Largest unit either side may have.
  static constexpr size_t kMaxUnit = size_t{1} << 20;

 private:
  struct Transforms;
  FftResampler(size_t block, size_t unit_in, size_t unit_out);
  void convert_unit(const float* input, float* output);

  size_t block_;
  size_t unit_in_;
  size_t unit_out_;
  std::unique_ptr<Transforms> fft_;
  std::vector<float> pending_;  // input waiting for a whole unit
  std::vector<float> overlap_;  // second half of the last unit's output
};

}  // namespace quorin::transcribe::media
