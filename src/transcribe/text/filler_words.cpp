/*
 * Removes fillers in two stages, then repairs the punctuation around the gaps. Repeated fillers go
 * wherever they stand; single ones go by code point, unless keeps_single_filler holds them.
 * Because the repeated stage runs first, 嗯嗯 at the start of a sentence disappears while a lone 嗯
 * there stays.
 */
#include "transcribe/text/filler_words.h"

#include <array>

#include "common/replace_all.h"
#include "common/unicode.h"

namespace quorin::transcribe::text {
namespace {

// Longer forms come before shorter ones: with 嗯嗯 first, 嗯嗯嗯 would leave a single 嗯 behind.
constexpr std::array<std::string_view, 8> kRepeatedFillers = {
    "嗯嗯嗯", "嗯嗯", "啊啊啊", "啊啊", "呃呃", "那个那个", "就是就是", "然后然后",
};
constexpr std::array<char32_t, 5> kSingleFillers = {U'嗯', U'啊', U'呃', U'额', U'哦'};

// One pass over ，，，， still leaves ，，, hence the loop. It ends only if the replacement does not
// itself contain the searched text.
void replace_until_gone(std::string& text, std::string_view from, std::string_view to) {
  while (replace_all(text, from, to) > 0) {
  }
}

bool is_sentence_end(char32_t c) { return c == U'。' || c == U'！' || c == U'？'; }

// 额 is also part of everyday words (金额, 额度); those stay.
bool forms_word_with_e(const std::u32string& text, size_t i) {
  static constexpr std::u32string_view kBefore = U"金余名数限超份差总面定";
  static constexpr std::u32string_view kAfter = U"度外";
  return (i > 0 && kBefore.find(text[i - 1]) != std::u32string_view::npos) ||
         (i + 1 < text.size() && kAfter.find(text[i + 1]) != std::u32string_view::npos);
}

// A single filler right after the start or a sentence end is the speaker's own word.
bool keeps_single_filler(const std::u32string& text, size_t i) {
  size_t j = i;
  while (j > 0 && unicode::is_whitespace(text[j - 1])) --j;
  if (j == 0 || is_sentence_end(text[j - 1])) return true;
  return text[i] == U'额' && forms_word_with_e(text, i);
}

// Neighbours are looked up in the unchanged input, so removals made in this call do not affect
// later decisions.
std::u32string remove_single_filler(const std::u32string& text, char32_t filler) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != filler || keeps_single_filler(text, i)) out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string remove_filler_words(std::string_view input, bool enabled) {
  if (input.empty() || !enabled) return std::string(input);
  std::string text(input);
  for (auto filler : kRepeatedFillers) replace_all(text, filler, "");

  std::u32string chars = unicode::decode(text);
  for (char32_t filler : kSingleFillers) {
    if (chars.find(filler) != std::u32string::npos) chars = remove_single_filler(chars, filler);
  }
  text = unicode::encode(chars);

  replace_until_gone(text, "，，", "，");
  replace_until_gone(text, "。。", "。");
  constexpr std::pair<std::string_view, std::string_view> kMerges[] = {
      {"，。", "。"}, {"。，", "。"}, {"，？", "？"}, {"？，", "？"}, {"，！", "！"}, {"！，", "！"},
  };
  // The stronger mark wins over the comma beside it.
  for (const auto& [from, to] : kMerges) replace_all(text, from, to);
  std::string_view rest = text;
  while (rest.starts_with("，")) rest.remove_prefix(std::string_view("，").size());
  text = std::string(rest);
  replace_until_gone(text, "  ", " ");
  return std::string(unicode::trim(text));
}

}  // namespace quorin::transcribe::text
