#include "replace_dict/dict_model.h"

#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "common/replace_all.h"
#include "common/unicode.h"

namespace quorin::replace_dict {
namespace {

std::u16string to_utf16(std::u32string_view chars) {
  std::u16string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::u32string from_utf16(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Full lowercase mapping of a string in the root locale; one character alone gets no
// context, which is the character-by-character lowering the matcher needs.
std::u32string icu_lower(std::u32string_view chars) {
  const std::u16string src = to_utf16(chars);
  std::u16string dest(src.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = u_strToLower(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                             reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dest.assign(static_cast<size_t>(len), u'\0');
    err = U_ZERO_ERROR;
    len = u_strToLower(reinterpret_cast<UChar*>(dest.data()), len, reinterpret_cast<const UChar*>(src.data()),
                       static_cast<int32_t>(src.size()), "", &err);
  }
  if (U_FAILURE(err)) return std::u32string(chars);
  dest.resize(static_cast<size_t>(len));
  return from_utf16(dest);
}

void lower_char_into(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  // Most text (all of Chinese) has no case; skip the mapping call for it.
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    out.push_back(c);
    return;
  }
  out += icu_lower(std::u32string_view(&c, 1));
}

std::u32string lower_chars(std::string_view text) {
  std::u32string out;
  for (char32_t c : unicode::decode(text)) lower_char_into(c, out);
  return out;
}

// One lowered character and the byte span of the source character it came from.
struct LoweredChar {
  char32_t c;
  size_t start;
  size_t end;
};

std::vector<LoweredChar> lower_with_spans(std::string_view text) {
  std::vector<LoweredChar> out;
  out.reserve(text.size());
  std::u32string one;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    one.clear();
    lower_char_into(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), one);
    for (char32_t lc : one) out.push_back({lc, static_cast<size_t>(start), static_cast<size_t>(i)});
  }
  return out;
}

// The empty key matches at every character boundary: before each character and after the last.
size_t replace_at_boundaries(std::string& text, std::string_view value) {
  std::string out;
  size_t count = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    U8_FWD_1(bytes, i, length);
    out += value;
    out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
    ++count;
  }
  out += value;
  text = std::move(out);
  return count + 1;
}

size_t replace_exact(std::string& text, std::string_view key, std::string_view value) {
  return key.empty() ? replace_at_boundaries(text, value) : replace_all(text, key, value);
}

// Matches on the lowered text but replaces the source characters whole, so the text
// outside the matches keeps its letter case.
size_t replace_ignoring_case(std::string& text, std::string_view key, std::string_view value) {
  const std::u32string k = lower_chars(key);
  if (k.empty()) return replace_exact(text, key, value);
  const std::vector<LoweredChar> lowered = lower_with_spans(text);
  const size_t n = lowered.size();
  const size_t m = k.size();
  std::string out;
  size_t copied = 0;
  size_t count = 0;
  size_t i = 0;
  while (i + m <= n) {
    bool match = lowered[i].start >= copied;  // never reach back into the previous match
    for (size_t j = 0; match && j < m; ++j) match = lowered[i + j].c == k[j];
    if (!match) {
      ++i;
      continue;
    }
    out.append(text, copied, lowered[i].start - copied);
    out += value;
    copied = lowered[i + m - 1].end;
    ++count;
    i += m;
  }
  if (count == 0) return 0;
  out.append(text, copied);
  text = std::move(out);
  return count;
}

}  // namespace

std::string to_lower_string(std::string_view text) { return unicode::encode(icu_lower(unicode::decode(text))); }

ReplaceResult apply_rules(const ReplaceDictConfig& config, std::string_view text) {
  ReplaceResult result{std::string(text), 0};
  for (const auto& [key, value] : config.replace_map) {
    result.count += config.case_insensitive ? replace_ignoring_case(result.text, key, value)
                                            : replace_exact(result.text, key, value);
  }
  return result;
}

}  // namespace quorin::replace_dict
