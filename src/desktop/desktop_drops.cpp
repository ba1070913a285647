// Files dragged from other applications and dropped on a page.
#include "desktop/desktop_impl.h"

namespace quorin::desktop {
namespace {

constexpr const char* kDragDropEvent = "quorin://drag-drop";

}  // namespace

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path) paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

// The stored URIs and the pending flag are reset before anything else can return, so one drop's
// files cannot turn up in the next. A drop without local files sends no event.
void Desktop::Impl::deliver_drop(View* v, int x, int y) {
  auto paths = dropped_paths(v->drag_uris);
  v->drag_uris.clear();
  v->drop_pending = false;
  if (paths.empty()) return;
  Json payload = {{"type", "drop"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  app.emit_to(std::string(v->config->label), kDragDropEvent, payload);
}

// The data and the drop can arrive in either order. Whichever handler runs second delivers: the
// drop handler if URIs are already stored, otherwise the data handler once drop_pending is set.
void Desktop::Impl::connect_drops(View* v, WebKitWebView* web_view) {
  g_signal_connect(
      web_view, "drag-data-received",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint, gpointer self) {
        auto* v = static_cast<View*>(self);
        gchar** uris = gtk_selection_data_get_uris(data);
        v->drag_uris.clear();
        // The array is null when the drag carries no URIs, hence the check on u itself.
        for (gchar** u = uris; u && *u; ++u) v->drag_uris.emplace_back(*u);
        g_strfreev(uris);
        if (v->drop_pending) v->owner->deliver_drop(v, x, y);
      }),
      v);
  g_signal_connect(web_view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) -> gboolean {
                     auto* v = static_cast<View*>(self);
                     // The data of the drag usually arrived while it moved over the view.
                     if (!v->drag_uris.empty())
                       v->owner->deliver_drop(v, x, y);
                     else
                       v->drop_pending = true;
                     // FALSE lets the signal go on to WebKit's own handling.
                     return FALSE;
                   }),
                   v);
}

}  // namespace quorin::desktop
