#include <cstdlib>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "menu_setup.h"
#include "support/fake_app.h"
#include "support/session_bus.h"
#include "support/test_env.h"

namespace quorin {
namespace {

// The real menu: needs an X display (scripts/test starts Xvfb); no tray host is needed. The
// desktop's own session bus is hidden, so that its StatusNotifier watcher does not take the icon.
TEST(TrayMenuTest, ItemsInOrderAndQuit) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display";
  test::NoSessionBus no_bus;
  test::LogCapture log;
  test::FakeApp app;
  app.add_window("settings");
  std::vector<int> exits;
  auto tray = create_tray(app, [&](int code) { exits.push_back(code); });
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->host(), desktop::Tray::Host::XEmbed);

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

// The icon's own button events: a left click (press and release) shows the widget, the
// extra event of a double click and the other buttons do not.
TEST(TrayMenuTest, IconButtonEvents) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display";
  struct Case {
    GdkEventType type;
    guint button;
    size_t shows;
  };
  test::NoSessionBus no_bus;
  const Case cases[] = {
      {GDK_BUTTON_PRESS, GDK_BUTTON_PRIMARY, 1},  {GDK_BUTTON_RELEASE, GDK_BUTTON_PRIMARY, 1},
      {GDK_2BUTTON_PRESS, GDK_BUTTON_PRIMARY, 0}, {GDK_BUTTON_PRESS, GDK_BUTTON_SECONDARY, 0},
      {GDK_BUTTON_RELEASE, GDK_BUTTON_MIDDLE, 0},
  };
  for (const auto& c : cases) {
    test::FakeApp app;
    auto widget = app.add_window("widget");
    auto tray = create_tray(app, [](int) {});
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_NE((*tray)->icon(), nullptr);
    GdkEvent* event = gdk_event_new(c.type);
    event->button.button = c.button;
    const char* signal = c.type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event";
    gboolean handled = FALSE;
    g_signal_emit_by_name((*tray)->icon(), signal, event, &handled);
    gdk_event_free(event);
    EXPECT_EQ(widget->calls().size(), 3 * c.shows) << "event type " << c.type << ", button " << c.button;
  }
}

}  // namespace
}  // namespace quorin
