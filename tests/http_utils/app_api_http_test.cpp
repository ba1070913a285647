#include "http_utils/app_api_http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/account_api_stand_in.h"
#include "http_utils/token_storage.h"
#include "support/fake_key_store.h"
#include "support/test_env.h"

namespace quorin::http_utils {
namespace {

using test::AccountAnswer;
using test::AccountApiStandIn;

constexpr const char* kInfoPath = "/api/v1/users/info";

class AppApiHttpTest : public ::testing::Test {
 protected:
  std::filesystem::path token_file() const { return home.data_dir() / "user_token.json"; }
  std::string info_url() const { return api.base_url() + "/users/info"; }
  ApiRequest info_request(AuthMode mode) const { return ApiRequest{HttpMethod::Get, info_url(), std::nullopt, mode}; }
  std::optional<std::string> last_authorization() const {
    // An empty result means either that no request arrived or that the last one had no
    // Authorization header. A test that must tell these apart has to look at requests() as well.
    auto requests = api.requests();
    return requests.empty() ? std::nullopt : requests.back().authorization;
  }

  // Declared first and so destroyed last: the token file lies below this directory.
  test::TempHome home;
  test::FakeKeyStore keys;
  AccountApiStandIn api;
};

TEST(ApiBaseUrlTest, TheEnvironmentNamesTheAccountServiceWhenNotBlankAndABuildWithoutOneHasNone) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> expected;
  };
  // Blank text counts as unset, and so does "\xE4\xB8", a UTF-8 sequence cut off before its end.
  // Blanks around an address are trimmed, but a slash at its end stays.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\xE4\xB8", std::nullopt},
      {"  http://127.0.0.1:1/api/v1/  ", "http://127.0.0.1:1/api/v1/"},
      {"https://api.example.org/v2", "https://api.example.org/v2"},
  };
  for (const Case& c : cases) {
    test::ApiBaseUrlOverride env(c.variable);
    const std::string shown = c.variable ? *c.variable : "(unset)";
    EXPECT_EQ(api_base_url(), c.expected) << shown;
    EXPECT_EQ(has_account_service(), c.expected.has_value()) << shown;
  }
}

// The header is the stored type, a space and the token. Without a token, Required is an error,
// while None succeeds with no header even when a token exists.
TEST(AuthHeaderTest, ModeDecidesTheHeader) {
  const TokenStorage token{"a.b.c", "Token"};
  EXPECT_EQ(auth_header_value(AuthMode::Required, token).value(), "Token a.b.c");
  EXPECT_EQ(auth_header_value(AuthMode::Required, std::nullopt), std::unexpected(std::string("未登录")));
  EXPECT_EQ(auth_header_value(AuthMode::None, token).value(), std::nullopt);
}

TEST_F(AppApiHttpTest, RequiredModeWithoutATokenSendsNothing) {
  auto answer = send_api_request(keys, info_request(AuthMode::Required));
  EXPECT_EQ(answer, std::unexpected(std::string("未登录")));
  EXPECT_TRUE(api.requests().empty());
}

// A 503 is not an error at this level: the caller gets status and body as they came. In this mode
// a 401 is treated differently, as the next test shows.
TEST_F(AppApiHttpTest, RequiredModeSendsTheStoredTokenAndReturnsAnyStatus) {
  ASSERT_TRUE(save_token(keys, "h.p.s", "Bearer"));
  api.set_answer(kInfoPath, AccountAnswer{.status = 503, .body = "down"});
  auto answer = send_api_request(keys, info_request(AuthMode::Required));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "down");
  EXPECT_EQ(last_authorization(), "Bearer h.p.s");
  EXPECT_EQ(api.requests().at(0).method, "GET");
}

TEST_F(AppApiHttpTest, A401RemovesTheTokenOnlyWhenTheTokenWasRequired) {
  ASSERT_TRUE(save_token(keys, "h.p.s", "Bearer"));
  api.set_answer(kInfoPath, AccountAnswer{.status = 401, .body = "{}"});

  // Mode None has to go first, because the Required request below deletes the token that this half
  // expects to find untouched.
  auto none = send_api_request(keys, info_request(AuthMode::None));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(last_authorization(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(token_file()));

  test::LogCapture log;
  auto required = send_api_request(keys, info_request(AuthMode::Required));
  EXPECT_EQ(required, std::unexpected(std::string("登录已过期，请重新登录")));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(log.contains("[HTTP Client] Token已过期，清除本地token"));
}

// The 401 wins over the renewal. If the new token were saved after the removal, or instead of it,
// the file would still exist.
TEST_F(AppApiHttpTest, A401CarryingANewTokenLeavesNoTokenStored) {
  ASSERT_TRUE(save_token(keys, "h.p.s", "Bearer"));
  api.set_answer(kInfoPath, AccountAnswer{.status = 401, .headers = {{"X-New-Token", "n.e.w"}}});
  EXPECT_EQ(send_api_request(keys, info_request(AuthMode::Required)),
            std::unexpected(std::string("登录已过期，请重新登录")));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(AppApiHttpTest, ARenewedTokenKeepsTheOldTokenType) {
  ASSERT_TRUE(save_token(keys, "old.to.ken", "Token"));
  // The odd casing checks that the header's name is matched without regard to case.
  api.set_answer(kInfoPath, AccountAnswer{.headers = {{"x-NEW-token", "abc"}}});
  test::LogCapture log;
  ASSERT_TRUE(send_api_request(keys, info_request(AuthMode::Required)));
  // The header brings a bare token without a type, so the type is carried over from the stored
  // one: "Token" with "abc".
  EXPECT_EQ(load_token(keys), (TokenStorage{"abc", "Token"}));
  EXPECT_TRUE(log.contains("[HTTP Client] 检测到新Token，自动更新"));
  // The update is logged, but the token's value must not appear in any message.
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("abc"), std::string::npos) << line;

  // The renewed token is what the next request sends.
  api.set_answer(kInfoPath, AccountAnswer{});
  ASSERT_TRUE(send_api_request(keys, info_request(AuthMode::Required)));
  EXPECT_EQ(last_authorization(), "Token abc");
}

TEST_F(AppApiHttpTest, ANewTokenThatIsNotAPlainValueIsIgnored) {
  // The first value holds a byte that is neither ASCII nor valid UTF-8 before "z", the second is
  // empty. In both cases the request itself succeeds and the old token stays in use.
  for (const std::string value : {std::string("ab\xE4z"), std::string("")}) {
    ASSERT_TRUE(save_token(keys, "old.to.ken", "Bearer"));
    api.set_answer(kInfoPath, AccountAnswer{.headers = {{"X-New-Token", value}}});
    test::LogCapture log;
    ASSERT_TRUE(send_api_request(keys, info_request(AuthMode::Required)));
    EXPECT_EQ(load_token(keys), (TokenStorage{"old.to.ken", "Bearer"})) << value;
    EXPECT_FALSE(log.contains("[HTTP Client] 检测到新Token，自动更新"));

    // Without the header in the answer, the next request shows plainly which token is stored.
    api.set_answer(kInfoPath, AccountAnswer{});
    ASSERT_TRUE(send_api_request(keys, info_request(AuthMode::Required)));
    EXPECT_EQ(last_authorization(), "Bearer old.to.ken");
  }
}

// The answer offers a new token, which mode Required would store. Here the file must keep the old
// one, and the request must go out without an Authorization header.
TEST_F(AppApiHttpTest, ModeNoneNeitherSendsNorRenewsTheToken) {
  ASSERT_TRUE(save_token(keys, "old.to.ken", "Bearer"));
  api.set_answer("/api/v1/users/email-login", AccountAnswer{.headers = {{"X-New-Token", "abc"}}});
  Json body = Json::object();
  body["email"] = "a@b.co";
  auto answer =
      send_api_request(keys, ApiRequest{HttpMethod::Post, api.base_url() + "/users/email-login", body, AuthMode::None});
  ASSERT_TRUE(answer) << answer.error();
  const auto request = api.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.authorization, std::nullopt);
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.body, R"({"email":"a@b.co"})");
  EXPECT_EQ(load_token(keys), (TokenStorage{"old.to.ken", "Bearer"}));
}

// The variable is trimmed to the base address with its slash, and appending "/users/info" then
// gives a double slash. Paths are joined as plain text, with no tidying up.
TEST_F(AppApiHttpTest, BaseAddressFromTheEnvironmentIsTrimmedAndKeepsItsSlash) {
  test::ApiBaseUrlOverride env("  " + api.base_url() + "/  ");
  ASSERT_TRUE(send_api_request(
      keys, ApiRequest{HttpMethod::Get, api_base_url().value() + "/users/info", std::nullopt, AuthMode::None}));
  EXPECT_EQ(api.requests().at(0).path, "/api/v1//users/info");
}

// Failures fall into three user texts: no connection, timeout, and everything else.
TEST_F(AppApiHttpTest, TransportFailuresBecomeUserTexts) {
  test::LogCapture log;
  test::RefusingPort refusing;
  EXPECT_EQ(send_api_request(
                keys, ApiRequest{HttpMethod::Get, refusing.base_url() + "/users/info", std::nullopt, AuthMode::None}),
            std::unexpected(std::string("无法连接到服务器，请检查网络连接或稍后重试")));

  // A client limited to 1 s meets an answer delayed by 30 s. Of the two stars below, one opens the
  // expected and the other the pointer inside it.
  auto quick = ApiClient::create(std::chrono::seconds(1));
  ASSERT_TRUE(quick) << quick.error();
  api.set_answer(kInfoPath, AccountAnswer{.body = "{}", .delay = std::chrono::seconds(30)});
  EXPECT_EQ(send_api_request(keys, **quick, info_request(AuthMode::None)),
            std::unexpected(std::string("请求超时，请检查网络连接后重试")));

  EXPECT_EQ(send_api_request(keys, ApiRequest{HttpMethod::Get, "gopher://127.0.0.1/", std::nullopt, AuthMode::None}),
            std::unexpected(std::string("网络请求失败，请稍后重试")));
  // All three requests failed in mode None, yet this line appears once: the refused connection and
  // the timeout do not write it.
  EXPECT_EQ(log.count_containing("[HTTP Client] 无认证网络请求失败: "), 1u);
}

// An answer without end is cut off at the cap instead of being read whole.
TEST_F(AppApiHttpTest, AnAnswerPastTheCapIsNotReadWhole) {
  // Cap + 1 blanks and two braces make a body three bytes over the cap. The second answer has cap
  // - 2 blanks and the braces, exactly the cap, and must arrive whole: the limit is inclusive.
  api.set_answer(kInfoPath, AccountAnswer{.body = std::string(kMaxAnswerBytes + 1, ' ') + "{}"});
  test::LogCapture log;
  EXPECT_EQ(send_api_request(keys, info_request(AuthMode::None)), std::unexpected(std::string(kOtherNetworkText)));
  EXPECT_EQ(log.count_containing(fmt::format("[HTTP Client] 无认证网络请求失败: 响应体超过 {} 字节", kMaxAnswerBytes)),
            1u);

  api.set_answer(kInfoPath, AccountAnswer{.body = std::string(kMaxAnswerBytes - 2, ' ') + "{}"});
  auto whole = send_api_request(keys, info_request(AuthMode::None));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body.size(), kMaxAnswerBytes);
}

TEST_F(AppApiHttpTest, RedirectsAreNotFollowed) {
  AccountApiStandIn elsewhere;
  ASSERT_TRUE(save_token(keys, "h.p.s", "Bearer"));
  api.set_answer(kInfoPath,
                 AccountAnswer{.status = 302, .headers = {{"Location", elsewhere.root() + "/api/v1/users/info"}}});
  auto answer = send_api_request(keys, info_request(AuthMode::Required));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302);
  // A followed redirect would have left a request at the second server. The caller gets the 302
  // itself.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(AppApiHttpTest, ATokenWithALineBreakIsNeverSent) {
  // Saving accepts this value; it is the sending that fails. Written into a request, the line
  // break would end the Authorization header and turn the rest into a header of its own.
  ASSERT_TRUE(save_token(keys, "h.p.s\r\nX-Injected: 1", "Bearer"));
  test::LogCapture log;
  EXPECT_EQ(send_api_request(keys, info_request(AuthMode::Required)),
            std::unexpected(std::string("网络请求失败，请稍后重试")));
  EXPECT_TRUE(api.requests().empty());
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("h.p.s"), std::string::npos) << line;
}

// An error code inside an answer can also end the login. 120003 deletes the token file, while
// another code such as 1234 leaves it in place.
TEST_F(AppApiHttpTest, OnlyTheTokenInvalidCodeRemovesTheToken) {
  ASSERT_TRUE(save_token(keys, "h.p.s", "Bearer"));
  handle_api_error_code(1234);
  EXPECT_TRUE(std::filesystem::exists(token_file()));
  test::LogCapture log;
  handle_api_error_code(120003);
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(log.contains("[HTTP] 检测到服务端返回认证失效 (120003)，自动清除本地Token"));
  handle_api_error_code(120003);  // nothing left to remove: still no failure
}

TEST(ApiResponseTest, EnvelopeIsReadStrictly) {
  struct Case {
    std::string body;
    bool parses;
  };
  // The code must be a whole number of 32 bits: -2147483648 fits, 2147483648 is one too many, and
  // 0.0 or "0" are not converted. Unknown keys and a null `data` are accepted; a repeated key, a
  // byte order mark, an array, or `data` of another type than the bool asked for are not.
  const Case cases[] = {
      {R"({"code":0,"message":"ok"})", true},
      {R"({"code":0,"message":"ok","data":null,"extra":[1]})", true},
      {R"({"code":-2147483648,"message":"m","data":true})", true},
      {R"({"code":2147483648,"message":"m"})", false},
      {R"({"code":0.0,"message":"ok"})", false},
      {R"({"code":"0","message":"ok"})", false},
      {R"({"message":"ok"})", false},
      {R"({"code":0})", false},
      {R"({"code":0,"message":"ok","data":{}})", false},
      {R"({"code":0,"code":1,"message":"ok"})", false},
      {"\xEF\xBB\xBF{\"code\":0,\"message\":\"ok\"}", false},
      {R"([0,"ok"])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_api_response<bool>(c.body).has_value(), c.parses) << c.body;
  }
  auto read = parse_api_response<bool>(R"({"code":7,"message":"封禁","data":false})");
  ASSERT_TRUE(read);
  // A code other than 0 still parses; judging it is left to the caller.
  EXPECT_EQ(read->code, 7);
  EXPECT_EQ(read->message, "封禁");
  // An optional holding false, which differs from an envelope without data.
  EXPECT_EQ(read->data, std::optional<bool>(false));
}

}  // namespace
}  // namespace quorin::http_utils
