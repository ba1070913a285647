#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/application.h"

namespace quorin::desktop {

class GtkAppWindow;
class PluginHost;

struct DesktopOptions {
  // Lets WebKitWebDriver drive the web views (`--automation`).
  bool automation = false;
  // Ends the event loop and starts the program anew (the page's process restart).
  std::function<void()> restart;
};

// The Linux desktop layer: the shared web context with the quorin:// scheme, the four
// windows with one web view each, the page bridge and the events to the pages. Lives on
// the event-loop thread after gtk_init.
class Desktop {
 public:
  Desktop(Application& app, DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Creates the windows in their configured order, adds them to the application, loads
  // the page in each and connects the application's events to the pages.
  void create_windows();

  // The desktop behind the framework operations; it lives as long as the Desktop.
  PluginHost& plugin_host();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "zh_CN.UTF-8", "zh_CN", "zh", "C" -> "zh-CN", "zh": the web view's preferred languages
// from the system locale names, most preferred first.
std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names);

// The local paths of the file URIs of a drop.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

}  // namespace quorin::desktop
