/*
 * Fetches the updater's text and files over HTTPS through the shared transport. Both fetches
 * refuse a non-HTTPS address first, build their request with https_request and turn down error
 * statuses before a body is taken. https_get_text words its failures itself; https_get_file
 * returns the Failure, which the caller can pass to failure_text. The kind Refused marks a failure
 * whose description is already fit to show.
 */
#include "desktop/updater/update_download.h"

#include <fmt/format.h>

#include "build_config.h"
#include "common/log.h"

namespace quorin::desktop::updater {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::updater";
constexpr std::chrono::seconds kConnectTimeLimit{30};
constexpr std::chrono::seconds kStallLimit{60};
constexpr long kMaxRedirects = 5;

// The person reads Chinese; libcurl's English goes to the log only.
std::string failure_cause(platform::http::Failure::Kind kind) {
  using Kind = platform::http::Failure::Kind;
  switch (kind) {
    case Kind::TimedOut:
    case Kind::ConnectTimedOut:
    case Kind::Stalled: return "请求超时，请检查网络连接后重试";
    case Kind::CouldNotResolve:
    case Kind::CouldNotResolveProxy:
    case Kind::CouldNotConnect: return "无法连接到服务器，请检查网络连接或稍后重试";
    case Kind::ConnectionBroken: return "与服务器的连接中断，请稍后重试";
    case Kind::TlsFailed: return "无法建立安全连接，服务器的证书未通过校验";
    case Kind::ProtocolRefused:
    case Kind::TooManyRedirects: return "服务器转向了不允许的地址";
    default: return "网络请求失败，请稍后重试";
  }
}

platform::http::Request https_request(const HttpsGet& get) {
  platform::http::Request request{
      .url = get.url,
      .headers = {{"User-Agent", fmt::format("{}/{}", build::kProductName, build::kVersion)}},
      .protocols = "https",
      .max_redirects = kMaxRedirects,
      .ca_file = get.ca_file,
      .limits = get.limits,
      .cancelled = get.cancelled};
  // These two override whatever the caller's limits said; the size cap and the deadline in
  // `get.limits` stay.
  request.limits.connect_timeout = kConnectTimeLimit;
  request.limits.stall_limit = kStallLimit;
  return request;
}

std::expected<void, std::string> accept_status(const platform::http::Head& head) {
  // 399 still passes, 400 and above do not.
  if (head.status >= 400) return std::unexpected(fmt::format("更新服务器返回 HTTP {}", head.status));
  return {};
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::string failure_text(const std::string& url, const platform::http::Failure& failure) {
  // Already a finished sentence, as https_get_file writes it, so it gets no second prefix and no
  // log line.
  if (failure.kind == platform::http::Failure::Kind::Refused) return failure.description;
  logging::warn(kTarget, fmt::format("请求 {} 失败: {}", url, failure.description));
  return "请求更新服务器失败: " + failure_cause(failure.kind);
}

std::expected<void, platform::http::Failure> https_get_file(const HttpsGet& request,
                                                            const platform::http::FileTarget& target) {
  if (!is_https_url(request.url)) {
    return std::unexpected(
        platform::http::Failure{platform::http::Failure::Kind::Refused, "更新地址必须使用 HTTPS: " + request.url});
  }
  auto transport = platform::http::shared_transport();
  if (!transport) {
    return std::unexpected(
        platform::http::Failure{platform::http::Failure::Kind::Refused, "请求更新服务器失败: " + transport.error()});
  }
  platform::http::FileTarget checked = target;
  // The status is checked ahead of the caller's `open`, so an error page never reaches its file.
  // The lambda refers to `target`, so `checked` must not outlive this call.
  checked.open = [&target](const platform::http::Head& head,
                           platform::http::Limits& limits) -> std::expected<int, std::string> {
    if (auto accepted = accept_status(head); !accepted) return std::unexpected(accepted.error());
    return target.open(head, limits);
  };
  auto done = (*transport)->fetch_to_file(https_request(request), checked);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<std::string, std::string> https_get_text(const std::string& url, const std::string& ca_file,
                                                       size_t max_bytes, std::chrono::milliseconds time_limit) {
  if (!is_https_url(url)) return std::unexpected("更新地址必须使用 HTTPS: " + url);
  auto transport = platform::http::shared_transport();
  if (!transport) return std::unexpected("请求更新服务器失败: " + transport.error());
  // No cancel function: a text fetch ends by its answer, a failure or the deadline.
  const HttpsGet get{url, ca_file, {.max_body_bytes = max_bytes, .deadline = time_limit}, nullptr};
  auto answer = (*transport)->fetch(https_request(get), [](const platform::http::Head& head, platform::http::Limits&) {
    return accept_status(head);
  });
  if (!answer) {
    // Handled here because failure_text has no wording for it and would blame the network.
    if (answer.error().kind == platform::http::Failure::Kind::TooLarge) return std::unexpected("更新清单过大");
    return std::unexpected(failure_text(url, answer.error()));
  }
  return std::move(answer->body);
}

}  // namespace quorin::desktop::updater
