#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ai_providers/ai_test_env.h"
#include "commands.h"
#include "common/base64.h"
#include "common/data_protection.h"
#include "core/application.h"
#include "hotkey/hotkey_fixture.h"
#include "lib.h"
#include "support/model_fixtures.h"
#include "support/session_bus.h"
#include "support/test_env.h"

namespace quorin {
namespace {

// The devices of these tests: only the key store, the program's own, so the Secret Service
// and its key-file fallback are what they test.
Devices real_key_store() { return Devices{.key_store = data_protection::secret_service()}; }

// Sets a key through the command, "restarts" (a new application over the same files: nothing
// is cached) and reads it back; the key never lies in a file in clear or in Base64.
void key_rests_sealed_across_a_restart(const test::TempHome& home) {
  const std::string key = "sk-secret-123";
  {
    Application app(real_key_store());
    register_all_commands(app.dispatcher(), hotkey::test_support::unconnected_hotkeys());
    Json deepseek = Json::parse(app.dispatcher().call("get_provider", R"({"providerId":"deepseek"})").json);
    deepseek["api_key"] = key;
    auto updated = app.dispatcher().call("update_provider", to_compact_json(Json{{"provider", deepseek}}));
    ASSERT_TRUE(updated.ok) << updated.json;
  }
  EXPECT_TRUE(test::files_holding(home.home(), key).empty());
  EXPECT_TRUE(test::files_holding(home.home(), "c2stc2VjcmV0LTEyMw==").empty());
  Application restarted(real_key_store());
  register_all_commands(restarted.dispatcher(), hotkey::test_support::unconnected_hotkeys());
  ASSERT_TRUE(setup_app(restarted));
  auto read = restarted.dispatcher().call("get_provider", R"({"providerId":"deepseek"})");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(Json::parse(read.json)["api_key"], key);
}

TEST(ProvidersFirstStartTest, SetUpWritesTheCatalogueAndTheAiSettings) {
  test::TempHome home;
  test::NoSessionBus no_bus;
  test::LogCapture log;
  Application app(real_key_store());
  register_all_commands(app.dispatcher(), hotkey::test_support::unconnected_hotkeys());
  ASSERT_TRUE(setup_app(app));

  // The set-up's first step, right after the start banner that opens the log.
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "[AI Providers] 首次启动，创建默认配置");
  EXPECT_TRUE(log.contains("[AI配置] 配置文件不存在，使用默认值并初始化默认模板"));

  const std::string catalogue = test::read_text(home.data_dir() / "ai_providers.json");
  EXPECT_TRUE(catalogue.starts_with("{\n  \"providers\": [")) << catalogue.substr(0, 40);
  EXPECT_TRUE(catalogue.ends_with("\"version\": 1\n}"));
  const Json doc = Json::parse(catalogue);
  std::vector<std::string> ids;
  for (const auto& p : doc["providers"]) {
    ids.push_back(p["id"]);
    EXPECT_EQ(p["api_key_protected"], "");
    EXPECT_FALSE(p.contains("api_key"));
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"qwen", "deepseek", "zhipu", "doubao", "05b99658-1555-4f5f-a3e5-31a419b184ac",
                                      "d1b81157-142d-4d55-987b-699b54322e22", "d33d51f3-1fea-45e8-bba8-24ce8c74b457",
                                      "0cd41859-9cd8-41d3-949c-eed744e41b13", "05b8e54d-6718-4e9f-bb00-556cabc350c2",
                                      "18a00137-81e1-4c0c-8526-0504133f5bda", "fb73fdde-7058-4184-8b43-b09408a7596e",
                                      "713b42bb-e1a1-446a-8aa5-5d0bd6d06e18", "fb3e7a54-ef34-45ad-80b2-e7db81bc8571"}));

  EXPECT_EQ(test::read_text(home.data_dir() / "ai_settings.json"),
            test::read_text(std::filesystem::path(QUORIN_SOURCE_DIR) / "tests/ai_optimizer/default_ai_settings.json"));
}

TEST(ProvidersKeyAtRestTest, WithoutASecretServiceAPrivateKeyFileSealsIt) {
  test::TempHome home;
  test::NoSessionBus no_bus;
  key_rests_sealed_across_a_restart(home);
  struct stat st;
  ASSERT_EQ(::stat((home.config_dir() / "Quorin" / "data-protection.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

constexpr const char* kInKeyringSession = "QUORIN_TEST_IN_KEYRING_SESSION";

// Starts an unlocked gnome-keyring in the private D-Bus session of dbus-run-session and runs
// the rest once the Secret Service has taken its name on the bus.
constexpr const char* kKeyringSession = R"(
printf quorin-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90
for i in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    exec "$@"
  fi
  sleep 0.05
done
exit 91
)";

// The test runs itself again inside a session of its own with a real Secret Service, so
// that no user's keyring is touched and this process never holds a bus connection.
TEST(ProvidersKeyAtRestTest, WithASecretServiceTheKeyringHoldsTheSealingKey) {
  if (!std::getenv(kInKeyringSession)) {
    test::TempHome keyring_home;
    const auto runtime = keyring_home.home() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    test::ScopedEnv marker(kInKeyringSession, "1");
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int rc =
        test::run_program({"dbus-run-session", "--", "sh", "-c", kKeyringSession, "sh", self,
                           "--gtest_filter=ProvidersKeyAtRestTest.WithASecretServiceTheKeyringHoldsTheSealingKey"});
    EXPECT_EQ(rc, 0) << "the run inside the keyring session failed (90: keyring not started, 91: not on the bus)";
    return;
  }
  test::TempHome home;
  auto found = data_protection::secret_service()->lookup();
  ASSERT_TRUE(found) << found.error();
  key_rests_sealed_across_a_restart(home);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "Quorin" / "data-protection.key"));
  auto stored = data_protection::secret_service()->lookup();
  ASSERT_TRUE(stored && *stored);
}

}  // namespace
}  // namespace quorin
