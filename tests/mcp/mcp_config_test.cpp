/*
 * Checks how the server's settings are parsed, written as text, and loaded from and saved to a
 * file. The parser is tried on plain strings first; the file tests then work in a temporary home
 * and read the disk back after each step. Failures come back as text, and loading puts the step
 * that failed in front of the parser's message.
 */
#include "mcp/mcp_config.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin::mcp {
namespace {

namespace fs = std::filesystem;

// Two forms are accepted: an object with its keys in any order, or an array holding enabled and
// then port.
TEST(McpConfigReadTest, ObjectsAndPairsAreReadStrictly) {
  struct Case {
    std::string text;
    std::expected<McpConfig, std::string> expected;
  };
  const auto error = [](std::string text) { return std::unexpected(std::move(text)); };
  // An unknown key such as note is ignored, but a repeated known key is an error. The port takes
  // the full 16-bit range: 0 passes, while 70000 is refused rather than wrapped to 4464.
  const std::vector<Case> cases = {
      {R"({"enabled": true, "port": 40000})", McpConfig{true, 40000}},
      {R"({"port": 0, "enabled": false, "note": "x"})", McpConfig{false, 0}},
      {"[true, 36058]", McpConfig{true, 36058}},
      {R"({"enabled": true})", error("missing field `port`")},
      {R"({"port": 1})", error("missing field `enabled`")},
      {R"({"enabled": true, "port": 70000})", error("invalid value: integer `70000`, expected u16")},
      {R"({"enabled": true, "port": -1})", error("invalid value: integer `-1`, expected u16")},
      {R"({"enabled": "yes", "port": 1})", error("invalid type: string \"yes\", expected a boolean")},
      {R"({"enabled": true, "enabled": false, "port": 1})", error("duplicate key `enabled`")},
      {"[true]", error("invalid length 1, expected struct McpConfig with 2 elements")},
      {"true", error("invalid type: boolean `true`, expected struct McpConfig")},
  };
  for (const Case& c : cases) EXPECT_EQ(read_mcp_config(c.text), c.expected) << c.text;
  // For text that breaks off, only the failure is checked, not its wording.
  EXPECT_FALSE(read_mcp_config("{\"enabled\": true,"));
}

TEST(McpConfigReadTest, TheFileFormIsTwoPrettyKeysWithoutAFinalLineFeed) {
  EXPECT_EQ(write_mcp_config(McpConfig{true, 36058}), "{\n  \"enabled\": true,\n  \"port\": 36058\n}");
  EXPECT_EQ(to_json(McpConfig{}).dump(), R"({"enabled":false,"port":36058})");
}

class McpConfigFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return home.data_dir() / "mcp_config.json"; }

  test::TempHome home;
  test::LogCapture log;
};

TEST_F(McpConfigFileTest, NoFileGivesTheDefaultsAndMakesOnlyTheFolder) {
  auto config = load_mcp_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, (McpConfig{false, 36058}));
  EXPECT_TRUE(log.contains("[MCP] 配置文件不存在，使用默认配置"));
  // Finding the path is what makes the folder, so it exists even after a load that found no file.
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(McpConfigFileTest, SavingReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  // The old text is longer than the new one and has an extra key, so writing over it without
  // cutting the rest would leave a visible tail.
  test::write_text(home.data_dir() / "mcp_config.json", R"({"enabled": false, "port": 40000, "old": [1, 2, 3]})");
  ASSERT_TRUE(save_mcp_config_file(McpConfig{true, 36058}));
  EXPECT_EQ(test::read_text(file()), "{\n  \"enabled\": true,\n  \"port\": 36058\n}");
  EXPECT_TRUE(log.contains("[MCP] 配置已保存: enabled=true, port=36058"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.data_dir())) names.push_back(entry.path().filename());
  // The folder is listed in full, so a leftover temporary file under whatever name would be
  // noticed.
  EXPECT_EQ(names, std::vector<std::string>{"mcp_config.json"});

  auto loaded = load_mcp_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (McpConfig{true, 36058}));
  EXPECT_TRUE(log.contains("[MCP] 已加载配置: enabled=true, port=36058"));
}

TEST_F(McpConfigFileTest, AFileThatCannotBeReadOrUnderstoodIsAnErrorAndStaysAsItIs) {
  // The byte FF never occurs in valid UTF-8. It is reported as a failure to read, before the text
  // is parsed, while the missing key is a failure to parse.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"enabled": true})", "解析配置文件失败: missing field `port`"},
      {"{\"enabled\": true, \"port\": \"\xff\"}", "读取配置文件失败: stream did not contain valid UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    test::write_text(file(), text);
    EXPECT_EQ(load_mcp_config(), std::unexpected(error));
    EXPECT_EQ(test::read_text(file()), text);
  }
  fs::remove(file());
  // A folder in the file's place can be neither read nor replaced as a file, and unlike permission
  // bits this also holds for a root user.
  fs::create_directory(file());
  auto folder = load_mcp_config();
  ASSERT_FALSE(folder);
  // Only the prefix is compared, since the rest of the message depends on the cause.
  EXPECT_TRUE(folder.error().starts_with("读取配置文件失败: ")) << folder.error();
  auto saved = save_mcp_config_file(McpConfig{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("写入配置文件失败: ")) << saved.error();
}

TEST_F(McpConfigFileTest, AFolderThatCannotBeMadeIsNamed) {
  // A plain file stands where a folder is needed, so no folder can be made beneath it.
  const fs::path blocker = home.home() / "blocker";
  test::write_text(blocker, "a file where the data folder's parent should be");
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  auto path = mcp_config_path();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("创建配置目录失败: ")) << path.error();
  // Loading passes the path's error on unchanged, without a prefix of its own.
  EXPECT_EQ(load_mcp_config(), std::unexpected(path.error()));
}

}  // namespace
}  // namespace quorin::mcp
