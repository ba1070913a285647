// The smallest program that shows four pages the way Quorin does: a GTK3 window per page,
// one web context with the document-viewer cache model, the later views related to the
// first so that the four share one web process, no hardware acceleration, each view loading
// the same tiny page from a custom scheme served from memory. Prints "loaded" once the four
// pages have finished loading, then runs until it is ended.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

#define VIEWS 4

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>view</title></head>"
    "<body><p>view</p></body></html>";

static int finished;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++finished == VIEWS) {
    printf("loaded\n");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "view", serve, NULL, NULL);

  WebKitWebView* first = NULL;
  for (int i = 0; i < VIEWS; ++i) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitWebView* view =
        first ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings, NULL))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, NULL));
    g_object_unref(settings);
    if (!first) first = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(view, "view://page/");
    gtk_widget_realize(window);
    // The first window shows, the others stay hidden, as the program's.
    if (i == 0) gtk_widget_show(window);
  }
  gtk_main();
  return 0;
}
