/*
 * Checks how a request path from the page is turned into the bytes and MIME type of a
 * Brotli-compressed asset. The fixture compresses small texts into a table, and the tests pass
 * that table and a path to the resolver, then look at the decompressed answer. A path with no
 * usable entry falls back to the entry document, so a lookup fails only when that document is
 * absent too. The last test puts the same questions to the table built into the program.
 */
#include "desktop/assets.h"

#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace quorin::desktop {
namespace {

// Compresses the text in one call. The size variable goes in as the capacity of the buffer and
// comes back as the number of bytes written, so the buffer must be cut to it afterwards; leftover
// bytes would count as trailing data, which the decompressor refuses.
std::vector<unsigned char> brotli(std::string_view text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table: an entry document, an asset, a folder page and a damaged entry.
class AssetTableTest : public ::testing::Test {
 protected:
  AssetTableTest()
      : index(brotli("<!DOCTYPE html><div id=\"app\"></div>")),
        script(brotli(std::string(10000, 'x') + "console.log(1)")),
        guide(brotli("<p>guide</p>")),
        broken({0x1b, 0x00, 0x00, 0xff, 0x13}) {
    // The byte vectors are declared before the table, so they are already filled when its entries
    // are made from them.
    table = {
        {"/index.html", index}, {"/assets/app a.js", script}, {"/guide/index.html", guide}, {"/broken.css", broken}};
  }
  std::vector<unsigned char> index, script, guide, broken;
  std::vector<EmbeddedAsset> table;
};

TEST_F(AssetTableTest, LookupAndFallbacks) {
  struct Case {
    const char* request;
    const char* expect_prefix;
    const char* mime;
  };
  const Case cases[] = {
      {"/", "<!DOCTYPE html>", "text/html"},
      {"", "<!DOCTYPE html>", "text/html"},
      {"/index.html", "<!DOCTYPE html>", "text/html"},
      {"/settings", "<!DOCTYPE html>", "text/html"},               // a route of the page, not a file
      {"/assets/missing-123.js", "<!DOCTYPE html>", "text/html"},  // a missing asset
      {"/assets/app%20a.js", "xxxx", "text/javascript"},           // percent-decoded
      {"/guide/", "<p>guide</p>", "text/html"},                    // folder page
      {"/guide", "<p>guide</p>", "text/html"},
      {"/broken.css", "<!DOCTYPE html>", "text/html"},  // damaged bytes count as absent
  };
  for (const auto& c : cases) {
    auto answer = resolve_asset(table, c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_TRUE(answer->bytes.starts_with(c.expect_prefix)) << c.request;
    EXPECT_EQ(answer->mime_type, c.mime) << c.request;
  }
  // The script is 10000 times "x" plus the 14 characters of "console.log(1)", so the full length
  // shows that nothing was cut off, which the prefix check above cannot.
  EXPECT_EQ(resolve_asset(table, "/assets/app%20a.js")->bytes.size(), 10000u + 14u);
}

TEST_F(AssetTableTest, NoEntryDocumentMeansNotFound) {
  std::vector<EmbeddedAsset> without_index = {{"/assets/app a.js", script}};
  // With no entry document to fall back to, a page route has no answer, while an asset that is
  // present is still found.
  EXPECT_FALSE(resolve_asset(without_index, "/settings"));
  EXPECT_TRUE(resolve_asset(without_index, "/assets/app%20a.js"));
}

TEST(BrotliTest, RejectsTruncatedAndTrailingBytes) {
  auto good = brotli(std::string(20000, 'q'));
  EXPECT_EQ(decompress_brotli(good)->size(), 20000u);
  // Losing the last 3 bytes leaves the stream unfinished, and one extra byte leaves input over
  // after its end; both must fail rather than return partial text.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 3);
  EXPECT_FALSE(decompress_brotli(truncated));
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(decompress_brotli(trailing));
}

// The table compiled into the program serves its entry document for every page route.
TEST(EmbeddedAssetsTest, EntryDocumentForRootRoutesAndMissingFiles) {
  // This answer is the reference that the fallback requests below are compared with, byte for
  // byte.
  auto index = resolve_asset(embedded_assets(), "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->bytes.find("<div id=\"app\"></div>"), std::string::npos);
  for (const char* request : {"/", "/settings", "/assets/not-there.js"}) {
    auto answer = resolve_asset(embedded_assets(), request);
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->bytes, index->bytes) << request;
    EXPECT_EQ(answer->mime_type, "text/html") << request;
  }
  for (const auto& asset : embedded_assets()) EXPECT_TRUE(decompress_brotli(asset.compressed)) << asset.path;
}

}  // namespace
}  // namespace quorin::desktop
