#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http_transport.h"

namespace quorin::desktop::updater {

// One GET over HTTPS with the peer verified, for the manifest and the package. Plain http
// is refused before anything is sent, and so is a redirect to anything but https. The
// connection must stand within 30 s, and a transfer that receives nothing for a minute has
// stalled; `limits` adds the cap and the deadline.
struct HttpsGet {
  std::string url;
  // PEM trust anchors that replace the system's; empty for the system's.
  std::string ca_file;
  platform::http::Limits limits;
  std::function<bool()> cancelled;
};

// The whole body as text, at most `max_bytes` ("更新清单过大" beyond). Failures: "更新地址必须使用
// HTTPS: " + url; "更新服务器返回 HTTP " + status; "请求更新服务器失败: " + a Chinese cause
// (timeouts, connections and TLS named, libcurl's own words only in the log). Blocks: call
// it on the blocking pool.
std::expected<std::string, std::string> https_get_text(const std::string& url, const std::string& ca_file,
                                                       size_t max_bytes, std::chrono::milliseconds time_limit);

// The body into the file `target.open` gives once a status below 400 arrived. A failure
// comes back as it is, for the caller to word its own; `failure_text` words the rest.
std::expected<void, platform::http::Failure> https_get_file(const HttpsGet& request,
                                                            const platform::http::FileTarget& target);

// The texts of `https_get_text` for a failure of `url`; libcurl's words go to the log.
std::string failure_text(const std::string& url, const platform::http::Failure& failure);

// Whether the address is https (the scheme compared without case).
bool is_https_url(std::string_view url);

}  // namespace quorin::desktop::updater
