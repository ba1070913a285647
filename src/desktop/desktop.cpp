#include "desktop/desktop.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "build_config.h"
#include "common/log.h"
#include "common/paths.h"
#include "desktop/app_icon.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/external_open.h"
#include "desktop/gtk_window.h"
#include "desktop/input_method_context.h"
#include "desktop/main_thread.h"
#include "desktop/monitor.h"
#include "desktop/permissions.h"
#include "desktop/plugin_commands.h"
#include "desktop/window_config.h"
#include "desktop/window_outline.h"
#include "platform/clipboard/png_codec.h"

namespace quorin::desktop {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::desktop";

// Only our origin runs scripts; no plugins, no frames.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; "
    "base-uri 'self'; form-action 'self'";

constexpr const char* kDragDropEvent = "quorin://drag-drop";

#ifdef NDEBUG
constexpr bool kDeveloperBuild = false;
#else
constexpr bool kDeveloperBuild = true;
#endif

std::string bridge_script(std::string_view label) {
  // The page's one door to the program. Arguments and answers travel as JSON text, so
  // WebKit never reorders object keys.
  return fmt::format(R"JS((function () {{
  const handler = window.webkit.messageHandlers.quorin;
  const bridge = {{}};
  Object.defineProperty(bridge, "label", {{ value: {}, enumerable: true }});
  Object.defineProperty(bridge, "invoke", {{
    enumerable: true,
    value: function (cmd, args) {{
      return handler.postMessage(JSON.stringify({{ cmd: cmd, args: args === undefined ? {{}} : args }}))
        .then(function (text) {{
          const answer = JSON.parse(text);
          if (answer.ok) return answer.value;
          throw answer.value;
        }});
    }}
  }});
  // The page's bridge module puts its dispatcher here.
  bridge.__event = function () {{}};
  Object.defineProperty(window, "__QUORIN__", {{ value: bridge, enumerable: false }});
}})();)JS",
                     to_compact_json(Json(std::string(label))));
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_asset(embedded_assets(), path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->bytes.size();
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  if (asset->mime_type == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

cairo_region_t* outline_region(Size size, const WindowOutline& outline) {
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : outline_pixels(size, outline)) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  return region;
}

GdkWMFunction window_functions(const WindowConfig& c) {
  int f = GDK_FUNC_MOVE;
  if (c.resizable) f |= GDK_FUNC_RESIZE;
  if (c.maximizable) f |= GDK_FUNC_MAXIMIZE;
  if (c.minimizable) f |= GDK_FUNC_MINIMIZE;
  if (c.closable) f |= GDK_FUNC_CLOSE;
  return static_cast<GdkWMFunction>(f);
}

}  // namespace

std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    if (name.empty() || name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
    std::string tag = name;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  return out;
}

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

struct Desktop::Impl : PluginHost {
  struct View {
    Impl* owner;
    const WindowConfig* config;
    std::shared_ptr<GtkAppWindow> window;
    std::vector<std::string> drag_uris;
    bool drop_pending = false;
    // When its web process ended unasked lately, for the limit on loading the page again.
    std::deque<std::chrono::steady_clock::time_point> process_ends;
    // Whether the window has a visual with an alpha channel, and whether the screen shows it.
    bool rgba = false;
    bool transparent = false;
  };

  Application& app;
  DesktopOptions options;
  WebKitWebContext* context = nullptr;
  GdkPixbuf* icon = nullptr;
  // While the windows are created: the view the later ones are related to (owned by its window).
  WebKitWebView* first_web_view = nullptr;
  std::vector<std::unique_ptr<View>> views;
  Bridge bridge;
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;

  Impl(Application& a, DesktopOptions o) : app(a), options(std::move(o)), bridge(a.dispatcher()) {}

  View* find_view(const std::string& label) {
    for (auto& v : views)
      if (v->config->label == label && v->window->gtk_window()) return v.get();
    return nullptr;
  }

  // --- framework operations -------------------------------------------------------------
  std::expected<void, std::string> start_dragging(const std::string& label) override {
    View* v = find_view(label);
    if (!v) return std::unexpected(fmt::format("window `{}` not found", label));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(v->window->gtk_window()));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return std::unexpected("no pointer device");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(v->window->gtk_window(), 1, x, y, gtk_get_current_event_time());
    return {};
  }

  std::expected<void, std::string> write_clipboard_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  }

  // Through the application's clipboard device, which keeps the image and answers other
  // applications from its own thread.
  std::expected<void, std::string> write_clipboard_image(const std::string& png) override {
    auto image = platform::clipboard::decode_png(png);
    if (!image) return std::unexpected(image.error());
    return app.devices().clipboard->write_image(*image);
  }

  GtkWindow* parent_of(const std::string& label) {
    View* v = find_view(label);
    return v ? v->window->gtk_window() : nullptr;
  }

  static void add_filters(GtkFileChooser* chooser, const Json& options) {
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& ext : f["extensions"])
          if (ext.is_string()) {
            // Case-insensitive extension match.
            std::string pattern = "*.";
            for (unsigned char c : ext.get<std::string>())
              pattern += std::isalpha(c) ? fmt::format("[{:c}{:c}]", std::tolower(c), std::toupper(c))
                                         : std::string(1, static_cast<char>(c));
            gtk_file_filter_add_pattern(filter, pattern.c_str());
          }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }

  static std::string string_option(const Json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // A file chooser of the window `label`: transient for it and kept above, so that the
  // always-on-top widget never covers it. Titled by the page (what it chooses).
  GtkFileChooser* new_chooser(const std::string& label, const Json& options, GtkFileChooserAction action,
                              const char* accept) {
    const std::string title = string_option(options, "title");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), parent_of(label), action,
                                                    g_dgettext("gtk30", "_Cancel"),
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    add_filters(GTK_FILE_CHOOSER(dialog), options);
    return GTK_FILE_CHOOSER(dialog);
  }

  void run_chooser(GtkFileChooser* chooser, bool multiple, Done done) {
    struct Pending {
      bool multiple;
      Done done;
    };
    auto* pending = new Pending{multiple, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       Json result(nullptr);
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         Json list = Json::array();
                         for (GSList* f = files; f; f = f->next) {
                           list.push_back(std::string(static_cast<char*>(f->data)));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                         if (p->multiple) result = list;
                         else if (!list.empty()) result = list[0];
                       }
                       auto done = std::move(p->done);
                       delete p;
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       done(result);
                     }),
                     pending);
    gtk_window_present(GTK_WINDOW(chooser));
  }

  void open_dialog(const std::string& label, const Json& options, Done done) override {
    const bool directory = options.value("directory", false);
    const bool multiple = options.value("multiple", false);
    GtkFileChooser* chooser =
        new_chooser(label, options, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                    g_dgettext("gtk30", "_Open"));
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    const std::string start = string_option(options, "defaultPath");
    if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
    run_chooser(chooser, multiple, std::move(done));
  }

  void save_dialog(const std::string& label, const Json& options, Done done) override {
    GtkFileChooser* chooser =
        new_chooser(label, options, GTK_FILE_CHOOSER_ACTION_SAVE, g_dgettext("gtk30", "_Save"));
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string start = string_option(options, "defaultPath");
    if (!start.empty()) {
      gchar* dir = g_path_get_dirname(start.c_str());
      gchar* base = g_path_get_basename(start.c_str());
      if (g_path_is_absolute(start.c_str()) && g_file_test(dir, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    }
    run_chooser(chooser, false, std::move(done));
  }

  void message_dialog(const std::string& label, const Json& args, Done done) override {
    const std::string kind = string_option(args, "kind");
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(label), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                               string_option(args, "message").c_str());
    const std::string title = string_option(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* pending = new Done(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       auto* p = static_cast<Done*>(data);
                       Done finish = std::move(*p);
                       delete p;
                       gtk_widget_destroy(GTK_WIDGET(d));
                       finish(Json(nullptr));
                     }),
                     pending);
    gtk_widget_show(dialog);
  }

  std::expected<void, std::string> open_external(const std::string& target) override {
    return open_with_system(target);
  }

  void restart() override {
    if (options.restart) options.restart();
  }

  // --- web views ------------------------------------------------------------------------
  void create_context() {
    auto data_dir = app_data_dir();
    const std::string base = data_dir ? (*data_dir / "webview").string() : std::string();
    WebKitWebsiteDataManager* data = base.empty()
        ? webkit_website_data_manager_new_ephemeral()
        : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                          (base + "/cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Our pages come from memory: a page cache and a large resource cache only cost memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    std::vector<std::string> names;
    for (const gchar* const* n = g_get_language_names(); *n; ++n) names.emplace_back(*n);
    auto languages = preferred_languages(names);
    if (!languages.empty()) {
      std::vector<const gchar*> list;
      list.reserve(languages.size() + 1);
      for (const auto& l : languages) list.push_back(l.c_str());
      list.push_back(nullptr);
      webkit_web_context_set_preferred_languages(context, list.data());
    }

    webkit_web_context_register_uri_scheme(context, "quorin", serve_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quorin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorin");

    if (options.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, build::kProductName);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(build::kVersion, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       // The session starts on an existing window: the widget, else the first one left.
                       auto* me = static_cast<Impl*>(data);
                       View* v = me->find_view("widget");
                       if (!v)
                         for (auto& other : me->views)
                           if (other->window->gtk_window()) v = other.get();
                       return v ? v->window->web_view() : nullptr;
                     }),
                     self);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<View*>(data);
    WebKitWebView* web_view = view->window->web_view();
    if (!web_view) return FALSE;
    const char* uri = webkit_web_view_get_uri(web_view);
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const std::string message = text ? text : "";
    g_free(text);

    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto answered = [reply, js](bool ok, std::string json) {
      post_to_main([reply, js, ok, json = std::move(json)] {
        const std::string text = fmt::format(R"({{"ok":{},"value":{}}})", ok, json);
        JSCValue* result = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
      });
    };
    view->owner->bridge.handle(std::string(view->config->label), uri ? uri : "", message, answered);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Never a new web view, never a page of another origin: links the user clicked go to
    // the system opener when their address passes the opener's checks.
    webkit_policy_decision_ignore(decision);
    const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? shell_open_allowed(target)
                                                                               : opener_url_allowed(target);
    if (clicked && allowed) {
      if (auto opened = open_with_system(target); !opened) logging::warn(kTarget, opened.error());
    } else {
      logging::warn(kTarget, fmt::format("navigation to {} refused", target));
    }
    return TRUE;
  }

  // The web process of a page ended without being asked to (it crashed, or went over the
  // memory limit): the window would stay blank and deaf to the program for good. Its page is
  // loaded again, with a new process, unless that keeps happening.
  static void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* v = static_cast<View*>(data);
    constexpr auto kWindow = std::chrono::minutes(1);
    constexpr size_t kMostLoads = 3;
    const auto now = std::chrono::steady_clock::now();
    auto& ends = v->process_ends;
    while (!ends.empty() && now - ends.front() > kWindow) ends.pop_front();
    ends.push_back(now);
    const std::string label(v->config->label);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "超出内存限制" : "崩溃";
    if (ends.size() > kMostLoads) {
      logging::error(kTarget, fmt::format("窗口 {} 的页面进程{}，一分钟内已重新加载 {} 次，不再重新加载", label, why,
                                          kMostLoads));
      return;
    }
    logging::warn(kTarget, fmt::format("窗口 {} 的页面进程{}，重新加载页面", label, why));
    webkit_web_view_load_uri(web_view, (std::string(kAppOrigin) + "/").c_str());
  }

  void deliver_drop(View* v, int x, int y) {
    auto paths = dropped_paths(v->drag_uris);
    v->drag_uris.clear();
    v->drop_pending = false;
    if (paths.empty()) return;
    Json payload = {{"type", "drop"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
    app.emit_to(std::string(v->config->label), kDragDropEvent, payload);
  }

  void connect_drops(View* v, WebKitWebView* web_view) {
    g_signal_connect(web_view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                    gpointer self) {
                       auto* v = static_cast<View*>(self);
                       gchar** uris = gtk_selection_data_get_uris(data);
                       v->drag_uris.clear();
                       for (gchar** u = uris; u && *u; ++u) v->drag_uris.emplace_back(*u);
                       g_strfreev(uris);
                       if (v->drop_pending) v->owner->deliver_drop(v, x, y);
                     }),
                     v);
    g_signal_connect(web_view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) -> gboolean {
                       auto* v = static_cast<View*>(self);
                       // The data of the drag usually arrived while it moved over the view.
                       if (!v->drag_uris.empty()) v->owner->deliver_drop(v, x, y);
                       else v->drop_pending = true;
                       return FALSE;
                     }),
                     v);
  }

  WebKitWebView* create_web_view(View* v) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorin", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quorin", G_CALLBACK(on_message), v);
    const std::string origin_pattern = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {origin_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(v->config->label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, kDeveloperBuild);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, kDeveloperBuild);
    // Four small pages gain nothing from GPU compositing, which costs about 90 MB where the
    // GL driver is a software one.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The later views are related to the first, so that the four pages share one web process
    // (a related view takes its context and automation flag from the first).
    auto* web_view =
        first_web_view
            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_web_view, "user-content-manager",
                                           content, "settings", settings, nullptr))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                           "settings", settings, "is-controlled-by-automation",
                                           options.automation ? TRUE : FALSE, nullptr));
    if (!first_web_view) first_web_view = web_view;
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
    g_signal_connect(web_view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    if (!kDeveloperBuild)
      g_signal_connect(web_view, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                      -> gboolean { return TRUE; }),
                       nullptr);
    connect_drops(v, web_view);
    return web_view;
  }

  // A resizable window starts no larger than the primary monitor's work area (what panels leave
  // free), and no smaller than its minimum.
  static Size fit_work_area(const WindowConfig& config) {
    Size size = config.size;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return size;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0) size.width = std::min(size.width, area.width);
    if (area.height > 0) size.height = std::min(size.height, area.height);
    if (config.min_size) {
      size.width = std::max(size.width, config.min_size->width);
      size.height = std::max(size.height, config.min_size->height);
    }
    return size;
  }

  // The size limits of the window manager's hints; a fixed-size window has its one size. The
  // minimum goes down to a smaller size that the window manager `given` the window.
  static void set_size_limits(GtkWindow* window, const WindowConfig& config, std::optional<Size> given = {}) {
    GdkGeometry hints{};
    int hint_mask = 0;
    if (config.min_size) {
      hints.min_width = given ? std::min(config.min_size->width, given->width) : config.min_size->width;
      hints.min_height = given ? std::min(config.min_size->height, given->height) : config.min_size->height;
      hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_size) {
      hints.max_width = config.max_size->width;
      hints.max_height = config.max_size->height;
      hint_mask |= GDK_HINT_MAX_SIZE;
    }
    if (!config.resizable) {
      hints.min_width = hints.max_width = config.size.width;
      hints.min_height = hints.max_height = config.size.height;
      hint_mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    }
    if (hint_mask) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
  }

  static void use_alpha_visual(GtkWindow* window, View* view) {
    // The visual cannot change once the window exists, and a compositor may come or go
    // later: every window gets the alpha channel, and show_transparency() decides what the
    // screen shows. Where it cannot show transparency the window puts white behind what the
    // page drew (the web view copies its pixels, alpha included), as a window without an alpha
    // channel would.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
      view->rgba = true;
      g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                               if (!static_cast<View*>(data)->transparent) {
                                 cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
                                 cairo_set_source_rgb(cr, 1, 1, 1);
                                 cairo_paint(cr);
                               }
                               return FALSE;
                             }),
                             view);
    }
  }

  void create_window(const WindowConfig& config) {
    auto view = std::make_unique<View>();
    view->owner = this;
    view->config = &config;

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(config.title).c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_icon(window, icon);
    const Size size = config.resizable ? fit_work_area(config) : config.size;
    gtk_window_set_default_size(window, size.width, size.height);
    set_size_limits(window, config);
    // A tiling window manager gives a window the tile, smaller than its minimum when the screen is
    // small. GTK would ask again and again for the minimum and hold back every frame until it got
    // it, which a tile never gives: the window takes the size it was given and keeps drawing.
    if (config.resizable && config.min_size)
      g_signal_connect(window, "configure-event",
                       G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* event, gpointer data) -> gboolean {
                         set_size_limits(GTK_WINDOW(w), *static_cast<const WindowConfig*>(data),
                                         Size{event->width, event->height});
                         return FALSE;
                       }),
                       const_cast<WindowConfig*>(&config));
    gtk_window_set_resizable(window, config.resizable);
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.position) gtk_window_move(window, config.position->x, config.position->y);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focusable);

    use_alpha_visual(window, view.get());
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       gdk_window_set_functions(gtk_widget_get_window(w),
                                                window_functions(*static_cast<const WindowConfig*>(data)));
                     }),
                     const_cast<WindowConfig*>(&config));

    WebKitWebView* web_view = create_web_view(view.get());
    // The page's background stays clear: a web view does not repaint what it drew on an
    // opaque background when that background becomes clear.
    if (view->rgba) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(web_view, &clear);
    }
    // A fixed-size window takes its size from its content.
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(web_view), config.size.width, config.size.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
    gtk_widget_show(GTK_WIDGET(web_view));
    // The page draws without hardware acceleration: an input method must not give the view a
    // native window of its own (see input_method_context.h).
    use_toplevel_input_method(web_view, window);

    view->window = std::make_shared<GtkAppWindow>(config, window, web_view);
    show_transparency(view.get());
    if (config.outline)
      g_signal_connect(window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* allocation, gpointer data) {
                         auto* v = static_cast<View*>(data);
                         if (!v->transparent) cut_to_outline(v, {allocation->width, allocation->height});
                       }),
                       view.get());
    const std::string label(config.label);
    view->window->on_destroyed([this, label] { app.remove_window(label); });
    app.add_window(view->window);
    webkit_web_view_load_uri(web_view, (std::string(kAppOrigin) + "/").c_str());
    // In a Wayland session the window manager of XWayland (sway's at least) gives the focus
    // to every window it manages when it maps, whatever the window says it accepts: a window
    // that must never take the focus and that no one resizes (the recording capsule) is left
    // unmanaged there, a notification that the compositor neither focuses nor tiles.
    const bool unmanaged = app.devices().session.wayland && !config.focusable && !config.resizable;
    if (unmanaged) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    // Every window exists on the display from the start, hidden ones unmapped.
    gtk_widget_realize(GTK_WIDGET(window));
    if (unmanaged) gdk_window_set_override_redirect(gtk_widget_get_window(GTK_WIDGET(window)), TRUE);
    if (config.visible) gtk_widget_show(GTK_WIDGET(window));
    views.push_back(std::move(view));
  }

  // A composited screen shows the page's transparent parts, so the page draws the window's
  // shape. Elsewhere they would show as an opaque box: the window paints white under the page
  // and is cut to the outline the page draws.
  static void show_transparency(View* v) {
    GtkWidget* window = GTK_WIDGET(v->window->gtk_window());
    if (!window) return;
    v->transparent = v->rgba && gdk_screen_is_composited(gtk_widget_get_screen(window));
    gtk_widget_queue_draw(window);
    if (v->transparent) {
      gtk_widget_shape_combine_region(window, nullptr);
      return;
    }
    // Before the window has been given a size it has its configured one.
    Size size{gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window)};
    if (!gtk_widget_get_realized(window)) size = v->config->size;
    cut_to_outline(v, size);
  }

  static void cut_to_outline(View* v, Size size) {
    GtkWidget* window = GTK_WIDGET(v->window->gtk_window());
    if (!window || !v->config->outline) return;
    cairo_region_t* region = outline_region(size, *v->config->outline);
    gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
  }

  // A compositor can start or stop while the program runs.
  void watch_compositing() {
    screen = gdk_screen_get_default();
    composited_handler = g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                            for (auto& v : static_cast<Impl*>(self)->views) show_transparency(v.get());
                                          }),
                                          this);
  }

  void deliver_event(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
    const std::string script = fmt::format("window.__QUORIN__&&window.__QUORIN__.__event({},{})",
                                           to_compact_json(Json(event)), to_compact_json(Json(to_compact_json(payload))));
    post_to_main([this, label, script] {
      for (auto& v : views) {
        WebKitWebView* web_view = v->window->web_view();
        if (!web_view || (label && *label != v->config->label)) continue;
        const char* uri = webkit_web_view_get_uri(web_view);
        if (!uri || !is_app_origin(uri)) continue;
        webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  ~Impl() override {
    app.set_event_sink(nullptr);
    app.set_desktop_services(nullptr, nullptr);
    if (composited_handler) g_signal_handler_disconnect(screen, composited_handler);
    for (auto& v : views)
      if (GtkWindow* w = v->window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(w));
    views.clear();
    if (icon) g_object_unref(icon);
    if (context) g_object_unref(context);
  }
};

Desktop::Desktop(Application& app, DesktopOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {
  set_main_thread();
  impl_->icon = create_app_icon();
  gtk_window_set_default_icon(impl_->icon);
  impl_->create_context();
}

Desktop::~Desktop() = default;

PluginHost& Desktop::plugin_host() { return *impl_; }

void Desktop::create_windows() {
  for (const auto& config : kWindows) impl_->create_window(config);
  impl_->watch_compositing();
  impl_->first_web_view = nullptr;
  impl_->app.set_event_sink([impl = impl_.get()](const std::optional<std::string>& label, const std::string& event,
                                                 const Json& payload) { impl->deliver_event(label, event, payload); });
  impl_->app.set_desktop_services(
      [] {
        return run_on_main([] { return std::expected<std::optional<MonitorInfo>, std::string>(primary_monitor_info()); },
                           std::expected<std::optional<MonitorInfo>, std::string>(
                               std::unexpected(std::string("the event loop has ended"))));
      },
      [](std::function<void()> work) { post_to_main(std::move(work)); });
}

}  // namespace quorin::desktop
