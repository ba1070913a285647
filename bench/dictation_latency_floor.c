// The floor of bench/dictation_latency: for every line on standard input, the paste keystroke
// the program sends (Ctrl down, 10 ms, v clicked, 10 ms, Ctrl up) over one kept XTEST
// connection; prints the wall-clock time in milliseconds at which the keystroke began.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <time.h>

static void key_step_pause(void) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) return 1;
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    struct timespec began;
    clock_gettime(CLOCK_REALTIME, &began);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XSync(display, False);
    key_step_pause();
    XTestFakeKeyEvent(display, v, True, CurrentTime);
    XSync(display, False);
    XTestFakeKeyEvent(display, v, False, CurrentTime);
    XSync(display, False);
    key_step_pause();
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    printf("%.3f\n", (double)began.tv_sec * 1000.0 + (double)began.tv_nsec / 1e6);
    fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
