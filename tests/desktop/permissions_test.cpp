/*
 * Checks the yes-or-no rules that decide what a page may ask of the desktop. One rule joins the
 * operation key, the window label and whether the page is local; another decides from an address
 * whether a page belongs to the application. The last two judge the targets of open requests, and
 * they do not agree on every input. The rules are called directly with plain values, so no window
 * or bridge is needed.
 */
#include "desktop/permissions.h"

#include <gtest/gtest.h>

namespace quorin::desktop {
namespace {

TEST(PluginGrantTest, ByOperationWindowAndPage) {
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool granted;
  };
  // A grant needs all three parts to fit: a listed operation, a covered window and a local page.
  // The last two keys are incomplete, one without an operation and one without the "plugin:"
  // prefix, and match nothing. A grant alone does not make an operation available:
  // "plugin:fs|scope-app-index" passes here, yet the bridge still refuses it.
  const Case cases[] = {
      {"plugin:window|start_dragging", "widget", true, true},
      {"plugin:window|start_dragging", "settings", true, true},
      {"plugin:window|start_dragging", "floating_ball", true, true},
      {"plugin:window|start_dragging", "onboarding", true, true},
      {"plugin:window|hide", "settings", true, false},
      {"plugin:window|minimize", "widget", true, false},
      {"plugin:window|close", "onboarding", true, false},
      {"plugin:clipboard-manager|write_image", "settings", true, true},
      {"plugin:clipboard-manager|read_image", "settings", true, false},
      {"plugin:fs|scope-app-index", "settings", true, true},
      {"plugin:fs|remove", "settings", true, false},
      {"plugin:event|emit_to", "widget", true, true},
      {"plugin:dialog|save", "settings", true, true},
      {"plugin:shell|open", "settings", true, true},
      {"plugin:updater|download_and_install", "settings", true, true},
      {"plugin:updater|cancel", "settings", true, true},
      {"plugin:event|listen", "main", true, true},        // the unused pattern still matches its label
      {"plugin:event|listen", "other", true, false},      // a window outside the grant
      {"plugin:event|listen", "settings", false, false},  // a page of another origin
      {"plugin:event", "settings", true, false},
      {"event|listen", "settings", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugin_operation_granted(c.key, c.label, c.local), c.granted) << c.key << " from " << c.label;
}

TEST(AppOriginTest, OnlyOurScheme) {
  EXPECT_TRUE(is_app_origin("quorin://localhost/"));
  EXPECT_TRUE(is_app_origin("quorin://localhost"));
  EXPECT_TRUE(is_app_origin("quorin://localhost/settings?x=1"));
  // After the host name the address must end or go on with a path; here it goes on with more host
  // name, so it is another host.
  EXPECT_FALSE(is_app_origin("quorin://localhost.evil.example/"));
  EXPECT_FALSE(is_app_origin("quorin://other/"));
  EXPECT_FALSE(is_app_origin("https://localhost/"));
  EXPECT_FALSE(is_app_origin(""));
}

TEST(OpenChecksTest, ShellPatternAndOpenerSchemes) {
  struct Case {
    const char* target;
    bool shell;
    bool opener;
  };
  const Case cases[] = {
      {"https://example.com/docs", true, true},
      {"http://example.com", true, true},
      {"mailto:someone@example.com", true, true},
      {"tel:123456", true, true},
      {"file:///etc/passwd", false, false},
      {"/usr/bin/xterm", false, false},
      {"https://", false, true},
      {"javascript:alert(1)", false, false},
      {"HTTPS://example.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_open_allowed(c.target), c.shell) << c.target;
    EXPECT_EQ(opener_url_allowed(c.target), c.opener) << c.target;
  }
}

}  // namespace
}  // namespace quorin::desktop
