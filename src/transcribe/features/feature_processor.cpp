/*
 * Turns filter-bank frames into the normalised, widened rows a model takes. Construction parses
 * two equally long vectors out of the am.mvn text, one added to and one multiplied into the
 * features. Both ways in, a ready matrix or raw samples, end in the same stacking routine and
 * differ in the callback that supplies an input row. The sample path computes frames on demand and
 * keeps recent ones in a small ring, which relies on the stacking asking for frames in ascending
 * order.
 */
#include "transcribe/features/feature_processor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/quoted.h"
#include "common/unicode.h"

namespace quorin::transcribe::features {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::feature_processor";
constexpr std::string_view kMarker = "<LearnRateCoef>";

// A decimal number as written in am.mvn: an optional sign, digits, a fraction, an exponent,
// or inf / infinity / nan in any letter case.
std::expected<float, std::string> parse_float(std::string_view item) {
  std::string_view digits = item;
  // from_chars takes no leading plus, so one is dropped here. "+-1" keeps its plus and is rejected
  // below instead of being read as -1.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole item must be consumed: "1.5x" stops at the x and fails.
  if (end != digits.data() + digits.size()) {
    return std::unexpected(fmt::format("invalid float literal {}", quote(item)));
  }
  // from_chars leaves value untouched when out of range, so "1e50" would come back as 0 without
  // the second parse, which gives infinity. The string copy supplies the terminator strtof needs.
  if (ec == std::errc::result_out_of_range) {
    // Rounds to infinity or zero as a float parser does.
    value = std::strtof(std::string(digits).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::unexpected(fmt::format("invalid float literal {}", quote(item)));
  }
  return value;
}

// The returned views point into `text`, which must outlive them.
std::vector<std::string_view> marker_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(kMarker) != std::string_view::npos) lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::expected<std::vector<float>, std::string> parse_bracket_vector(std::string_view line) {
  const size_t open = line.find('[');
  if (open == std::string_view::npos) return std::unexpected(std::string("未找到 '[' "));
  const size_t close = line.rfind(']');
  if (close == std::string_view::npos) return std::unexpected(std::string("未找到 ']' "));
  // With the first '[' and the last ']' taken, this catches a line such as "] [". Empty brackets
  // pass and give no values.
  if (close <= open) return std::unexpected(std::string("方括号位置错误"));

  std::vector<float> values;
  const std::u32string inner = unicode::decode(line.substr(open + 1, close - open - 1));
  std::u32string item;
  auto flush = [&]() -> std::expected<void, std::string> {
    // Runs of whitespace leave nothing collected between them and add no value.
    if (item.empty()) return {};
    auto value = parse_float(unicode::encode(item));
    item.clear();
    if (!value) return std::unexpected("解析数值失败: " + value.error());
    values.push_back(*value);
    return {};
  };
  for (char32_t cp : inner) {
    if (unicode::is_whitespace(cp)) {
      if (auto ok = flush(); !ok) return std::unexpected(ok.error());
    } else {
      item.push_back(cp);
    }
  }
  // The last number may touch the bracket, as in "[1 2]", with no whitespace to flush it.
  if (auto ok = flush(); !ok) return std::unexpected(ok.error());
  return values;
}

std::expected<FeatureProcessor, std::string> FeatureProcessor::create(const std::filesystem::path& cmvn_file,
                                                                      size_t lfr_m, size_t lfr_n) {
  logging::debug(kTarget,
                 fmt::format("初始化特征处理器: lfr_m={}, lfr_n={}, cmvn_file={}", lfr_m, lfr_n, quote(cmvn_file)));
  auto text = read_utf8_file(cmvn_file);
  if (!text) return std::unexpected("读取 am.mvn 失败: " + text.error());
  return from_text(*text, lfr_m, lfr_n);
}

std::expected<FeatureProcessor, std::string> FeatureProcessor::from_text(std::string_view cmvn_text, size_t lfr_m,
                                                                         size_t lfr_n) {
  // A stride of 0 would divide by zero and a width of 0 would feed the model empty rows.
  if (lfr_m == 0 || lfr_n == 0) {
    return std::unexpected(fmt::format("LFR 参数无效: lfr_m={}, lfr_n={}", lfr_m, lfr_n));
  }
  // Order decides the meaning: the first marker line holds the shift, the second the scale, and
  // later ones are ignored.
  const auto lines = marker_lines(cmvn_text);
  if (lines.size() < 2) {
    return std::unexpected(fmt::format("am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: {}", lines.size()));
  }
  auto shift = parse_bracket_vector(lines[0]);
  if (!shift) return std::unexpected(shift.error());
  auto scale = parse_bracket_vector(lines[1]);
  if (!scale) return std::unexpected(scale.error());
  // stack() bounds its index by the shift's length alone, so the scale must be as long.
  if (shift->size() != scale->size()) {
    return std::unexpected(fmt::format("CMVN 参数维度不匹配: mean={}, var={}", shift->size(), scale->size()));
  }
  logging::trace(kTarget, fmt::format("CMVN 参数加载: mean 维度={}, var 维度={}", shift->size(), scale->size()));
  logging::trace(kTarget, fmt::format("CMVN 参数加载成功，维度: {}", shift->size()));

  FeatureProcessor processor;
  processor.cmvn_shift_ = std::move(*shift);
  processor.cmvn_scale_ = std::move(*scale);
  processor.lfr_m_ = lfr_m;
  processor.lfr_n_ = lfr_n;
  return processor;
}

template <class CopyRow>
FeatureMatrix FeatureProcessor::stack(size_t t_in, size_t d, CopyRow copy_row) const {
  const auto t_out = static_cast<size_t>(std::ceil(static_cast<float>(t_in) / static_cast<float>(lfr_n_)));
  const size_t width = d * lfr_m_;
  const auto left = static_cast<std::ptrdiff_t>((lfr_m_ - 1) / 2);
  FeatureMatrix out(t_in == 0 ? 0 : t_out, width);
  if (t_in == 0) return out;

  const auto last = static_cast<std::ptrdiff_t>(t_in - 1);
  // Columns beyond the statistics stay unnormalised, and statistics beyond the row width go
  // unused.
  const size_t n = std::min(cmvn_shift_.size(), width);
  for (size_t h = 0; h < out.rows; ++h) {
    float* row = out.row(h);
    for (size_t q = 0; q < lfr_m_; ++q) {
      // Edge frames are repeated to fill the window. With lfr_m = 7, lfr_n = 6 and 8 input rows,
      // left is 3: output row 0 takes 0,0,0,0,1,2,3 and row 1 takes 3,4,5,6,7,7,7. The arithmetic
      // is signed because the first positions fall below zero.
      const std::ptrdiff_t s = std::clamp(static_cast<std::ptrdiff_t>(h * lfr_n_ + q) - left, std::ptrdiff_t{0}, last);
      copy_row(static_cast<size_t>(s), row + q * d);
    }
    for (size_t i = 0; i < n; ++i) row[i] = (row[i] + cmvn_shift_[i]) * cmvn_scale_[i];
  }
  return out;
}

FeatureMatrix FeatureProcessor::process(FeatureMatrix features) const {
  const size_t d = features.cols;
  return stack(features.rows, d, [&](size_t s, float* out) { std::copy_n(features.row(s), d, out); });
}

std::expected<FeatureMatrix, std::string> FeatureProcessor::extract_stacked(const FbankExtractor& fbank,
                                                                            std::span<float> samples) const {
  // Checked before prepare() so that a buffer that is too short is returned unchanged.
  if (fbank.frame_count(samples.size()) == 0) return std::unexpected(std::string(kAudioTooShort));
  fbank.prepare(samples);
  FbankExtractor::Rows rows(fbank, samples);
  const size_t d = fbank.n_mels();
  // One stacked row takes at most lfr_m consecutive frames, so a ring of lfr_m rows keyed by
  // frame number computes every frame once; a frame no row takes is never computed.
  std::vector<float> ring(lfr_m_ * d);
  // SIZE_MAX marks a slot as empty, so frame 0 is not mistaken for already computed.
  std::vector<size_t> held(lfr_m_, SIZE_MAX);
  return stack(rows.count(), d, [&](size_t s, float* dst) {
    // With lfr_m = 7, frame 7 overwrites frame 0 in slot 0. Ascending requests make that harmless,
    // as frame 0 is not asked for again, while a frame shared by neighbouring rows is still held.
    const size_t slot = s % lfr_m_;
    float* cached = ring.data() + slot * d;
    if (held[slot] != s) {
      rows.write(s, cached);
      held[slot] = s;
    }
    std::copy_n(cached, d, dst);
  });
}

}  // namespace quorin::transcribe::features
