// X queries of the program's windows, apart from the server code: Xlib's macros
// (Success, Status, None) clash with the HTTP library's names.
// clang-format off
#include "harness.hpp"  // first: gtest uses names that Xlib defines as macros
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x_props.hpp"
// clang-format on

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace pelto::e2e {

namespace {

// The traps set now, innermost last. X requests come from the test's thread, but
// the handler may run on any thread that talks to a display.
std::mutex g_traps_mutex;
// The pointers are not owned: each trap adds itself in its constructor and takes itself out in its
// destructor, so an entry never outlives its trap. Every access holds g_traps_mutex.
std::vector<XErrorTrap*> g_traps;

int record_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_traps_mutex);
    // The search runs from the newest trap back, so with nested traps on one display only the
    // inner one notes the error. Traps of other displays are passed over.
    for (auto it = g_traps.rbegin(); it != g_traps.rend(); ++it) {
      if ((*it)->display() == display) {
        (*it)->note(event->error_code);
        return 0;
      }
    }
  }
  // Outside a trap: reported, never fatal.
  char text[128] = "";
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "e2e: X error outside a query: %s (request %d, resource 0x%lx)\n", text,
               int(event->request_code), event->resourceid);
  // Xlib ignores the value; what matters is that the handler returns instead of exiting.
  return 0;
}

}  // namespace

Display* open_x_display() {
  // A process may open several displays, while the handler needs setting only once, before the
  // first connection exists.
  static std::once_flag installed;
  std::call_once(installed, [] { XSetErrorHandler(&record_x_error); });
  return XOpenDisplay(nullptr);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  // The sync must come before the lock: XSync can run record_x_error on this thread, which takes
  // the same non-recursive mutex and would deadlock.
  XSync(display_, False);
  std::lock_guard lock(g_traps_mutex);
  g_traps.push_back(this);
}

XErrorTrap::~XErrorTrap() {
  // Errors still on their way are collected while the trap is registered; after the erase they
  // would be printed as outside a query. As in the constructor, the lock is taken only after the
  // sync.
  XSync(display_, False);
  std::lock_guard lock(g_traps_mutex);
  // Removal goes by value, not from the back, because traps on other threads need not end in
  // reverse order of their start.
  g_traps.erase(std::remove(g_traps.begin(), g_traps.end(), this), g_traps.end());
}

int XErrorTrap::sync() {
  // Requests are buffered and errors arrive asynchronously; the round trip makes sure that the
  // handler has seen them before error_ is read. The code is not reset, so later calls give the
  // same one.
  XSync(display_, False);
  return error_;
}

bool XErrorTrap::gone() {
  const int code = sync();
  return code == BadWindow || code == BadDrawable;
}

std::vector<unsigned long> x_property_longs(Display* display, unsigned long window, const char* name,
                                            Atom type) {
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  XErrorTrap trap(display);
  // The length counts 32-bit units, so at most 4096 items come back and a longer property is cut.
  // A property of another type still gives Success, but with zero items.
  const int status = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                                        type, &actual, &format, &count, &after, &data);
  if (status == Success && data && trap.sync() == 0 && format == 32) {
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, so the cast must be
    // to long and not to a 32-bit type.
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

bool x_window_exists(Display* display, unsigned long window) {
  XErrorTrap trap(display);
  XWindowAttributes attributes{};
  const Status status = XGetWindowAttributes(display, window, &attributes);
  return !trap.gone() && status != 0;
}

struct XSession::Impl {
  Display* display = nullptr;
  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  std::vector<unsigned long> property_longs(Window w, const char* name, Atom type) {
    return x_property_longs(display, w, name, type);
  }

  std::string property_text(Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    XErrorTrap trap(display);
    const int status = XGetWindowProperty(display, w, atom(name), 0, 65536, False, type, &actual, &format,
                                          &count, &after, &data);
    // With format 8, count is in bytes; the limit of 65536 units above therefore allows 262144
    // bytes of text.
    if (status == Success && data && trap.sync() == 0 && format == 8) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
  }
};

XSession::XSession() : impl_(std::make_unique<Impl>()) {
  impl_->display = open_x_display();
  // EXPECT does not stop the test, so the display can stay null; the other methods check for that
  // and give an empty or false answer.
  EXPECT_NE(impl_->display, nullptr) << "no X display: run inside sandbox.sh";
}

XSession::~XSession() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

std::vector<unsigned long> XSession::windows_of(int pid) {
  std::vector<unsigned long> out;
  if (!impl_->display) return out;
  const Window root = DefaultRootWindow(impl_->display);
  // The window manager keeps this list on the root window, so windows it does not manage are not
  // found, and without the property the result is empty.
  for (unsigned long w : impl_->property_longs(root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    // A window that has gone since the list was read has no pid any more.
    auto pids = impl_->property_longs(w, "_NET_WM_PID", XA_CARDINAL);
    if (!pids.empty() && int(pids[0]) == pid) out.push_back(w);
  }
  return out;
}

std::optional<unsigned long> XSession::wait_window(int pid, Clock::duration timeout) {
  std::optional<unsigned long> found;
  eventually(
      [&] {
        auto windows = windows_of(pid);
        // With several windows the first in the client list is taken; found stays empty if none
        // appears in time.
        if (!windows.empty()) found = windows.front();
        return found.has_value();
      },
      timeout);
  return found;
}

std::string XSession::title(unsigned long window) {
  if (!impl_->display) return {};
  std::string title = impl_->property_text(window, "_NET_WM_NAME", impl_->atom("UTF8_STRING"));
  // Plain Xlib clients may set only WM_NAME: a title stored with XStoreName is found here. Its
  // type varies, so any is accepted, and the bytes are returned unconverted.
  if (title.empty()) title = impl_->property_text(window, "WM_NAME", AnyPropertyType);
  return title;
}

std::vector<std::string> XSession::net_wm_state(unsigned long window) {
  std::vector<std::string> names;
  if (!impl_->display) return names;
  for (unsigned long a : impl_->property_longs(window, "_NET_WM_STATE", XA_ATOM)) {
    XErrorTrap trap(impl_->display);
    char* name = XGetAtomName(impl_->display, a);
    if (name && trap.sync() == 0) names.emplace_back(name);
    if (name) XFree(name);
  }
  return names;
}

bool XSession::exists(unsigned long window) {
  return impl_->display && x_window_exists(impl_->display, window);
}

bool XSession::is_maximized(unsigned long window) {
  auto states = net_wm_state(window);
  auto has = [&](const char* s) { return std::find(states.begin(), states.end(), s) != states.end(); };
  // Both axes are required: a window maximized only vertically gives false.
  return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

std::string XSession::wm_class(unsigned long window) {
  XClassHint hint{};
  std::string out;
  if (!impl_->display) return out;
  XErrorTrap trap(impl_->display);
  if (XGetClassHint(impl_->display, window, &hint)) {
    // The result has the form "name/class". A missing half leaves its side of the slash empty,
    // while a window without the hint gives an empty string with no slash.
    if (trap.sync() == 0)
      out = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

void XSession::request_close(unsigned long window) {
  if (!impl_->display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = impl_->atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(impl_->atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  // A window that has gone meanwhile has nothing left to close.
  XErrorTrap trap(impl_->display);
  // With an empty event mask the server sends the event to the client that created the window.
  // That client decides whether to close, so the window may still exist on return.
  XSendEvent(impl_->display, window, False, NoEventMask, &event);
  (void)trap.sync();
}

}  // namespace pelto::e2e
