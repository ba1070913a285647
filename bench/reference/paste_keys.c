// The floor of a paste: sends Ctrl+V through XTest as the program does (Ctrl down, 10 ms,
// V down and up, 10 ms, Ctrl up, each step synchronous with the X server), once for every
// line read from its standard input, and answers each with a line "sent". The X connection
// and the key codes are made once, at start.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <time.h>

static void pause_ms(long ms) {
  struct timespec pause = {0, ms * 1000000L};
  nanosleep(&pause, NULL);
}

static void key(Display* display, KeyCode code, Bool pressed) {
  XTestFakeKeyEvent(display, code, pressed, CurrentTime);
  XSync(display, False);
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "paste_keys: cannot open the display\n");
    return 1;
  }
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    key(display, control, True);
    pause_ms(10);
    key(display, v, True);
    key(display, v, False);
    pause_ms(10);
    key(display, control, False);
    printf("sent\n");
    fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
