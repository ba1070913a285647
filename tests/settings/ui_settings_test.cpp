/*
 * Tests how the user interface settings are read from and written to ui_settings.json. Loading
 * cannot fail for the caller: a missing file gives the defaults silently, and a damaged one gives
 * them with a single warning and is left as it is. Saving does report errors, and it replaces the
 * file as a whole, so a reader running at the same time sees a complete record. The same decoder
 * also serves JSON that arrives as a command argument.
 */
#include "settings/ui_settings.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin::settings {
namespace {

// load_ui_settings and save_ui_settings take no path, so file() has to name the place they find by
// themselves under the temporary home.
class UiSettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.data_dir() / "ui_settings.json"; }
  test::TempHome home;
};

// The comparison is exact, including the order of the keys and the missing newline at the end. The
// array form of the record relies on the same order.
TEST_F(UiSettingsTest, SavingTheDefaultsWritesTheTwelveKeysInTwoSpaceForm) {
  ASSERT_TRUE(save_ui_settings(UiSettings{}));
  EXPECT_EQ(test::read_text(file()),
            "{\n  \"recording_hotkey\": \"F2\",\n  \"save_dataset\": false,\n  \"dataset_dir\": \"dataset\",\n"
            "  \"remove_trailing_period\": false,\n  \"hold_to_record\": true,\n  \"convert_chinese_number\": false,\n"
            "  \"floating_ball_enabled\": true,\n  \"filter_filler_words\": false,\n  \"mute_on_recording\": false,\n"
            "  \"asr_model_type\": \"ParaformerChinese\",\n  \"keep_microphone_alive\": false,\n"
            "  \"keep_output_in_clipboard\": false\n}");
}

TEST_F(UiSettingsTest, MissingFileGivesDefaultsSilentlyAndIsNotCreated) {
  test::LogCapture log;
  EXPECT_EQ(load_ui_settings(), UiSettings{});
  EXPECT_TRUE(log.lines().empty());
  // Loading creates the folder but not the file, so the defaults are not fixed on disk before the
  // user changes something.
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Covers what the reader tolerates without a warning: missing fields, unknown keys, white space at
// the end and the array form.
TEST_F(UiSettingsTest, ReadsWhatTheFileHoldsAndDefaultsTheRest) {
  UiSettings hold_off;
  hold_off.hold_to_record = false;
  UiSettings from_array;
  from_array.recording_hotkey = "Ctrl+Space";
  from_array.save_dataset = true;
  // Texts are taken over unchecked: an empty hotkey, an unknown model name and spaces around a
  // folder all stay as written.
  UiSettings texts_as_they_stand;
  texts_as_they_stand.recording_hotkey = "";
  texts_as_they_stand.asr_model_type = "什么模型";
  texts_as_they_stand.dataset_dir = " 数据 ";
  struct Case {
    const char* content;
    UiSettings expected;
  };
  // "Save_Dataset" differs from the known key in its capitals, so it counts as unknown and
  // save_dataset stays false. In the array form the first two places are recording_hotkey and
  // save_dataset, and the rest keep their defaults.
  const Case cases[] = {
      {"{}", UiSettings{}},
      {"{\"hold_to_record\": false}", hold_off},
      {"{\"hold_to_record\": false, \"theme\": {\"x\": [1, null]}, \"Save_Dataset\": true}\n\t ", hold_off},
      // Only a repeated known key fails the record: unknown ones go with whatever they hold.
      {R"({"hold_to_record":false,"x":1,"x":2})", hold_off},
      {R"({"theme": {"a": 1, "a": [{"b": 1, "b": 2}]}, "hold_to_record": false, "theme": null})", hold_off},
      {"[\"Ctrl+Space\", true]", from_array},
      {"[]", UiSettings{}},
      {R"({"recording_hotkey": "", "asr_model_type": "什么模型", "dataset_dir": " 数据 "})", texts_as_they_stand},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    test::write_text(file(), c.content);
    EXPECT_EQ(load_ui_settings(), c.expected) << c.content;
    EXPECT_TRUE(log.lines().empty()) << c.content;
  }
}

// Any error fails the whole record, the warning names it, and the file is left for the
// user to repair.
TEST_F(UiSettingsTest, MalformedFileGivesAllDefaultsWithAWarningAndStaysUntouched) {
  // Several cases hold a valid "hold_to_record": false next to the error. The default is true, so
  // a reader that kept the good fields would be caught. The long array has 13 entries for 12
  // fields, and null is no substitute for a text.
  const char* cases[] = {
      "{\"hold_to_record\": false, \"save_dataset\": \"true\"}",
      "{\"hold_to_record\": false, \"hold_to_record\": false}",
      "\xEF\xBB\xBF{\"hold_to_record\": false}",
      "{\"hold_to_record\": false, \"recording_hotkey\": null}",
      "{\"hold_to_record\": false, \"recording_hotkey\": 2}",
      "{\"hold_to_record\": false} x",
      "[\"F2\", false, \"dataset\", false, true, false, true, false, false, \"ParaformerChinese\", false, false, 1]",
      "[\"F2\", \"yes\"]",
      "\"F2\"",
      "",
  };
  for (const char* content : cases) {
    test::LogCapture log;
    test::write_text(file(), content);
    EXPECT_EQ(load_ui_settings(), UiSettings{}) << content;
    auto lines = log.lines();
    // Guards the lines[0] accesses below, and shows that one bad file gives exactly one warning.
    ASSERT_EQ(lines.size(), 1u) << content;
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    EXPECT_EQ(lines[0].target, "quorin_lib::hotkey");
    EXPECT_TRUE(lines[0].message.starts_with("[UI配置] 解析配置文件失败: ")) << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with(", 使用默认值")) << lines[0].message;
    // Loading must not write the defaults over a file the user may still want to correct.
    EXPECT_EQ(test::read_text(file()), content);
  }
}

// The warning gives both the value found and the type expected, so the user can find the mistake
// in the file.
TEST_F(UiSettingsTest, WrongTypeWarningNamesTheProblem) {
  test::LogCapture log;
  test::write_text(file(), "{\"save_dataset\": \"true\"}");
  load_ui_settings();
  EXPECT_TRUE(log.contains("[UI配置] 解析配置文件失败: invalid type: string \"true\", expected a boolean, 使用默认值"));
}

// Invalid UTF-8 is reported as a failure to read, with a different text from the parse failures
// above, although the result is the default record in both cases.
TEST_F(UiSettingsTest, BytesThatAreNotUtf8AreAReadFailure) {
  test::LogCapture log;
  test::write_text(file(), "{\"recording_hotkey\": \"\xFF\"}");
  EXPECT_EQ(load_ui_settings(), UiSettings{});
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[UI配置] 读取配置文件失败: stream did not contain valid UTF-8, 使用默认值"});
}

// A save writes only the known fields, so "theme" is lost as soon as the loaded record is written
// back. The dataset folder is stored as plain UTF-8, without escapes.
TEST_F(UiSettingsTest, SaveRoundTripsDropsUnknownKeysAndWritesUtf8) {
  test::write_text(file(), "{\"theme\": \"dark\", \"mute_on_recording\": true}");
  UiSettings s = load_ui_settings();
  EXPECT_TRUE(s.mute_on_recording);
  s.dataset_dir = "我的数据";
  s.keep_output_in_clipboard = true;
  ASSERT_TRUE(save_ui_settings(s));
  const std::string text = test::read_text(file());
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_NE(text.find("\"dataset_dir\": \"我的数据\""), std::string::npos);
  EXPECT_EQ(load_ui_settings(), s);
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.data_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Both operations have to bring the folder back by themselves. It is removed again before the save
// so that the load cannot have done the work for it.
TEST_F(UiSettingsTest, SaveRecreatesADeletedDataDirectory) {
  std::filesystem::remove_all(home.data_dir());
  EXPECT_EQ(load_ui_settings(), UiSettings{});
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  std::filesystem::remove_all(home.data_dir());
  ASSERT_TRUE(save_ui_settings(UiSettings{}));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

// Unlike a load, a save hands its error to the caller, who must know that the change was not kept.
TEST_F(UiSettingsTest, SaveIntoAnUnwritablePlaceReportsTheFile) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  auto saved = save_ui_settings(UiSettings{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("写入 ui_settings.json 失败: ")) << saved.error();
}

// With both variables gone, no data folder can be worked out. That is logged as an error and not
// as a warning, and the caller still gets a usable record.
TEST_F(UiSettingsTest, WithoutADataDirectoryLoadLogsAnErrorAndGivesDefaults) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  test::LogCapture log;
  EXPECT_EQ(load_ui_settings(), UiSettings{});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_TRUE(lines[0].message.starts_with("[UI配置] 无法解析路径: 获取应用数据目录失败: ")) << lines[0].message;
}

// A reader running while settings are saved sees the old or the new record, never a
// partly written file that would make it fall back to the defaults.
TEST_F(UiSettingsTest, ConcurrentReaderNeverSeesAPartialFile) {
  // The two records differ in a long text and in a flag, so a mixture of them equals neither. The
  // 4000 characters make the file large enough for a partial write to be noticed.
  UiSettings a;
  a.recording_hotkey = std::string(4000, 'a');
  UiSettings b;
  b.recording_hotkey = std::string(4000, 'b');
  b.hold_to_record = false;
  ASSERT_TRUE(save_ui_settings(a));
  test::LogCapture log;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Begins with b because a is already on disk, so every save changes the content.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(save_ui_settings(i % 2 ? a : b));
    done = true;
  });
  size_t reads = 0;
  size_t torn = 0;
  // Runs until the writer is done and at least 300 reads have been made, so reading overlaps the
  // whole series of saves even if one side is faster.
  while (!done || reads < 300) {
    const UiSettings s = load_ui_settings();
    // The defaults match neither record, so a fallback after a damaged read counts as torn too.
    // The empty log below confirms that no load had to warn.
    torn += !(s == a || s == b);
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_TRUE(log.lines().empty());
}

// Here the record arrives as parsed JSON and not as a file. Missing and unknown keys are treated
// as in the file, but a wrong type is returned as an error and is not replaced by the defaults.
TEST(UiSettingsJsonTest, ArgumentFormUsesTheSameRulesAndTheReplyKeepsKeyOrder) {
  auto parsed = decode_json<UiSettings>(Json::parse(R"({"floating_ball_enabled": false, "x": 1})"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->floating_ball_enabled);
  EXPECT_FALSE(decode_json<UiSettings>(Json::parse(R"({"floating_ball_enabled": "no"})")));
  // A value that is neither an object nor an array is refused as a whole, and the message names
  // what was found.
  EXPECT_EQ(decode_json<UiSettings>(Json(3)).error(), "invalid type: integer `3`, expected struct UiSettings");
  // The reply has the same keys in the same order as the file, only without white space.
  EXPECT_EQ(to_compact_json(ui_settings_to_json(UiSettings{})),
            R"({"recording_hotkey":"F2","save_dataset":false,"dataset_dir":"dataset","remove_trailing_period":false,)"
            R"("hold_to_record":true,"convert_chinese_number":false,"floating_ball_enabled":true,)"
            R"("filter_filler_words":false,"mute_on_recording":false,"asr_model_type":"ParaformerChinese",)"
            R"("keep_microphone_alive":false,"keep_output_in_clipboard":false})");
}

}  // namespace
}  // namespace quorin::settings
