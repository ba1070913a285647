/*
 * Turns a request path into bytes and a content type, using a table of brotli-compressed files.
 * The path is cleaned and percent-decoded, then a fixed list of candidates is looked up in order,
 * and the first one that is found and decompresses wins. An entry whose data is damaged therefore
 * counts as absent, and the search moves on to the next candidate.
 */
#include "desktop/assets.h"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>
#include <glib.h>

#include "common/log.h"

namespace quorin::desktop {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::assets";

std::string percent_decode(std::string_view path) {
  std::unique_ptr<char, decltype(&g_free)> decoded(
      g_uri_unescape_segment(path.data(), path.data() + path.size(), nullptr), g_free);
  // An invalid escape leaves the path as it came; it then simply finds no asset.
  return decoded ? std::string(decoded.get()) : std::string(path);
}

// The key must equal the stored path exactly, leading slash included. An unknown key and
// undecodable data both give nullopt.
std::optional<std::string> load(std::span<const EmbeddedAsset> table, const std::string& key) {
  auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == key; });
  if (it == table.end()) return std::nullopt;
  return decompress_brotli(it->compressed);
}

}  // namespace

std::optional<std::string> decompress_brotli(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<uint8_t, 4096> buffer;
  size_t offset = 0;
  for (;;) {
    // The input goes in 4,096-byte pieces, the output comes out in pieces of the same size.
    const size_t chunk = std::min<size_t>(4096, compressed.size() - offset);
    size_t available_in = chunk;
    const uint8_t* next_in = compressed.data() + offset;
    BrotliDecoderResult result;
    // One piece of input can expand to far more than the buffer holds, so the decoder is drained
    // until it stops asking for output space.
    do {
      size_t available_out = buffer.size();
      uint8_t* next_out = buffer.data();
      result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Input the decoder left over is offered again in the next round: with a chunk of 4096 and 96
    // bytes left, offset advances by 4000.
    offset += chunk - available_in;
    // Bytes after the end of the stream make the whole input invalid, even though the data before
    // them decoded.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return offset == compressed.size() ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (offset == compressed.size()) return std::nullopt;  // truncated stream
  }
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".mjs", "text/javascript"},   {".css", "text/css"},
      {".woff2", "font/woff2"},  {".woff", "font/woff"},     {".ttf", "font/ttf"},          {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},   {".json", "application/json"}, {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
  };
  // The comparison is case-sensitive, and an unlisted extension gets the generic binary type.
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  return "application/octet-stream";
}

std::optional<AssetResponse> resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  std::string_view raw = request_path;
  // The slash goes before decoding, so an escaped %2F at the end stays part of the name.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  // For "/help/" the path is "help", and the lookups are "/help", "/help.html", "/help/index.html"
  // and "/index.html". For "/" it is "index.html" at once.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    if (auto bytes = load(table, "/" + candidates[i])) {
      if (i > 0) logging::debug(kTarget, fmt::format("asset {} not found, serving {}", path, candidates[i]));
      // The type follows the candidate that was served, so an unknown "/x.png" answered with the
      // entry document is text/html.
      return AssetResponse{std::move(*bytes), mime_type_for(candidates[i])};
    }
  }
  logging::error(kTarget, fmt::format("asset {} not found and no entry document to fall back to", path));
  return std::nullopt;
}

}  // namespace quorin::desktop
