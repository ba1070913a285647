// A small native Wayland window for the tests: it maps a surface, takes the keyboard focus and
// prints what it sees on standard output, one line each:
//   "ready"           once it has the focus (and, with --set, owns the clipboard)
//   "paste:<text>"    when Ctrl+V is pressed: the clipboard's text, read as any client would
//   "primary:<text>"  when Shift+Insert is pressed: the primary selection's text, as a terminal
//                     pastes it
//   "selection:<text>" with --print-selection: the clipboard's text each time the selection
//                     changes while it has the focus (and when it gets the focus)
//   "key:<keysym>"    with --keys, for every key pressed while it has the focus ("key:F2")
// With `--set TEXT` it puts TEXT on the clipboard itself when it gets the focus; with
// `--app-id ID` its window has that app_id, as a terminal's has ("foot").
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "primary-selection-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

// The window keeps this size whatever the compositor proposes, because toplevel_configure ignores
// the width and height it is given.
#define WIDTH 200
#define HEIGHT 100
// The clipboard and primary readers ask for exactly this type without looking at the list the
// owner offers, so an owner has to serve it for its text to show up.
static const char* const kTextMime = "text/plain;charset=utf-8";

// One instance lives on main's stack and is the data pointer of every listener. Handlers run only
// inside wl_display_dispatch or a roundtrip, on the one thread, so no field needs a lock. main
// fills in the globals and devices first; keyboard, keymap, clipboard and focus state then follow
// from events.
struct client {
  struct wl_display* display;
  struct wl_compositor* compositor;
  struct wl_shm* shm;
  struct xdg_wm_base* wm_base;
  struct wl_seat* seat;
  struct wl_data_device_manager* data_manager;
  struct wl_data_device* data_device;
  struct wl_surface* surface;
  struct wl_keyboard* keyboard;
  struct xkb_context* xkb;
  struct xkb_keymap* keymap;
  struct xkb_state* state;
  // The current clipboard offer, owned here and destroyed when another replaces it; null means
  // there is nothing to paste.
  struct wl_data_offer* selection;
  struct zwp_primary_selection_device_manager_v1* primary_manager;
  struct zwp_primary_selection_offer_v1* primary;
  // Non-null while this client owns the clipboard. print_clipboard then answers from set_text, and
  // keyboard_enter makes no second source.
  struct wl_data_source* own_source;
  const char* set_text;
  bool print_selection;
  // Raised by device_selection and source_cancelled, lowered by main's loop, so printing happens
  // outside the handlers.
  bool selection_changed;
  bool print_keys;
  // Set at the first focus and never cleared, so "ready" is printed once even if the focus leaves
  // and returns.
  bool ready;
  bool closed;
};

// The flush matters because stdout is fully buffered when it is a pipe: without it a test waiting
// for a line would not see it while the client runs.
static void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

static struct wl_buffer* white_buffer(struct client* c) {
  // Four bytes a pixel: 200 * 4 = 800 bytes a row, and 800 * 100 = 80000 bytes in all.
  const int stride = WIDTH * 4, size = stride * HEIGHT;
  int fd = memfd_create("paste-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) exit(2);
  void* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // All bytes 0xff make every pixel white; XRGB8888 ignores the top byte.
  memset(pixels, 0xff, size);
  munmap(pixels, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(c->shm, fd, size);
  struct wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, WIDTH, HEIGHT, stride, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive on the compositor's side, so neither the pool object
  // nor our descriptor is needed after this.
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

// A compositor may treat a window that leaves its pings unanswered as hung.
static void wm_ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

// Runs for the first time in answer to main's commit without a buffer. xdg-shell forbids attaching
// a buffer before the first configure, and the acknowledgement has to precede the commit it
// applies to. This first commit with a buffer is what maps the window, and only then can it get
// the keyboard focus.
static void surface_configure(void* data, struct xdg_surface* surface, uint32_t serial) {
  struct client* c = data;
  xdg_surface_ack_configure(surface, serial);
  wl_surface_attach(c->surface, white_buffer(c), 0, 0);
  wl_surface_damage(c->surface, 0, 0, WIDTH, HEIGHT);
  wl_surface_commit(c->surface);
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static void toplevel_configure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* s) {
  (void)d, (void)t, (void)w, (void)h, (void)s;
}
// Only raises the flag: main's loop checks it after the current dispatch and the program then
// exits with 0.
static void toplevel_close(void* data, struct xdg_toplevel* t) {
  (void)t;
  ((struct client*)data)->closed = true;
}
static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure,
                                                                 .close = toplevel_close};

static void source_target(void* d, struct wl_data_source* s, const char* m) { (void)d, (void)s, (void)m; }
// Another client is pasting our text. Closing the descriptor is what tells the reader that the
// text is complete.
static void source_send(void* data, struct wl_data_source* s, const char* mime, int32_t fd) {
  (void)s, (void)mime;
  struct client* c = data;
  if (write(fd, c->set_text, strlen(c->set_text)) < 0) perror("write");
  close(fd);
}
// Another client has taken the clipboard. Clearing own_source makes print_clipboard read the new
// owner's offer from now on, and lets a later keyboard_enter put the --set text back.
static void source_cancelled(void* data, struct wl_data_source* s) {
  struct client* c = data;
  if (c->own_source == s) {
    c->own_source = NULL;
    c->selection_changed = true;
  }
  wl_data_source_destroy(s);
}
// The source's remaining events concern drag and drop. This source is only ever set as a
// selection, so their handlers can stay null.
static const struct wl_data_source_listener source_listener = {.target = source_target,
                                                                .send = source_send,
                                                                .cancelled = source_cancelled};

// Announces a new offer before its role is known. Nothing is kept here: device_selection receives
// the same object if it becomes the clipboard.
static void device_data_offer(void* d, struct wl_data_device* dev, struct wl_data_offer* offer) {
  (void)d, (void)dev, (void)offer;
}
static void device_enter(void* d, struct wl_data_device* dev, uint32_t serial, struct wl_surface* s, wl_fixed_t x,
                         wl_fixed_t y, struct wl_data_offer* o) {
  (void)d, (void)dev, (void)serial, (void)s, (void)x, (void)y, (void)o;
}
static void device_leave(void* d, struct wl_data_device* dev) { (void)d, (void)dev; }
static void device_motion(void* d, struct wl_data_device* dev, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
  (void)d, (void)dev, (void)t, (void)x, (void)y;
}
static void device_drop(void* d, struct wl_data_device* dev) { (void)d, (void)dev; }
// Takes ownership of the new offer and destroys the one it replaces. A null offer means the
// clipboard was emptied. The compositor sends this just before the keyboard focus arrives as well
// as on changes during it, which is how --print-selection gets its first line.
static void device_selection(void* data, struct wl_data_device* dev, struct wl_data_offer* offer) {
  (void)dev;
  struct client* c = data;
  if (c->selection && c->selection != offer) wl_data_offer_destroy(c->selection);
  c->selection = offer;
  c->selection_changed = true;
}
// Filled by position, so the order has to stay that of the events in the protocol.
static const struct wl_data_device_listener device_listener = {device_data_offer, device_enter, device_leave,
                                                               device_motion, device_drop, device_selection};

static void primary_selection(void* data, struct zwp_primary_selection_device_v1* dev,
                              struct zwp_primary_selection_offer_v1* offer) {
  (void)dev;
  struct client* c = data;
  if (c->primary && c->primary != offer) zwp_primary_selection_offer_v1_destroy(c->primary);
  c->primary = offer;
}
static void primary_data_offer(void* d, struct zwp_primary_selection_device_v1* dev,
                               struct zwp_primary_selection_offer_v1* offer) {
  (void)d, (void)dev, (void)offer;
}
static const struct zwp_primary_selection_device_v1_listener primary_listener = {primary_data_offer,
                                                                                  primary_selection};

// Prints `label` and what the owner writes into `ends` (read end first; the write end has
// been handed to the owner).
static void print_received(const char* label, int ends[2]) {
  // While our own copy of the write end is open, read never reports the end of the text, even
  // after the owner has closed its copy.
  close(ends[1]);
  char text[65536];
  size_t used = 0;
  for (;;) {
    struct pollfd in = {ends[0], POLLIN, 0};
    // The five seconds apply to each wait, not to the whole transfer. On a timeout or error the
    // text received so far is still printed.
    if (poll(&in, 1, 5000) <= 0) break;
    // One byte is kept back for the terminator. Once 65535 bytes are in, the size asked for is 0,
    // read returns 0 and the loop ends, so longer text is cut there.
    ssize_t n = read(ends[0], text + used, sizeof text - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(ends[0]);
  text[used] = '\0';
  printf("%s%s\n", label, text);
  fflush(stdout);
}

// Prints the clipboard's text after `prefix`.
static void print_clipboard(struct client* c, const char* prefix) {
  // Our own text must not go through a pipe: source_send runs only when events are dispatched, and
  // print_received blocks without dispatching, so it would wait out its timeout and print nothing.
  if (c->own_source) {
    printf("%s%s\n", prefix, c->set_text);
    fflush(stdout);
    return;
  }
  // An empty clipboard still gives a line, the bare prefix, so a test can tell it from no answer.
  if (!c->selection) {
    say(prefix);
    return;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) exit(2);
  wl_data_offer_receive(c->selection, kTextMime, ends[1]);
  // Sends the request out now. print_received does not touch the Wayland connection, so a request
  // left in the buffer would never reach the owner while we wait.
  wl_display_flush(c->display);
  print_received(prefix, ends);
}

static void paste_primary(struct client* c) {
  if (!c->primary) {
    say("primary:");
    return;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) exit(2);
  zwp_primary_selection_offer_v1_receive(c->primary, kTextMime, ends[1]);
  wl_display_flush(c->display);
  print_received("primary:", ends);
}

// May come more than once, since a compositor can send another keymap when the active keyboard
// changes. The old state and keymap are replaced only after the new one compiles, so a bad keymap
// leaves the former in use.
static void keyboard_keymap(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) {
  (void)k;
  struct client* c = data;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  char* text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (text == MAP_FAILED) return;
  struct xkb_keymap* keymap =
      xkb_keymap_new_from_string(c->xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  if (!keymap) return;
  if (c->state) xkb_state_unref(c->state);
  if (c->keymap) xkb_keymap_unref(c->keymap);
  c->keymap = keymap;
  // A fresh state has no modifiers down; keyboard_modifiers supplies them.
  c->state = xkb_state_new(keymap);
}

static void keyboard_enter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s,
                           struct wl_array* keys) {
  (void)k, (void)s, (void)keys;
  struct client* c = data;
  if (c->set_text && !c->own_source) {
    c->own_source = wl_data_device_manager_create_data_source(c->data_manager);
    wl_data_source_add_listener(c->own_source, &source_listener, c);
    wl_data_source_offer(c->own_source, kTextMime);
    // The compositor accepts a selection only with the serial of an input event, which is why the
    // clipboard is taken here, on focus, and not at startup.
    wl_data_device_set_selection(c->data_device, c->own_source, serial);
    // Waits until the compositor has handled the selection, so that "ready" also means the
    // clipboard is ours. Other handlers can run inside this roundtrip; own_source is already set
    // by then.
    wl_display_roundtrip(c->display);
  }
  if (!c->ready) say("ready");
  c->ready = true;
}
static void keyboard_leave(void* d, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
  (void)d, (void)k, (void)serial, (void)s;
}
static void keyboard_key(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t time, uint32_t key,
                         uint32_t state) {
  (void)k, (void)serial, (void)time;
  struct client* c = data;
  // Without a keymap a key has no meaning, and releases print nothing.
  if (!c->state || state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
  // Wayland sends Linux input codes, while XKB keycodes are 8 higher: F2 is 60 here and 68 in the
  // keymap.
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(c->state, key + 8);
  if (c->print_keys) {
    char name[64];
    if (xkb_keysym_get_name(sym, name, sizeof name) < 0) snprintf(name, sizeof name, "0x%x", sym);
    printf("key:%s\n", name);
    fflush(stdout);
  }
  // Compared with 0 because the call returns -1 when the keymap lacks the modifier.
  const bool control = xkb_state_mod_name_is_active(c->state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
  const bool shift = xkb_state_mod_name_is_active(c->state, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
  // With Shift or Caps Lock the symbol is the capital V, so both are matched.
  if (control && (sym == XKB_KEY_v || sym == XKB_KEY_V)) print_clipboard(c, "paste:");
  if (shift && !control && sym == XKB_KEY_Insert) paste_primary(c);
}
// The only place modifiers enter the state; keyboard_key reads them but does not update them from
// key presses.
static void keyboard_modifiers(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t depressed,
                               uint32_t latched, uint32_t locked, uint32_t group) {
  (void)k, (void)serial;
  struct client* c = data;
  if (c->state) xkb_state_update_mask(c->state, depressed, latched, locked, 0, 0, group);
}
// Seat version 5 includes this event, so it needs a handler. The client does no repeating itself,
// so a held key gives one line.
static void keyboard_repeat(void* d, struct wl_keyboard* k, int32_t rate, int32_t delay) {
  (void)d, (void)k, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {keyboard_keymap, keyboard_enter, keyboard_leave,
                                                              keyboard_key,    keyboard_modifiers, keyboard_repeat};

// Sent again whenever the seat's devices change, so a keyboard that appears after startup is
// picked up here; the null check keeps it to one keyboard object.
static void seat_capabilities(void* data, struct wl_seat* seat, uint32_t caps) {
  struct client* c = data;
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !c->keyboard) {
    c->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c->keyboard, &keyboard_listener, c);
  }
}
static void seat_name(void* d, struct wl_seat* s, const char* n) { (void)d, (void)s, (void)n; }
static const struct wl_seat_listener seat_listener = {seat_capabilities, seat_name};

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  struct client* c = data;
  (void)version;
  if (strcmp(interface, wl_compositor_interface.name) == 0) {
    c->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
  } else if (strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(c->wm_base, &wm_listener, c);
  } else if (strcmp(interface, wl_seat_interface.name) == 0 && !c->seat) {
    // Only the first seat announced is used.
    c->seat = wl_registry_bind(registry, name, &wl_seat_interface, 5);
    wl_seat_add_listener(c->seat, &seat_listener, c);
  } else if (strcmp(interface, wl_data_device_manager_interface.name) == 0) {
    c->data_manager = wl_registry_bind(registry, name, &wl_data_device_manager_interface, 3);
  } else if (strcmp(interface, zwp_primary_selection_device_manager_v1_interface.name) == 0) {
    c->primary_manager = wl_registry_bind(registry, name, &zwp_primary_selection_device_manager_v1_interface, 1);
  }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t n) { (void)d, (void)r, (void)n; }
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(int argc, char** argv) {
  struct client c = {0};
  const char* app_id = NULL;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value matches only if an argument follows: a trailing "--set" falls
    // through to the usage message and exit code 2.
    if (i + 1 < argc && strcmp(argv[i], "--set") == 0) {
      c.set_text = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "--app-id") == 0) {
      app_id = argv[++i];
    } else if (strcmp(argv[i], "--print-selection") == 0) {
      c.print_selection = true;
    } else if (strcmp(argv[i], "--keys") == 0) {
      c.print_keys = true;
    } else {
      fprintf(stderr, "usage: %s [--set TEXT] [--app-id ID] [--print-selection] [--keys]\n", argv[0]);
      return 2;
    }
  }
  c.display = wl_display_connect(NULL);
  if (!c.display) {
    fprintf(stderr, "no Wayland display: %s\n", strerror(errno));
    return 1;
  }
  // Created before any event is dispatched, since keyboard_keymap compiles with it.
  c.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &registry_listener, &c);
  // The existing globals are all announced before this roundtrip ends, so the check below sees the
  // complete set.
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wm_base || !c.seat || !c.data_manager || !c.primary_manager) {
    fprintf(stderr, "the compositor lacks a global this client needs\n");
    return 1;
  }
  c.data_device = wl_data_device_manager_get_data_device(c.data_manager, c.seat);
  wl_data_device_add_listener(c.data_device, &device_listener, &c);
  struct zwp_primary_selection_device_v1* primary_device =
      zwp_primary_selection_device_manager_v1_get_device(c.primary_manager, c.seat);
  zwp_primary_selection_device_v1_add_listener(primary_device, &primary_listener, &c);
  c.surface = wl_compositor_create_surface(c.compositor);
  struct xdg_surface* xdg = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(xdg, &surface_listener, &c);
  struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, &c);
  xdg_toplevel_set_title(toplevel, "paste client");
  if (app_id) xdg_toplevel_set_app_id(toplevel, app_id);
  // Deliberately without a buffer: it asks for the first configure, and surface_configure then
  // draws the window.
  wl_surface_commit(c.surface);
  // Each call blocks until events come. A lost connection gives -1 and ends the loop just as a
  // close does, also with exit code 0.
  while (!c.closed && wl_display_dispatch(c.display) >= 0) {
    // After the whole batch of events: a new selection and the end of our own come together.
    if (c.print_selection && c.ready && c.selection_changed) {
      // A change seen before the first focus stays flagged until "ready" has been printed. Several
      // changes in one batch give a single line, with the latest text.
      c.selection_changed = false;
      print_clipboard(&c, "selection:");
    }
  }
  return 0;
}
