#include "transcribe/media/fft_resampler.h"

#include <fmt/format.h>
#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace quorin::transcribe::media {
namespace {

struct KissFree {
  void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
  void operator()(kiss_fft_state* cfg) const { kiss_fft_free(cfg); }
};
using KissRealPlan = std::unique_ptr<kiss_fftr_state, KissFree>;
using KissPlan = std::unique_ptr<kiss_fft_state, KissFree>;

// Above this prime factor kissfft's generic butterfly costs more than Bluestein's detour.
constexpr uint64_t kLargestDirectPrime = 257;

uint64_t largest_prime_factor(uint64_t n) {
  uint64_t largest = 1;
  for (uint64_t p = 2; p * p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  return n > 1 ? std::max(largest, n) : largest;
}

kiss_fft_cpx mul(kiss_fft_cpx a, kiss_fft_cpx b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }
kiss_fft_cpx conj(kiss_fft_cpx a) { return {a.r, -a.i}; }

// A real FFT of even length n without scaling: forward gives the n / 2 + 1 bins of n real
// samples, inverse turns such bins back into n samples (times n). kissfft serves lengths
// whose half has only small prime factors; any other goes through Bluestein's chirp
// convolution over a power-of-two FFT, where kissfft would take quadratic time (rates whose
// ratio to 16 kHz leaves a large prime, such as 44,056 Hz).
class RealFft {
 public:
  RealFft(size_t n, bool inverse) : n_(n) {
    if (largest_prime_factor(n / 2) <= kLargestDirectPrime) {
      direct_.reset(kiss_fftr_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr));
      return;
    }
    size_t m = 1;
    while (m < 2 * n - 1) m *= 2;
    forward_m_.reset(kiss_fft_alloc(static_cast<int>(m), 0, nullptr, nullptr));
    inverse_m_.reset(kiss_fft_alloc(static_cast<int>(m), 1, nullptr, nullptr));
    chirp_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      // k^2 mod 2n keeps the angle exact for long transforms.
      const uint64_t k2 = static_cast<uint64_t>(k) * k % (2 * static_cast<uint64_t>(n));
      const double angle = -std::numbers::pi * static_cast<double>(k2) / static_cast<double>(n);
      chirp_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    std::vector<kiss_fft_cpx> b(m, kiss_fft_cpx{0, 0});
    b[0] = conj(chirp_[0]);
    for (size_t k = 1; k < n; ++k) b[k] = b[m - k] = conj(chirp_[k]);
    kernel_.resize(m);
    kiss_fft(forward_m_.get(), b.data(), kernel_.data());
    const float scale = 1.0f / static_cast<float>(m);
    for (kiss_fft_cpx& c : kernel_) c = {c.r * scale, c.i * scale};
    work_.resize(m);
    spectrum_.resize(m);
    full_.resize(n);
  }

  bool ok() const { return direct_ || (forward_m_ && inverse_m_); }

  void forward(const float* in, kiss_fft_cpx* out) {
    if (direct_) {
      kiss_fftr(direct_.get(), in, out);
      return;
    }
    for (size_t k = 0; k < n_; ++k) full_[k] = {in[k], 0.0f};
    dft(full_);
    std::copy(full_.begin(), full_.begin() + static_cast<std::ptrdiff_t>(n_ / 2 + 1), out);
  }

  void inverse(const kiss_fft_cpx* in, float* out) {
    if (direct_) {
      kiss_fftri(direct_.get(), in, out);
      return;
    }
    // The inverse as the conjugate of the forward transform of the conjugated spectrum.
    for (size_t k = 0; k <= n_ / 2; ++k) full_[k] = conj(in[k]);
    for (size_t k = 1; k < n_ / 2; ++k) full_[n_ - k] = in[k];
    full_[n_ / 2].i = 0.0f;
    full_[0].i = 0.0f;
    dft(full_);
    for (size_t k = 0; k < n_; ++k) out[k] = full_[k].r;
  }

 private:
  // The forward DFT of `x` in place: X[k] = w[k] * sum_j (x[j] w[j]) conj(w[k - j]).
  void dft(std::vector<kiss_fft_cpx>& x) {
    std::fill(work_.begin(), work_.end(), kiss_fft_cpx{0, 0});
    for (size_t k = 0; k < n_; ++k) work_[k] = mul(x[k], chirp_[k]);
    kiss_fft(forward_m_.get(), work_.data(), spectrum_.data());
    for (size_t k = 0; k < spectrum_.size(); ++k) spectrum_[k] = mul(spectrum_[k], kernel_[k]);
    kiss_fft(inverse_m_.get(), spectrum_.data(), work_.data());
    for (size_t k = 0; k < n_; ++k) x[k] = mul(work_[k], chirp_[k]);
  }

  size_t n_;
  KissRealPlan direct_;
  KissPlan forward_m_;
  KissPlan inverse_m_;
  std::vector<kiss_fft_cpx> chirp_;
  std::vector<kiss_fft_cpx> kernel_;
  std::vector<kiss_fft_cpx> work_;
  std::vector<kiss_fft_cpx> spectrum_;
  std::vector<kiss_fft_cpx> full_;
};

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
  RealFft forward;                   // 2 * unit_in real points
  RealFft inverse;                   // 2 * unit_out real points
  std::vector<kiss_fft_cpx> filter;  // unit_in + 1 bins
  std::vector<float> time_in;
  std::vector<kiss_fft_cpx> spectrum_in;
  std::vector<kiss_fft_cpx> spectrum_out;
  std::vector<float> time_out;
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
  t->time_in.assign(2 * unit_in, 0.0f);
  for (size_t i = 0; i < unit_in; ++i) {
    t->time_in[i] = static_cast<float>(taps[i] / sum / static_cast<double>(2 * unit_in));
  }
  t->filter.resize(unit_in + 1);
  t->forward.forward(t->time_in.data(), t->filter.data());

  t->spectrum_in.resize(unit_in + 1);
  t->spectrum_out.resize(unit_out + 1);
  t->time_out.resize(2 * unit_out);
  r.fft_ = std::move(t);
  r.pending_.reserve(block + unit_in);
  return r;
}

void FftResampler::convert_unit(const float* input, float* output) {
  Transforms& t = *fft_;
  std::copy(input, input + unit_in_, t.time_in.begin());
  std::fill(t.time_in.begin() + static_cast<std::ptrdiff_t>(unit_in_), t.time_in.end(), 0.0f);
  t.forward.forward(t.time_in.data(), t.spectrum_in.data());

  // Bins up to the lower of the two Nyquist frequencies carry over; the rest are zero.
  const size_t kept = unit_in_ < unit_out_ ? unit_in_ + 1 : unit_out_;
  for (size_t k = 0; k < kept; ++k) {
    t.spectrum_out[k] = mul(t.spectrum_in[k], t.filter[k]);
  }
  std::fill(t.spectrum_out.begin() + static_cast<std::ptrdiff_t>(kept), t.spectrum_out.end(), kiss_fft_cpx{0, 0});
  t.inverse.inverse(t.spectrum_out.data(), t.time_out.data());

  for (size_t i = 0; i < unit_out_; ++i) output[i] = t.time_out[i] + overlap_[i];
  std::copy(t.time_out.begin() + static_cast<std::ptrdiff_t>(unit_out_), t.time_out.end(), overlap_.begin());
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
