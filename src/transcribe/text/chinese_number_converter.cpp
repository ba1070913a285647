/*
 * Rewrites Chinese numerals in four passes: fractions, numeral runs, month and day digits, long
 * digit runs. The first two build new strings; the last two replace single characters in place and
 * see only what the earlier ones left. Fractions go first because the run pass would turn 百分之五十
 * into 百分之50. Whether a run is converted is decided by is_valid_numeral and should_convert_run;
 * numeral_to_string then picks its written form, and parse_numeral cuts the text at 亿 and 万 and
 * gives the pieces to parse_numeral_section.
 */
#include "transcribe/text/chinese_number_converter.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/unicode.h"

namespace quorin::transcribe::text {
namespace {

constexpr uint64_t kWan = 10'000;
constexpr uint64_t kYi = 100'000'000;

std::optional<uint64_t> digit_value(char32_t c) {
  switch (c) {
    case U'零':
    case U'〇': return 0;
    case U'一':
    case U'幺':
    case U'壹': return 1;
    case U'二':
    case U'两':
    case U'贰': return 2;
    case U'三':
    case U'叁': return 3;
    case U'四':
    case U'肆': return 4;
    case U'五':
    case U'伍': return 5;
    case U'六':
    case U'陆': return 6;
    case U'七':
    case U'柒': return 7;
    case U'八':
    case U'捌': return 8;
    case U'九':
    case U'玖': return 9;
    default: return std::nullopt;
  }
}

std::optional<uint64_t> unit_value(char32_t c) {
  switch (c) {
    case U'十':
    case U'拾': return 10;
    case U'百':
    case U'佰': return 100;
    case U'千':
    case U'仟': return 1000;
    default: return std::nullopt;
  }
}

bool is_digit(char32_t c) { return digit_value(c).has_value(); }
bool is_unit(char32_t c) { return unit_value(c).has_value(); }
bool is_wan(char32_t c) { return c == U'万' || c == U'萬'; }
bool is_yi(char32_t c) { return c == U'亿' || c == U'億'; }
bool is_large_unit(char32_t c) { return is_wan(c) || is_yi(c); }
bool is_point(char32_t c) { return c == U'点' || c == U'點'; }
bool is_zero_digit(char32_t c) { return c == U'零' || c == U'〇'; }
bool is_ten(char32_t c) { return c == U'十' || c == U'拾'; }

// The loop index stays one above the position tested, so the unsigned counter stops at 0 without
// wrapping and an empty text gives nullopt.
std::optional<size_t> last_index(std::u32string_view text, bool (*pred)(char32_t)) {
  for (size_t i = text.size(); i > 0; --i) {
    if (pred(text[i - 1])) return i - 1;
  }
  return std::nullopt;
}

size_t count_if(std::u32string_view text, bool (*pred)(char32_t)) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), pred));
}

// Takes the text between two large units. Each small unit may occur once, in either spelling, and
// at most one digit may stand before it, so 三四十 is refused and stays as spoken. Digits with no
// unit after them may be of any number.
bool section_is_valid(std::u32string_view section) {
  if (count_if(section, [](char32_t c) { return c == U'十' || c == U'拾'; }) > 1) return false;
  if (count_if(section, [](char32_t c) { return c == U'百' || c == U'佰'; }) > 1) return false;
  if (count_if(section, [](char32_t c) { return c == U'千' || c == U'仟'; }) > 1) return false;
  size_t run = 0;
  char32_t run_first = 0;
  for (char32_t c : section) {
    if (is_digit(c)) {
      if (run == 0) run_first = c;
      ++run;
      continue;
    }
    if (is_unit(c)) {
      // 零五十 reads as one digit before the unit.
      const size_t effective = (run == 2 && is_zero_digit(run_first)) ? 1 : run;
      if (effective >= 2) return false;
    }
    run = 0;
  }
  return true;
}

// The value of what stands before 亿. A 万 there multiplies the part before it, so 五万亿
// is five trillion rather than the bare section value.
uint64_t value_before_yi(std::u32string_view prefix) {
  const auto wan = last_index(prefix, is_wan);
  if (!wan) return parse_numeral_section(prefix);
  uint64_t high = parse_numeral_section(prefix.substr(0, *wan));
  // Nothing before 万 parses to 0 and is read as one, so 万亿 becomes 10,000 times 亿.
  if (high == 0) high = 1;
  return high * kWan + parse_numeral_section(prefix.substr(*wan + 1));
}

// Characters without a digit value are dropped silently, so callers take units and suffixes off
// first if they are to be kept.
void append_digits(std::string& out, std::u32string_view text) {
  for (char32_t c : text) {
    if (auto v = digit_value(c)) out.push_back(static_cast<char>('0' + *v));
  }
}

// --- the four passes over a text -------------------------------------------------------

bool is_fraction_char(char32_t c) { return is_number_char(c) || c == U'分' || c == U'之'; }

std::u32string convert_fractions(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_fraction_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_fraction_char(text[end])) ++end;
    const std::u32string_view run(text.data() + i, end - i);
    std::optional<size_t> split;
    // Searches backwards for the last 分之. k stands just past the pair, and k >= 2 keeps k - 2 from
    // wrapping on short runs.
    for (size_t k = run.size(); k >= 2; --k) {
      if (run[k - 2] == U'分' && run[k - 1] == U'之') {
        split = k - 2;
        break;
      }
    }
    // Both sides need text; otherwise the run is copied unchanged and the next pass can still
    // convert its numerals.
    if (split && *split > 0 && *split + 2 < run.size()) {
      const auto denominator = run.substr(0, *split);
      const std::string numerator = numeral_to_string(run.substr(*split + 2));
      const uint64_t d = parse_numeral(denominator).value;
      std::string written;
      // The spoken order is denominator first, the written order numerator first: 三分之二 gives 2/3.
      // A bare 百 parses to 100, so 百分之五十 gives 50%, and 千分之三 gives 3‰.
      if (d == 100 || denominator == U"百") {
        written = numerator + "%";
      } else if (d == 1000 || denominator == U"千") {
        written = numerator + "‰";
      } else {
        written = fmt::format("{}/{}", numerator, d);
      }
      out += unicode::decode(written);
    } else {
      out += run;
    }
    i = end;
  }
  return out;
}

// Decides if a valid numeral is meant as a number. 三十 and 十五 are converted, while a lone 一, 十 or 百
// stays because it is often part of a word. Bare digits such as 二三 need a leading 幺 or a following
// 年. The run must not be empty, since run[0] is read.
bool should_convert_run(std::u32string_view run, std::optional<char32_t> next) {
  const size_t digits = count_if(run, is_digit);
  const auto point = std::find_if(run.begin(), run.end(), is_point);
  if (point != run.end()) {
    const size_t p = static_cast<size_t>(point - run.begin());
    if (p > 0 && p + 1 < run.size() && is_digit(run[p - 1]) && is_digit(run[p + 1])) return true;
  }
  const bool has_unit = std::any_of(run.begin(), run.end(), is_unit);
  const bool has_large = std::any_of(run.begin(), run.end(), is_large_unit);
  if (run.size() >= 2) {
    if (is_digit(run[0]) && (has_unit || has_large)) return true;
    if (is_ten(run[0]) && (digits > 0 || has_large)) return true;
  }
  if (run[0] == U'幺' && digits >= 2) return true;
  return next == U'年' && is_plain_digit_sequence(run) && digits >= 2;
}

std::u32string convert_runs(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (!is_number_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < n && is_number_char(text[end])) {
      // A point belongs to the numeral only when a digit follows it (两点半 is a time).
      if (is_point(text[end]) && !(end + 1 < n && is_digit(text[end + 1]))) break;
      ++end;
    }
    // The run is empty when it starts with a point that no digit follows. The point is copied
    // here, as i would otherwise never advance.
    if (end == i) {
      out.push_back(text[i++]);
      continue;
    }
    const std::u32string_view run(text.data() + i, end - i);
    std::optional<char32_t> next;
    if (end < n) next = text[end];
    // 十分 and 五十分 are words or minutes, not numbers; 十分之一 was a fraction.
    const bool before_fen = next == U'分' && (end + 1 == n || text[end + 1] != U'之');
    if (!before_fen && is_valid_numeral(run) && should_convert_run(run, next)) {
      out += unicode::decode(numeral_to_string(run));
    } else {
      out += run;
    }
    i = end;
  }
  return out;
}

// Narrower than digit_value: 两, 〇 and the formal digits are absent, so the two in-place passes
// leave them. One character replaces one, which keeps all positions and the length valid during
// those passes.
std::optional<char32_t> simple_digit_ascii(char32_t c) {
  switch (c) {
    case U'零': return U'0';
    case U'一':
    case U'幺': return U'1';
    case U'二': return U'2';
    case U'三': return U'3';
    case U'四': return U'4';
    case U'五': return U'5';
    case U'六': return U'6';
    case U'七': return U'7';
    case U'八': return U'8';
    case U'九': return U'9';
    default: return std::nullopt;
  }
}

bool is_day_mark(char32_t c) { return c == U'号' || c == U'日'; }

// Handles the single digits that convert_runs leaves alone. A digit between 年 and 月, or between 月
// and a day mark, is clear from its neighbours; a month without 年 needs a day mark nearby.
void convert_month_day(std::u32string& text) {
  const size_t n = text.size();
  if (n < 3) return;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (text[i - 1] == U'年' && text[i + 1] == U'月') {
      if (auto d = simple_digit_ascii(text[i])) text[i] = *d;
    }
  }
  for (size_t i = 1; i + 1 < n; ++i) {
    if (text[i - 1] == U'月' && is_day_mark(text[i + 1])) {
      if (auto d = simple_digit_ascii(text[i])) text[i] = *d;
    }
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    if (text[i + 1] != U'月') continue;
    // The window is the three characters after 月, enough for a two-digit day and its mark. 五月十五号
    // arrives here as 五月15号, and 号 is found at i + 4.
    const size_t stop = std::min(n, i + 5);
    bool day_follows = false;
    for (size_t k = i + 2; k < stop; ++k) day_follows = day_follows || is_day_mark(text[k]);
    if (day_follows) {
      if (auto d = simple_digit_ascii(text[i])) text[i] = *d;
    }
  }
}

bool touches_long_run(char32_t c) { return is_unit(c) || is_large_unit(c); }

void convert_long_digit_runs(std::u32string& text) {
  const size_t n = text.size();
  // A text of fewer than five characters is left alone, even when it is four digits.
  if (n < 5) return;
  size_t i = 0;
  while (i < n) {
    if (!simple_digit_ascii(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && simple_digit_ascii(text[end])) ++end;
    // A unit beside the digits means that convert_runs refused the numeral. 一二三四十 is such a case,
    // and converting only its digits would give 1234十.
    const bool touches = (i > 0 && touches_long_run(text[i - 1])) || (end < n && touches_long_run(text[end]));
    if (end - i >= 4 && !touches) {
      for (size_t k = i; k < end; ++k) text[k] = *simple_digit_ascii(text[k]);
    }
    i = end;
  }
}

}  // namespace

bool is_number_char(char32_t c) { return is_digit(c) || is_unit(c) || is_large_unit(c) || is_point(c); }

// Points do not count against the text, so 一点五 is plain; an empty text is not.
bool is_plain_digit_sequence(std::u32string_view text) {
  bool digit_seen = false;
  for (char32_t c : text) {
    if (is_unit(c) || is_large_unit(c)) return false;
    digit_seen = digit_seen || is_digit(c);
  }
  return digit_seen;
}

bool is_valid_numeral(std::u32string_view text) {
  if (count_if(text, is_wan) >= 2 || count_if(text, is_yi) >= 2) return false;
  size_t start = 0;
  // Runs one step past the end so that the last section is checked too. Empty sections are
  // skipped, which lets 万亿 through.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_large_unit(text[i])) continue;
    if (i > start && !section_is_valid(text.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

// Keeps one pending digit until a unit multiplies it or the text ends. A new digit replaces the
// pending one, so 零五十 is 50 but 一二三 is only 3; numeral_to_string therefore handles plain digit
// strings before it gets here.
uint64_t parse_numeral_section(std::u32string_view text) {
  uint64_t total = 0;
  uint64_t d = 0;
  uint64_t last_unit = 0;
  bool zero_seen = false;
  for (char32_t c : text) {
    if (auto v = digit_value(c)) {
      d = *v;
      zero_seen = zero_seen || *v == 0;
    } else if (auto u = unit_value(c)) {
      // A unit without a digit counts once, as in 十五; after a zero it counts as nothing.
      const uint64_t m = d != 0 ? d : (zero_seen ? 0 : 1);
      total += m * *u;
      last_unit = *u;
      d = 0;
      zero_seen = false;
    }
  }
  // The zero in 一百零五 blocks the shift and keeps it at 105. In 十五 the factor is 10 / 10, so the 5
  // stays a 5.
  if (d != 0) {
    // 二百五 is 250: a lone digit after a unit counts one place lower.
    total += (last_unit < 10 || zero_seen) ? d : d * (last_unit / 10);
  }
  return total;
}

// Reads from the largest unit down, with start marking the first character not yet used. 三亿五 gives
// 3 × 100,000,000, then 5 × 10,000,000, in all 350,000,000.
ParsedNumeral parse_numeral(std::u32string_view text) {
  const auto yi = last_index(text, is_yi);
  const auto wan = last_index(text, is_wan);
  ParsedNumeral out;
  size_t start = 0;
  if (yi) {
    uint64_t v = value_before_yi(text.substr(0, *yi));
    out.value = (v == 0 ? 1 : v) * kYi;
    start = *yi + 1;
  }
  // A 万 in front of 亿 was already used by value_before_yi; only one at or after start is counted
  // here.
  if (wan && *wan >= start) {
    uint64_t v = parse_numeral_section(text.substr(start, *wan - start));
    out.value += (v == 0 ? 1 : v) * kWan;
    start = *wan + 1;
  }
  if (start < text.size()) {
    const auto rest = text.substr(start);
    const uint64_t v = parse_numeral_section(rest);
    uint64_t m = 1;
    // The spoken short forms 三万五, 三亿五 and 三万亿五: one place below the last unit.
    if (start > 0 && wan && *wan == start - 1) {
      m = 1000;
    } else if (start > 0 && yi && *yi == start - 1) {
      m = *yi > 0 && is_wan(text[*yi - 1]) ? 100'000'000'000 : 10'000'000;
    }
    // A leading zero or a value of ten or more rules out the short form: 三万零五 is 30,005 and 三万五千
    // is 35,000, while 三万五 keeps the factor 1000.
    if (is_zero_digit(rest[0]) || v >= 10) m = 1;
    out.value += v * m;
  }
  const size_t last = text.empty() ? 0 : text.size() - 1;
  // Each flag needs its unit to be the only large one and to stand last. 五万亿 sets neither and is
  // written out in full.
  out.ends_with_wan = !yi && wan && *wan == last;
  out.ends_with_yi = !wan && yi && *yi == last;
  return out;
}

// Tries the forms from the most literal to the computed one: decimal, plain digits, digits before
// one large unit, then the parsed value. Examples are 三点五万 as 3.5万 and 零零七 as 007, whose zeros a
// parsed value would lose.
std::string numeral_to_string(std::u32string_view text) {
  const auto point = std::find_if(text.begin(), text.end(), is_point);
  if (point != text.end() && point + 1 != text.end() && is_digit(point[1])) {
    const size_t p = static_cast<size_t>(point - text.begin());
    const auto whole = text.substr(0, p);
    std::string out;
    // Dictated digits (一二点五, 幺幺零点五) are kept digit by digit.
    if (is_plain_digit_sequence(whole)) {
      append_digits(out, whole);
    } else {
      out = fmt::format("{}", parse_numeral(whole).value);
    }
    out += '.';
    auto fraction = text.substr(p + 1);
    std::string suffix;
    // 万亿 must be tested before 亿 alone. Otherwise 三点五万亿 would lose its 万 in append_digits and come
    // out as 3.5亿.
    if (fraction.size() >= 2 && is_wan(fraction[fraction.size() - 2]) && is_yi(fraction.back())) {
      suffix = "万亿";
      fraction.remove_suffix(2);
    } else if (is_wan(fraction.back())) {
      suffix = "万";
      fraction.remove_suffix(1);
    } else if (is_yi(fraction.back())) {
      suffix = "亿";
      fraction.remove_suffix(1);
    }
    append_digits(out, fraction);
    return out + suffix;
  }
  if (is_plain_digit_sequence(text)) {
    std::string out;
    append_digits(out, text);
    return out;
  }
  // Dictated digits before a single 万 or 亿 (一二三四五万) are kept digit by digit too.
  const std::u32string_view before_unit = text.substr(0, text.empty() ? 0 : text.size() - 1);
  if (!text.empty() && is_large_unit(text.back()) && is_plain_digit_sequence(before_unit)) {
    std::string out;
    append_digits(out, before_unit);
    return out + (is_wan(text.back()) ? "万" : "亿");
  }
  const ParsedNumeral parsed = parse_numeral(text);
  // The flags guarantee that nothing follows the unit, so the division is exact: 三十亿 is written
  // 30亿.
  if (parsed.ends_with_yi) return fmt::format("{}亿", parsed.value / kYi);
  if (parsed.ends_with_wan) return fmt::format("{}万", parsed.value / kWan);
  return fmt::format("{}", parsed.value);
}

// In 二〇二四年五月三号 the run pass writes 2024 because 年 follows, and the month and day pass then sets
// the 5 and the 3.
std::string convert_chinese_numbers(std::string_view text) {
  std::u32string chars = convert_runs(convert_fractions(unicode::decode(text)));
  convert_month_day(chars);
  convert_long_digit_runs(chars);
  return unicode::encode(chars);
}

}  // namespace quorin::transcribe::text
