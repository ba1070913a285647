/*
 * Converts bytes to base64 text and back. Encoding packs three bytes into four symbols taken
 * directly from the standard alphabet. Both decoders look symbols up in a reverse table, built on
 * the first call and kept afterwards, and share one routine that expects text without padding; the
 * padded variant checks and strips the '=' signs before calling it. Bad input yields an error text
 * instead of partial output.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quorin::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte value to its index in the alphabet, 0 to 63, or to -1 when it is not a symbol. The
// unsigned char cast keeps bytes from 0x80 up from becoming negative indexes.
std::array<int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

// Decodes symbols only (padding already removed). Refuses a length that leaves a single
// symbol and a last symbol whose unused bits are set, so every text has one decoding.
std::expected<std::string, std::string> decode_symbols(std::string_view text, const std::array<int8_t, 256>& table) {
  // A remainder of 2 symbols yields one byte and of 3 yields two, but a lone symbol has 6 bits,
  // too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int8_t v = table[c];
    if (v < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    // Old bits are not cleared; they shift out at the top, and the mask below picks the current
    // byte. "TWE" (19, 22, 4) gives 1238 after two symbols, and 1238 >> 4 is 77, 'M'; the third
    // leads to 97, 'a'.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 4 or 2 bits are left over when the length is not a multiple of 4. "TWE" ends in zero bits and
  // decodes to "Ma"; "TWF" would give the same bytes but leaves 01, so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const size_t last = text.size() - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kStandard[(n >> 18) & 63];
    out += kStandard[(n >> 12) & 63];
    out += kStandard[(n >> 6) & 63];
    out += kStandard[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero, which keeps the unused bits zero as the decoder demands. The
    // single byte "M" (77) gives indexes 19 and 16, so "TQ==".
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kStandard[(n >> 18) & 63];
    out += kStandard[(n >> 12) & 63];
    out += rest == 2 ? kStandard[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  static const auto table = reverse_table(kStandard);
  if (text.size() % 4 != 0) {
    // Name the first symbol that is not part of the alphabet before complaining about length.
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (table[c] < 0 && c != '=') return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    return std::unexpected(std::string("Invalid padding"));
  }
  // Stops at two, so a third '=' stays among the symbols and is refused below.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view symbols = text.substr(0, text.size() - pad);
  for (const char symbol : symbols) {
    if (symbol == '=') return std::unexpected(std::string("Invalid padding"));
  }
  return decode_symbols(symbols, table);
}

std::expected<std::string, std::string> decode_url_no_pad(std::string_view text) {
  static const auto table = reverse_table(kUrlSafe);
  return decode_symbols(text, table);
}

}  // namespace quorin::base64
