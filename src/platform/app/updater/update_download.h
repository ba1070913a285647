#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::platform::updater {

// One GET over HTTPS with the peer verified, for the manifest and the package. Plain http
// is refused before anything is sent, and so is a redirect to anything but https.
struct HttpsGet {
  std::string url;
  // PEM trust anchors that replace the system's; empty for the system's.
  std::string ca_file;
  // Ends the transfer when the whole of it takes longer; zero for no limit (a package).
  std::chrono::milliseconds time_limit{0};
  // Called once when the answer's body begins (or the transfer ended without one), with
  // the announced length when there is one.
  std::function<void(std::optional<uint64_t> content_length)> on_start;
  // Takes each piece of the body; an error ends the transfer with that error.
  std::function<std::expected<void, std::string>(std::string_view piece)> on_body;
  // Called often while the transfer runs and about once a second while no data moves; an
  // error ends the transfer with that error (a cancel, a deadline).
  std::function<std::expected<void, std::string>()> on_tick;
};

// Failures: "更新地址必须使用 HTTPS: " + url; "更新服务器返回 HTTP " + status; "请求更新服务器失败: "
// + a Chinese cause (timeouts, connections and TLS named, libcurl's own words only in the
// log); or the error of `on_body` or `on_tick`. Blocks: call it on the blocking pool.
std::expected<void, std::string> https_get(const HttpsGet& request);

// The whole body as text, at most `max_bytes` ("更新清单过大" beyond).
std::expected<std::string, std::string> https_get_text(const std::string& url, const std::string& ca_file,
                                                       size_t max_bytes, std::chrono::milliseconds time_limit);

// Whether the address is https (the scheme compared without case).
bool is_https_url(std::string_view url);

}  // namespace quorin::platform::updater
