#include <gtest/gtest.h>

#include <cstdlib>

#include <gtk/gtk.h>

#include "menu_setup.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

TEST(TrayHandlers, WindowsAndTabs) {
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

TEST(TrayHandlers, MissingWindowsDoNothing) {
  test::LogCapture log;
  test::FakeApp app;
  ExitApp exit = [](int) {};
  on_tray_menu_event(app, "tray_open_settings", exit);
  on_tray_menu_event(app, "tray_open_guide", exit);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"显示使用引导窗口"});

  auto widget = app.add_window("widget");
  on_tray_icon_click(app, TrayMouseButton::Right);
  on_tray_icon_click(app, TrayMouseButton::Middle);
  EXPECT_TRUE(widget->calls().empty());
  on_tray_icon_click(app, TrayMouseButton::Left);
  EXPECT_EQ(widget->calls(), (std::vector<std::string>{"show", "set_focus", "unminimize"}));
}

// The real menu: needs an X display (scripts/test starts Xvfb); no tray host is needed.
TEST(TrayMenu, ItemsInOrderAndQuit) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display";
  test::LogCapture log;
  test::FakeApp app;
  app.add_window("settings");
  std::vector<int> exits;
  auto tray = create_tray(app, [&](int code) { exits.push_back(code); });
  ASSERT_TRUE(tray) << tray.error();

  std::vector<std::string> texts;
  std::vector<GtkMenuItem*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER((*tray)->menu()));
  for (GList* c = children; c; c = c->next) {
    items.push_back(GTK_MENU_ITEM(c->data));
    texts.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
  }
  g_list_free(children);
  EXPECT_EQ(texts, (std::vector<std::string>{"主窗口", "词典", "快捷键", "设置", "使用引导", "退出"}));

  ASSERT_EQ(items.size(), 6u);
  gtk_menu_item_activate(items[1]);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, "switch-settings-tab");
  EXPECT_EQ(app.events()[0].payload, "dictionary");
  gtk_menu_item_activate(items[5]);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(log.contains("用户通过托盘退出"));
}

}  // namespace
}  // namespace quorin
