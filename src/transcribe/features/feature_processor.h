#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/features/fbank_extractor.h"

namespace quorin::transcribe::features {

// Low-frame-rate stacking and CMVN with the statistics of a model's am.mvn.
class FeatureProcessor {
 public:
  static std::expected<FeatureProcessor, std::string> create(const std::filesystem::path& cmvn_file, size_t lfr_m,
                                                             size_t lfr_n);
  // The same from am.mvn text already read.
  static std::expected<FeatureProcessor, std::string> from_text(std::string_view cmvn_text, size_t lfr_m, size_t lfr_n);

  // T rows of D columns become ceil(T / lfr_n) rows of D * lfr_m columns, normalised.
  FeatureMatrix process(FeatureMatrix features) const;

  // The same as process(*fbank.extract(samples)) without the whole filter-bank matrix in
  // between: each frame is computed once, as the stacking first needs it. `samples` is used
  // as the working buffer and holds no audio afterwards.
  std::expected<FeatureMatrix, std::string> extract_stacked(const FbankExtractor& fbank,
                                                            std::span<float> samples) const;

  const std::vector<float>& cmvn_shift() const { return cmvn_shift_; }
  const std::vector<float>& cmvn_scale() const { return cmvn_scale_; }
  size_t lfr_m() const { return lfr_m_; }
  size_t lfr_n() const { return lfr_n_; }

 private:
  FeatureProcessor() = default;

  // Stacks and normalises t_in input rows of d columns; copy_row(s, out) puts input row s
  // at `out`, asked in ascending order of s.
  template <class CopyRow>
  FeatureMatrix stack(size_t t_in, size_t d, CopyRow copy_row) const;

  std::vector<float> cmvn_shift_;
  std::vector<float> cmvn_scale_;
  size_t lfr_m_ = 1;
  size_t lfr_n_ = 1;
};

// The numbers between the first "[" and the last "]" of one am.mvn line.
std::expected<std::vector<float>, std::string> parse_bracket_vector(std::string_view line);

}  // namespace quorin::transcribe::features
