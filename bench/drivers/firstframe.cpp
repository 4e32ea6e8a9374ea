// bench-firstframe TITLE COMMAND [ARGS...]: starts COMMAND and measures, on the X display $DISPLAY, how long it
// takes until a top-level window titled TITLE is mapped and then until that window first shows drawn pixels (a
// pixel other than black, the colour of a window nothing has been drawn into yet, in its top-left corner). Prints
//   map_ms frame_ms
// (milliseconds from the start; -1 for a mark never seen) and ends the program with SIGTERM. The program's standard
// output goes to /dev/null. Exit status 1 when no frame was seen within 30 seconds.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string titleOf(Display* dpy, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(dpy, w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

// True when any pixel of a small block at w's top-left corner is not black. Every frame of the launcher clears the
// whole window to its background colour first; a small block keeps the looking from competing with the drawing.
bool drawn(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
  const int side = std::min({16, a.width, a.height});
  XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(side), static_cast<unsigned>(side), AllPlanes, ZPixmap);
  if (!img) return false;
  bool any = false;
  for (int y = 0; y < side && !any; ++y)
    for (int x = 0; x < side && !any; ++x) any = (XGetPixel(img, x, y) & 0xFFFFFF) != 0;
  XDestroyImage(img);
  return any;
}

int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench-firstframe TITLE COMMAND [ARGS...]\n");
    return 2;
  }
  const std::string title = argv[1];
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "bench-firstframe: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);  // windows may vanish between an event and a query
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  const auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    close(ConnectionNumber(dpy));
    execvp(argv[2], argv + 2);
    _exit(127);
  }

  double mapped = -1, frame = -1;
  Window win = 0;
  const auto deadline = t0 + std::chrono::seconds(30);
  while (frame < 0 && Clock::now() < deadline) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && win == 0 && titleOf(dpy, ev.xmap.window) == title) {
        win = ev.xmap.window;
        mapped = msSince(t0);
      }
    }
    if (win != 0 && drawn(dpy, win)) {
      frame = msSince(t0);
      break;
    }
    // Until the window is there, wait for the server's events; then look at its pixels every millisecond.
    pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, win != 0 ? 1 : 5);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  XCloseDisplay(dpy);
  std::printf("%.1f %.1f\n", mapped, frame);
  return frame < 0 ? 1 : 0;
}
