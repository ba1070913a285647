/*
 * Converts between UTF-8 bytes and code points, and trims, cuts and counts text. `decode_utf8_at`
 * is the one strict check: `decode` and the trimming functions reach it through `decode_one`,
 * which turns a rejected byte into U+FFFD and so still moves on, while `to_valid_utf8` calls it
 * directly. `prefix_within` and `char_count` look only at the top two bits of a byte and take the
 * input to be valid. A returned view points into the caller's bytes, which must outlive it.
 */
#include "common/unicode.h"

namespace quorin::unicode {
namespace {

// Decodes one code point at `i`; returns its length in bytes (1, with U+FFFD, for a byte
// that does not start a valid sequence).
size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
  const size_t len = decode_utf8_at(s, i, cp);
  if (len > 0) return len;
  cp = 0xFFFD;
  return 1;
}

// Start of the code point that ends just before byte `end`.
size_t prev_start(std::string_view s, size_t end) {
  // `end` must be above 0. The walk looks at four bytes at most, the length of the longest
  // sequence.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

// `i` must be below `s.size()`. When 0 is returned, `cp` may hold a half-built value that callers
// must not use.
size_t decode_utf8_at(std::string_view s, size_t i, char32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_one(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the valid bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = decode_utf8_at(s, i, cp);
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    // Only the one bad byte is passed over and the next is tried afresh: E2 82 41 gives two U+FFFD
    // and then A.
    run = ++i;
  }
  out.append(s.substr(run));
  return out;
}

std::string_view prefix_within(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // `s[end]` is the first byte left out, in range after the check above. For 61 C3 A9 and a limit
  // of 2 it is A9, so `end` goes back to 1 and only 61 stays.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the sequence that would be cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && max_bytes - end < 3) --end;
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_whitespace(char32_t c) {
  // The zero width space, U+200B, lacks the property, so trimming keeps it.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode_one(s, i, cp);
    if (!is_whitespace(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = prev_start(s, end);
    char32_t cp;
    decode_one(s, start, cp);
    if (!is_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Continuation bytes are not counted, so 61 C3 A9 gives 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace quorin::unicode
