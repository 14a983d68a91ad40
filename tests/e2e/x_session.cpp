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

namespace pelto::e2e {

std::vector<unsigned long> x_property_longs(Display* display, unsigned long window, const char* name,
                                            Atom type) {
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    XFree(data);
  }
  return out;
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
    if (XGetWindowProperty(display, w, atom(name), 0, 65536, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return out;
  }
};

XSession::XSession() : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  EXPECT_NE(impl_->display, nullptr) << "no X display: run inside sandbox.sh";
}

XSession::~XSession() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

std::vector<unsigned long> XSession::windows_of(int pid) {
  std::vector<unsigned long> out;
  if (!impl_->display) return out;
  const Window root = DefaultRootWindow(impl_->display);
  for (unsigned long w : impl_->property_longs(root, "_NET_CLIENT_LIST", XA_WINDOW)) {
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
        if (!windows.empty()) found = windows.front();
        return found.has_value();
      },
      timeout);
  return found;
}

std::string XSession::title(unsigned long window) {
  std::string title = impl_->property_text(window, "_NET_WM_NAME", impl_->atom("UTF8_STRING"));
  if (title.empty()) title = impl_->property_text(window, "WM_NAME", AnyPropertyType);
  return title;
}

std::vector<std::string> XSession::net_wm_state(unsigned long window) {
  std::vector<std::string> names;
  for (unsigned long a : impl_->property_longs(window, "_NET_WM_STATE", XA_ATOM)) {
    if (char* name = XGetAtomName(impl_->display, a)) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

bool XSession::is_maximized(unsigned long window) {
  auto states = net_wm_state(window);
  auto has = [&](const char* s) { return std::find(states.begin(), states.end(), s) != states.end(); };
  return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

std::string XSession::wm_class(unsigned long window) {
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(impl_->display, window, &hint)) {
    out = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

void XSession::request_close(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = impl_->atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(impl_->atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(impl_->display, window, False, NoEventMask, &event);
  XFlush(impl_->display);
}

}  // namespace pelto::e2e
