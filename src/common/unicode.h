#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorin::unicode {

// Decodes the sequence at byte `i` into `cp` and returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t decode_utf8_at(std::string_view utf8, size_t i, char32_t& cp);

// Decodes valid UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
// The bytes as valid UTF-8 in one pass: valid sequences are kept, each byte that starts none
// becomes U+FFFD (as `encode(decode(bytes))`, without a code point per byte in between).
std::string to_valid_utf8(std::string_view bytes);
// The longest prefix of `utf8` of at most `max_bytes` bytes that does not cut a sequence.
std::string_view prefix_within(std::string_view utf8, size_t max_bytes);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property (what the Parts call white space).
bool is_whitespace(char32_t cp);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of code points.
size_t char_count(std::string_view utf8);

}  // namespace quorin::unicode
