/*
 * Builds the tray icon with its fixed menu and turns menu choices and icon clicks into window
 * calls, a page event or an exit. create_tray hands over two callbacks: one picks the action by
 * item id, the other reacts to a left click. The two dispatcher commands let the widget ask about
 * the tray and quit without it. The callbacks keep the AppHandle by reference, so it must outlive
 * the tray.
 */
#include "menu_setup.h"

#include "common/log.h"

namespace quorin {
namespace {

constexpr const char* kTarget = "quorin_lib::menu_setup";

// Menu order, top to bottom.
constexpr desktop::TrayMenuItem kItems[] = {
    {"tray_show", "主窗口"},        {"tray_open_dict", "词典"},      {"tray_open_shortcuts", "快捷键"},
    {"tray_open_settings", "设置"}, {"tray_open_guide", "使用引导"}, {"tray_quit", "退出"},
};

}  // namespace

void show_widget_window(AppHandle& app) {
  auto w = app.get_window("widget");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
  (void)w->unminimize();
}

void show_settings_tab(AppHandle& app, const std::string& tab) {
  auto w = app.get_window("settings");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
  (void)w->unminimize();
  // The tab event follows the show calls, and a missing settings window skips it through the early
  // return above.
  app.emit("switch-settings-tab", Json(tab));
}

void show_onboarding_window(AppHandle& app) {
  auto w = app.get_window("onboarding");
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

// The ids compared here must match those in kItems; an id that matches no branch does nothing.
void on_tray_menu_event(AppHandle& app, std::string_view id, const ExitApp& quit_app) {
  if (id == "tray_show") {
    show_widget_window(app);
  } else if (id == "tray_open_dict") {
    show_settings_tab(app, "dictionary");
  } else if (id == "tray_open_shortcuts" || id == "tray_open_settings") {
    // Two menu items share this branch, so both open the "system" tab.
    show_settings_tab(app, "system");
  } else if (id == "tray_open_guide") {
    show_onboarding_window(app);
    logging::info(kTarget, "显示使用引导窗口");
  } else if (id == "tray_quit") {
    logging::info(kTarget, "用户通过托盘退出");
    quit_app(0);
  }
}

void on_tray_icon_event(AppHandle& app, const desktop::TrayIconEvent& event) {
  using desktop::TrayIconEvent;
  // The button state is not looked at: the press and the release of one click both show it.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left) show_widget_window(app);
}

void register_tray_commands(Dispatcher& d, std::function<const desktop::Tray*()> tray, ExitApp quit_app) {
  d.add("get_tray_status", RunMode::Direct, [tray = std::move(tray)](CommandContext&) -> CommandResult {
    const desktop::Tray* shown = tray();
    // The null test comes first, so host_found() is not called while there is no tray yet.
    return Json{{"hostFound", !shown || shown->host_found()}};
  });
  d.add("quit_app", RunMode::Direct, [quit_app = std::move(quit_app)](CommandContext& ctx) -> CommandResult {
    logging::info(kTarget, "用户通过小窗退出");
    // Answered first: the page's call ends before the event loop does.
    ctx.answer_later()(Json(nullptr));
    quit_app(0);
    return Json(nullptr);
  });
}

std::expected<std::unique_ptr<desktop::Tray>, std::string> create_tray(AppHandle& app, ExitApp quit_app) {
  return desktop::Tray::create(
      kItems, [&app, quit_app = std::move(quit_app)](std::string_view id) { on_tray_menu_event(app, id, quit_app); },
      [&app](const desktop::TrayIconEvent& event) { on_tray_icon_event(app, event); });
}

}  // namespace quorin
