// Preloaded into a GTK program whose web views load their pages with webkit_web_view_load_uri
// (Quorin, bench/reference/four_views): follows each view's loading and, once FOUR_VIEWS
// distinct views (default 4) have finished loading, appends "loaded <wall-clock ms>" to the
// file named by QUORIN_PAGE_LOADS. The processes the program starts do not inherit it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef void* gpointer;
typedef unsigned long gulong;
typedef void (*GCallback)(void);
typedef gulong (*connect_fn)(gpointer, const char*, GCallback, gpointer, gpointer, int);
typedef void (*load_uri_fn)(gpointer, const char*);

enum { kLoadFinished = 3, kMaxViews = 16 };

static const char* out_path;
static int wanted = 4;
static gpointer seen[kMaxViews];
static int finished;

__attribute__((constructor)) static void start(void) {
  out_path = getenv("QUORIN_PAGE_LOADS");
  const char* views = getenv("FOUR_VIEWS");
  if (views && atoi(views) > 0) wanted = atoi(views);
  unsetenv("LD_PRELOAD");
}

static void on_load_changed(gpointer view, int event, gpointer data) {
  (void)data;
  if (event != kLoadFinished || finished >= wanted) return;
  for (int i = 0; i < finished; ++i)
    if (seen[i] == view) return;
  seen[finished++] = view;
  if (finished < wanted || !out_path) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  FILE* out = fopen(out_path, "a");
  if (!out) return;
  fprintf(out, "loaded %.3f\n", (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6);
  fclose(out);
}

void webkit_web_view_load_uri(gpointer view, const char* uri) {
  static load_uri_fn real;
  static connect_fn connect;
  static gpointer views[kMaxViews];
  if (!real) real = (load_uri_fn)dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!connect) connect = (connect_fn)dlsym(RTLD_DEFAULT, "g_signal_connect_data");
  int known = 0;
  for (int i = 0; i < kMaxViews && views[i]; ++i)
    if (views[i] == view) known = 1;
  if (!known && connect) {
    for (int i = 0; i < kMaxViews; ++i) {
      if (views[i]) continue;
      views[i] = view;
      connect(view, "load-changed", (GCallback)on_load_changed, NULL, NULL, 0);
      break;
    }
  }
  real(view, uri);
}
