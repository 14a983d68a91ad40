#pragma once
// Plain values shared by the shell's public API and its backends.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelto::shell {

// Built-in assets are served under this scheme of our own; their pages are the
// "local" origin of the command channel.
inline constexpr const char* kAssetScheme = "pelto-app";
inline constexpr const char* kAssetOrigin = "pelto-app://localhost";

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// What a window opens: an absolute URL, or a built-in asset by path ("index.html").
struct PageAddress {
  enum class Kind { External, Asset };
  Kind kind = Kind::Asset;
  std::string value;

  static PageAddress external(std::string url) { return {Kind::External, std::move(url)}; }
  static PageAddress asset(std::string path) { return {Kind::Asset, std::move(path)}; }
  // The address the webview loads: the URL itself, or pelto-app://localhost/<path>.
  std::string to_load_url() const;
};

struct WindowOptions {
  std::string label;
  std::string title;
  PageAddress address;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  // Whether the shell adds drag-and-drop handling of its own on top of the
  // webview's. Off, the page gets drops as a browser page does.
  bool drag_drop_handler = true;
  // Run in the top frame at document start, after the shell's page API and before
  // the page's own scripts, in this order.
  std::vector<std::string> init_scripts;
};

enum class WindowEventKind {
  Focused,
  Unfocused,
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  ScaleFactorChanged,
  ThemeChanged,
};

struct WindowEvent {
  WindowEventKind kind;
};

struct MonitorInfo {
  std::string name;
  LogicalPosition position;  // physical pixels
  LogicalSize size;          // physical pixels
  double scale_factor = 1;
};

// A snapshot of a window for the standard read-only window queries.
// Positions and sizes are physical pixels, as the standard queries report them.
struct WindowState {
  double scale_factor = 1;
  LogicalPosition inner_position;
  LogicalPosition outer_position;
  LogicalSize inner_size;
  LogicalSize outer_size;
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool enabled = true;
  bool always_on_top = false;
  std::string title;
  std::string theme;  // "light" or "dark"
  std::optional<MonitorInfo> current_monitor;
  std::optional<MonitorInfo> primary_monitor;
  std::vector<MonitorInfo> monitors;
  LogicalPosition cursor_position;
};

// A command's payload: JSON arguments, or a raw byte body.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// The result of a navigation of a webview, in the terms the app's hooks use:
// web_error_status follows the WebView2 web error status numbers (0 unknown,
// 14 operation cancelled, ...).
struct NavigationCompleted {
  bool is_success = false;
  int web_error_status = 0;
  std::string uri;
};

}  // namespace pelto::shell
