// What the desktop tests do to the client's window from outside, as a window
// manager or the user would, on the display named by $DISPLAY:
//   x_window find TITLE        prints the id of the largest top-level window with that title
//   x_window geometry ID       prints "x y width height mapped" (mapped 1 or 0)
//   x_window move ID X Y       moves it
//   x_window close ID          asks it to close, as the close button does
//   x_window unmap ID          takes it off the screen
//   x_window icon ID           prints the window icon's middle pixel as RRGGBB
// Exits 1 when the display or the window is not there.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool HasTitle(Display* display, Window window, const char* title) {
  char* name = nullptr;
  const bool match = XFetchName(display, window, &name) && name != nullptr && std::strcmp(name, title) == 0;
  if (name != nullptr) XFree(name);
  return match;
}

// The largest top-level window with the title: the tray's icon may carry the
// same title in a small window of its own.
int Find(Display* display, const char* title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 1;
  Window found = 0;
  long largest = -1;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!HasTitle(display, children[i], title) || !XGetWindowAttributes(display, children[i], &attributes)) {
      continue;
    }
    const long area = static_cast<long>(attributes.width) * attributes.height;
    if (area > largest) {
      largest = area;
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  if (found == 0) return 1;
  std::printf("0x%lx\n", found);
  return 0;
}

int Geometry(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return 1;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  std::printf("%d %d %d %d %d\n", x, y, attributes.width, attributes.height,
              attributes.map_state == IsViewable ? 1 : 0);
  return 0;
}

int Close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  return XSendEvent(display, window, False, NoEventMask, &event) ? 0 : 1;
}

int Icon(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return 1;
  }
  // Width, height, then that many ARGB pixels, one to a long.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  int status = 1;
  if (count >= 2 && count >= 2 + values[0] * values[1] && values[0] > 0 && values[1] > 0) {
    const unsigned long pixel = values[2 + (values[1] / 2) * values[0] + values[0] / 2];
    std::printf("%06lx\n", pixel & 0xFFFFFF);
    status = 0;
  }
  XFree(data);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_window find TITLE | geometry|close|unmap|icon ID | move ID X Y\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const std::string command = argv[1];
  int status = 2;
  if (command == "find") {
    status = Find(display, argv[2]);
  } else {
    const Window window = std::strtoul(argv[2], nullptr, 0);
    if (command == "geometry") status = Geometry(display, window);
    if (command == "close") status = Close(display, window);
    if (command == "unmap") status = XUnmapWindow(display, window) ? 0 : 1;
    if (command == "icon") status = Icon(display, window);
    if (command == "move" && argc == 5) {
      status = XMoveWindow(display, window, std::atoi(argv[3]), std::atoi(argv[4])) ? 0 : 1;
    }
  }
  XSync(display, False);
  XCloseDisplay(display);
  return status;
}
