/*
 * Converts between RGBA pixel buffers and PNG bytes in memory through libpng's simplified API.
 * Encoding first puts the image through check_image; decoding reads the header, tests its size
 * against the same pixel limit and only then allocates the pixels.
 */
#include "platform/clipboard/png_codec.h"

#include <fmt/format.h>
#include <png.h>

namespace quorin::platform::clipboard {
namespace {

std::string png_failure(const char* what, const png_image& image) {
  return fmt::format("{}: {}", what, image.message[0] ? image.message : "libpng");
}

}  // namespace

std::expected<void, std::string> check_image(const Image& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected("图片尺寸无效");
  // Widened before multiplying: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and slip
  // under the limit.
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels > kMaxImagePixels) return std::unexpected(fmt::format("图片过大: {}x{}", image.width, image.height));
  if (image.rgba.size() != pixels * 4)
    return std::unexpected(
        fmt::format("图片数据长度 {} 与尺寸 {}x{} 不符", image.rgba.size(), image.width, image.height));
  return {};
}

std::expected<std::string, std::string> encode_png(const Image& image) {
  if (auto ok = check_image(image); !ok) return std::unexpected(ok.error());
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer libpng only computes the size needed; the second call fills a buffer of that
  // size. A row stride of 0 means rows without padding, the layout that check_image's length test
  // demands.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return std::unexpected(png_failure("PNG 编码失败", png));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return std::unexpected(png_failure("PNG 编码失败", png));
  out.resize(size);
  return out;
}

std::expected<Image, std::string> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return std::unexpected(png_failure("PNG 解码失败", png));
  Image image;
  image.width = png.width;
  image.height = png.height;
  const std::uint64_t pixels = std::uint64_t{png.width} * png.height;
  // The decoder state from begin_read is still held here, so this early return has to free it.
  if (pixels == 0 || pixels > kMaxImagePixels) {
    png_image_free(&png);
    return std::unexpected(fmt::format("图片过大: {}x{}", png.width, png.height));
  }
  png.format = PNG_FORMAT_RGBA;
  // The size macro depends on the format, which is therefore set first: 10 x 10 as RGBA gives 400
  // bytes.
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  const bool read = png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr);
  auto failure = read ? std::string() : png_failure("PNG 解码失败", png);
  png_image_free(&png);  // harmless when finish_read already released the decoder
  if (!read) return std::unexpected(std::move(failure));
  return image;
}

}  // namespace quorin::platform::clipboard
