/*
 * Routes a web view's text input through GTK while tying the input method to the toplevel's
 * GdkWindow. WebKit calls the class functions with keys, focus, caret area and surrounding text,
 * which go on to the GTK context; that context's signals come back re-emitted under WebKit's
 * names, and WebKit reads the composition through get_preedit. The toplevel's realize and
 * unrealize signals keep the client window current, so it is set only while that GdkWindow exists.
 */
#include "desktop/input_method_context.h"

#include <algorithm>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorin::desktop {
namespace {

// A WebKitInputMethodContext that hands everything to a GtkIMMulticontext (so the input method
// the user chose, GTK_IM_MODULE included, still serves the page) whose client window is the
// toplevel's.
struct ToplevelImContext {
  // Must stay the first member: GObject and self_of() cast between the parent and this struct by
  // address.
  WebKitInputMethodContext parent;
  // Owned: created in init and released in finalize.
  GtkIMContext* im;
  // Not owned; a weak pointer sets it to null when the view goes away first.
  GtkWidget* view;
  // The last text around the caret that the page reported, for the input method's questions.
  gchar* surrounding;
  // A byte index into the text, not a character count: after a leading "é" in UTF-8 it is 2.
  gint surrounding_cursor;
};

struct ToplevelImContextClass {
  WebKitInputMethodContextClass parent_class;
};

// The macro finds toplevel_im_context_init and toplevel_im_context_class_init by name, and defines
// the parent class pointer that finalize uses. GObject zero-fills instances, so the fields that
// init leaves alone start as null or 0.
G_DEFINE_TYPE(ToplevelImContext, toplevel_im_context, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

ToplevelImContext* self_of(WebKitInputMethodContext* context) { return reinterpret_cast<ToplevelImContext*>(context); }

GtkInputPurpose gtk_purpose(WebKitInputPurpose purpose) {
  switch (purpose) {
    case WEBKIT_INPUT_PURPOSE_DIGITS: return GTK_INPUT_PURPOSE_DIGITS;
    case WEBKIT_INPUT_PURPOSE_NUMBER: return GTK_INPUT_PURPOSE_NUMBER;
    case WEBKIT_INPUT_PURPOSE_PHONE: return GTK_INPUT_PURPOSE_PHONE;
    case WEBKIT_INPUT_PURPOSE_URL: return GTK_INPUT_PURPOSE_URL;
    case WEBKIT_INPUT_PURPOSE_EMAIL: return GTK_INPUT_PURPOSE_EMAIL;
    case WEBKIT_INPUT_PURPOSE_PASSWORD: return GTK_INPUT_PURPOSE_PASSWORD;
    // There is no default label, so a compiler can warn when an enum value is not handled; such a
    // value still falls through to free form.
    case WEBKIT_INPUT_PURPOSE_FREE_FORM: break;
  }
  return GTK_INPUT_PURPOSE_FREE_FORM;
}

// Translates flag by flag, so nothing depends on the two enums sharing bit values; a flag not
// listed here is dropped.
GtkInputHints gtk_hints(WebKitInputHints hints) {
  int out = GTK_INPUT_HINT_NONE;
  if (hints & WEBKIT_INPUT_HINT_SPELLCHECK) out |= GTK_INPUT_HINT_SPELLCHECK;
  if (hints & WEBKIT_INPUT_HINT_LOWERCASE) out |= GTK_INPUT_HINT_LOWERCASE;
  if (hints & WEBKIT_INPUT_HINT_UPPERCASE_CHARS) out |= GTK_INPUT_HINT_UPPERCASE_CHARS;
  if (hints & WEBKIT_INPUT_HINT_UPPERCASE_WORDS) out |= GTK_INPUT_HINT_UPPERCASE_WORDS;
  if (hints & WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES) out |= GTK_INPUT_HINT_UPPERCASE_SENTENCES;
  if (hints & WEBKIT_INPUT_HINT_INHIBIT_OSK) out |= GTK_INPUT_HINT_INHIBIT_OSK;
  return static_cast<GtkInputHints>(out);
}

// The page's purpose and hints (a password field above all) reach the input method.
void forward_content_type(GObject* object, GParamSpec*, gpointer) {
  auto* context = WEBKIT_INPUT_METHOD_CONTEXT(object);
  // Sends both properties whichever of them changed, so one handler serves both notify signals.
  g_object_set(self_of(context)->im, "input-purpose",
               gtk_purpose(webkit_input_method_context_get_input_purpose(context)), "input-hints",
               gtk_hints(webkit_input_method_context_get_input_hints(context)), nullptr);
}

void toplevel_im_context_init(ToplevelImContext* self) {
  self->im = gtk_im_multicontext_new();
  // The swapped connection passes self as the first argument, which is why these lambdas take only
  // the context.
  g_signal_connect_swapped(self->im, "preedit-start",
                           G_CALLBACK(+[](ToplevelImContext* s) { g_signal_emit_by_name(s, "preedit-started"); }),
                           self);
  g_signal_connect_swapped(self->im, "preedit-changed",
                           G_CALLBACK(+[](ToplevelImContext* s) { g_signal_emit_by_name(s, "preedit-changed"); }),
                           self);
  g_signal_connect_swapped(self->im, "preedit-end",
                           G_CALLBACK(+[](ToplevelImContext* s) { g_signal_emit_by_name(s, "preedit-finished"); }),
                           self);
  g_signal_connect(self->im, "commit", G_CALLBACK(+[](GtkIMContext*, const gchar* text, ToplevelImContext* s) {
                     g_signal_emit_by_name(s, "committed", text);
                   }),
                   self);
  g_signal_connect(self->im, "delete-surrounding",
                   G_CALLBACK(+[](GtkIMContext*, gint offset, gint n_chars, ToplevelImContext* s) -> gboolean {
                     g_signal_emit_by_name(s, "delete-surrounding", offset, static_cast<guint>(n_chars));
                     // TRUE tells the input method that the request was handled.
                     return TRUE;
                   }),
                   self);
  g_signal_connect(
      self->im, "retrieve-surrounding", G_CALLBACK(+[](GtkIMContext* im, ToplevelImContext* s) -> gboolean {
        // The stored text may still be null if the page has reported none; -1 lets GTK measure the
        // terminated string.
        gtk_im_context_set_surrounding(im, s->surrounding ? s->surrounding : "", -1, s->surrounding_cursor);
        return TRUE;
      }),
      self);
  g_signal_connect(self, "notify::input-purpose", G_CALLBACK(forward_content_type), nullptr);
  g_signal_connect(self, "notify::input-hints", G_CALLBACK(forward_content_type), nullptr);
}

void toplevel_im_context_finalize(GObject* object) {
  auto* self = reinterpret_cast<ToplevelImContext*>(object);
  // The weak pointer is the address of a field in this object, so it must be removed before the
  // memory is freed.
  if (self->view) g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
  // Comes before the unref: if something else still holds the GTK context, its signals must not
  // reach a dead object.
  g_signal_handlers_disconnect_by_data(self->im, self);
  g_object_unref(self->im);
  g_free(self->surrounding);
  // The parent's finalize goes last, because it ends in freeing the instance.
  G_OBJECT_CLASS(toplevel_im_context_parent_class)->finalize(object);
}

// The preedit text, its underlined segments as character offsets, and the caret in it.
void get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines, guint* cursor_offset) {
  gchar* preedit = nullptr;
  PangoAttrList* attrs = nullptr;
  gint cursor = 0;
  gtk_im_context_get_preedit_string(self_of(context)->im, &preedit, &attrs, &cursor);
  if (underlines) {
    *underlines = nullptr;
    const glong length = g_utf8_strlen(preedit, -1);
    PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
    do {
      auto* underline = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE));
      // In a do-while, continue jumps to the loop condition, so the iterator still advances past a
      // segment without underline.
      if (!underline || underline->value == PANGO_UNDERLINE_NONE) continue;
      gint start = 0, end = 0;
      pango_attr_iterator_range(it, &start, &end);
      // Pango ranges are in bytes and the last one may end at G_MAXINT, so both ends are clamped
      // to the string before conversion. For "かな", 6 bytes and 2 characters, a segment from byte 3
      // to G_MAXINT is clamped to 3..6 and becomes characters 1..2.
      const glong from = g_utf8_pointer_to_offset(preedit, preedit + std::min<gint>(start, strlen(preedit)));
      const glong to = g_utf8_pointer_to_offset(preedit, preedit + std::min<gint>(end, strlen(preedit)));
      if (to > from) *underlines = g_list_prepend(*underlines, webkit_input_method_underline_new(from, to));
    } while (pango_attr_iterator_next(it));
    pango_attr_iterator_destroy(it);
    // An input method that marks nothing still shows its composition as composition.
    if (!*underlines && length > 0) *underlines = g_list_prepend(nullptr, webkit_input_method_underline_new(0, length));
    *underlines = g_list_reverse(*underlines);
  }
  // GTK already counts this caret in characters, so it needs no conversion; a negative value
  // becomes 0.
  if (cursor_offset) *cursor_offset = static_cast<guint>(std::max(cursor, 0));
  // The caller takes ownership of the string if it asked for it; otherwise it is freed here, after
  // the underlines have been measured against it.
  if (text)
    *text = preedit;
  else
    g_free(preedit);
  pango_attr_list_unref(attrs);
}

void toplevel_im_context_class_init(ToplevelImContextClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = toplevel_im_context_finalize;
  auto* context = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
  // These lambdas capture nothing, so they convert to the plain function pointers of the class;
  // the instance comes in as the argument.
  context->set_enable_preedit = [](WebKitInputMethodContext* c, gboolean enabled) {
    gtk_im_context_set_use_preedit(self_of(c)->im, enabled);
  };
  context->get_preedit = get_preedit;
  // TRUE means that the input method consumed the key.
  context->filter_key_event = [](WebKitInputMethodContext* c, GdkEventKey* event) -> gboolean {
    return gtk_im_context_filter_keypress(self_of(c)->im, event);
  };
  context->notify_focus_in = [](WebKitInputMethodContext* c) { gtk_im_context_focus_in(self_of(c)->im); };
  context->notify_focus_out = [](WebKitInputMethodContext* c) { gtk_im_context_focus_out(self_of(c)->im); };
  context->notify_cursor_area = [](WebKitInputMethodContext* c, int x, int y, int width, int height) {
    ToplevelImContext* self = self_of(c);
    // The page gives view coordinates; the input method places its window from the client's.
    GtkWidget* toplevel = self->view ? gtk_widget_get_toplevel(self->view) : nullptr;
    // With the view at 10,20 inside the toplevel, a caret at 5,5 becomes 15,25. Without a view the
    // coordinates pass unchanged.
    if (toplevel) gtk_widget_translate_coordinates(self->view, toplevel, x, y, &x, &y);
    const GdkRectangle area{x, y, width, height};
    gtk_im_context_set_cursor_location(self->im, &area);
  };
  context->notify_surrounding = [](WebKitInputMethodContext* c, const gchar* text, guint length, guint cursor_index,
                                   guint) {
    ToplevelImContext* self = self_of(c);
    g_free(self->surrounding);
    // The reported length bounds the copy, and g_strndup terminates it, so later calls can pass -1
    // as the length.
    self->surrounding = g_strndup(text, length);
    self->surrounding_cursor = static_cast<gint>(cursor_index);
    // The text is also pushed at once, besides being kept for a later retrieve-surrounding.
    gtk_im_context_set_surrounding(self->im, self->surrounding, -1, self->surrounding_cursor);
  };
  context->reset = [](WebKitInputMethodContext* c) { gtk_im_context_reset(self_of(c)->im); };
}

void follow_realize(GtkWidget* window, ToplevelImContext* self) {
  // A widget has its GdkWindow only while realized; before that the client window is null.
  gtk_im_context_set_client_window(self->im, gtk_widget_get_realized(window) ? gtk_widget_get_window(window) : nullptr);
}

}  // namespace

void use_toplevel_input_method(WebKitWebView* web_view, GtkWindow* window) {
  auto* self = static_cast<ToplevelImContext*>(g_object_new(toplevel_im_context_get_type(), nullptr));
  self->view = GTK_WIDGET(web_view);
  // Pairs with the removal in finalize, whichever of view and context goes first.
  g_object_add_weak_pointer(G_OBJECT(web_view), reinterpret_cast<gpointer*>(&self->view));
  // The view holds the context; the context outlives neither the view nor its window.
  g_signal_connect_object(window, "realize", G_CALLBACK(follow_realize), self, G_CONNECT_AFTER);
  // This runs before GTK's own unrealize handler, so the input method lets go of the GdkWindow
  // while it still exists. Connecting with self as an object also drops the handler when the
  // context dies.
  g_signal_connect_object(window, "unrealize", G_CALLBACK(+[](GtkWidget*, ToplevelImContext* s) {
                            gtk_im_context_set_client_window(s->im, nullptr);
                          }),
                          self, static_cast<GConnectFlags>(0));
  // Covers a window that is already realized, whose realize signal has passed; for one that is
  // not, it sets null until the signal comes.
  follow_realize(GTK_WIDGET(window), self);
  webkit_web_view_set_input_method_context(web_view, WEBKIT_INPUT_METHOD_CONTEXT(self));
  // Gives up the reference from g_object_new, leaving the view's own to keep the context alive.
  g_object_unref(self);
}

}  // namespace quorin::desktop
