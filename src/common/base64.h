#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorin::base64 {

// Standard alphabet with padding (RFC 4648 section 4).
std::string encode(std::string_view bytes);

// Standard alphabet, padding required, unused trailing bits zero. Errors read like
// "Invalid symbol 64, offset 0.".
std::expected<std::string, std::string> decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding allowed (RFC 4648 section 5).
std::expected<std::string, std::string> decode_url_no_pad(std::string_view text);

}  // namespace quorin::base64
