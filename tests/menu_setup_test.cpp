/*
 * Drives the tray menu and tray icon handlers against a fake app whose windows record the calls
 * made on them. Menu ids go in as strings, and the results are read back from window calls,
 * emitted events, the captured log and a list filled by the exit callback. The icon test pairs raw
 * events with the calls expected on the widget window.
 */
#include "menu_setup.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

TEST(TrayHandlersTest, WindowsAndTabs) {
  test::LogCapture log;
  test::FakeApp app;
  auto widget = app.add_window("widget");
  auto settings = app.add_window("settings");
  auto guide = app.add_window("onboarding");
  std::vector<int> exits;
  ExitApp exit = [&](int code) { exits.push_back(code); };

  on_tray_menu_event(app, "tray_show", exit);
  EXPECT_EQ(widget->calls(), (std::vector<std::string>{"show", "set_focus", "unminimize"}));
  on_tray_menu_event(app, "tray_open_dict", exit);
  on_tray_menu_event(app, "tray_open_shortcuts", exit);
  on_tray_menu_event(app, "tray_open_settings", exit);
  // calls() accumulates over the test: three menu items at three window calls each give 9.
  EXPECT_EQ(settings->calls().size(), 9u);
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "switch-settings-tab");
  EXPECT_FALSE(events[0].label);
  EXPECT_EQ(events[0].payload, "dictionary");
  EXPECT_EQ(events[1].payload, "system");
  EXPECT_EQ(events[2].payload, "system");

  on_tray_menu_event(app, "tray_open_guide", exit);
  EXPECT_EQ(guide->calls(), (std::vector<std::string>{"show", "set_focus"}));
  on_tray_menu_event(app, "unknown", exit);
  EXPECT_TRUE(exits.empty());
  on_tray_menu_event(app, "tray_quit", exit);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"显示使用引导窗口", "用户通过托盘退出"}));
}

TEST(TrayHandlersTest, MissingWindowsDoNothing) {
  test::LogCapture log;
  test::FakeApp app;
  ExitApp exit = [](int) {};
  on_tray_menu_event(app, "tray_open_settings", exit);
  on_tray_menu_event(app, "tray_open_guide", exit);
  EXPECT_TRUE(app.events().empty());
  // The guide line is logged even with no window to show, so the log alone does not prove it
  // opened.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"显示使用引导窗口"});
}

TEST(TrayHandlersTest, OnlyLeftClicksShowTheWidget) {
  using E = desktop::TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // Press and release each count, so a left click that sends both shows the widget twice; a double
  // click event by itself does nothing.
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::State::Pressed}, true},
      {{E::Kind::Click, E::Button::Left, E::State::Released}, true},
      {{E::Kind::Click, E::Button::Right, E::State::Pressed}, false},
      {{E::Kind::Click, E::Button::Middle, E::State::Released}, false},
      {{E::Kind::DoubleClick, E::Button::Left}, false},
      {{E::Kind::Enter}, false},
      {{E::Kind::Move}, false},
      {{E::Kind::Leave}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A fresh app per case keeps recorded calls from carrying over.
    test::FakeApp app;
    auto widget = app.add_window("widget");
    on_tray_icon_event(app, cases[i].event);
    const auto expected =
        cases[i].shows ? std::vector<std::string>{"show", "set_focus", "unminimize"} : std::vector<std::string>{};
    EXPECT_EQ(widget->calls(), expected) << "case " << i;
  }
}

}  // namespace
}  // namespace quorin
