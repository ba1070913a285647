#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/clipboard/clipboard.h"

// PNG, the image format the clipboard exchanges with other applications.
namespace quorin::platform::clipboard {

// Larger images are refused: a few header bytes could otherwise ask for gigabytes.
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

std::expected<std::string, std::string> encode_png(const Image& image);

// Any PNG (palette, grey, 16-bit, with or without alpha) as 8-bit RGBA.
std::expected<Image, std::string> decode_png(std::string_view png);

// Whether the pixel buffer fits the size: width × height × 4 bytes, neither side zero.
std::expected<void, std::string> check_image(const Image& image);

}  // namespace quorin::platform::clipboard
