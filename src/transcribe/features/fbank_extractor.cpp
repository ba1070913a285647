#include "transcribe/features/fbank_extractor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <kiss_fftr.h>

#include "common/log.h"

namespace quorin::transcribe::features {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::fbank_extractor";
constexpr float kEnergyFloor = 1e-10f;

float mel_scale(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

// Truncates toward zero; negative and NaN products give 0.
size_t truncate_to_size(float value) { return value > 0.0f ? static_cast<size_t>(value) : 0; }

std::mt19937_64& dither_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

std::vector<MelBank> build_mel_banks(float sample_rate, size_t fft_size, size_t n_mels) {
  const size_t bins = fft_size / 2;
  const float bin_width = sample_rate / static_cast<float>(fft_size);
  const float mel_low = mel_scale(20.0f);
  const float mel_high = mel_scale(sample_rate * 0.5f);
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
      if (!found) bank.start_bin = k;
      found = true;
      last = k;
    }
    if (found) {
      bank.weights.assign(dense.begin() + static_cast<std::ptrdiff_t>(bank.start_bin),
                          dense.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    } else {
      bank.start_bin = 0;
      bank.weights = {0.0f};
    }
    banks.push_back(std::move(bank));
  }
  return banks;
}

struct KissFftrFree {
  void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};

}  // namespace

std::expected<FbankExtractor, std::string> FbankExtractor::create(float sample_rate, size_t n_mels, float dither) {
  FbankExtractor fb;
  fb.frame_len_ = truncate_to_size(sample_rate * 0.025f);
  fb.frame_shift_ = truncate_to_size(sample_rate * 0.01f);
  if (fb.frame_shift_ == 0) {
    return std::unexpected(fmt::format("采样率过低，无法提取特征: {} Hz", sample_rate));
  }
  if (!std::isfinite(dither)) return std::unexpected(fmt::format("dither 参数无效: {}", dither));
  fb.fft_size_ = 1;
  while (fb.fft_size_ < fb.frame_len_) fb.fft_size_ *= 2;
  fb.n_mels_ = n_mels;
  fb.sample_rate_ = sample_rate;
  fb.dither_ = dither;

  logging::debug(kTarget, fmt::format("初始化 Fbank 提取器（对齐kaldi_native_fbank）: sr={}, frame_len={}, "
                                      "frame_shift={}, fft={}, n_mels={}, dither={}",
                                      sample_rate, fb.frame_len_, fb.frame_shift_, fb.fft_size_, n_mels, dither));

  fb.mel_banks_ = build_mel_banks(sample_rate, fb.fft_size_, n_mels);
  fb.window_.resize(fb.frame_len_);
  const float denom = static_cast<float>(fb.frame_len_ - 1);
  for (size_t n = 0; n < fb.frame_len_; ++n) {
    fb.window_[n] = 0.54f - 0.46f * std::cos(6.2831855f * static_cast<float>(n) / denom);
  }
  return fb;
}

void FbankExtractor::seed_dither_for_thread(uint64_t seed) { dither_generator().seed(seed); }

std::expected<FeatureMatrix, std::string> FbankExtractor::extract(std::span<const float> samples) const {
  const size_t n = samples.size();
  if (n < frame_len_ || frame_len_ == 0) return std::unexpected(std::string(kAudioTooShort));

  std::vector<float> signal(n);
  for (size_t i = 0; i < n; ++i) signal[i] = samples[i] * 32768.0f;

  if (dither_ > 0.0f) {
    auto& gen = dither_generator();
    std::normal_distribution<double> normal(0.0, 1.0);
    const double scale = dither_;
    for (float& s : signal) s += static_cast<float>(normal(gen) * scale);
  }

  if (remove_dc_offset_) {
    float sum = 0.0f;
    for (float s : signal) sum += s;
    const float mean = sum / static_cast<float>(n);
    for (float& s : signal) s -= mean;
  }

  if (preemph_coeff_ > 0.0f) {
    for (size_t i = n - 1; i > 0; --i) signal[i] -= preemph_coeff_ * signal[i - 1];
  }

  const size_t frames = (n - frame_len_) / frame_shift_ + 1;
  FeatureMatrix out(frames, n_mels_);

  std::unique_ptr<kiss_fftr_state, KissFftrFree> cfg(
      kiss_fftr_alloc(static_cast<int>(fft_size_), 0, nullptr, nullptr));
  std::vector<float> frame(fft_size_, 0.0f);
  std::vector<kiss_fft_cpx> spectrum(fft_size_ / 2 + 1);
  std::vector<float> power(fft_size_ / 2);

  for (size_t t = 0; t < frames; ++t) {
    const float* src = signal.data() + t * frame_shift_;
    for (size_t i = 0; i < frame_len_; ++i) frame[i] = src[i] * window_[i];
    kiss_fftr(cfg.get(), frame.data(), spectrum.data());
    for (size_t k = 0; k < power.size(); ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;

    float* row = out.row(t);
    for (size_t m = 0; m < n_mels_; ++m) {
      const MelBank& bank = mel_banks_[m];
      float energy = 0.0f;
      for (size_t j = 0; j < bank.weights.size(); ++j) energy += bank.weights[j] * power[bank.start_bin + j];
      // A NaN energy also takes the floor.
      row[m] = std::log(energy > kEnergyFloor ? energy : kEnergyFloor);
    }
  }

  logging::trace(kTarget, fmt::format("Fbank 特征提取完成: {} 帧 x {} 维", frames, n_mels_));
  return out;
}

}  // namespace quorin::transcribe::features
