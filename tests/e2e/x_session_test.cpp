// The harness's own X queries: a window that goes away between two requests (an
// instance that ends, a window that closes) answers as gone and never ends the
// test process, as Xlib's default error handler would.
// clang-format off
#include "harness.hpp"  // first: gtest uses names that Xlib defines as macros
#include <X11/Xlib.h>

#include "x_props.hpp"
// clang-format on

#include <unistd.h>

namespace pelto::e2e {
namespace {

using XHarness = E2eTest;

TEST_F(XHarness, AWindowThatHasGoneAnswersAsGone) {
  Display* other = open_x_display();
  ASSERT_NE(other, nullptr);
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 40, 30, 0, 0, 0);
  XStoreName(other, window, "short-lived");
  XSync(other, False);
  EXPECT_TRUE(x_->exists(window));
  EXPECT_EQ(x_->title(window), "short-lived");

  XDestroyWindow(other, window);
  XSync(other, False);
  EXPECT_FALSE(x_->exists(window));
  EXPECT_EQ(x_->title(window), "");
  EXPECT_TRUE(x_->net_wm_state(window).empty());
  EXPECT_FALSE(x_->is_maximized(window));
  EXPECT_EQ(x_->wm_class(window), "");
  EXPECT_TRUE(x_property_longs(other, window, "_NET_WM_PID", AnyPropertyType).empty());
  x_->request_close(window);
  // No window of this process is managed, and the queries above left the
  // session usable.
  EXPECT_TRUE(x_->windows_of(int(::getpid())).empty());
  EXPECT_TRUE(x_->exists(DefaultRootWindow(other)));
  XCloseDisplay(other);
}

}  // namespace
}  // namespace pelto::e2e
