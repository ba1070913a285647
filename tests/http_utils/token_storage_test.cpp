/*
 * Checks how the login token is kept on disk and when the login guard lets a user through. Saving
 * seals the token with a key from the key store it is given; loading opens such a file, or reads a
 * plain JSON one. The guard loads the token, compares its expiry with a clock passed in by the
 * caller, and answers failures with one error code whose details tell a missing login from an
 * expired one. It asks for a login only when an account service is configured, so the fixture sets
 * an address for one.
 */
#include "http_utils/token_storage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/data_protection.h"
#include "fixtures/account_api_stand_in.h"
#include "support/fake_key_store.h"
#include "support/signed_in.h"
#include "support/test_env.h"

namespace quorin::http_utils {
namespace {

constexpr int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

// The first and last parts are the same for each payload, so no valid signature is needed for the
// expiry to be read.
std::string jwt_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + test::base64_url(payload) + ".c2lnbmF0dXJl";
}

// Doubled braces are fmt's escape for single ones in the output.
std::string jwt_expiring_at(int64_t exp) { return jwt_with_payload(fmt::format(R"({{"sub":"u1","exp":{}}})", exp)); }

UnixClock at(int64_t now) {
  return [now] { return now; };
}

class TokenStorageTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.data_dir() / "user_token.json"; }
  test::TempHome home;
  test::FakeKeyStore keys;
  // It is enough that an address is set. Without one the guard would pass everybody, and the tests
  // of refused logins would fail.
  test::ApiBaseUrlOverride account_service{test::kUnreachableApiBase};
};

TEST_F(TokenStorageTest, SavedTokenIsProtectedAtRestAndLoadsBack) {
  const std::string token = jwt_expiring_at(kNow + 3600);
  test::LogCapture log;
  ASSERT_TRUE(save_token(keys, token, "Bearer"));
  EXPECT_TRUE(log.contains("[HTTP Client] Token已保存到: \"" + file().string() + "\""));

  const std::string bytes = test::read_text(file());
  EXPECT_EQ(bytes.find(token), std::string::npos);
  // Looks for the token in pieces of eight characters, so that a part left readable is noticed
  // too. For 20 characters the pieces start at 0 and 8; a shorter rest is not checked.
  for (size_t start = 0; start + 8 <= token.size(); start += 8) {
    EXPECT_EQ(bytes.find(token.substr(start, 8)), std::string::npos) << "token piece at " << start;
  }
  EXPECT_EQ(bytes.find("Bearer"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(load_token(keys), (TokenStorage{token, "Bearer"}));
  EXPECT_TRUE(require_login(keys, at(kNow)));
}

// The token is sealed with the key of the store it is handed, never with one found elsewhere.
TEST_F(TokenStorageTest, TheTokenOpensOnlyWithTheKeyStoreThatSealedIt) {
  ASSERT_TRUE(save_token(keys, jwt_expiring_at(kNow), "Bearer"));
  // One save puts one key into the store, and no key file turns up in the config directory.
  EXPECT_EQ(keys.stores(), 1);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "Quorin" / "data-protection.key"));

  test::FakeKeyStore other;
  EXPECT_EQ(load_token(other), std::unexpected(std::string("解析Token失败: Secret Service 中没有密钥")));
  EXPECT_EQ(require_login(other, at(kNow)).error().details, std::optional<std::string>("请先登录"));
  // With the same key the other store opens the file: what counts is the key, not the store
  // object.
  other.set_key(keys.key());
  EXPECT_TRUE(require_login(other, at(kNow)));
}

TEST_F(TokenStorageTest, PlainFileOfOlderVersionsIsReadAndTheNextSaveProtectsIt) {
  const std::string token = jwt_expiring_at(kNow);
  // An unprotected file is recognised and read as it is, and its unknown "extra" key is ignored.
  test::write_text(file(), "{\n  \"token\": \"" + token + "\",\n  \"token_type\": \"Bearer\",\n  \"extra\": 1\n}");
  EXPECT_EQ(load_token(keys), (TokenStorage{token, "Bearer"}));
  ASSERT_TRUE(save_token(keys, token, "Bearer"));
  const std::string bytes = test::read_text(file());
  EXPECT_TRUE(data_protection::is_protected(bytes));
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(load_token(keys), (TokenStorage{token, "Bearer"}));
}

TEST_F(TokenStorageTest, UnreadableFilesFailWithTheirReason) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The errors are compared by their beginning, as the last two cases fix only the prefix. The
  // marker starts with a zero byte, so its length is given explicitly; taken as a C string it
  // would be empty.
  const Case cases[] = {
      {R"({"token": "a.b.c"})", "解析Token失败: missing field `token_type`"},
      {R"({"token": 5, "token_type": "Bearer"})", "解析Token失败: invalid type: integer `5`, expected a string"},
      {"not json", "解析Token失败: "},
      {std::string("\0QUORIN-PROTECTED\x01", 19) + "Sgarbage-garbage-garbage-garbage", "解析Token失败: "},
  };
  for (const auto& c : cases) {
    test::write_text(file(), c.content);
    auto loaded = load_token(keys);
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
    auto guard = require_login(keys, at(kNow));
    ASSERT_FALSE(guard);
    // The guard doesn't pass the reason on: each unreadable file looks like a missing login to the
    // user.
    EXPECT_EQ(guard.error().details, std::optional<std::string>("请先登录"));
  }
  std::filesystem::remove(file());
  EXPECT_EQ(load_token(keys).error(), "未登录");
  // A directory in the file's place gives a read error, which is kept apart from the plain "未登录"
  // of a missing file.
  std::filesystem::create_directories(file());
  EXPECT_EQ(load_token(keys).error(), "读取Token文件失败: Is a directory (os error 21)");
}

TEST_F(TokenStorageTest, ClearRemovesTheFileAndAMissingFileIsFine) {
  ASSERT_TRUE(save_token(keys, jwt_expiring_at(kNow), "Bearer"));
  {
    test::LogCapture log;
    ASSERT_TRUE(clear_token());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[HTTP Client] Token已清除"});
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  test::LogCapture log;
  // Clearing twice succeeds, and the second call logs nothing because nothing was removed.
  EXPECT_TRUE(clear_token());
  EXPECT_TRUE(log.lines().empty());
}

TEST(TokenExpiryTest, ReadsOnlyAWellFormedExpiry) {
  struct Case {
    std::string token;
    bool expired;
  };
  // A token is expired once exp is less than now, so exp equal to kNow still passes and kNow - 1
  // does not. Whatever can't be read counts as expired. The malformed tokens that carry 1767225600
  // carry kNow itself, so it is their shape and not the time that decides.
  const Case cases[] = {
      {jwt_expiring_at(kNow), false},
      {jwt_expiring_at(kNow + 1), false},
      {jwt_expiring_at(kNow - 1), true},
      {jwt_with_payload(R"({"exp":1767225600,"iat":"x"})"), false},
      {"eyJhbGciOiJIUzI1NiJ9." + test::base64_url(R"({"exp":1767225600})"), true},  // two parts
      {jwt_expiring_at(kNow) + ".extra", true},                                     // four parts
      {jwt_with_payload(R"({"exp":1767225600} )"), false},
      {"a." + test::base64_url(R"({"exp":1767225600,"a":12})") + "==.c", true},  // padded, JSON valid
      {"a." + base64::encode(R"({"exp":1767225600,"n":"?>"})") + ".c", true},    // standard alphabet: "/"
      {jwt_with_payload(R"({"exp":1.7e9})"), true},
      {jwt_with_payload(R"({"exp":"1767225600"})"), true},
      {jwt_with_payload(R"({"exp":99999999999999999999})"), true},
      {jwt_with_payload(R"({"sub":"u1"})"), true},
      {jwt_with_payload(R"([1767225600])"), true},
      {jwt_with_payload("not json"), true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_token_expired(c.token, kNow), c.expired) << c.token;
}

TEST_F(TokenStorageTest, RequireLoginTellsMissingFromExpired) {
  auto no_file = require_login(keys, at(kNow));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(
      no_file.error().to_json().dump(),
      R"({"code":1105,"errorKey":"error.auth.unauthorized","message":"未授权的请求，请先登录","details":"请先登录"})");

  ASSERT_TRUE(save_token(keys, jwt_expiring_at(kNow), "Bearer"));
  EXPECT_TRUE(require_login(keys, at(kNow)));
  // One second past exp is enough. Code, key and message are the same as without a file; only the
  // details differ.
  auto expired = require_login(keys, at(kNow + 1));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), CommandError::make(1105, "error.auth.unauthorized", "未授权的请求，请先登录")
                                 .with_details("登录已过期，请重新登录"));

  // This loads without trouble, but no expiry can be read from it, so it is reported as expired.
  ASSERT_TRUE(save_token(keys, "not-a-jwt", "Bearer"));
  EXPECT_EQ(require_login(keys, at(kNow)).error().details, std::optional<std::string>("登录已过期，请重新登录"));
  EXPECT_TRUE(std::filesystem::exists(file()));  // the guard removes nothing
}

TEST_F(TokenStorageTest, WithoutAnAccountServiceTheLocalUserNeedsNoLogin) {
  // Takes the place of the fixture's address for this test. The first check runs with no token
  // stored at all.
  test::ApiBaseUrlOverride no_service{std::nullopt};
  EXPECT_TRUE(require_login(keys, at(kNow)));
  // A token left from a time with an account service changes nothing, expired or not.
  ASSERT_TRUE(save_token(keys, jwt_expiring_at(kNow), "Bearer"));
  EXPECT_TRUE(require_login(keys, at(kNow + 1)));
}

}  // namespace
}  // namespace quorin::http_utils
