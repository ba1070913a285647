#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::desktop {

// One file of the front end's build output, stored brotli-compressed in the executable.
struct EmbeddedAsset {
  std::string_view path;  // as the page requests it, with a leading "/"
  std::span<const unsigned char> compressed;
};

// The table generated at build time from the front end's build output.
std::span<const EmbeddedAsset> embedded_assets();

// The decompressed bytes, or nothing when the stored bytes are not valid brotli.
std::optional<std::string> decompress_brotli(std::span<const unsigned char> compressed);

struct AssetResponse {
  std::string bytes;
  std::string mime_type;
};

// The content type by file extension.
std::string mime_type_for(std::string_view path);

// Answers a request path of our origin: the asset itself, else the path with ".html",
// the path with "/index.html" and finally the entry document. Nothing is cached.
std::optional<AssetResponse> resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

}  // namespace quorin::desktop
