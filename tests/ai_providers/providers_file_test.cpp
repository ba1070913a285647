/*
 * Checks how the provider catalogue is saved, loaded and first created on disk. save_providers
 * seals the API keys with the given key store and writes sorted JSON; load_providers opens them
 * again and falls back to the built-in catalogue when the file is absent or unreadable.
 * init_providers writes that catalogue when no file exists and carries over keys from the older
 * settings file. The tests share a temporary home and a fake key store, so they can damage the
 * file or take the sealing key away between a save and a load.
 */
#include "ai_providers/providers_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ai_providers/ai_test_env.h"
#include "ai_providers/default_providers.h"
#include "ai_providers/legacy_api_key.h"
#include "common/aes_gcm.h"
#include "common/base64.h"
#include "common/data_protection.h"
#include "support/fake_key_store.h"
#include "support/test_env.h"

namespace quorin::ai_providers {
namespace {

// Keeps the order in which the object yields its keys, so the comparisons below check the order as
// well as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ProvidersFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.data_dir() / "ai_providers.json"; }
  // The dot after json in the prefix leaves out the catalogue itself. The data directory has to
  // exist, or the iterator throws, so a test calls this after writing a file.
  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) {
      if (e.path().filename().string().starts_with("ai_providers.json.") && e.path().extension() == ".bak") {
        found.push_back(e.path());
      }
    }
    return found;
  }
  // A provider object as older versions and hand edits leave them.
  void write_providers(const std::string& provider_objects) {
    test::write_text(file(), R"({"version":1,"providers":[)" + provider_objects + "]}");
  }

  test::TempHome home;
  test::FakeKeyStore store;
};

TEST_F(ProvidersFileTest, FileHasSortedKeysWidenedTemperaturesAndNoPlainKey) {
  // The built-in providers have empty keys, which are written as an empty api_key_protected.
  ASSERT_TRUE(save_providers(store, default_providers()));
  const std::string text = test::read_text(file());
  EXPECT_TRUE(text.starts_with("{\n  \"providers\": [\n    {\n      \"api_key_protected\": \"\","))
      << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("  \"version\": 1\n}"));
  // The closing quote belongs to the search; without it the text would also match
  // api_key_protected.
  EXPECT_EQ(text.find("\"api_key\""), std::string::npos);
  // The file holds the float widened to double: 0.7f becomes 0.699999988079071 and 0.6f becomes
  // 0.6000000238418579. The command answers show 0.7 for the same value.
  EXPECT_NE(text.find("\"default_temperature\": 0.699999988079071,"), std::string::npos);
  EXPECT_NE(text.find("\"default_temperature\": 0.6000000238418579,"), std::string::npos);
  EXPECT_NE(text.find("\"default_temperature\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"default_temperature\": null,"), std::string::npos);

  const Json doc = Json::parse(text);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"providers", "version"}));
  ASSERT_EQ(doc["providers"].size(), 13u);
  for (const auto& p : doc["providers"]) {
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"api_key_protected", "base_url", "created_at", "display_name", "id",
                                                    "is_enabled", "models"}));
    for (const auto& m : p["models"]) {
      EXPECT_EQ(keys_of(m), (std::vector<std::string>{"api_model_name", "default_temperature", "display_name", "id",
                                                      "is_enabled", "max_tokens", "sort_order", "supports_vision"}));
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read or write the file. The mask removes the file type bits that stat also
  // returns in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProvidersFileTest, KeysRestSealedAndLoadBack) {
  AiProviders catalogue = default_providers();
  // A version other than the built-in 1 shows that the number is stored and read back, not set
  // anew.
  catalogue.version = 7;
  catalogue.providers[1].api_key = "sk-secret-123";
  catalogue.providers[4].api_key = "密钥-2";
  test::LogCapture log;
  ASSERT_TRUE(save_providers(store, catalogue));
  EXPECT_EQ(load_providers(store), catalogue);

  // Base64 counts as clear text here. The search covers the whole temporary home, so a copy left
  // beside the catalogue would be found too.
  for (const std::string& secret : {std::string("sk-secret-123"), base64::encode("sk-secret-123"),
                                    std::string("密钥-2"), base64::encode("密钥-2")}) {
    EXPECT_TRUE(test::files_holding(home.home(), secret).empty()) << secret;
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("sk-secret"), std::string::npos) << line.message;
  EXPECT_TRUE(log.contains("[AI Providers] 配置已保存到 \"" + file().string() + "\""));
}

TEST_F(ProvidersFileTest, OlderBase64KeysAreReadAndReplacedOnTheNextSave) {
  // The members a provider cannot be read without, shared by the six objects below, which differ
  // in how they hold their key.
  const std::string base = R"("display_name":"P","base_url":"u","created_at":0)";
  write_providers(R"({"id":"a",)" + base + R"(,"api_key_base64":")" + base64::encode("sk-a") + R"("},)" +
                  R"({"id":"b",)" + base + R"(,"api_key_base64":"abc","api_key":"plain-b"},)" + R"({"id":"c",)" + base +
                  R"(,"api_key_base64":")" + base64::encode("sk-c") + R"(","api_key":"plain-c"},)" + R"({"id":"d",)" +
                  base + R"(,"api_key_base64":"","api_key":"plain-d"},)" + R"({"id":"e",)" + base +
                  R"(,"api_key_base64":")" + base64::encode("\xC3\x28") + R"("},)" + R"({"id":"f",)" + base + "}");
  const AiProviders loaded = load_providers(store);
  std::vector<std::string> keys;
  for (const auto& p : loaded.providers) keys.push_back(p.api_key);
  // The key in Base64 goes before the plain one, as c shows. The plain key is used when the Base64
  // is invalid (b: abc is not a whole group of four) or empty (d). In e the decoded bytes are not
  // UTF-8 and there is no plain key, so the result is empty, as for f, which has neither.
  EXPECT_EQ(keys, (std::vector<std::string>{"sk-a", "plain-b", "sk-c", "plain-d", "", ""}));
  EXPECT_TRUE(loaded.providers[5].models.empty());

  ASSERT_TRUE(save_providers(store, loaded));
  const std::string text = test::read_text(file());
  // The next save moves the keys to the sealed member and drops the older one, and the catalogue
  // loads the same as before.
  EXPECT_EQ(text.find("api_key_base64"), std::string::npos);
  EXPECT_EQ(text.find(base64::encode("sk-a")), std::string::npos);
  EXPECT_EQ(load_providers(store), loaded);
}

TEST_F(ProvidersFileTest, MissingAndBrokenFilesGiveTheBuiltInCatalogueAndAreLeftAlone) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    logging::Level level;
    std::string message_start;
  };
  // One provider without created_at discards the whole file, not just that entry. A byte order
  // mark is not skipped. The last case is valid JSON followed by a stray FF byte and is reported
  // as a failure to read, not to parse.
  const Case cases[] = {
      {std::nullopt, logging::Level::Info, "[AI Providers] 配置文件不存在，使用默认配置"},
      {R"({"version":1})", logging::Level::Error, "[AI Providers] 解析配置失败: missing field `providers`"},
      {R"({"version":1,"providers":{}})", logging::Level::Error, "[AI Providers] 解析配置失败: invalid type: map"},
      {R"({"version":1,"providers":[{"id":"x","display_name":"X","base_url":"u"}]})", logging::Level::Error,
       "[AI Providers] 解析配置失败: missing field `created_at`"},
      {R"({"providers":[{"id":"x")", logging::Level::Error, "[AI Providers] 解析配置失败: "},
      {"\xEF\xBB\xBF{}", logging::Level::Error, "[AI Providers] 解析配置失败: "},
      {"{\"version\":1,\"providers\":[]} \xFF", logging::Level::Error, "[AI Providers] 读取配置文件失败: "},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before; removing a file that does not exist is no error, which
    // the first case relies on.
    std::filesystem::remove(file());
    if (c.content) test::write_text(file(), *c.content);
    // Created inside the loop, so each case sees its own lines and can expect exactly one.
    test::LogCapture log;
    const AiProviders loaded = load_providers(store);
    EXPECT_EQ(loaded.providers.size(), 13u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.message_start;
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].target, "quorin_lib::ai_providers::ai_providers_service");
    EXPECT_TRUE(lines[0].message.starts_with(c.message_start)) << lines[0].message;
    if (c.level == logging::Level::Error) EXPECT_TRUE(lines[0].message.ends_with(", 使用默认配置"));
    // Loading does not create a missing file, and the next check shows that it leaves a broken one
    // byte for byte as it was.
    EXPECT_EQ(c.content.has_value(), std::filesystem::exists(file()));
    if (c.content) EXPECT_EQ(test::read_text(file()), *c.content);
  }
}

TEST_F(ProvidersFileTest, AStoredCatalogueKeepsTheAddressesItWasSavedWith) {
  // Corrected presets reach new catalogues only: a saved address is the user's.
  write_providers(R"({"id":"fb73fdde-7058-4184-8b43-b09408a7596e","display_name":"OpenAI",)"
                  R"("base_url":"https://api.openai.com","created_at":1769330056,"models":[]})");
  const std::string before = test::read_text(file());
  const AiProviders loaded = load_providers(store);
  ASSERT_EQ(loaded.providers.size(), 1u);
  EXPECT_EQ(loaded.providers[0].base_url, "https://api.openai.com");
  // An existing catalogue stops the first-start step, so the saved address is not exchanged for
  // the preset with the same id.
  ASSERT_TRUE(init_providers(store));
  EXPECT_EQ(test::read_text(file()), before);
}

TEST_F(ProvidersFileTest, ADamagedFileIsKeptAsABackupBeforeASaveReplacesIt) {
  const std::string damaged = R"({"providers":[{"id":"x")";
  test::write_text(file(), damaged);
  test::LogCapture log;
  // The load runs first and yields the built-in catalogue while the damaged bytes are still on
  // disk. They have to be copied before the save replaces them, or the user's entries would be
  // lost.
  ASSERT_TRUE(save_providers(store, load_providers(store)));
  auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::read_text(copies[0]), damaged);
  EXPECT_TRUE(log.contains("[AI Providers] 无法读取的配置文件已备份到 \"" + copies[0].string() + "\""));
  EXPECT_EQ(load_providers(store).providers.size(), 13u);

  // A good file is replaced without a copy.
  ASSERT_TRUE(save_providers(store, load_providers(store)));
  // Still the copy made by the first save.
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(ProvidersFileTest, ASealedKeyThatCannotBeOpenedIsWrittenBackUnchanged) {
  AiProviders catalogue = default_providers();
  catalogue.providers[1].api_key = "sk-kept";
  ASSERT_TRUE(save_providers(store, catalogue));
  const Json stored = Json::parse(test::read_text(file()));
  // The sealed text as it lies in the file, to be compared after a save that cannot open it.
  const std::string sealed = stored["providers"][1]["api_key_protected"];
  ASSERT_FALSE(sealed.empty());

  // The key that sealed it goes away (another user's file, a locked keyring).
  const std::optional<std::string> sealing_key = store.key();
  ASSERT_TRUE(sealing_key);
  // The copy taken above is what later brings the key back; from here on the store has none.
  store.set_key(std::nullopt);
  test::LogCapture log;
  AiProviders loaded = load_providers(store);
  EXPECT_EQ(loaded.providers[1].api_key, "");
  EXPECT_EQ(log.count_containing("[AI Providers] deepseek 的 API Key 无法解密"), 1u);
  // Changing another provider makes this an ordinary save, the kind that would otherwise write the
  // empty key of deepseek over its sealed one.
  loaded.providers[0].display_name = "renamed";
  ASSERT_TRUE(save_providers(store, loaded));
  // The empty api_key means that the key could not be opened, not that the user cleared it.
  // Writing it as empty would lose the key for good.
  EXPECT_EQ(Json::parse(test::read_text(file()))["providers"][1]["api_key_protected"], sealed);

  // Once the key is back, the provider has its key again.
  store.set_key(sealing_key);
  EXPECT_EQ(load_providers(store).providers[1].api_key, "sk-kept");
}

TEST_F(ProvidersFileTest, SaveFailuresNameTheirStep) {
  // A regular file where a directory is needed makes any path below it fail, whatever rights the
  // user running the tests has.
  test::write_text(home.home() / "not-a-folder", "x");
  {
    test::ScopedEnv data("XDG_DATA_HOME", (home.home() / "not-a-folder").string());
    auto saved = save_providers(store, default_providers());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("解析配置路径失败: ")) << saved.error();
  }
  {
    // No key can be made for sealing (no Secret Service, no key file): nothing is written.
    store.set_answers(false);
    // With the key store not answering, the key file would be the fallback, and this blocks the
    // directory it belongs in.
    test::ScopedEnv config("XDG_CONFIG_HOME", (home.home() / "not-a-folder").string());
    AiProviders catalogue = default_providers();
    // Some key has to be set: empty ones need no sealing, and the save would then succeed.
    catalogue.providers[0].api_key = "sk-x";
    auto saved = save_providers(store, catalogue);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("序列化配置失败: ")) << saved.error();
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
  std::filesystem::create_directories(file());
  // The store still does not answer, but the catalogue has only empty keys, so the save passes the
  // sealing step and fails at the write, where a directory is in the way.
  auto saved = save_providers(store, default_providers());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("写入配置文件失败: ")) << saved.error();
}

TEST_F(ProvidersFileTest, PathThatCannotBeResolvedGivesTheBuiltInCatalogue) {
  // An empty XDG_DATA_HOME counts as unset and leads to HOME, which is removed next, so no data
  // directory can be worked out.
  test::ScopedEnv data("XDG_DATA_HOME", "");
  ::unsetenv("HOME");
  test::LogCapture log;
  EXPECT_EQ(load_providers(store).providers.size(), 13u);
  ASSERT_EQ(log.lines().size(), 1u);
  // Loading still succeeds, and the problem is logged as a warning, whereas a broken file is
  // logged as an error.
  EXPECT_EQ(log.lines()[0].level, logging::Level::Warn);
  EXPECT_TRUE(log.lines()[0].message.starts_with("[AI Providers] 解析配置路径失败: ")) << log.lines()[0].message;
}

// Builds a key as the older settings file holds it: Base64 of nonce, ciphertext and tag under the
// current legacy_api_key derivation, with a random nonce per call.
std::string older_encrypted(std::string_view key) {
  auto nonce = aes_gcm::random_bytes(aes_gcm::kNonceSize);
  auto sealed = aes_gcm::seal(derive_current_key(), *nonce, key);
  return base64::encode(*nonce + *sealed);
}

TEST_F(ProvidersFileTest, FirstStartWritesTheBuiltInCatalogueWithOlderKeysCarriedOver) {
  // Four outcomes in one file: zhipu has text that is not Base64, deepseek a key that decrypts,
  // custom a good key but no built-in provider of that id, and qwen an empty key.
  test::write_text(home.data_dir() / "ai_settings.json", R"({"global":{},"providers":{)"
                                                         R"("zhipu":{"api_key_encoded":"@@@@"},)"
                                                         R"("deepseek":{"api_key_encoded":")" +
                                                             older_encrypted("sk-old") +
                                                             R"("},)"
                                                             R"("custom":{"api_key_encoded":")" +
                                                             older_encrypted("sk-custom") +
                                                             R"("},)"
                                                             R"("qwen":{"api_key_encoded":""}}})");
  const std::string settings_before = test::read_text(home.data_dir() / "ai_settings.json");
  test::LogCapture log;
  ASSERT_TRUE(init_providers(store));
  // Copied before the load below, so that the comparison covers what init_providers logged and
  // nothing after it.
  const auto lines = log.lines();
  const AiProviders loaded = load_providers(store);
  ASSERT_EQ(loaded.providers.size(), 13u);
  EXPECT_EQ(loaded.providers[1].api_key, "sk-old");
  EXPECT_EQ(loaded.providers[0].api_key, "");
  EXPECT_EQ(loaded.providers[2].api_key, "");
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    // The line about the save contains the path of the temporary home, which differs between runs,
    // so it is left out.
    if (line.target == "quorin_lib::ai_providers::ai_providers_service" &&
        line.message.find("配置已保存到") == std::string::npos) {
      messages.push_back(line.message);
    }
  }
  // The migration follows the order of the catalogue, not of the settings file: DeepSeek is
  // reported before 智谱AI although zhipu is listed first. One key that fails does not stop the
  // others, and neither the empty qwen key nor the unmatched custom entry is mentioned.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[AI Providers] 首次启动，创建默认配置",
                          "[AI Providers] 已从旧配置迁移并解密 DeepSeek 的 API Key",
                          "[AI Providers] 智谱AI 的 API Key 解密失败: Base64解码失败: Invalid symbol 64, offset 0.",
                          "[AI Providers] 默认配置已创建",
                      }));
  // The older settings are read but not changed.
  EXPECT_EQ(test::read_text(home.data_dir() / "ai_settings.json"), settings_before);
  EXPECT_TRUE(test::files_holding(home.home(), "sk-old").empty());

  // Afterwards the file only has to exist, whatever it holds.
  test::write_text(file(), "");
  // An empty file is not valid JSON and would make a load fall back, yet the first-start step
  // tests only for existence and must leave it empty.
  test::LogCapture second;
  ASSERT_TRUE(init_providers(store));
  EXPECT_EQ(test::read_text(file()), "");
  EXPECT_EQ(second.messages(), std::vector<std::string>{"[AI Providers] 配置文件已存在，跳过初始化"});
}

}  // namespace
}  // namespace quorin::ai_providers
