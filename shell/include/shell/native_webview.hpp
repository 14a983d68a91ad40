#pragma once
// The platform webview of a window, as the app's webview hooks see it. Every method
// is for the main thread only (the hooks run there).
#include <functional>
#include <string>

#include "platform/result.hpp"
#include "shell/types.hpp"

namespace pelto::shell {

class NativeWebview {
 public:
  using NavigationHandler = std::function<void(NativeWebview& sender, const NavigationCompleted& result)>;

  virtual ~NativeWebview() = default;
  // With the built-in error page off, a failed load shows nothing of the engine's own.
  virtual void set_builtin_error_page_enabled(bool enabled) = 0;
  // Called once per completed top-frame navigation, success or failure. The handler
  // stays for the life of the webview.
  virtual void add_navigation_completed(NavigationHandler handler) = 0;
  // Shows an HTML text; the page's address is not an https address (about:blank).
  virtual Status navigate_to_string(const std::string& html) = 0;
  // The engine's own object (WebKitWebView* on GTK); null on the headless backend.
  virtual void* platform_handle() = 0;
};

}  // namespace pelto::shell
