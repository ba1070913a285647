/*
 * Decides what a page may ask for, with fixed tables and text checks that change no state. An
 * operation passes when the page is local, its window label is listed and its key names a command
 * listed under its plugin; whatever matches no entry is refused. Separate checks compare an
 * address with the app's own origin, or with the schemes that the shell and opener operations
 * accept. All comparisons are case-sensitive.
 */
#include "desktop/permissions.h"

#include <algorithm>
#include <array>
#include <regex>

namespace quorin::desktop {
namespace {

// Compared as whole strings, with no wildcards: "main" matches, "main-2" does not. A window with a
// new label gets no operation until it is added here.
constexpr std::array<std::string_view, 5> kWindowPatterns = {"floating_ball", "main", "onboarding", "settings",
                                                             "widget"};

// `commands` only refers to the array its braces create. That array lives as long as the table
// because the entries are initialized in place; copying a grant does not copy the names.
struct PluginGrant {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The resolved grant, by plugin. What is listed here passes the gate; whether the
// program implements it is decided by the bridge.
const PluginGrant kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "framework_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"read_text", "write_image", "write_text"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
      "scope-app-index", "scope-app-recursive", "write_text_file"}},
    {"global-shortcut", {"register"}},
    {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    // `cancel` stops a running download from the update dialog.
    {"updater", {"cancel", "check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "start_dragging",
      "theme",
      "title"}},
};

// Splits the key at its first bar: "plugin:fs|mkdir" gives the plugin "fs" and the command
// "mkdir". Any further bar stays in the command, which then matches nothing. The first entry with
// the plugin's name settles the answer, so a second entry for the same plugin would never be
// consulted; add new commands to the existing one.
bool in_grant(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!key.starts_with(kPrefix)) return false;
  key.remove_prefix(kPrefix.size());
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const auto plugin = key.substr(0, bar);
  const auto command = key.substr(bar + 1);
  for (const auto& grant : kGrants)
    if (grant.plugin == plugin)
      return std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end();
  return false;
}

}  // namespace

bool plugin_operation_granted(std::string_view key, std::string_view window_label, bool local_page) {
  if (!local_page) return false;
  if (std::find(kWindowPatterns.begin(), kWindowPatterns.end(), window_label) == kWindowPatterns.end()) return false;
  return in_grant(key);
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  uri.remove_prefix(kAppOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

bool shell_open_allowed(std::string_view target) {
  // Compiled once, on first use. The pattern wants a word character right after the scheme and at
  // least one more character after that: "tel:12" passes, while "tel:1" and "tel:+49" do not.
  static const std::regex kPattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(target.begin(), target.end(), kPattern);
}

// Looks at the prefix alone and so accepts more than shell_open_allowed: "tel:+49" passes here.
bool opener_url_allowed(std::string_view url) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(scheme)) return true;
  return false;
}

}  // namespace quorin::desktop
