// A keyboard for tests under kwin: presses and releases keys through kwin's fake input
// (org_kde_kwin_fake_input), so they pass through kwin's own input handling (global shortcuts,
// keyboard focus) as a real keyboard's would. kwin offers that interface only to trusted
// programs; the tests start kwin with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
//
// Reads commands from standard input, one a line, and answers each on standard output once kwin
// has handled it:
//   "down <code>" / "up <code>"   press / release the key of Linux input code <code> (F2 is 60)
// Prints "ready" first, once kwin has accepted it; exits at the end of its input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake_input;

static void global_added(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_removed(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {global_added, global_removed};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin_fake_keyboard: cannot connect to the Wayland display\n");
    return 2;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake_input) {
    fprintf(stderr, "kwin_fake_keyboard: the compositor offers no org_kde_kwin_fake_input (version 4)\n");
    return 2;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "Quorin tests", "types the keys of a test");
  if (wl_display_roundtrip(display) < 0) return 2;
  printf("ready\n");
  fflush(stdout);

  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    char action[8];
    unsigned code = 0;
    if (sscanf(line, "%7s %u", action, &code) != 2 || (strcmp(action, "down") != 0 && strcmp(action, "up") != 0)) {
      fprintf(stderr, "kwin_fake_keyboard: not a command: %s", line);
      return 2;
    }
    const int pressed = strcmp(action, "down") == 0;
    org_kde_kwin_fake_input_keyboard_key(fake_input, code,
                                         pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (wl_display_roundtrip(display) < 0) return 2;
    printf("ok %s %u\n", action, code);
    fflush(stdout);
  }
  org_kde_kwin_fake_input_destroy(fake_input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
