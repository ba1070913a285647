#include "user/user_commands.h"

#include <functional>
#include <span>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "fixtures/account_api_stand_in.h"
#include "http_utils/token_storage.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "user/user_storage.h"

namespace quorin::user {
namespace {

using http_utils::load_token;
using http_utils::save_token;
using http_utils::TokenStorage;
using test::AccountAnswer;
using test::api_envelope;

constexpr const char* kCodePath = "/api/v1/users/send-email-code";
constexpr const char* kLoginPath = "/api/v1/users/email-login";
constexpr const char* kInfoPath = "/api/v1/users/info";
// Compared with the answer as text, so both the key order and the spacing count. The user is the
// one user_info() describes.
constexpr const char* kUser = R"({"email":"a@b.co","userId":"u1","isLoggedIn":true,"isOffline":false})";

// Kept as one string so that the login test can look for the whole token in the request header,
// the token store and the log lines.
std::string jwt() { return "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSIsImV4cCI6NDEwMjQ0NDgwMH0.c2ln"; }

// Takes JSON text for the data, not a plain string, and puts it in an envelope with code 0, which
// the commands read as success.
AccountAnswer ok(const std::string& data_json) { return AccountAnswer{.body = api_envelope(0, "ok", data_json)}; }
AccountAnswer user_info() { return ok(R"({"id":"u1","email":"a@b.co","nickname":"x"})"); }

// Builds the expected error as text. Json keeps the order of insertion, so the four assignments
// must stay in the order in which the commands write the keys.
std::string error_json(int code, const std::string& key, const std::string& message, const std::string& details) {
  Json j = Json::object();
  j["code"] = code;
  j["errorKey"] = key;
  j["message"] = message;
  j["details"] = details;
  return to_compact_json(j);
}

// An HTTP status of one endpoint and the error the command gives for it.
struct StatusCase {
  int status;
  // The application's own error number. Several statuses can share one: 500, 502 and 503 all give
  // 5001.
  int code;
  std::string key;
  std::string message;
};

class UserCommandsTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the dispatcher already exists although it is
  // declared last.
  UserCommandsTest() { register_commands(dispatcher); }

  std::filesystem::path token_file() const { return home.data_dir() / "user_token.json"; }
  std::filesystem::path cache_file() const { return home.data_dir() / "user_cache.json"; }
  // Stores a different user from the one the service returns. An answer with u0 therefore came
  // from the cache, and one with u1 from the service.
  void store_cache() { test::write_text(cache_file(), R"({"userId":"u0","email":"old@b.co","lastSyncTime":1})"); }
  // The key store of the application's devices, which the commands seal the token with.
  data_protection::KeyStore& keys() { return *app.fake_devices().key_store; }
  Dispatcher::Answer call(const std::string& name, const std::string& args = "{}") {
    return dispatcher.call(name, args);
  }
  Dispatcher::Answer send_code() { return call("send_email_code_command", R"({"email":"a@b.co"})"); }
  // The space inside the code is deliberate test input: the login test expects it to reach the
  // service unchanged.
  Dispatcher::Answer login() { return call("email_login_command", R"({"email":"a@b.co","code":"12 345"})"); }

  // Answers `path` with each case's status and the body "busy", and expects its error from
  // `request` and, where `log_prefix` is given, the log line "{log_prefix} (HTTP {status}): busy".
  void expect_status_errors(const char* path, std::span<const StatusCase> cases,
                            const std::function<Dispatcher::Answer()>& request, const std::string& log_prefix = "") {
    for (const StatusCase& c : cases) {
      api.set_answer(path, AccountAnswer{.status = c.status, .body = "busy"});
      // A new capture for each case, so that a log line from an earlier status cannot satisfy the
      // check below.
      test::LogCapture log;
      auto answer = request();
      EXPECT_FALSE(answer.ok) << c.status;
      // The details hold only the status. The service's body "busy" is expected in the log line,
      // not in the answer.
      EXPECT_EQ(answer.json, error_json(c.code, c.key, c.message, "HTTP " + std::to_string(c.status)));
      if (!log_prefix.empty()) {
        EXPECT_TRUE(log.contains(log_prefix + " (HTTP " + std::to_string(c.status) + "): busy")) << c.status;
      }
    }
  }

  // The order of these members matters: base asks api for its address and dispatcher takes app, so
  // each must come after the one it uses. They are destroyed in reverse, which keeps the used ones
  // alive long enough.
  test::TempHome home;
  test::AccountApiStandIn api;
  test::ApiBaseUrlOverride base{api.base_url()};
  test::FakeApp app;
  Dispatcher dispatcher{app};
};

TEST_F(UserCommandsTest, CodeRequestStatusesMapToTheirErrors) {
  // The server error is tied to 500, 502 and 503, not to the whole 5xx range: 501 falls to the
  // general send failure, together with 401 and 404.
  const StatusCase cases[] = {
      {400, 1001, "error.email.invalid_format", "邮箱格式不正确"},
      {429, 1002, "error.email.rate_limit", "发送过于频繁，请稍后再试"},
      {500, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试"},
      {502, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试"},
      {503, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试"},
      {401, 1003, "error.email.send_failed", "发送验证码失败，请稍后重试"},
      {404, 1003, "error.email.send_failed", "发送验证码失败，请稍后重试"},
      {501, 1003, "error.email.send_failed", "发送验证码失败，请稍后重试"},
  };
  expect_status_errors(kCodePath, cases, [this] { return send_code(); }, "[User] 发送验证码失败");
  // Looks at the last request only, since every case sends the same one.
  const auto request = api.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"email":"a@b.co"})");
  EXPECT_EQ(request.authorization, std::nullopt);
}

TEST_F(UserCommandsTest, CodeRequestReadsTheEnvelope) {
  struct Case {
    std::string body;
    bool ok;
    std::string json;
  };
  // Missing or null data counts as true, while a boolean is passed on, so false is still a
  // successful answer. A non-zero code becomes an error with the service's own code and message,
  // and without a details key.
  const Case cases[] = {
      {R"({"code":0,"message":"ok"})", true, "true"},
      {R"({"code":0,"message":"ok","data":null})", true, "true"},
      {R"({"code":0,"message":"ok","data":false})", true, "false"},
      {R"({"code":1234,"message":"封禁"})", false,
       R"({"code":1234,"errorKey":"error.api.business_error","message":"封禁"})"},
  };
  for (const Case& c : cases) {
    api.set_answer(kCodePath, AccountAnswer{.body = c.body});
    auto answer = send_code();
    EXPECT_EQ(answer.ok, c.ok) << c.body;
    EXPECT_EQ(answer.json, c.json) << c.body;
  }

  // An object where a boolean belongs is a parse error. Its details depend on the parser's
  // wording, so the test only requires that there are some.
  api.set_answer(kCodePath, AccountAnswer{.body = R"({"code":0,"message":"ok","data":{}})"});
  auto answer = send_code();
  EXPECT_FALSE(answer.ok);
  const Json error = Json::parse(answer.json);
  EXPECT_EQ(error["code"], 5002);
  EXPECT_EQ(error["errorKey"], "error.server.parse_error");
  EXPECT_FALSE(error["details"].get<std::string>().empty());
}

TEST_F(UserCommandsTest, LoginStatusesMapToTheirErrors) {
  // 418 stands for a status without an entry of its own and gets the general login failure. The
  // same status can mean different things per endpoint: 401 is a wrong code here but a send
  // failure for the code request.
  const StatusCase cases[] = {
      {400, 1101, "error.auth.code_invalid", "验证码错误或已过期"},
      {401, 1102, "error.auth.code_wrong", "验证码错误"},
      {404, 1104, "error.auth.user_not_found", "用户不存在"},
      {418, 1103, "error.auth.login_failed", "登录失败，请稍后重试"},
      {502, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试"},
  };
  expect_status_errors(kLoginPath, cases, [this] { return login(); });
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(UserCommandsTest, LoginStoresTheTokenReadsTheUserAndCachesIt) {
  const std::string token = jwt();
  api.set_answer(kLoginPath, ok(R"({"token":")" + token + R"(","tokenType":"Bearer"})"));
  api.set_answer(kInfoPath, user_info());
  test::LogCapture log;

  auto answer = login();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, kUser);

  // Login makes exactly two requests in this order. The second can only follow the first, because
  // its header is built from the token that the first one returned.
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kLoginPath);
  EXPECT_EQ(requests[0].body, R"({"email":"a@b.co","code":"12 345"})");
  EXPECT_EQ(requests[0].authorization, std::nullopt);
  EXPECT_EQ(requests[1].path, kInfoPath);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].authorization, "Bearer " + token);

  EXPECT_EQ(load_token(keys()), (TokenStorage{token, "Bearer"}));
  const Json cache = Json::parse(test::read_text(cache_file()));
  // From here on this local hides the fixture's keys(), so the token has to be loaded before it.
  std::vector<std::string> keys;
  for (const auto& [key, value] : cache.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "email", "lastSyncTime"}));
  EXPECT_EQ(cache["userId"], "u1");
  // The time comes from the clock, so only a lower bound can be checked. A zero or a small made-up
  // value would fail.
  EXPECT_GT(cache["lastSyncTime"].get<int64_t>(), 1'700'000'000);

  EXPECT_TRUE(log.contains("[User] 登录成功: user_id=u1, email=a@b.co"));
  // The token must not appear in any log line, including the one that reports the successful
  // login.
  for (const auto& line : log.messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(UserCommandsTest, LoginWithoutAUsableAnswerFails) {
  // Null data in a successful envelope means there is no token to store, which gives 5004 and not
  // a parse error.
  api.set_answer(kLoginPath, ok("null"));
  EXPECT_EQ(login().json, R"({"code":5004,"errorKey":"error.server.no_jwt","message":"服务器未返回认证信息"})");

  // The token stays after a failed user read, so that a later read can finish the sign-in.
  api.set_answer(kLoginPath, ok(R"({"token":"t.o.k","tokenType":"Bearer"})"));
  api.set_answer(kInfoPath, ok("null"));
  EXPECT_EQ(login().json, R"({"code":5005,"errorKey":"error.server.no_user_info","message":"服务器未返回用户信息"})");
  EXPECT_EQ(load_token(keys()), (TokenStorage{"t.o.k", "Bearer"}));
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(UserCommandsTest, CurrentUserRefreshesTheCache) {
  ASSERT_TRUE(save_token(keys(), "h.p.s", "Bearer"));
  store_cache();
  api.set_answer(kInfoPath, user_info());
  auto answer = call("get_current_user_command");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, kUser);
  EXPECT_EQ(load_user_cache()->email, "a@b.co");
}

TEST_F(UserCommandsTest, TokenInvalidCodeSignsTheUserOut) {
  ASSERT_TRUE(save_token(keys(), "h.p.s", "Bearer"));
  store_cache();
  // The HTTP request itself succeeds here; only the envelope's code 120003 says that the token is
  // no longer valid. The answer keeps that code, yet both files go, as they do after a 401.
  api.set_answer(kInfoPath, AccountAnswer{.body = api_envelope(120003, "令牌失效", std::nullopt)});
  auto answer = call("get_current_user_command");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"({"code":120003,"errorKey":"error.api.business_error","message":"令牌失效"})");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(UserCommandsTest, RejectedTokenSignsTheUserOutEvenWithACache) {
  ASSERT_TRUE(save_token(keys(), "h.p.s", "Bearer"));
  store_cache();
  // A 401 must not fall back to the cache the way a 500 does, or a user whose token was refused
  // would still appear signed in.
  api.set_answer(kInfoPath, AccountAnswer{.status = 401});
  test::LogCapture log;
  auto answer = call("get_current_user_command");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            error_json(1105, "error.auth.unauthorized", "未授权的请求，请先登录", "登录已过期，请重新登录"));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_TRUE(log.contains("[User] 认证失效，清除用户缓存"));

  // No token at all: the same, and nothing is sent.
  store_cache();
  // The first half has already sent a request, so the count is taken here and compared after the
  // call.
  const size_t sent = api.requests().size();
  answer = call("get_current_user_command");
  EXPECT_EQ(answer.json, error_json(1105, "error.auth.unauthorized", "未授权的请求，请先登录", "未登录"));
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_EQ(api.requests().size(), sent);
}

TEST_F(UserCommandsTest, UnreachableServerFallsBackToTheCache) {
  ASSERT_TRUE(save_token(keys(), "h.p.s", "Bearer"));
  test::RefusingPort refusing;
  // Takes the place of the fixture's address for the rest of this test, so the commands meet a
  // port that refuses connections.
  test::ApiBaseUrlOverride dead(refusing.base_url());

  store_cache();
  auto offline = call("get_current_user_command");
  ASSERT_TRUE(offline.ok) << offline.json;
  // isOffline marks an answer that was taken from the cache because the service failed. The token
  // stays, so a later read can still succeed.
  EXPECT_EQ(offline.json, R"({"email":"old@b.co","userId":"u0","isLoggedIn":true,"isOffline":true})");
  EXPECT_TRUE(std::filesystem::exists(token_file()));

  std::filesystem::remove(cache_file());
  test::LogCapture log;
  auto failed = call("get_current_user_command");
  EXPECT_FALSE(failed.ok);
  // With no HTTP response there is no status to report, so the details are a fixed text about the
  // connection.
  EXPECT_EQ(failed.json, error_json(5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试",
                                    "无法连接到服务器，请检查网络连接或稍后重试"));
  EXPECT_TRUE(log.contains("[User] 网络请求失败且无本地缓存"));
}

TEST_F(UserCommandsTest, ServerErrorsFallBackToTheCache) {
  ASSERT_TRUE(save_token(keys(), "h.p.s", "Bearer"));
  store_cache();
  api.set_answer(kInfoPath, AccountAnswer{.status = 500});
  auto answer = call("get_current_user_command");
  EXPECT_EQ(answer.json, R"({"email":"old@b.co","userId":"u0","isLoggedIn":true,"isOffline":true})");

  // With the cache gone the same 500 has nothing to fall back on, and the status error comes
  // through.
  std::filesystem::remove(cache_file());
  answer = call("get_current_user_command");
  EXPECT_EQ(answer.json, error_json(5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 500"));
}

TEST_F(UserCommandsTest, RedirectedUserReadGoesNowhere) {
  // A second service as the redirect's target. Had the command followed the Location header, a
  // request would be recorded here; instead the 302 is reported like a server error.
  test::AccountApiStandIn elsewhere;
  ASSERT_TRUE(save_token(keys(), "h.p.s", "Bearer"));
  api.set_answer(kInfoPath,
                 AccountAnswer{.status = 302, .headers = {{"Location", elsewhere.base_url() + "/users/info"}}});
  auto answer = call("get_current_user_command");
  EXPECT_EQ(answer.json, error_json(5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 302"));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(UserCommandsTest, CachedUserNeedsAReadableCacheButNoToken) {
  auto missing = call("get_cached_user_command");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, error_json(1105, "error.auth.unauthorized", "未授权的请求，请先登录", "无本地缓存"));

  // Lacks lastSyncTime. The whole record is refused, so the answer equals the one for a missing
  // file, and only the log tells the two apart.
  test::write_text(cache_file(), R"({"userId":"u0","email":"old@b.co"})");
  test::LogCapture log;
  auto old_format = call("get_cached_user_command");
  EXPECT_EQ(old_format.json, missing.json);
  EXPECT_EQ(log.count_containing("[User Storage] 解析用户缓存失败（可能是旧格式）: missing field `lastSyncTime`"), 1u);

  store_cache();
  auto cached = call("get_cached_user_command");
  ASSERT_TRUE(cached.ok);
  // Unlike the fallback of the current-user command, reading the cache on request leaves isOffline
  // false. No token was saved in this test, so isLoggedIn does not depend on one.
  EXPECT_EQ(cached.json, R"({"email":"old@b.co","userId":"u0","isLoggedIn":true,"isOffline":false})");
}

TEST_F(UserCommandsTest, WithoutAnAccountServiceTheLocalUserIsSignedInAndNothingIsSent) {
  test::ApiBaseUrlOverride no_service{std::nullopt};
  // A cached user is present to show that both commands pass over it when no service is
  // configured.
  store_cache();
  for (const char* command : {"get_cached_user_command", "get_current_user_command"}) {
    auto answer = call(command);
    ASSERT_TRUE(answer.ok) << command << ": " << answer.json;
    EXPECT_EQ(answer.json, R"({"email":"","userId":"","isLoggedIn":true,"isOffline":false,"isLocal":true})") << command;
  }
  const std::string no_service_error =
      error_json(5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "此安装未配置账户服务");
  EXPECT_EQ(send_code().json, no_service_error);
  EXPECT_EQ(login().json, no_service_error);
  EXPECT_TRUE(api.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(UserCommandsTest, LogoutRemovesBothFilesAndRefreshesTheSettings) {
  // The first round has neither file, so logging out while signed out must succeed too and still
  // send its event.
  for (bool signed_in : {false, true}) {
    if (signed_in) {
      ASSERT_TRUE(save_token(keys(), "h.p.s", "Bearer"));
      store_cache();
    }
    // Both rounds share one app, whose events add up, so each round checks for exactly one more
    // than before.
    const size_t before = app.events().size();
    auto answer = call("logout_command");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
    const auto events = app.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().event, "settings-state-updated");
    EXPECT_FALSE(events.back().label.has_value());
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(UserCommandsTest, LogoutFailsWhenTheTokenCannotBeRemoved) {
  // A folder with something in it takes the token file's place, and a plain file removal cannot
  // delete that.
  std::filesystem::create_directories(token_file() / "blocker");
  store_cache();
  auto answer = call("logout_command");
  EXPECT_FALSE(answer.ok);
  const Json error = Json::parse(answer.json);
  EXPECT_EQ(error["code"], 5001);
  EXPECT_TRUE(error["details"].get<std::string>().starts_with("删除Token文件失败: "));
  // The cache is still there and no event went out, so a token that cannot be removed ends the
  // logout before its other steps.
  EXPECT_TRUE(std::filesystem::exists(cache_file()));
  EXPECT_TRUE(app.events().empty());
}

TEST(UserCacheTest, FileRoundTripsInItsKeyOrder) {
  test::TempHome home;
  // The clock is passed in as a function, so the time is fixed and the file can be compared as
  // exact text.
  ASSERT_TRUE(save_user_cache("u1", "a@b.co", [] { return int64_t{1'767'225'600}; }));
  EXPECT_EQ(test::read_text(home.data_dir() / "user_cache.json"),
            "{\n  \"userId\": \"u1\",\n  \"email\": \"a@b.co\",\n  \"lastSyncTime\": 1767225600\n}");
  EXPECT_EQ(load_user_cache(), (UserCache{"u1", "a@b.co", 1'767'225'600}));
  ASSERT_TRUE(clear_user_cache());
  EXPECT_EQ(load_user_cache(), std::unexpected(std::string("用户缓存不存在")));
  test::LogCapture log;
  // Clearing a cache that is already gone succeeds and logs nothing.
  EXPECT_TRUE(clear_user_cache());
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace quorin::user
