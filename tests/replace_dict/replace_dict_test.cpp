/*
 * Tests the replacement dictionary as it moves between a JSON file, the copy in the app state and
 * the text it is applied to. init_replace_dict reads or creates the file and leaves the state
 * alone, setup_app puts the result into the state, and store_postprocess_config cleans a payload,
 * saves it and updates the state. Failures are provoked with real file system objects such as
 * folders, a socket and /dev/full, so the expected texts carry Linux error numbers. File and state
 * are checked separately, because a refused save must leave both as they were.
 */
#include "replace_dict/replace_dict.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/log.h"
#include "core/application.h"
#include "core/dispatcher.h"
#include "fixtures/account_api_stand_in.h"
#include "http_utils/token_storage.h"
#include "lib.h"
#include "replace_dict/replace_dict_commands.h"
#include "replace_dict/replace_dict_file.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::replace_dict {
namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;

// Gives each test its own home folder, app and dispatcher. The order of the members matters: home
// is built first and destroyed last, and dispatcher takes app in its constructor, so it has to be
// declared after it.
class ReplaceDictTest : public ::testing::Test {
 protected:
  // Registering here lets tests reach the commands by name through dispatcher.call, the way the
  // JSON answers are checked below.
  ReplaceDictTest() : dispatcher(app) { register_commands(dispatcher); }

  std::filesystem::path file() const { return home.data_dir() / kFileName; }
  // Creates the data folder first, so a test can call this straight after removing the whole
  // folder.
  void write(const std::string& text) {
    std::filesystem::create_directories(home.data_dir());
    test::write_text(file(), text);
  }
  // Dereferences the decoded value without a check, so the JSON must have a shape the decoder
  // accepts. Refused shapes are covered by SavePayloadTest instead.
  static SaveReplaceDictPayload payload(const char* json) {
    return *decode_json<SaveReplaceDictPayload>(Json::parse(json));
  }

  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
};

// The exact bytes expected on disk after a first start: two-space indentation, rules in this
// order, non-ASCII text unescaped and no newline after the last brace.
const char* const kDefaultFile = R"({
  "case_insensitive": true,
  "replace_map": {
    "f二": "F2",
    "洗衣机": "袭击",
    "我的邮箱": "me@example.com",
    "翻译提示词": "请遵守“信达雅”的原则，将以下内容翻译成中文，保留原有格式，保留原意，同时做到不重不漏："
  }
})";

TEST_F(ReplaceDictTest, FirstStartWritesTheDefaultRules) {
  test::LogCapture log;
  auto config = init_replace_dict(app);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->case_insensitive);
  // ASSERT rather than EXPECT, since the later checks make little sense without the four rules.
  ASSERT_EQ(config->replace_map.size(), 4u);
  EXPECT_EQ(test::read_text(file()), kDefaultFile);
  // Compares the whole list, so an additional log line fails the test as much as a missing one.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[替换词典] 配置文件不存在，创建默认规则",
                                                      "[替换词典] 已写入默认规则，共 4 条"}));
  EXPECT_EQ(log.lines()[0].target, "quorin_lib::replace_dict");

  // A second start reads the file it wrote and logs nothing.
  test::LogCapture again;
  // The second result must equal the first, which shows that the written file reads back as the
  // same rules in the same order.
  EXPECT_EQ(init_replace_dict(app), config);
  EXPECT_TRUE(again.messages().empty());
}

// Setup must succeed whether or not the dictionary can be loaded. The first block ends the first
// Application before the second one starts on the same home folder.
TEST_F(ReplaceDictTest, SetupStoresTheDictionaryOrAnEmptyOne) {
  {
    test::LogCapture log;
    Application application(app.devices());
    ASSERT_TRUE(setup_app(application));
    EXPECT_TRUE(log.contains("替换词典已加载到内存，共 4 条规则"));
    EXPECT_EQ(application.state().replace_dict.get(), default_replace_dict());
  }
  // A dictionary path that cannot be read is logged and replaced by an empty dictionary.
  std::filesystem::remove(file());
  // A folder under the file's name can be opened but not read, which gives the "Is a directory"
  // error expected below.
  std::filesystem::create_directories(file());
  test::LogCapture log;
  Application application(app.devices());
  // A rule is put in memory beforehand. Without it the state would be empty anyway, and the test
  // could not tell whether setup had replaced it.
  application.state().replace_dict.set(ReplaceDictConfig{{{"old", "rule"}}, false});
  ASSERT_TRUE(setup_app(application));
  EXPECT_EQ(application.state().replace_dict.get(), ReplaceDictConfig{});
  // Looks for a line with both the right level and the exact text, so the same message logged as
  // an error would not count.
  bool warned = false;
  for (const auto& line : log.lines()) {
    if (line.level == logging::Level::Warn &&
        line.message == "加载替换词典失败: 读取配置失败: Is a directory (os error 21), 使用空配置") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

// The query does not behave like a first start: with no file it answers an empty map, not the four
// default rules, and leaves the disk alone.
TEST_F(ReplaceDictTest, GetWithoutFileAnswersEmptyAndCreatesNothing) {
  auto answer = dispatcher.call("get_postprocess_config");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"case_insensitive":true,"replace_map":{}})");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ReplaceDictTest, GetAnswersTheFileInItsOrder) {
  // "zz" stands before "aa" on purpose. Sorting the keys anywhere between file and answer would
  // turn the two around and fail the comparison.
  write(R"({"case_insensitive": false, "replace_map": {"zz": "1", "aa": "2"}})");
  auto answer = dispatcher.call("get_postprocess_config");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"case_insensitive":false,"replace_map":{"zz":"1","aa":"2"}})");
}

// Compares two ways of reading the same text. read_strict refuses values of the wrong type, while
// load_replace_dict_file still returns whatever can be used, so a false strict_ok goes together
// with a successful load.
TEST_F(ReplaceDictTest, FileReadings) {
  // Longer than the 32 characters a saved key may have, to show where that limit applies when
  // reading.
  const std::string key40(40, 'k');
  struct Case {
    std::string text;
    bool strict_ok;
    ReplaceDictConfig loaded;
  };
  // Where the strict reading succeeds, the file is taken as it stands: the 40-character key
  // survives and "b" stays before "a". Where it fails, the rules are salvaged: 5 becomes "5",
  // [1,2] becomes its JSON text, the keys b, a, c come out as a, b, c, and the 40-character key is
  // dropped while "n" stays. A repeated key keeps its first position with its last value, so x, y,
  // x gives x=3, y=2.
  const Case cases[] = {
      {R"({"replace_map": {"a": 1}})", false, {{{"a", "1"}}, true}},
      {R"({"case_insensitive": "yes", "replace_map": {"a": "b"}})", false, {{{"a", "b"}}, true}},
      {R"({"case_insensitive": null})", false, {{}, true}},
      {"null", false, {{}, true}},
      {"[1, 2, 3]", false, {{}, true}},
      {R"("text")", false, {{}, true}},
      {R"({"case_insensitive": false, "replace_map": {"b": [1,2], "a": true, "c": null}})",
       false,
       {{{"a", "true"}, {"b", "[1,2]"}, {"c", "null"}}, false}},
      {R"({"replace_map": {")" + key40 + R"(": "v"}})", true, {{{key40, "v"}}, true}},
      {R"({"replace_map": {")" + key40 + R"(": "v", "n": 5}})", false, {{{"n", "5"}}, true}},
      {R"({"replace_map": {"x": "1", "y": "2", "x": "3"}})", true, {{{"x", "3"}, {"y", "2"}}, true}},
      {R"({"case_insensitive": false, "case_insensitive": true})", false, {{}, true}},
      {R"([false, {"b": "1", "a": "2"}])", true, {{{"b", "1"}, {"a", "2"}}, false}},
      {"[]", true, {{}, true}},
      {" \r\n\t{\"other\": 1}\n ", true, {{}, true}},
      {R"({"replace_map": {"A": "1", "a": "2"}})", true, {{{"A", "1"}, {"a", "2"}}, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_strict(c.text).has_value(), c.strict_ok) << c.text;
    write(c.text);
    auto loaded = load_replace_dict_file(file());
    // The message calls loaded.error() only when the assertion fails, so it is not evaluated on a
    // successful load.
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
    EXPECT_EQ(*loaded, c.loaded) << c.text;
  }
}

// Wrong types can be salvaged, but text that is not one JSON document cannot. Here the load itself
// has to fail.
TEST_F(ReplaceDictTest, UnparsableFilesFail) {
  // An empty file, a byte order mark before the braces, a key without a value, and two documents
  // in a row.
  for (const std::string text :
       {std::string(), std::string("\xEF\xBB\xBF{}"), std::string("{\"a\": }"), std::string("{} {}")}) {
    write(text);
    auto loaded = load_replace_dict_file(file());
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().starts_with("配置 JSON 解析失败: ")) << loaded.error();
  }
  // The byte FF never occurs in UTF-8. It is reported as a read failure, with a different prefix
  // from the parse failures above, because the text is refused before any JSON is parsed.
  write("{\"replace_map\": {\"a\": \"\xFF\"}}");
  auto not_utf8 = load_replace_dict_file(file());
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("读取配置失败: ")) << not_utf8.error();
}

// A path that exists but cannot be opened: a socket (opening one fails with ENXIO).
void make_socket(const std::filesystem::path& path) {
  // The ASSERT macros return from this helper only, so the calling test goes on after a failure
  // here.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, not equal: strcpy also writes the terminating zero, which needs one more byte
  // in the fixed-size sun_path.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  // Binding is what creates the entry in the file system. It stays there after the descriptor is
  // closed, so the path still exists when the test loads it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Opening and reading fail apart: a folder opens but cannot be read.
TEST_F(ReplaceDictTest, ReadFailuresNameTheirStep) {
  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  // The lambdas only run inside the loop, after the path has been cleared, so building the table
  // touches nothing on disk.
  const Case cases[] = {
      {[&] { std::filesystem::create_directories(file()); }, "读取配置失败: Is a directory (os error 21)"},
      {[&] { make_socket(file()); }, "无法打开配置文件: No such device or address (os error 6)"},
      {[&] { write("{\"replace_map\": {\"a\": \"\xFF\"}}"); }, "读取配置失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // remove_all clears whatever the previous case left at the path, be it a folder, a socket or a
    // file.
    std::filesystem::remove_all(file());
    std::filesystem::create_directories(home.data_dir());
    c.arrange();
    auto loaded = load_replace_dict_file(file());
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

// Every step of a save reports its own failure and leaves the saved dictionary as it was.
TEST_F(ReplaceDictTest, SaveFailuresNameTheirStep) {
  // Two different things are at stake in each case: the error must name the step that failed, and
  // an old file must keep its content "{}".
  const ReplaceDictConfig config{{{"a", "b"}}, true};
  // The save writes its new content to this name beside the dictionary, so an obstacle placed here
  // hits the save before the real file is involved.
  const auto tmp = home.data_dir() / "postprocess.json.tmp";
  struct Case {
    std::function<void()> arrange;
    std::string error;
    bool tmp_left;  // a failed rename leaves the new content in the temporary file
  };
  // One obstacle for each step. A folder at the temporary path makes opening fail. A link to
  // /dev/full can be opened, but writing to it reports a full disk. A folder at the final path
  // lets the write succeed and makes the rename fail.
  const Case cases[] = {
      {[&] { std::filesystem::create_directories(tmp); }, "创建临时文件失败: Is a directory (os error 21)", false},
      {[&] { std::filesystem::create_symlink("/dev/full", tmp); },
       "写入临时文件失败: No space left on device (os error 28)", false},
      {[&] {
         // The loop has already written a regular file here, which must go before a folder can
         // take its name.
         std::filesystem::remove(file());
         std::filesystem::create_directories(file() / "blocked");
       },
       "替换配置文件失败: Is a directory (os error 21)", true},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder. remove_all deletes the link itself and does not
    // follow it, so /dev/full is unaffected.
    std::filesystem::remove_all(home.data_dir());
    write("{}");
    c.arrange();
    auto saved = save_replace_dict_file(file(), config);
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(saved.error(), c.error);
    // In the rename case a folder stands at this path, so there is no old content to compare.
    if (std::filesystem::is_regular_file(file())) EXPECT_EQ(test::read_text(file()), "{}");
    if (c.tmp_left) EXPECT_EQ(test::read_text(tmp), serialize_replace_dict(config));
  }

  std::filesystem::remove_all(home.data_dir());
  // A regular file in the middle of the path makes creating the parent folder impossible, which is
  // the step before the temporary file. Only the start of the message is checked here.
  test::write_text(home.home() / "not-a-folder", "");
  auto no_folder = save_replace_dict_file(home.home() / "not-a-folder" / "postprocess.json", config);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("创建配置目录失败: ")) << no_folder.error();
}

TEST_F(ReplaceDictTest, SaveReplacesTheFileThroughItsTemporaryFile) {
  write("{}");
  std::filesystem::create_directories(home.data_dir());
  // An existing temporary file must not stop the save, and none of its text may reach the
  // dictionary.
  test::write_text(home.data_dir() / "postprocess.json.tmp", "left over from a crash, longer than the new text");
  const ReplaceDictConfig config{{{"a", "b"}}, false};
  ASSERT_TRUE(save_replace_dict_file(file(), config));
  EXPECT_EQ(load_replace_dict_file(file()), config);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) names.push_back(e.path().filename());
  // A single name shows that the temporary file was moved into place and not copied, which would
  // have left both.
  EXPECT_EQ(names, std::vector<std::string>{"postprocess.json"});
}

TEST_F(ReplaceDictTest, WrittenFormRoundTrips) {
  // "b" comes before a key starting with "a" because save_replace_dict_file keeps the order it is
  // given. The sorting seen in other tests happens before this function, in the handling of a
  // payload.
  const ReplaceDictConfig config{{{"b", "x\ny"}, {"a\"q", "引号"}}, false};
  ASSERT_TRUE(save_replace_dict_file(file(), config));
  // Line breaks and quotes are escaped, while the Chinese text is written as plain UTF-8.
  EXPECT_EQ(test::read_text(file()),
            "{\n  \"case_insensitive\": false,\n  \"replace_map\": {\n    \"b\": \"x\\ny\",\n"
            "    \"a\\\"q\": \"引号\"\n  }\n}");
  EXPECT_EQ(load_replace_dict_file(file()), config);
  // A default-constructed configuration ignores case and has no rules, and an empty map is written
  // as {} on one line.
  ASSERT_TRUE(save_replace_dict_file(file(), ReplaceDictConfig{}));
  EXPECT_EQ(test::read_text(file()), "{\n  \"case_insensitive\": true,\n  \"replace_map\": {}\n}");
}

// Follows a payload through cleaning into both the file and the state, which must end up equal.
TEST_F(ReplaceDictTest, SaveCleansRulesAndSwapsTheDictionary) {
  struct Case {
    const char* payload;
    ReplaceDictConfig saved;
  };
  // Keys are trimmed, so "  a " collides with "a" and the later value "second" wins. A key of
  // nothing but white space, including the wide space U+3000, is dropped. \r\n and a lone \r both
  // become \n. When case is ignored, "ABC" and "abc" are one key and the later spelling stays;
  // when it matters, "B" and "b" both stay. The result is sorted by key, with capitals before
  // small letters.
  const Case cases[] = {
      {R"({"replace_map": {"  a ": "first", "a": "second"}})", {{{"a", "second"}}, true}},
      {R"({"replace_map": {" \u3000\t": "dropped", "k": "v"}})", {{{"k", "v"}}, true}},
      {R"({"replace_map": {"k": "x\r\ny\rz"}})", {{{"k", "x\ny\nz"}}, true}},
      {R"({})", {{}, true}},
      {R"({"case_insensitive": null, "replace_map": {"zz": "1", "aa": "2"}})", {{{"aa", "2"}, {"zz", "1"}}, true}},
      {R"([false, {"n": 1, "B": "b", "b": "c"}])", {{{"B", "b"}, {"b", "c"}, {"n", "1"}}, false}},
      {R"({"replace_map": {"ABC": "1", "abc": "2"}})", {{{"abc", "2"}}, true}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto stored = store_postprocess_config(app, payload(c.payload));
    ASSERT_TRUE(stored) << c.payload << ": " << stored.error().debug();
    EXPECT_EQ(app.state().replace_dict.get(), c.saved) << c.payload;
    EXPECT_EQ(load_replace_dict_file(file()), c.saved) << c.payload;
    // Both messages count the rules after cleaning: the first case sends two entries and must
    // report one.
    EXPECT_TRUE(
        log.contains(fmt::format("保存替换词典成功，已更新内存缓存，共 {} 条规则", c.saved.replace_map.size())));
    EXPECT_TRUE(log.contains(fmt::format("[替换词典] 数据清洗完成，有效条目: {} 条", c.saved.replace_map.size())));
  }
}

TEST_F(ReplaceDictTest, RefusedSaveWritesNothing) {
  ASSERT_TRUE(init_replace_dict(app));
  const std::string before = test::read_text(file());
  // The state is given a rule the file does not have. If the refused save reloaded or rewrote
  // either side, one of the two comparisons at the end would fail.
  const ReplaceDictConfig in_memory{{{"keep", "me"}}, true};
  app.state().replace_dict.set(in_memory);

  // One character over the limit of 32 for keys; the value of 300 is over the limit of 256.
  const std::string key33(33, 'k');
  const std::string value300(300, 'v');
  const std::string json = R"({"replace_map": {"z": ")" + value300 + R"(", ")" + key33 + R"(": "v"}})";
  auto refused = store_postprocess_config(app, payload(json.c_str()));
  ASSERT_FALSE(refused);
  // All problems are gathered into one message, joined by "; ", so the user can correct them in
  // one go. The key's problem comes first although "z" stands first in the payload.
  EXPECT_EQ(refused.error(), CommandError::make(3001, "error.validation.failed",
                                                "键过长(最大32字符): " + key33 + "; 值过长(最大256字符): " + value300));
  EXPECT_EQ(test::read_text(file()), before);
  EXPECT_EQ(app.state().replace_dict.get(), in_memory);
}

// A save the disk refuses: without an account service the save is the local file's alone, so
// the answer says the file could not be written; with one, the error code the service's
// other failures use. The disk's own error is in the details either way.
TEST_F(ReplaceDictTest, UnwritableFileSaysWhatFailed) {
  // The obstacle goes where the save puts its temporary file, except in the second case, which
  // blocks the final path.
  const auto tmp = home.data_dir() / "postprocess.json.tmp";
  const CommandError local =
      CommandError::make(5012, "error.file.write_failed", "无法保存词典文件，请检查磁盘空间和文件权限");
  const CommandError server = CommandError::make(5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试");
  // An empty service means that no account service is configured, which decides between the two
  // error codes.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> service;
    CommandError error;
    std::string details;
  };
  const Case cases[] = {
      {"a full disk", [&] { std::filesystem::create_symlink("/dev/full", tmp); }, std::nullopt, local,
       "写入临时文件失败: No space left on device (os error 28)"},
      {"a folder in the way", [&] { std::filesystem::create_directories(file() / "blocked"); }, std::nullopt, local,
       "替换配置文件失败: Is a directory (os error 21)"},
      {"a full disk, with an account service", [&] { std::filesystem::create_symlink("/dev/full", tmp); },
       test::kUnreachableApiBase, server, "写入临时文件失败: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    // Leaves neither a dictionary nor an obstacle from the case before, so every arrangement can
    // create its link or folder afresh.
    std::filesystem::remove_all(home.data_dir());
    std::filesystem::create_directories(home.data_dir());
    c.arrange();
    // Stays in force until the end of this iteration, so it covers the save below. Calling
    // store_postprocess_config directly needs no login even with a service configured; that check
    // belongs to the command.
    test::ApiBaseUrlOverride service{c.service};
    auto failed = store_postprocess_config(app, payload(R"({"replace_map": {"a": "b"}})"));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), CommandError(c.error).with_details(c.details)) << c.name;
    // The state changes only once the file has been written, so after a failed write it is still
    // the empty dictionary it began as.
    EXPECT_EQ(app.state().replace_dict.get(), ReplaceDictConfig{}) << c.name;
  }
  // The full disk's partial temporary file is gone with it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
}

// A signed-in user: a token whose expiry lies in 2100, sealed with the key of `keys`.
void sign_in(data_protection::KeyStore& keys) {
  // The value of exp is in seconds since 1970; 4102444800 is the start of the year 2100. A token
  // uses the URL form of base64, so below + becomes -, / becomes _ and the padding is removed.
  std::string payload = base64::encode(R"({"sub":"u1","exp":4102444800})");
  for (char& c : payload) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (payload.ends_with('=')) payload.pop_back();
  // Only the middle of the three parts is built here; the first and last are fixed text.
  ASSERT_TRUE(http_utils::save_token(keys, "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2lnbmF0dXJl", "Bearer"));
}

// Runs the command without calling sign_in. With no service configured, the login check must not
// stand in the way of a purely local save.
TEST_F(ReplaceDictTest, WithoutAnAccountServiceTheDictionarySavesWithoutALogin) {
  test::ApiBaseUrlOverride no_service{std::nullopt};
  ASSERT_TRUE(init_replace_dict(app));
  auto saved = dispatcher.call("save_postprocess_config", R"({"payload": {"replace_map": {"因位": "因为"}}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(app.state().replace_dict.get(), (ReplaceDictConfig{{{"因位", "因为"}}, true}));
  EXPECT_EQ(Json::parse(test::read_text(file()))["replace_map"], Json::parse(R"({"因位":"因为"})"));
}

// With a service configured, the command is first refused and then, with the same arguments,
// accepted after signing in. Only the stored token differs between the two calls.
TEST_F(ReplaceDictTest, SaveCommandNeedsALogin) {
  test::ApiBaseUrlOverride account_service{test::kUnreachableApiBase};
  ASSERT_TRUE(init_replace_dict(app));
  const std::string before = test::read_text(file());
  const char* args = R"({"payload": {"case_insensitive": false, "replace_map": {"zz": "1", "aa": "2"}}})";

  auto refused = dispatcher.call("save_postprocess_config", args);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(
      Json::parse(refused.json),
      CommandError::make(1105, "error.auth.unauthorized", "未授权的请求，请先登录").with_details("请先登录").to_json());
  EXPECT_EQ(test::read_text(file()), before);
  // The state is still empty even though the file holds the four default rules, because
  // init_replace_dict returns its result and does not store it.
  EXPECT_EQ(app.state().replace_dict.get(), ReplaceDictConfig{});

  // Uses the key store of the same app that runs the command, so the command can open the token
  // that is sealed here.
  sign_in(*app.fake_devices().key_store);
  auto saved = dispatcher.call("save_postprocess_config", args);
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "true");
  // The payload names "zz" first; the stored rules are sorted.
  const ReplaceDictConfig expected{{{"aa", "2"}, {"zz", "1"}}, false};
  EXPECT_EQ(app.state().replace_dict.get(), expected);
  EXPECT_EQ(Json::parse(dispatcher.call("get_postprocess_config").json),
            Json::parse(R"({"case_insensitive":false,"replace_map":{"aa":"2","zz":"1"}})"));

  const std::string key33(33, 'k');
  auto too_long =
      dispatcher.call("save_postprocess_config", R"({"payload": {"replace_map": {")" + key33 + R"(": "v"}}})");
  ASSERT_FALSE(too_long.ok);
  EXPECT_EQ(Json::parse(too_long.json),
            CommandError::make(3001, "error.validation.failed", "键过长(最大32字符): " + key33).to_json());
  // The refused key must not disturb the dictionary saved a moment ago.
  EXPECT_EQ(app.state().replace_dict.get(), expected);

  // An explicit null is no map, and the payload argument itself is required. Leaving replace_map
  // out of the payload is accepted, and means an empty dictionary.
  EXPECT_FALSE(dispatcher.call("save_postprocess_config", R"({"payload": {"replace_map": null}})").ok);
  EXPECT_FALSE(dispatcher.call("save_postprocess_config", R"({})").ok);
}

// The payload may be an object or an array with the fields in order. Unknown keys are ignored, but
// a third array element is refused; null is accepted for case_insensitive and not for replace_map.
TEST(SavePayloadTest, ShapesTheEditorMaySend) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"case_insensitive": false, "replace_map": {"a": 1}, "other": 2})", true},
      {R"([true])", true},
      {R"([])", true},
      {R"([null, {}])", true},
      {R"([true, {}, 3])", false},
      {R"({"replace_map": null})", false},
      {R"({"replace_map": ["a"]})", false},
      {R"({"case_insensitive": "yes"})", false},
      {R"("text")", false},
  };
  for (const auto& [json, ok] : cases) {
    EXPECT_EQ(decode_json<SaveReplaceDictPayload>(Json::parse(json)).has_value(), ok) << json;
  }
}

// Covers both paths: an empty dictionary returns the text unchanged and logs nothing, so the log
// only grows when something was replaced.
TEST_F(ReplaceDictTest, ApplyUsesTheStateDictionaryAndLogsReplacements) {
  {
    test::LogCapture log;
    EXPECT_EQ(apply_replace_dict(app.state(), "ABCdefAbC").text, "ABCdefAbC");
    EXPECT_TRUE(log.messages().empty());
  }
  app.state().replace_dict.set(ReplaceDictConfig{{{"abc", "X"}}, true});
  test::LogCapture log;
  // "ABC" and "AbC" both match "abc" when case is ignored, and "def" between them is copied as it
  // is: X, def, X, with a count of 2.
  const ReplaceResult r = apply_replace_dict(app.state(), "ABCdefAbC");
  EXPECT_EQ(r.text, "XdefX");
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[替换词典] 替换了 2 处", "[替换词典] 原文: ABCdefAbC",
                                                      "[替换词典] 结果: XdefX"}));
  const auto lines = log.lines();
  // The count is logged at Info, while the user's own text appears only at Debug.
  EXPECT_EQ(lines[0].level, logging::Level::Info);
  EXPECT_EQ(lines[1].level, logging::Level::Debug);
  EXPECT_EQ(lines[2].target, "quorin_lib::replace_dict");
}

}  // namespace
}  // namespace quorin::replace_dict
