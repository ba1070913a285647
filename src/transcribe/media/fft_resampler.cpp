#include "transcribe/media/fft_resampler.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "transcribe/features/real_fft.h"

namespace quorin::transcribe::media {
namespace {

using features::RealFft;
using Bin = features::FftBin;

Bin mul(Bin a, Bin b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }

// Four-term Blackman-Harris, periodic over n points: side lobes below -92 dB, main lobe
// four bins either side.
double blackman_harris(size_t i, size_t n) {
  const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace

struct FftResampler::Transforms {
  Transforms(size_t unit_in, size_t unit_out) : forward(2 * unit_in, false), inverse(2 * unit_out, true) {}
  RealFft forward;          // 2 * unit_in real points; the second half stays zero
  RealFft inverse;          // 2 * unit_out real points
  std::vector<Bin> filter;  // unit_in + 1 bins
};

FftResampler::FftResampler(size_t block, size_t unit_in, size_t unit_out)
    : block_(block), unit_in_(unit_in), unit_out_(unit_out), overlap_(unit_out, 0.0f) {}
FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

std::expected<FftResampler, std::string> FftResampler::create(uint32_t rate_in, uint32_t rate_out, size_t block,
                                                              size_t sub_blocks) {
  if (rate_in == 0 || rate_out == 0)
    return std::unexpected(fmt::format("采样率无效: {} Hz -> {} Hz", rate_in, rate_out));
  if (block == 0 || sub_blocks == 0 || sub_blocks > block) {
    return std::unexpected(fmt::format("块长无效: {} 帧, {} 个子块", block, sub_blocks));
  }
  const uint64_t g = std::gcd(rate_in, rate_out);
  const uint64_t min_in = rate_in / g;
  const uint64_t min_out = rate_out / g;
  const uint64_t sub_block = block / sub_blocks;
  const uint64_t units = (sub_block + min_in - 1) / min_in;
  const uint64_t unit_in = units * min_in;
  const uint64_t unit_out = units * min_out;
  if (unit_in > kMaxUnit || unit_out > kMaxUnit) {
    return std::unexpected(fmt::format("采样率 {} Hz -> {} Hz 超出支持范围", rate_in, rate_out));
  }

  FftResampler r(block, static_cast<size_t>(unit_in), static_cast<size_t>(unit_out));
  auto t = std::make_unique<Transforms>(static_cast<size_t>(unit_in), static_cast<size_t>(unit_out));
  if (!t->forward.ok() || !t->inverse.ok()) return std::unexpected(std::string("FFT 分配失败"));

  // The low-pass: a sinc over unit_in taps centred on unit_in / 2, its cutoff (a fraction of
  // the input's Nyquist frequency) one main-lobe half width below the lower Nyquist
  // frequency, so that the stop band starts there.
  const double lower_nyquist = std::min(1.0, static_cast<double>(rate_out) / static_cast<double>(rate_in));
  const double half_lobe = 8.0 / static_cast<double>(unit_in);
  const double cutoff = std::max(lower_nyquist - half_lobe, lower_nyquist / 2.0);
  std::vector<double> taps(unit_in);
  // The window's peak: a whole tap, as the window is the periodic one.
  const uint64_t centre = unit_in / 2;
  double sum = 0.0;
  for (size_t i = 0; i < unit_in; ++i) {
    const double x = static_cast<double>(i) - static_cast<double>(centre);
    taps[i] = blackman_harris(i, unit_in) * sinc(x * cutoff);
    sum += taps[i];
  }
  // Unity gain at 0 Hz; the inverse transform does not scale, so the forward length's
  // factor goes into the filter.
  float* time_in = t->forward.real();
  for (size_t i = 0; i < unit_in; ++i)
    time_in[i] = static_cast<float>(taps[i] / sum / static_cast<double>(2 * unit_in));
  t->forward.run();
  t->filter.assign(t->forward.bins(), t->forward.bins() + unit_in + 1);
  std::fill(time_in, time_in + unit_in, 0.0f);
  r.fft_ = std::move(t);
  r.pending_.reserve(block + unit_in);
  return r;
}

void FftResampler::convert_unit(const float* input, float* output) {
  Transforms& t = *fft_;
  std::copy(input, input + unit_in_, t.forward.real());
  t.forward.run();

  // Bins up to the lower of the two Nyquist frequencies carry over; the rest are zero.
  const size_t kept = unit_in_ < unit_out_ ? unit_in_ + 1 : unit_out_;
  const Bin* in = t.forward.bins();
  Bin* out = t.inverse.bins();
  for (size_t k = 0; k < kept; ++k) out[k] = mul(in[k], t.filter[k]);
  std::fill(out + kept, out + unit_out_ + 1, Bin{0.0f, 0.0f});
  t.inverse.run();

  const float* time_out = t.inverse.real();
  for (size_t i = 0; i < unit_out_; ++i) output[i] = time_out[i] + overlap_[i];
  std::copy(time_out + unit_out_, time_out + 2 * unit_out_, overlap_.begin());
}

void FftResampler::process(std::span<const float> input, std::vector<float>& out) {
  pending_.insert(pending_.end(), input.begin(), input.end());
  const size_t units = pending_.size() / unit_in_;
  const size_t start = out.size();
  out.resize(start + units * unit_out_);
  for (size_t u = 0; u < units; ++u) convert_unit(pending_.data() + u * unit_in_, out.data() + start + u * unit_out_);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(units * unit_in_));
}

}  // namespace quorin::transcribe::media
