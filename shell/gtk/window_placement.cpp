// Where a window is and how it shows: its size, centring on its monitor's work
// area, the monitors, and the state that the window reports.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "native_window.hpp"
#include "theme.hpp"

namespace pelto::shell::gtk {
namespace {

GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model ? model : "";
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  info.scale_factor = scale;
  info.position = {double(geometry.x) * scale, double(geometry.y) * scale};
  info.size = {double(geometry.width) * scale, double(geometry.height) * scale};
  return info;
}

}  // namespace

Status GtkNativeWindow::set_inner_size(LogicalSize size) {
  if (auto ok = ensure_alive(); !ok) return ok;
  if (!(size.width >= 1 && size.height >= 1)) return fail("invalid window size");
  const int width = int(std::lround(size.width));
  const int height = int(std::lround(size.height));
  // A size the window has already (the window manager may have applied it while
  // an earlier request, such as leaving the maximised state, was carried out)
  // brings no configure event to wait for. Read before the request, which the
  // toolkit would report back as the size.
  int current_width = 0, current_height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &current_width, &current_height);
  const bool maximised_or_full =
      gtk_widget_get_window(window_) && (gdk_window_get_state(gtk_widget_get_window(window_)) &
                                         (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  if (!maximised_or_full && current_width == width && current_height == height) {
    pending_size_.reset();
  } else {
    pending_size_ = std::pair{width, height};
  }
  centre_until_ = 0;
  return {};
}

Status GtkNativeWindow::center() {
  if (auto ok = ensure_alive(); !ok) return ok;
  if (!monitor_of(window_)) return fail("no monitor");
  move_to_centre();
  centre_until_ = g_get_monotonic_time() + gint64{2} * G_USEC_PER_SEC;
  centre_moves_ = 0;
  return {};
}

// Where the frame's top-left corner goes for the window to be centred on its
// monitor's work area, with the size asked for when it has not arrived yet.
std::pair<int, int> GtkNativeWindow::centre_position() {
  GdkMonitor* monitor = monitor_of(window_);
  if (!monitor) return {0, 0};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // The frame around the client area, as the window manager draws it now.
  int frame_width = 0, frame_height = 0;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    frame_width = std::max(0, frame.width - width);
    frame_height = std::max(0, frame.height - height);
  }
  if (pending_size_) std::tie(width, height) = *pending_size_;
  return {area.x + (area.width - width - frame_width) / 2,
          area.y + (area.height - height - frame_height) / 2};
}

void GtkNativeWindow::move_to_centre() {
  if (!monitor_of(window_)) return;
  const auto [x, y] = centre_position();
  gtk_window_move(GTK_WINDOW(window_), x, y);
}

void GtkNativeWindow::keep_centred() {
  if (centre_until_ == 0 || g_get_monotonic_time() > centre_until_) return;
  if (pending_size_) return;  // its configure event comes later
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window ||
      (gdk_window_get_state(gdk_window) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
    return;
  const auto [x, y] = centre_position();
  int at_x = 0, at_y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &at_x, &at_y);
  // A window manager that will not place it exactly is not argued with forever.
  if ((std::abs(at_x - x) > 1 || std::abs(at_y - y) > 1) && centre_moves_ < 8) {
    ++centre_moves_;
    gtk_window_move(GTK_WINDOW(window_), x, y);
  }
}

gboolean GtkNativeWindow::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
  static_cast<GtkNativeWindow*>(self)->keep_centred();
  return FALSE;
}

gboolean GtkNativeWindow::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
  static const GdkAtom extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
  if (event->atom == extents) static_cast<GtkNativeWindow*>(self)->keep_centred();
  return FALSE;
}

WindowState GtkNativeWindow::state() {
  WindowState state;
  if (destroyed_ || !window_) {
    state.visible = false;
    return state;
  }
  GtkWindow* window = GTK_WINDOW(window_);
  const double scale = gtk_widget_get_scale_factor(window_);
  state.scale_factor = scale;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  state.inner_size = {width * scale, height * scale};
  state.outer_size = state.inner_size;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    state.inner_position = {x * scale, y * scale};
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    state.outer_position = {frame.x * scale, frame.y * scale};
    state.outer_size = {frame.width * scale, frame.height * scale};
    const GdkWindowState flags = gdk_window_get_state(gdk_window);
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
    state.always_on_top = flags & GDK_WINDOW_STATE_ABOVE;
  }
  state.focused = gtk_window_is_active(window);
  state.decorated = gtk_window_get_decorated(window);
  state.resizable = gtk_window_get_resizable(window);
  state.maximizable = state.resizable;
  state.minimizable = true;
  state.closable = gtk_window_get_deletable(window);
  state.visible = gtk_widget_get_visible(window_);
  state.enabled = gtk_widget_is_sensitive(window_);
  const char* title = gtk_window_get_title(window);
  state.title = title ? title : "";

  state.theme = guessed_theme();

  GdkDisplay* display = gtk_widget_get_display(window_);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    state.monitors.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
    state.primary_monitor = monitor_info(primary);
  } else if (!state.monitors.empty()) {
    state.primary_monitor = state.monitors.front();
  }
  if (GdkMonitor* current = monitor_of(window_)) state.current_monitor = monitor_info(current);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      state.cursor_position = {x * scale, y * scale};
    }
  }
  return state;
}

}  // namespace pelto::shell::gtk
