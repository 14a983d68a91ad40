#pragma once
// One shell window of the GTK backend: a GtkWindow holding one WebKitWebView.
// Its members are defined by concern: the window, its webview and their signals
// in native_window.cpp, loads in navigation.cpp, size, position and state in
// window_placement.cpp, website data in browsing_data.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/backend.hpp"

namespace pelto::shell::gtk {

class GtkBackend;

class GtkNativeWindow final : public NativeWindow, public NativeWebview {
 public:
  GtkNativeWindow(GtkBackend& backend, WindowId id) : backend_(backend), id_(id) {}
  ~GtkNativeWindow() override;
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  Status build(const WindowOptions& options);

  // NativeWindow
  Status show() override;
  Status hide() override;
  Status close() override;
  Status set_focus() override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_fullscreen(bool fullscreen) override;
  Status set_decorations(bool decorated) override;
  Status set_inner_size(LogicalSize size) override;
  Status center() override;
  WindowState state() override;
  std::optional<std::string> url() override;
  Status navigate(const std::string& url) override;
  void clear_browsing_data(std::function<void(Status)> done) override;
  Status deliver_event(std::uint64_t document, const std::string& event,
                       const std::string& payload_json) override;
  NativeWebview& native_webview() override { return *this; }

  // NativeWebview
  // No window shows the engine's error page (see on_load_failed), so turning it
  // off changes nothing here.
  void set_builtin_error_page_enabled(bool) override {}
  void add_navigation_completed(NavigationHandler handler) override {
    navigation_handlers_.push_back(std::move(handler));
  }
  Status navigate_to_string(const std::string& html) override;
  void* platform_handle() override { return view_; }

 private:
  // The window and its webview (native_window.cpp).
  Status ensure_alive() const;
  void disconnect_all();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

  // Loads: which may start, and how each ends (navigation.cpp).
  void complete_navigation(const NavigationCompleted& result);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void note_http_error(WebKitWebView* view);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_load_failed_tls(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags,
                                     gpointer self);

  // Centring (window_placement.cpp).
  std::pair<int, int> centre_position();
  void move_to_centre();
  void keep_centred();
  static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

  GtkBackend& backend_;
  WindowId id_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool destroyed_ = false;
  // The built-in asset address that the shell itself asked this webview to load;
  // no page may navigate to the asset scheme on its own.
  std::string asset_load_;
  // The size last asked for, until the window manager has applied it: centring
  // right after a resize must use the new size, not the one still reported.
  std::optional<std::pair<int, int>> pending_size_;
  // A centring holds for a short while after it was asked for: the window manager
  // applies a size, redraws the frame for a new state or puts a window back where
  // it was when it leaves the maximised state, each in its own time and order, and
  // the window is moved to the centre again after each.
  gint64 centre_until_ = 0;
  int centre_moves_ = 0;
  std::vector<NavigationHandler> navigation_handlers_;
  // The failure of the load in progress, reported when the load finishes.
  std::optional<NavigationCompleted> failure_;
  GTlsCertificateFlags tls_flags_ = GTlsCertificateFlags(0);
  int in_load_signal_ = 0;
  // Counts the loads started in this webview; a deferred page is dropped when a
  // newer load has started meanwhile.
  std::shared_ptr<unsigned> loads_started_ = std::make_shared<unsigned>(0);
  GdkRectangle last_geometry_{-1, -1, -1, -1};
};

}  // namespace pelto::shell::gtk
