// The web context with the quorin:// scheme, and the web views: the page's messages, its
// navigation and the end of its web process.
#include <algorithm>
#include <cstdio>

#include <libsoup/soup.h>

#include "build_config.h"
#include "common/log.h"
#include "common/paths.h"
#include "desktop/assets.h"
#include "desktop/desktop_impl.h"
#include "desktop/external_open.h"
#include "desktop/main_thread.h"
#include "desktop/permissions.h"

namespace quorin::desktop {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::desktop";

// Only our origin runs scripts; no plugins, no frames.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; "
    "base-uri 'self'; form-action 'self'";

#ifdef NDEBUG
// Decides whether the pages get the web inspector, console output on stdout and a context menu.
constexpr bool kDeveloperBuild = false;
#else
constexpr bool kDeveloperBuild = true;
#endif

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
  // g_bytes_new copies the data, so the stream stays valid after asset goes out of scope at the
  // end of this function, when WebKit may still be reading.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  // The policy goes out with documents only; scripts, styles and images are governed by the policy
  // of the page that loads them.
  if (asset->mime_type == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  // The response takes ownership of the headers, so they are not released below, unlike the
  // response, the stream and the bytes.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Decides where a view may go. TRUE tells WebKit that the decision was made here, FALSE leaves it
// to the default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // This must come first: a response decision is not a navigation decision, so the cast below
  // would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // The type is tested too, so a request for a new window is not let through even for the
  // application's own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Never a new web view, never a page of another origin: links the user clicked go to
  // the system opener when their address passes the opener's checks.
  webkit_policy_decision_ignore(decision);
  // The two kinds of request have separate address checks: one for links that ask for a new
  // window, one for navigation within the view.
  const bool allowed =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? shell_open_allowed(target) : opener_url_allowed(target);
  // Both conditions are needed, so a redirect or a script cannot start the system opener.
  // Everything else is logged as refused.
  if (clicked && allowed) {
    if (auto opened = open_with_system(target); !opened) logging::warn(kTarget, opened.error());
  } else {
    logging::warn(kTarget, fmt::format("navigation to {} refused", target));
  }
  return TRUE;
}

}  // namespace

std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    // Names with an encoding or a modifier are dropped instead of trimmed, because GLib lists the
    // plain form as well: "zh_CN.UTF-8" is followed by "zh_CN".
    if (name.empty() || name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
    std::string tag = name;
    std::replace(tag.begin(), tag.end(), '_', '-');
    // Repeats are skipped, and the first occurrence keeps its place in the order of preference.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  return out;
}

// Sets up the context that the first web view is created with. The storage location is fixed at
// construction, and the scheme has to be registered before a page is loaded from it.
void Desktop::Impl::create_context() {
  auto data_dir = app_data_dir();
  const std::string base = data_dir ? (*data_dir / "webview").string() : std::string();
  // Without a data directory the web views still work, but keep their website data in memory.
  WebKitWebsiteDataManager* data =
      base.empty() ? webkit_website_data_manager_new_ephemeral()
                   : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                     (base + "/cache").c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  // Our pages come from memory: a page cache and a large resource cache only cost memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); *n; ++n) names.emplace_back(*n);
  auto languages = preferred_languages(names);
  if (!languages.empty()) {
    // GLib-style string lists end with a null pointer, hence the extra slot. The entries point
    // into languages, which has to stay unchanged until the call below.
    std::vector<const gchar*> list;
    list.reserve(languages.size() + 1);
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }

  webkit_web_context_register_uri_scheme(context, "quorin", serve_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is not one WebKit knows: these calls make it count as secure for mixed-content
  // checks and allow CORS requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorin");

  // The context has to allow automation before a session can start; create_web_view marks the
  // first view as controlled to match.
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void Desktop::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, build::kProductName);
  // Parts that sscanf cannot read keep their zero, so "1.2" is reported as 1.2.0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(build::kVersion, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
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

// Receives a page's message and hands it to the bridge. TRUE promises WebKit an answer, which may
// come after this function has returned; FALSE, for a window already gone, leaves the message
// unhandled.
gboolean Desktop::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto* view = static_cast<View*>(data);
  WebKitWebView* web_view = view->window->web_view();
  if (!web_view) return FALSE;
  const char* uri = webkit_web_view_get_uri(web_view);
  // A message that is not a string is passed on as empty text, so the page still gets its answer
  // from the bridge.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const std::string message = text ? text : "";
  g_free(text);

  // WebKit's reply object and the script context must outlive this call, so each gets a reference
  // that is given back after the answer is sent.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // May be called from any thread, so the script objects are touched only in the posted work. It
  // must be called exactly once: that work releases both references.
  auto answered = [reply, js](bool ok, std::string json) {
    post_to_main([reply, js, ok, json = std::move(json)] {
      // The value is inserted as it is and so must already be JSON text: ok with [1,2] gives
      // {"ok":true,"value":[1,2]}.
      const std::string text = fmt::format(R"({{"ok":{},"value":{}}})", ok, json);
      JSCValue* result = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      g_object_unref(js);
      webkit_script_message_reply_unref(reply);
    });
  };
  // The address is read from the view itself and not from the message, so a page cannot claim
  // another origin.
  view->owner->bridge.handle(std::string(view->config->label), uri ? uri : "", message, answered);
  return TRUE;
}

// The web process of a page ended without being asked to (it crashed, or went over the
// memory limit): the window would stay blank and deaf to the program for good. Its page is
// loaded again, with a new process, unless that keeps happening.
void Desktop::Impl::on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  // An end that the program itself asked for is not a failure and is not counted.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* v = static_cast<View*>(data);
  constexpr auto kWindow = std::chrono::minutes(1);
  constexpr size_t kMostLoads = 3;
  const auto now = std::chrono::steady_clock::now();
  // The times belong to the View, so each window has its own count. Entries older than a minute
  // are dropped from the front, which works because they are added in order of time.
  auto& ends = v->process_ends;
  while (!ends.empty() && now - ends.front() > kWindow) ends.pop_front();
  ends.push_back(now);
  const std::string label(v->config->label);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "超出内存限制" : "崩溃";
  // With ends at 0, 10 and 20 seconds the page is loaded again each time, and a fourth at 30 makes
  // four entries and stops it. A fourth at 65 seconds finds the first one expired, leaving three,
  // and loads again.
  if (ends.size() > kMostLoads) {
    logging::error(kTarget,
                   fmt::format("窗口 {} 的页面进程{}，一分钟内已重新加载 {} 次，不再重新加载", label, why, kMostLoads));
    return;
  }
  logging::warn(kTarget, fmt::format("窗口 {} 的页面进程{}，重新加载页面", label, why));
  // Loads the entry page, whatever address the view showed before.
  webkit_web_view_load_uri(web_view, (std::string(kAppOrigin) + "/").c_str());
}

// Builds one web view with its message channel, start script, settings and signal handlers. The
// content manager and settings are prepared first because they are handed over at construction.
// The View must outlive the web view, since the handlers keep its plain pointer.
WebKitWebView* Desktop::Impl::create_web_view(View* v) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorin", nullptr);
  // The detail after "::" must be the name registered above, or the page's messages reach no
  // handler.
  g_signal_connect(content, "script-message-with-reply-received::quorin", G_CALLBACK(on_message), v);
  // The pattern limits the bridge script to the application's own pages, and the injection flags
  // limit it to the top frame, before the page's scripts run.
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
  auto* web_view = first_web_view
                       ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_web_view,
                                                      "user-content-manager", content, "settings", settings, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(
                             WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
                             settings, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  // A borrowed pointer without a reference; create_windows clears it once all the windows exist.
  if (!first_web_view) first_web_view = web_view;
  // The view holds its own references to the settings and the content manager.
  g_object_unref(settings);
  g_object_unref(content);

  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
  // Returning null refuses to create a second web view, in addition to the policy handler ignoring
  // new-window requests.
  g_signal_connect(web_view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // In release builds the handler returns TRUE, which keeps WebKit's context menu from opening.
  if (!kDeveloperBuild)
    g_signal_connect(web_view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  connect_drops(v, web_view);
  return web_view;
}

}  // namespace quorin::desktop
