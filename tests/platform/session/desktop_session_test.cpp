/*
 * Checks how a session's offer becomes a choice of hotkey, clipboard and key-sending facility, and
 * how that offer is gathered. The first test builds offers by hand and compares the choice in its
 * one-line description, so it needs no desktop. The other two call the probe itself, which depends
 * on the process environment, so each arranges WAYLAND_DISPLAY and SWAYSOCK before the call.
 */
#include "platform/session/desktop_session.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin::platform::session {
namespace {

TEST(ChooseFacilitiesTest, EachRoleGoesToWhatTheSessionOffers) {
  const std::set<std::string> wlroots = {"wl_seat", "zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1"};
  struct Case {
    const char* what;
    SessionOffer offer;
    const char* chosen;
  };
  // Each offer lists, in order, a usable Wayland display, its globals, whether sway answers, then
  // the portal's shortcuts and its RemoteDesktop, where {} means not offered. In the GNOME case {}
  // leaves the hotkey to X11 while the 2 gives the keys to the portal.
  const Case cases[] = {
      {"no Wayland display: X11 throughout, whatever else answers",
       {false, wlroots, true, 1, 2},
       "x11: hotkey=x11, clipboard=x11, keys=xtest"},
      {"sway: its bindings, data-control and a virtual keyboard",
       {true, wlroots, true, {}, {}},
       "wayland: hotkey=sway, clipboard=data-control, keys=virtual-keyboard"},
      {"KDE Plasma: the portal's shortcuts and paste, data-control",
       {true, {"wl_seat", "zwlr_data_control_manager_v1"}, false, 1, 2},
       "wayland: hotkey=portal, clipboard=data-control, keys=portal"},
      {"GNOME: only RemoteDesktop; the X11 selection reaches Wayland windows",
       {true, {"wl_seat"}, false, {}, 2},
       "wayland: hotkey=x11, clipboard=x11, keys=portal"},
      // Where sway answers, it is the compositor: its bindings work, while the portal's
      // shortcuts may come from another desktop's backend that cannot serve here.
      {"sway's IPC wins over a portal's shortcuts",
       {true, wlroots, true, 1, 2},
       "wayland: hotkey=sway, clipboard=data-control, keys=virtual-keyboard"},
      {"nothing offered: X11 for the X11 windows",
       {true, {}, false, {}, {}},
       "wayland: hotkey=x11, clipboard=x11, keys=xtest"},
      {"protocols without a seat are of no use",
       {true, {"zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1"}, false, {}, {}},
       "wayland: hotkey=x11, clipboard=x11, keys=xtest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_facilities(c.offer).describe(), c.chosen) << c.what;
  }
}

TEST(ProbeSessionTest, WithoutAWaylandDisplayNothingElseIsAsked) {
  const char* saved = std::getenv("WAYLAND_DISPLAY");
  // The value is copied because the pointer from getenv may not outlive a change of the
  // environment.
  const std::string kept = saved ? saved : "";
  unsetenv("WAYLAND_DISPLAY");
  setenv("SWAYSOCK", "/nonexistent/sway.sock", 1);
  const SessionOffer offer = probe_session();
  EXPECT_FALSE(offer.wayland);
  EXPECT_FALSE(offer.sway_ipc);
  EXPECT_FALSE(offer.portal_global_shortcuts);
  unsetenv("SWAYSOCK");
  // A variable that was unset before stays unset instead of becoming empty.
  if (saved) setenv("WAYLAND_DISPLAY", kept.c_str(), 1);
}

TEST(ProbeSessionTest, AWaylandDisplayThatCannotBeUsedIsSaidAndTheSessionIsX11) {
  test::ScopedEnv env;
  env.set("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  env.set("SWAYSOCK", std::nullopt);
  test::LogCapture log;
  const SessionOffer offer = probe_session();
  EXPECT_FALSE(offer.wayland);
  // The match stops at the colon, so the reason after it may vary, but exactly one such message
  // must appear.
  EXPECT_EQ(log.count_containing("[桌面会话] Wayland 显示 \"/nonexistent/wayland-9\" 无法使用, 按 X11 会话处理: "), 1u)
      << testing::PrintToString(log.messages());
}

}  // namespace
}  // namespace quorin::platform::session
