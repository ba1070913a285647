/*
 * Carries a transcript through its text steps, one before punctuation and three after it. The
 * string moves from step to step, and a step whose switch is off hands it on unchanged. The
 * replace dictionary comes last and so works on text whose digits are converted and whose fillers
 * are gone.
 */
#include "transcribe/text/text_steps.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "replace_dict/replace_dict.h"
#include "transcribe/text/chinese_number_converter.h"
#include "transcribe/text/filler_words.h"

namespace quorin::transcribe::text {
namespace {

// The steps log under the pipeline's target: they are its lines.
constexpr const char* kTarget = "quorin_lib::transcribe";

bool is_ascii_letter(std::string_view c) {
  return c.size() == 1 && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// The text cut into its UTF-8 characters (an invalid byte stands alone).
std::vector<std::string_view> utf8_chars(std::string_view text) {
  // The views point into the given text, which must outlive them; joined in order they give back
  // its exact bytes.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    // Keeps a character cut off at the end of the text from reaching past it.
    len = std::min(len, text.size() - i);
    for (size_t k = 1; k < len; ++k) {
      // Continuation bytes have the form 10xxxxxx. If one is missing, only the lead byte is taken
      // and the scan resumes right after it.
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
        len = 1;
        break;
      }
    }
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string trailing_period_step(std::string text, bool enabled) {
  if (!enabled) return text;
  text = remove_trailing_periods(text);
  logging::trace(kTarget, fmt::format("已删除结尾句号: {}", text));
  return text;
}

std::string chinese_number_step(std::string text, bool enabled) {
  if (!enabled) return text;
  std::string converted = convert_chinese_numbers(text);
  logging::trace(kTarget, fmt::format("数字转换: {} -> {}", text, converted));
  return converted;
}

std::string filler_word_step(std::string text, bool enabled) {
  std::string filtered = remove_filler_words(text, enabled);
  if (enabled && filtered != text) logging::trace(kTarget, fmt::format("填充词过滤: {} -> {}", text, filtered));
  return filtered;
}

}  // namespace

std::string merge_spaced_letters(std::string_view text) {
  const auto chars = utf8_chars(text);
  std::string out;
  std::string pending;
  for (size_t i = 0; i < chars.size(); ++i) {
    const std::string_view c = chars[i];
    const bool last = i + 1 == chars.size();
    const bool space_next = !last && chars[i + 1] == " ";
    if (is_ascii_letter(c) && (space_next || last)) {
      if (!out.empty() && out.back() != ' ' && pending.empty()) {
        // Glued to the word before it: no run starts here.
        out += c;
      } else {
        pending += c;
        if (space_next) ++i;
      }
      continue;
    }
    if (!pending.empty()) {
      out += pending;
      pending.clear();
      // The space after the last letter was skipped with the run, so it is put back here unless
      // the current character is itself a space.
      if (c != " ") out += ' ';
    }
    out += c;
  }
  // A run that reaches the end of the text has no later character to flush it.
  out += pending;
  return out;
}

// Each round takes one mark, so mixed endings such as "。." go completely, and a text of marks
// alone becomes empty.
std::string remove_trailing_periods(std::string_view text) {
  constexpr std::string_view kIdeographic = "。";
  while (true) {
    if (text.ends_with('.')) {
      text.remove_suffix(1);
    } else if (text.ends_with(kIdeographic)) {
      text.remove_suffix(kIdeographic.size());
    } else {
      break;
    }
  }
  return std::string(text);
}

std::string prepare_for_punctuation(std::string_view raw) {
  std::string merged = merge_spaced_letters(raw);
  if (merged != raw) logging::trace(kTarget, fmt::format("字母合并: {} -> {}", raw, merged));
  return merged;
}

// The order shows in the result: numerals are read while fillers are still in place, so 三嗯十 ends
// as 三十, not as 30.
replace_dict::ReplaceResult run_text_steps(const AppState& state, std::string punctuated) {
  std::string text = trailing_period_step(std::move(punctuated), state.remove_trailing_period.get());
  text = chinese_number_step(std::move(text), state.convert_chinese_number.get());
  text = filler_word_step(std::move(text), state.filter_filler_words.get());
  return replace_dict::apply_replace_dict(state, text);
}

}  // namespace quorin::transcribe::text
