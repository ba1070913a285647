#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

// The narrow clipboard interface the text output works through: text and images, read and
// written whole, and clearing. Every operation may be called from any thread.
namespace quorin::platform::clipboard {

// Pixels in RGBA order, 8 bits per channel, rows from the top.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; an error when it holds none or the owner does not answer.
  virtual std::expected<std::string, std::string> read_text() = 0;
  // The clipboard's image; an error when it holds none or the owner does not answer.
  virtual std::expected<Image, std::string> read_image() = 0;
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> write_image(const Image& image) = 0;
  // Leaves the clipboard without content.
  virtual std::expected<void, std::string> clear() = 0;
};

}  // namespace quorin::platform::clipboard
