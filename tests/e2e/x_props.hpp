#pragma once
// X helpers of the harness; include after <X11/Xlib.h>.
//
// Any window of the program may vanish between two requests (an instance that
// ends, a window that closes). Xlib's default error handler would then end the
// whole test process on the BadWindow that follows. The harness's handler
// records errors instead, and every query runs between two XSyncs, so that it
// reads the errors of its own requests only; a BadWindow means "gone".
#include <vector>

namespace pelto::e2e {

// XOpenDisplay with the harness's error handler in place (for every display of
// the process: Xlib has one handler).
Display* open_x_display();

// The X errors of the requests made on one display while the trap is set.
class XErrorTrap {
 public:
  // Syncs first: errors of earlier requests are not this trap's.
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Syncs and gives the first error code since the trap was set; 0 when none.
  int sync();
  // sync() found the window (or drawable) gone.
  bool gone();
  // Called by the error handler with an error of this trap's display.
  void note(int code) {
    if (error_ == 0) error_ = code;
  }
  Display* display() const { return display_; }

 private:
  Display* display_;
  int error_ = 0;
};

// The 32-bit items of a window property (window ids, cardinals, atoms); empty
// when the property is absent, of another format, or the window has gone.
std::vector<unsigned long> x_property_longs(Display* display, unsigned long window, const char* name,
                                            Atom type);

// Whether the window still exists.
bool x_window_exists(Display* display, unsigned long window);

}  // namespace pelto::e2e
