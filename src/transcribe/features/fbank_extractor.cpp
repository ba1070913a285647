/*
 * Turns mono samples into log mel filter bank features, one row per frame. create fixes the frame
 * sizes, window, FFT plan and mel filters for one sample rate, and extraction only reads them.
 * extract copies the samples, lets prepare scale, dither and pre-emphasise the whole signal in
 * place, then has Rows compute frame after frame in its own scratch buffers: window, power
 * spectrum, filter energies, floor, logarithm. The dither noise generator is kept per thread.
 */
#include "transcribe/features/fbank_extractor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "common/log.h"
#include "transcribe/features/gaussian_noise.h"
#include "transcribe/features/real_fft.h"
#include "transcribe/features/vector_log.h"

namespace quorin::transcribe::features {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::fbank_extractor";
// Lowest energy passed to the logarithm, so digital silence or an empty filter still gives a
// finite feature.
constexpr float kEnergyFloor = 1e-10f;

// 0 Hz maps to 0 and 1000 Hz to about 1000; higher up the scale grows ever more slowly.
float mel_scale(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

// Truncates toward zero; negative and NaN products give 0.
size_t truncate_to_size(float value) { return value > 0.0f ? static_cast<size_t>(value) : 0; }

// One generator per thread needs no lock. Its random seed makes dithered features differ from run
// to run unless seed_dither_for_thread sets one.
GaussianNoise& dither_noise() {
  thread_local GaussianNoise noise{(static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
  return noise;
}

// Builds triangular filters spaced evenly in mel from 20 Hz to half the sample rate. Each rises
// from its left edge to its centre and falls to its right edge, and the next filter starts at that
// centre.
std::vector<MelBank> build_mel_banks(float sample_rate, size_t fft_size, size_t n_mels) {
  // The bin at half the sample rate is left out: a 512-point FFT uses bins 0 to 255, which at
  // 16000 Hz lie 31.25 Hz apart.
  const size_t bins = fft_size / 2;
  const float bin_width = sample_rate / static_cast<float>(fft_size);
  const float mel_low = mel_scale(20.0f);
  const float mel_high = mel_scale(sample_rate * 0.5f);
  // n filters need n + 2 edge points and so have n + 1 gaps: 80 filters share 82 points and 81
  // gaps.
  const float delta = (mel_high - mel_low) / static_cast<float>(n_mels + 1);

  std::vector<float> bin_mels(bins);
  for (size_t k = 0; k < bins; ++k) bin_mels[k] = mel_scale(static_cast<float>(k) * bin_width);

  std::vector<MelBank> banks;
  banks.reserve(n_mels);
  for (size_t m = 0; m < n_mels; ++m) {
    const float left = mel_low + static_cast<float>(m) * delta;
    const float centre = mel_low + static_cast<float>(m + 1) * delta;
    const float right = mel_low + static_cast<float>(m + 2) * delta;
    MelBank bank;
    bool found = false;
    size_t last = 0;
    std::vector<float> dense(bins, 0.0f);
    for (size_t k = 0; k < bins; ++k) {
      const float x = bin_mels[k];
      if (!(left < x && x < right)) continue;
      dense[k] = x <= centre ? (x - left) / (centre - left) : (right - x) / (right - centre);
      // Only the stretch from the first to the last bin inside the triangle is stored, and
      // start_bin tells where it begins, so no time goes on zero weights.
      if (!found) bank.start_bin = k;
      found = true;
      last = k;
    }
    if (found) {
      bank.weights.assign(dense.begin() + static_cast<std::ptrdiff_t>(bank.start_bin),
                          dense.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    } else {
      // A narrow filter at low frequencies can fall between two bins. One zero weight keeps its
      // row position, and its energy then takes the floor.
      bank.start_bin = 0;
      bank.weights = {0.0f};
    }
    banks.push_back(std::move(bank));
  }
  return banks;
}

}  // namespace

std::expected<FbankExtractor, std::string> FbankExtractor::create(float sample_rate, size_t n_mels, float dither) {
  FbankExtractor fb;
  // 25 ms frames every 10 ms: 16000 Hz gives 400 and 160 samples, and the FFT size below becomes
  // 512, the next power of two.
  fb.frame_len_ = truncate_to_size(sample_rate * 0.025f);
  fb.frame_shift_ = truncate_to_size(sample_rate * 0.01f);
  // Also catches a zero, negative or NaN rate, which truncates to 0. A shift of at least 1 implies
  // a frame of at least 2 samples, so the window's divisor below is not 0.
  if (fb.frame_shift_ == 0) {
    return std::unexpected(fmt::format("采样率过低，无法提取特征: {} Hz", sample_rate));
  }
  // A negative dither passes and simply adds no noise, as prepare tests for values above 0.
  if (!std::isfinite(dither)) return std::unexpected(fmt::format("dither 参数无效: {}", dither));
  fb.fft_size_ = 1;
  while (fb.fft_size_ < fb.frame_len_) fb.fft_size_ *= 2;
  fb.n_mels_ = n_mels;
  fb.sample_rate_ = sample_rate;
  fb.dither_ = dither;

  logging::debug(kTarget, fmt::format("初始化 Fbank 提取器（对齐kaldi_native_fbank）: sr={}, frame_len={}, "
                                      "frame_shift={}, fft={}, n_mels={}, dither={}",
                                      sample_rate, fb.frame_len_, fb.frame_shift_, fb.fft_size_, n_mels, dither));

  // Held by shared pointer, so copies of the extractor use the same plan.
  fb.fft_ = std::make_shared<const RealFft>(fb.fft_size_, false);
  if (!fb.fft_->ok()) return std::unexpected(fmt::format("无法创建 FFT: {} 点", fb.fft_size_));
  fb.mel_banks_ = build_mel_banks(sample_rate, fb.fft_size_, n_mels);
  fb.window_.resize(fb.frame_len_);
  const float denom = static_cast<float>(fb.frame_len_ - 1);
  for (size_t n = 0; n < fb.frame_len_; ++n) {
    // A Hamming window: 0.08 at both ends, rising to 1 in the middle.
    fb.window_[n] = 0.54f - 0.46f * std::cos(6.2831855f * static_cast<float>(n) / denom);
  }
  return fb;
}

// Affects the calling thread only, so repeatable features need extract to run on that same thread.
void FbankExtractor::seed_dither_for_thread(uint64_t seed) { dither_noise().reseed(seed); }

void FbankExtractor::prepare(std::span<float> signal) const {
  const size_t n = signal.size();
  if (n == 0) return;
  // One pass scales, dithers and sums in sample order; the sum is the same float sum as a
  // pass of its own would make.
  float sum = 0.0f;
  if (dither_ > 0.0f) {
    GaussianNoise& noise = dither_noise();
    for (float& s : signal) {
      s = s * 32768.0f + noise.next() * dither_;
      sum += s;
    }
  } else {
    for (float& s : signal) {
      s *= 32768.0f;
      sum += s;
    }
  }
  // The mean is that of the whole signal, not of each frame, so a row depends on all the samples
  // passed in.
  const float mean = remove_dc_offset_ ? sum / static_cast<float>(n) : 0.0f;
  if (preemph_coeff_ > 0.0f) {
    // Each sample less the coefficient times its predecessor, both without the mean.
    float previous = signal[0] - mean;
    // The first sample has no predecessor and only loses the mean.
    signal[0] = previous;
    for (size_t i = 1; i < n; ++i) {
      const float current = signal[i] - mean;
      signal[i] = current - preemph_coeff_ * previous;
      // The unfiltered value is carried along because signal[i - 1] has already been overwritten.
      previous = current;
    }
  } else if (remove_dc_offset_) {
    for (float& s : signal) s -= mean;
  }
}

struct FbankExtractor::Rows::Scratch {
  struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
  };
  // Aligned as the plan's own buffers, which running the shared plan on them needs.
  std::unique_ptr<float, FftwFree> frame;
  std::unique_ptr<FftBin, FftwFree> spectrum;
  std::vector<float> power;
  std::vector<float> energy;
};

FbankExtractor::Rows::Rows(const FbankExtractor& fbank, std::span<const float> prepared)
    : fbank_(fbank),
      prepared_(prepared),
      count_(fbank.frame_count(prepared.size())),
      scratch_(std::make_unique<Scratch>()) {
  const size_t fft_size = fbank.fft_size_;
  scratch_->frame.reset(fftwf_alloc_real(fft_size));
  // A real transform of n points yields n / 2 + 1 bins: 257 for 512.
  scratch_->spectrum.reset(reinterpret_cast<FftBin*>(fftwf_alloc_complex(fft_size / 2 + 1)));
  if (!scratch_->frame || !scratch_->spectrum) throw std::bad_alloc();
  // write fills only the first frame_len_ values, so the zeros behind them, 112 for a frame of 400
  // in 512, pad every frame. This relies on the transform leaving its input unchanged.
  std::fill_n(scratch_->frame.get(), fft_size, 0.0f);
  scratch_->power.resize(fft_size / 2);
  scratch_->energy.resize(fbank.n_mels_);
}

FbankExtractor::Rows::~Rows() {
  logging::trace(kTarget, fmt::format("Fbank 特征提取完成: {} 帧 x {} 维", count_, fbank_.n_mels_));
}

// `t` has to be below the frame count and `out` must have room for n_mels_ values. At 16000 Hz,
// frame 3 covers samples 480 to 879.
void FbankExtractor::Rows::write(size_t t, float* out) {
  const FbankExtractor& fb = fbank_;
  Scratch& s = *scratch_;
  const float* src = prepared_.data() + t * fb.frame_shift_;
  float* frame = s.frame.get();
  for (size_t i = 0; i < fb.frame_len_; ++i) frame[i] = src[i] * fb.window_[i];
  fb.fft_->forward(frame, s.spectrum.get());
  const FftBin* spectrum = s.spectrum.get();
  for (size_t k = 0; k < s.power.size(); ++k)
    s.power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
  for (size_t m = 0; m < fb.n_mels_; ++m) {
    const MelBank& bank = fb.mel_banks_[m];
    // Shifted by start_bin so that weight 0 meets the filter's first bin.
    const float* power = s.power.data() + bank.start_bin;
    float energy = 0.0f;
    for (size_t j = 0; j < bank.weights.size(); ++j) energy += bank.weights[j] * power[j];
    // A NaN energy also takes the floor.
    s.energy[m] = energy > kEnergyFloor ? energy : kEnergyFloor;
  }
  vector_log(s.energy.data(), out, fb.n_mels_);
}

std::expected<FeatureMatrix, std::string> FbankExtractor::extract(std::span<const float> samples) const {
  const size_t frames = frame_count(samples.size());
  if (frames == 0) return std::unexpected(std::string(kAudioTooShort));
  // prepare works in place, so the caller's samples are copied first.
  std::vector<float> signal(samples.begin(), samples.end());
  prepare(signal);
  Rows rows(*this, signal);
  FeatureMatrix out(frames, n_mels_);
  for (size_t t = 0; t < frames; ++t) rows.write(t, out.row(t));
  return out;
}

}  // namespace quorin::transcribe::features
