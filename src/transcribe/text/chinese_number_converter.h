#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Chinese numerals in recognised text, rewritten as Arabic digits. Everything here is a
// pure function: no state, no log, no failure. Texts are UTF-8; positions count code points.
namespace quorin::transcribe::text {

struct ParsedNumeral {
  uint64_t value = 0;
  bool ends_with_wan = false;
  bool ends_with_yi = false;
};

// One of the 34 characters a numeral is made of: digits, units, 万/亿 and the points.
bool is_number_char(char32_t c);
// Holds at least one digit and no unit of any size.
bool is_plain_digit_sequence(std::u32string_view text);
// Structural check of a candidate numeral (no doubled units, no digit pairs before a unit).
bool is_valid_numeral(std::u32string_view text);
// Value of one section without large units; characters other than digits and units are skipped.
uint64_t parse_numeral_section(std::u32string_view text);
ParsedNumeral parse_numeral(std::u32string_view text);
// The Arabic form: decimal, digit by digit, or the value with a 万/亿 suffix.
std::string numeral_to_string(std::u32string_view text);

// Rewrites fractions, numerals, month and day digits and long digit runs of a transcript.
std::string convert_chinese_numbers(std::string_view text);

}  // namespace quorin::transcribe::text
