#pragma once

// An input method context for a web view whose client window is the view's toplevel window.
//
// WebKit's own context gives the input method the web view's child GdkWindow. GTK's XIM module
// (GTK's choice for a zh, ja or ko locale where no other input method is set) asks for that
// window's X id, which turns it into a native X window; a web view that draws without hardware
// acceleration keeps painting onto the toplevel beneath it, so the window stops showing what the
// page draws from the moment a text field takes the focus. The toplevel's own window is native
// already, and the view fills it, so the input method sees the same coordinates.
//
// Main thread only.

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace quorin::desktop {

// Gives `web_view`, the one child of `window`, such a context; it follows the window's realize.
void use_toplevel_input_method(WebKitWebView* web_view, GtkWindow* window);

}  // namespace quorin::desktop
