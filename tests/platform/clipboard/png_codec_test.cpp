#include "platform/clipboard/png_codec.h"

#include <gtest/gtest.h>

#include "support/desktop.h"

namespace quorin::platform::clipboard {
namespace {

TEST(PngCodecTest, DecodesAPngWrittenElsewhereAndRoundTripsItsPixels) {
  auto decoded = decode_png(test::two_by_two_png());
  ASSERT_TRUE(decoded) << decoded.error();
  const Image expected{2, 2, test::two_by_two_rgba()};
  EXPECT_EQ(*decoded, expected);

  auto encoded = encode_png(expected);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(decode_png(*encoded), expected);
}

TEST(PngCodecTest, RefusesWhatIsNotAnImage) {
  EXPECT_FALSE(decode_png("not a png"));
  EXPECT_FALSE(decode_png(test::two_by_two_png().substr(0, 40)));  // cut short
  EXPECT_FALSE(encode_png(Image{2, 2, {1, 2, 3}}));
  EXPECT_FALSE(encode_png(Image{0, 0, {}}));
}

uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(PngCodecTest, RefusesAHeaderThatAsksForAHugeImage) {
  auto png = test::two_by_two_png();
  // Width and height (big-endian at bytes 16 and 20) become 65535, with the IHDR checksum
  // made right again: only our size limit stands between this header and a 16 GiB buffer.
  for (int i : {18, 19, 22, 23}) png[static_cast<size_t>(i)] = '\xff';
  const uint32_t crc = crc32(std::string_view(png).substr(12, 17));
  for (int i = 0; i < 4; ++i) png[29 + static_cast<size_t>(i)] = static_cast<char>(crc >> (24 - 8 * i));
  auto decoded = decode_png(png);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "图片过大: 65535x65535");
}

}  // namespace
}  // namespace quorin::platform::clipboard
