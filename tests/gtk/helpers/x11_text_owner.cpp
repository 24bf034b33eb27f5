// q58-x11-text-owner TEXT: a copy as plain X11 programs make it (xclip, xterm). Holds the desktop's
// clipboard with that text, offered as UTF8_STRING alone: TARGETS answers just TARGETS and
// UTF8_STRING, no MIME text type, until it is ended or another program takes the clipboard.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

namespace {

// A server time for the ownership, as the selection rules ask: a property change's event carries one.
Time server_time(Display* display, Window window) {
  XSelectInput(display, window, PropertyChangeMask);
  const Atom stamp = XInternAtom(display, "Q58_STAMP", False);
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  return event.xproperty.time;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XSetSelectionOwner(display, clipboard, window, server_time(display, window));
  if (XGetSelectionOwner(display, clipboard) != window) return 1;
  const char* text = argv[1];
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.display = display;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    // An obsolete requestor names no property: the target stands for it.
    answer.property = request.property != None ? request.property : request.target;
    if (request.target == targets) {
      const Atom offered[] = {targets, utf8};
      XChangeProperty(display, request.requestor, answer.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
    } else if (request.target == utf8) {
      XChangeProperty(display, request.requestor, answer.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
    } else {
      answer.property = None;  // not offered
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    XFlush(display);
  }
}
