#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorin::transcribe::features {

// A row-major matrix of 32-bit floats, one row per frame.
struct FeatureMatrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;

  FeatureMatrix() = default;
  FeatureMatrix(size_t r, size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}

  float* row(size_t r) { return data.data() + r * cols; }
  const float* row(size_t r) const { return data.data() + r * cols; }
  float& at(size_t r, size_t c) { return data[r * cols + c]; }
  float at(size_t r, size_t c) const { return data[r * cols + c]; }
};

// One triangular mel filter, stored from its first weighted FFT bin.
struct MelBank {
  size_t start_bin = 0;
  std::vector<float> weights;
};

class RealFft;

// Kaldi-style log-mel filter bank: 25 ms Hamming frames every 10 ms, power spectrum,
// natural log. The signal is scaled to the 16-bit range, dithered, and DC removal and
// pre-emphasis run once over the whole signal rather than per frame.
class FbankExtractor {
 public:
  // Refuses rates below 100 Hz (the frame shift would be 0 samples) and a non-finite dither.
  static std::expected<FbankExtractor, std::string> create(float sample_rate, size_t n_mels, float dither);

  // Features of `samples` (mono, nominally in [-1, 1], at the extractor's rate), or
  // "音频太短，无法提取特征" when the buffer is shorter than one frame.
  std::expected<FeatureMatrix, std::string> extract(std::span<const float> samples) const;

  // Frames that `n` samples give: 0 when they are fewer than one frame.
  size_t frame_count(size_t n) const {
    return n < frame_len_ || frame_len_ == 0 ? 0 : (n - frame_len_) / frame_shift_ + 1;
  }

  // Turns `signal` in place into what the frames are cut from: scaled to the 16-bit range,
  // dithered, its mean removed and pre-emphasised.
  void prepare(std::span<float> signal) const;

  // The log-mel rows of a signal that `prepare` has made ready, computed one frame at a time
  // in any order. Holds the FFT state and scratch of one pass; `prepared` must outlive it.
  class Rows {
   public:
    Rows(const FbankExtractor& fbank, std::span<const float> prepared);
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows();
    size_t count() const { return count_; }
    // Writes the n_mels() log energies of frame `t` (below count()) to `out`.
    void write(size_t t, float* out);

   private:
    struct Scratch;
    const FbankExtractor& fbank_;
    std::span<const float> prepared_;
    size_t count_;
    std::unique_ptr<Scratch> scratch_;
  };

  // Reseeds the calling thread's dither generator so that tests can repeat a run.
  static void seed_dither_for_thread(uint64_t seed);

  const std::vector<MelBank>& mel_banks() const { return mel_banks_; }
  const std::vector<float>& window() const { return window_; }
  size_t frame_len() const { return frame_len_; }
  size_t frame_shift() const { return frame_shift_; }
  size_t fft_size() const { return fft_size_; }
  size_t n_mels() const { return n_mels_; }
  float sample_rate() const { return sample_rate_; }
  float dither() const { return dither_; }

 private:
  FbankExtractor() = default;

  std::shared_ptr<const RealFft> fft_;  // the frame FFT's plan, made once, shared by copies
  std::vector<MelBank> mel_banks_;
  std::vector<float> window_;
  size_t frame_len_ = 0;
  size_t frame_shift_ = 0;
  size_t fft_size_ = 1;
  size_t n_mels_ = 0;
  float sample_rate_ = 0.0f;
  float dither_ = 0.0f;
  float preemph_coeff_ = 0.97f;
  bool remove_dc_offset_ = true;
};

inline constexpr const char* kAudioTooShort = "音频太短，无法提取特征";

}  // namespace quorin::transcribe::features
