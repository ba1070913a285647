#include <gtest/gtest.h>

#include "desktop/updater/update_config.h"
#include "desktop/updater/update_layout.h"
#include "desktop/updater/update_version.h"
#include "desktop/updater/updater.h"
#include "fixtures/update_stand_in.h"
#include "support/test_env.h"

namespace quorin::desktop::updater {
namespace {

using test::ScopedEnv;

TEST(UpdateVersionTest, PrecedenceFollowsSemanticVersioning) {
  // Each version comes before the next.
  const char* ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.4.2",         "1.4.10",           "1.5.0-beta.1", "1.5.0",        "2.0.0"};
  // Only neighbours are compared, so the array must stay sorted when a version is added. Testing
  // both directions catches a comparison that gives the same sign whichever way round it is
  // called. The pair 1.4.2 and 1.4.10 fails if numbers are compared as text.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semantic_version(ordered[i]);
    auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_versions(*parse_semantic_version("v1.4.2+build.7"), *parse_semantic_version("1.4.2")), 0);
  // In turn: no number, too few parts, too many, a leading zero, an empty pre-release, a numeric
  // pre-release with a leading zero, a letter as a part, and nothing at all.
  for (const char* bad : {"abc", "1.4", "1.4.2.1", "01.4.2", "1.4.2-", "1.4.2-01", "1.4.x", ""})
    EXPECT_EQ(parse_semantic_version(bad).error(), fmt::format("无效的版本号 \"{}\"", bad));
}

TEST(UpdateConfigTest, TheEnvironmentReplacesTheBuiltInValuesWithAWarning) {
  ScopedEnv env;
  env.set(kUpdateUrlVariable, std::nullopt);
  env.set(kUpdatePubkeyVariable, std::nullopt);
  env.set(kUpdateCaFileVariable, std::nullopt);
  {
    test::LogCapture log;
    load_update_config();
    EXPECT_TRUE(log.lines().empty());
  }

  env.set(kUpdateUrlVariable, "  https://127.0.0.1:9/update.json ");
  env.set(kUpdatePubkeyVariable, "a2V5");
  env.set(kUpdateCaFileVariable, "   ");
  test::LogCapture log;
  // Read at the first check, not when the updater is made.
  Updater updater;
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(updater.check());
  const auto lines = log.lines();
  // One warning for the URL, one for the key and one for the failed request; the blank CA file
  // variable adds none. This must be an assertion because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.level, logging::Level::Warn);
  EXPECT_EQ(lines[0].message, "更新设置已由环境变量 QUOR_UPDATE_URL 替换: https://127.0.0.1:9/update.json");
  EXPECT_EQ(lines[1].message, "更新设置已由环境变量 QUOR_UPDATE_PUBKEY 替换");
  // The closed port: the page gets the Chinese cause, the log keeps libcurl's words.
  EXPECT_TRUE(lines[2].message.starts_with("请求 https://127.0.0.1:9/update.json 失败: ")) << lines[2].message;
  EXPECT_NE(lines[2].message.find("127.0.0.1 port 9"), std::string::npos) << lines[2].message;
  const UpdateConfig replaced = load_update_config();
  EXPECT_EQ(replaced.endpoint, "https://127.0.0.1:9/update.json");
  EXPECT_EQ(replaced.pubkey, "a2V5");
  EXPECT_EQ(replaced.ca_file, "") << "a blank value replaces nothing";
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() : stand_in(home.home()) {}

  // Neither this key nor the signature in manifest() is a real one. check() still succeeds with
  // them, so it verifies neither; it only needs the key to be present.
  Updater updater(std::string endpoint, std::string ca_file) {
    return Updater(
        UpdateConfig{std::move(endpoint), "a configured key", std::move(ca_file)}, [] { return InstallLayout{}; },
        "1.4.2");
  }
  Updater updater() { return updater(stand_in.https_root() + "/update.json", stand_in.ca_file().string()); }

  // The default key is worked out for a default layout, the same one that updater() reports, so
  // the entry is found unless a test passes another key.
  static std::string manifest(const std::string& version, const std::string& key = platform_key(InstallLayout{})) {
    Json platforms = Json::object();
    platforms[key] = Json{{"url", "https://127.0.0.1/quorin.tar.gz"}, {"signature", "c2ln"}};
    return to_compact_json(Json{{"version", version},
                                {"notes", "修复若干问题"},
                                {"pub_date", "2026-03-01T08:00:00Z"},
                                {"platforms", platforms}});
  }

  // Must stay above stand_in, whose constructor takes a path from it: members are built in
  // declaration order.
  test::TempHome home;
  test::UpdateStandIn stand_in;
};

TEST_F(UpdateCheckTest, OnlyANewerVersionIsOffered) {
  struct Case {
    const char* version;
    bool offered;
  };
  const Case cases[] = {
      {"1.4.10", true}, {"1.4.2", false}, {"1.4.1", false}, {"1.5.0-beta.1", true}, {"1.4.2-rc.1", false}};
  auto check = updater();
  for (const auto& c : cases) {
    stand_in.set_answer("/update.json", {.body = manifest(c.version)});
    auto answer = check.check();
    ASSERT_TRUE(answer) << c.version << ": " << answer.error();
    // Having nothing newer is a success with a null answer, not an error. 1.4.2-rc.1 ends here
    // because a pre-release comes before its release, while 1.5.0-beta.1 is offered although it is
    // a pre-release.
    if (!c.offered) {
      EXPECT_TRUE(answer->is_null()) << c.version;
      continue;
    }
    ASSERT_TRUE(answer->is_object()) << c.version;
    // The id is checked only for its type and then removed, so that the rest can be compared as a
    // whole; an unexpected extra field would fail too.
    EXPECT_TRUE((*answer)["rid"].is_number_unsigned());
    (*answer).erase("rid");
    EXPECT_EQ(*answer, (Json{{"version", c.version},
                             {"currentVersion", "1.4.2"},
                             {"body", "修复若干问题"},
                             {"date", "2026-03-01T08:00:00Z"},
                             {"selfUpdate", false}}));
  }
}

TEST_F(UpdateCheckTest, TheAnswerSaysWhetherThisLayoutCanInstallTheUpdate) {
  struct Case {
    InstallKind kind;
    bool self_update;
  };
  const Case cases[] = {{InstallKind::Tarball, true}, {InstallKind::AppImage, true}, {InstallKind::Unsupported, false}};
  for (const auto& c : cases) {
    // The same layout picks the manifest entry and is what the updater sees; if their keys
    // differed, the check would fail for want of an entry.
    const InstallLayout layout{c.kind, "/opt/quorin"};
    stand_in.set_answer("/update.json", {.body = manifest("1.5.0", platform_key(layout))});
    Updater check(
        UpdateConfig{stand_in.https_root() + "/update.json", "a configured key", stand_in.ca_file().string()},
        [layout] { return layout; }, "1.4.2");
    auto answer = check.check();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["selfUpdate"], c.self_update) << static_cast<int>(c.kind);
  }
}

TEST_F(UpdateCheckTest, BadManifestsFailTheCheckNamingTheCause) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string key = platform_key(InstallLayout{});
  // The third body is written by hand because manifest() always adds a signature. In the last one
  // the padding is spaces, which JSON allows after a value, so only the size limit can refuse it.
  const Case cases[] = {
      {manifest("abc"), "解析更新清单失败: 无效的版本号 \"abc\""},
      {manifest("1.5.0", "linux-riscv128-appimage"), "更新清单中没有平台 " + key + " 的条目"},
      {R"({"version":"1.5.0","platforms":{")" + key + R"(":{"url":"https://127.0.0.1/p"}}})",
       "更新清单中平台 " + key + " 的条目无效: missing field `signature`"},
      {R"({"version":"1.5.0"})", "解析更新清单失败: missing field `platforms`"},
      // A manifest is a few hundred bytes; one without end is not read whole.
      {manifest("1.5.0") + std::string(4 * 1024 * 1024, ' '), "更新清单过大"},
  };
  auto check = updater();
  for (const auto& c : cases) {
    stand_in.set_answer("/update.json", {.body = c.body});
    auto answer = check.check();
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error(), c.error);
  }
  stand_in.set_answer("/update.json", {.status = 404});
  EXPECT_EQ(check.check().error(), "更新服务器返回 HTTP 404");
}

TEST_F(UpdateCheckTest, OnlyVerifiedHttpsIsSpoken) {
  stand_in.set_answer("/update.json", {.body = manifest("1.4.10")});

  // A plain http endpoint is refused before anything is sent.
  auto plain = updater(stand_in.http_root() + "/update.json", stand_in.ca_file().string()).check();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "更新地址必须使用 HTTPS: " + stand_in.http_root() + "/update.json");
  EXPECT_TRUE(stand_in.requests().empty());

  // Without the stand-in's certificate as a trust anchor the peer does not verify.
  // The person reads the cause in Chinese; libcurl's English stays in the log.
  auto untrusted = updater(stand_in.https_root() + "/update.json", "").check();
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "请求更新服务器失败: 无法建立安全连接，服务器的证书未通过校验");
  auto closed = updater("https://127.0.0.1:1/update.json", stand_in.ca_file().string()).check();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "请求更新服务器失败: 无法连接到服务器，请检查网络连接或稍后重试");

  // A redirect to http is not followed.
  stand_in.set_answer("/moved.json", {.redirect_to = stand_in.http_root() + "/update.json"});
  auto redirected = updater(stand_in.https_root() + "/moved.json", stand_in.ca_file().string()).check();
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "请求更新服务器失败: 服务器转向了不允许的地址");
  // The request for /moved.json is listed as secure; a followed redirect would add an insecure
  // entry.
  for (const auto& request : stand_in.requests()) EXPECT_TRUE(request.secure) << request.path;

  // Without an endpoint or a key nothing is asked.
  const size_t asked = stand_in.requests().size();
  // The second config has an endpoint but no key: a missing key alone is enough to refuse.
  for (const UpdateConfig& config : {UpdateConfig{}, UpdateConfig{stand_in.https_root() + "/update.json", "", ""}}) {
    auto unconfigured = Updater(config, [] { return InstallLayout{}; }, "1.4.2").check();
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error(), "未配置更新服务器");
  }
  EXPECT_EQ(stand_in.requests().size(), asked);
}

}  // namespace
}  // namespace quorin::desktop::updater
