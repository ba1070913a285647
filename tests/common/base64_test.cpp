/*
 * Pins the base64 functions at their edges: round trips for input lengths of zero to six, the
 * exact errors of the strict standard decoder, and the URL-safe decoder, which refuses padding.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace quorin::base64 {
namespace {

TEST(Base64Test, StandardRoundTripsEveryRemainder) {
  using namespace std::string_literals;
  // The s suffix keeps each literal's full length, so the last one is four bytes and doesn't end
  // at its zero.
  for (const std::string& bytes : {""s, "f"s, "fo"s, "foo"s, "foob"s, "fooba"s, "foobar"s, "\xFF\xFE\x00\x01"s}) {
    auto decoded = decode(encode(bytes));
    ASSERT_TRUE(decoded) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode("fo"), "Zm8=");
  // FB FF splits into 111110 111111 1111, filled up with 00: 62, 63, 60, hence + / 8.
  EXPECT_EQ(encode("\xFB\xFF"), "+/8=");
}

TEST(Base64Test, StandardDecodingIsStrict) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"@@@@", "Invalid symbol 64, offset 0."},
      {"Zm8", "Invalid padding"},  // padding required
      {"Zm9v=", "Invalid padding"},
      {"Z===", "Invalid padding"},
      {"Zm=v", "Invalid padding"},
      {"Zm9=", "Invalid last symbol 57, offset 2."},  // unused bits set: "fo" is Zm8=
      {"Zm-v", "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

TEST(Base64Test, UrlSafeWithoutPadding) {
  EXPECT_EQ(decode_url_no_pad("-_8"), std::string("\xFB\xFF"));
  EXPECT_EQ(decode_url_no_pad("eyJleHAiOjF9"), std::string(R"({"exp":1})"));
  // The fifth symbol of Zm9vY carries six bits, too few for a byte; the 9 in Zm9 sets unused bits.
  for (const char* bad : {"-_8=", "+/8", "Zm9vY", "Zm9"}) EXPECT_FALSE(decode_url_no_pad(bad)) << bad;
}

}  // namespace
}  // namespace quorin::base64
