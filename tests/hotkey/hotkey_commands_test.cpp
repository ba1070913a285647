/*
 * Drives the hotkey commands through the dispatcher, as JSON in and JSON out, and checks their
 * effects. Setting a hotkey touches several places that must agree: the saved settings, the hotkey
 * in force in the app state, the registered shortcuts and the event sent out. The tests therefore
 * compare these after success and after refusal. Templates in the database take part because their
 * shortcuts can block a recording hotkey, and shortcuts->refuse makes a chosen registration fail.
 */
#include "hotkey/hotkey_commands.h"

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "database/connection.h"
#include "hotkey/hotkey_fixture.h"
#include "hotkey/recording_hotkey.h"

namespace quorin::hotkey {
namespace {

using test_support::chord;

class HotkeyCommandsTest : public test_support::HotkeyTest {
 protected:
  void SetUp() override {
    HotkeyTest::SetUp();
    register_commands(dispatcher, hotkeys);
    // One database per test process: emptied for each test.
    if (!database::get_connection()) ASSERT_TRUE(database::init_database());
    auto db = database::get_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("DELETE FROM prompt_templates"));
  }

  // Inserts the row directly, so the shortcut is stored exactly as given, even one such as "A+B"
  // that cannot be normalised. The bound strings are parameters and outlive step().
  void add_template(const std::string& id, const std::string& name, const std::string& shortcut) {
    auto db = database::get_connection();
    ASSERT_TRUE(db);
    auto stmt = (*db)->prepare(
        "INSERT INTO prompt_templates (id, name, content, shortcut, created_at, updated_at) VALUES (?1, ?2, 'p', ?3, "
        "1, 1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(id)));
    ASSERT_TRUE(stmt->bind(2, std::string_view(name)));
    ASSERT_TRUE(stmt->bind(3, std::string_view(shortcut)));
    ASSERT_TRUE(stmt->step());
  }

  // The payload is raw JSON text placed in the argument object: ["F3"] is sent as
  // {"payload":["F3"]}.
  Dispatcher::Answer set_hotkey(const std::string& payload) {
    return dispatcher.call("set_recording_hotkey", R"({"payload":)" + payload + "}");
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.event);
    return out;
  }

  Dispatcher dispatcher{app};
};

TEST_F(HotkeyCommandsTest, CapabilitiesNameAltAlone) {
  EXPECT_EQ(dispatcher.call("get_hotkey_capabilities").json,
            R"({"single_modifiers":["Alt"],"hold":true,"mouse_buttons":true,"desktop_shortcut":false,"session":"x11",)"
            R"("paste_target_known":true})");
}

TEST(HotkeyCapabilitiesTest, OfferOnlyWhatTheSessionCanGive) {
  using platform::session::HotkeySource;
  using platform::session::KeyInjector;
  struct Case {
    const char* what;
    bool wayland;
    HotkeySource hotkey;
    KeyInjector keys;
    const char* answer;
  };
  // The hotkey source alone does not decide the answer: X11 offers everything in an X11 session,
  // but under Wayland it loses hold, mouse buttons and lone modifiers, and desktop_shortcut turns
  // true. Under Wayland the paste target is known only in the sway row; the same virtual keyboard
  // with portal shortcuts gives false.
  const Case cases[] = {
      {"X11", false, HotkeySource::X11, KeyInjector::XTest,
       R"({"single_modifiers":["Alt"],"hold":true,"mouse_buttons":true,"desktop_shortcut":false,"session":"x11",)"
       R"("paste_target_known":true})"},
      {"Wayland, portal shortcuts and keys", true, HotkeySource::Portal, KeyInjector::Portal,
       R"({"single_modifiers":[],"hold":true,"mouse_buttons":false,"desktop_shortcut":false,"session":"wayland",)"
       R"("paste_target_known":false})"},
      {"Wayland, sway bindings and a virtual keyboard", true, HotkeySource::Sway, KeyInjector::VirtualKeyboard,
       R"({"single_modifiers":[],"hold":true,"mouse_buttons":false,"desktop_shortcut":false,"session":"wayland",)"
       R"("paste_target_known":true})"},
      {"Wayland, a virtual keyboard without sway", true, HotkeySource::Portal, KeyInjector::VirtualKeyboard,
       R"({"single_modifiers":[],"hold":true,"mouse_buttons":false,"desktop_shortcut":false,"session":"wayland",)"
       R"("paste_target_known":false})"},
      {"Wayland, only X11 windows", true, HotkeySource::X11, KeyInjector::Portal,
       R"({"single_modifiers":[],"hold":false,"mouse_buttons":false,"desktop_shortcut":true,"session":"wayland",)"
       R"("paste_target_known":false})"},
  };
  for (const Case& c : cases) {
    platform::session::SessionChoice session;
    session.wayland = c.wayland;
    session.hotkey = c.hotkey;
    session.keys = c.keys;
    // The dumped text is compared, so the order of the keys is part of the expected answer.
    EXPECT_EQ(get_hotkey_capabilities(session).dump(), c.answer) << c.what;
  }
}

TEST_F(HotkeyCommandsTest, SetRegistersSavesAndAnnounces) {
  test::LogCapture log;
  // A hotkey is already in force, so the set command has to replace it: F2 must be gone from the
  // registered list afterwards. This direct registration sends no event, which is why exactly one
  // is counted below.
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "F2"));
  auto answer = set_hotkey(R"({"hotkey":"Ctrl+Shift+A","unknown":1})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "true");
  EXPECT_EQ(settings::load_ui_settings().recording_hotkey, "shift+control+KeyA");
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"shift+control+KeyA"});
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, "recording-hotkey-updated");
  EXPECT_EQ(app.events()[0].payload, Json("shift+control+KeyA"));
  EXPECT_TRUE(log.contains("设置录音快捷键: shift+control+KeyA"));
  EXPECT_TRUE(log.contains("录音快捷键已更新并保存: shift+control+KeyA"));
  EXPECT_EQ(dispatcher.call("get_recording_hotkey").json, R"({"current":"shift+control+KeyA"})");

  // The payload may also be an array with the hotkey as its single element. A lone Alt is not
  // registered as a shortcut, so the list ends up empty once the old combination is removed.
  EXPECT_TRUE(set_hotkey(R"(["alt"])").ok);
  EXPECT_EQ(settings::load_ui_settings().recording_hotkey, "Alt");
  EXPECT_TRUE(shortcuts->registered().empty());
  EXPECT_EQ(app.events().back().payload, Json("Alt"));
}

TEST_F(HotkeyCommandsTest, RefusalsChangeNothing) {
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "F2"));
  // Registering does not save, so the stored value is set separately; the end of the test checks
  // both.
  store_hotkey("F2");
  // The conflict is found between normalised forms: "ctrl+shift+a" here and "Shift + Ctrl + A" in
  // the request both become "shift+control+KeyA".
  add_template("t1", "翻译", "ctrl+shift+a");
  add_template("t2", "坏", "A+B");
  // The flags after the key are shift, control and alt, so this refuses control+alt+KeyK.
  shortcuts->refuse(chord("KeyK", false, true, true), "快捷键 control+alt+KeyK 已被其他程序占用");
  test::LogCapture log;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hotkey":"  "})", "快捷键不能为空"},
      {R"({"hotkey":"shift"})", "暂不支持将 Shift 作为单修饰键"},
      {R"({"hotkey":"Ctrl"})", "Windows 平台单修饰键仅支持 Alt，Ctrl 不受支持"},
      {R"({"hotkey":"meta"})", "Windows 平台单修饰键仅支持 Alt，Win 不受支持"},
      {R"({"hotkey":"Ctrl+"})", "无法解析快捷键 Ctrl+: Found empty token while parsing hotkey: Ctrl+"},
      {R"({"hotkey":"Shift + Ctrl + A"})", "快捷键 shift+control+KeyA 已被模板「翻译」占用"},
      {R"({"hotkey":"ctrl+alt+k"})", "注册快捷键失败: 快捷键 control+alt+KeyK 已被其他程序占用"},
  };
  for (const auto& [payload, error] : cases) {
    auto answer = set_hotkey(payload);
    EXPECT_FALSE(answer.ok) << payload;
    EXPECT_EQ(answer.json, Json(error).dump()) << payload;
  }
  // A template shortcut that cannot be normalised blocks nothing; it is skipped with a log line,
  // one in total over the calls above.
  EXPECT_EQ(log.count_containing(
                "[快捷键] 跳过无法规范化的模板快捷键: template_id=t2, shortcut=A+B, error=无法解析快捷键 A+B"),
            1u);
  EXPECT_EQ(settings::load_ui_settings().recording_hotkey, "F2");
  EXPECT_EQ(app.state().current_hotkey.get(), "F2");
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"F2"}) << "the hotkey in force still works";
  EXPECT_TRUE(app.events().empty());

  // An empty array, too many elements, a missing field and a wrong type all fail while the
  // arguments are read. Only the start of the message is compared, as rfind from position 0
  // matches just there.
  for (const char* payload : {"[]", R"(["F3","F4"])", R"({"key":"F3"})", R"({"hotkey":3})"}) {
    auto answer = set_hotkey(payload);
    EXPECT_FALSE(answer.ok) << payload;
    EXPECT_EQ(Json::parse(answer.json)
                  .get<std::string>()
                  .rfind("invalid args `payload` for command `set_recording_hotkey`", 0),
              0u)
        << answer.json;
  }
  EXPECT_TRUE(set_hotkey(R"(["F3"])").ok);
}

TEST_F(HotkeyCommandsTest, GetRegistersTheStoredHotkeyOrFallsBackToF2) {
  store_hotkey("A+B");
  test::LogCapture log;
  EXPECT_EQ(dispatcher.call("get_recording_hotkey").json, R"({"current":"F2"})");
  EXPECT_TRUE(
      log.contains("[快捷键] 注册快捷键 A+B 失败: 无法解析快捷键 A+B: Invalid hotkey format: \"A+B\", an hotkey "
                   "should have the modifiers first and only one main key, for example: \"Shift + Alt + K\", "
                   "回退到默认值"));
  // The fallback to F2 is registered but not saved, so the stored text stays as it was.
  EXPECT_EQ(settings::load_ui_settings().recording_hotkey, "A+B");
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"F2"});
  // Each call registers the hotkey in force anew.
  EXPECT_EQ(dispatcher.call("get_recording_hotkey").json, R"({"current":"F2"})");
  EXPECT_EQ(shortcuts->calls(), (std::vector<std::string>{"register F2", "unregister F2", "register F2"}));

  // With F2 refused, the hotkey in force decides the result. MouseSide1 still succeeds, since it
  // needs no registered shortcut. A lone Ctrl is not supported, so F2 is tried in its place, and
  // the error reported is the one for F2.
  shortcuts->refuse(chord("F2"), "被占用");
  app.state().current_hotkey.set("MouseSide1");
  EXPECT_EQ(dispatcher.call("get_recording_hotkey").json, R"({"current":"MouseSide1"})");
  app.state().current_hotkey.set("Ctrl");
  auto failed = dispatcher.call("get_recording_hotkey");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, Json("注册快捷键失败: 被占用").dump());
}

// The setter saves the mode first, then registers the stored hotkey, not the one in force, and
// sends the refresh event last. A refused registration therefore leaves the new mode saved, F2
// still registered and no event sent.
TEST_F(HotkeyCommandsTest, HoldModeSetterRegistersAgainBeforeTheRefresh) {
  store_hotkey("ctrl+alt+k", true);
  ASSERT_TRUE(register_recording_hotkey(app, *hotkeys, "F2"));
  shortcuts->refuse(chord("KeyK", false, true, true), "快捷键 control+alt+KeyK 已被其他程序占用");
  test::LogCapture log;

  auto refused = dispatcher.call("set_hold_to_record_setting", R"({"enabled":false})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, Json("注册快捷键失败: 快捷键 control+alt+KeyK 已被其他程序占用").dump());
  EXPECT_FALSE(settings::load_ui_settings().hold_to_record) << "the mode stays saved";
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(log.contains("按住说话模式已设置为: 关闭"));
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"F2"});

  // Storing F2, which is not refused, lets the same command run to its end.
  store_hotkey("F2", false);
  auto answer = dispatcher.call("set_hold_to_record_setting", R"({"enabled":true})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(event_names(), std::vector<std::string>{"settings-state-updated"});
  EXPECT_TRUE(settings::load_ui_settings().hold_to_record);
  EXPECT_EQ(app.state().current_hotkey.get(), "F2");
}

}  // namespace
}  // namespace quorin::hotkey
