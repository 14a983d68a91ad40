// GTK 3 + WebKitGTK backend: one GtkWindow with one WebKitWebView per shell
// window, all sharing one WebKitWebContext with persistent website data.
#include "shell/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "extension_dir.hpp"
#include "message.hpp"
#include "shell/app.hpp"
#include "web_error.hpp"
#include "web_extension/wire.hpp"

namespace pelto::shell {
namespace {

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// An address as the load traces print it: without its query and fragment, which
// may carry a sign-in ticket.
std::string traced(const std::string& uri) { return uri.substr(0, uri.find_first_of("?#")); }

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

// ---------------------------------------------------------------------------
// Replies

struct PendingReply {
  WebKitUserMessage* message;
  GVariant* parameters;
};

// Takes over both references.
void answer_now(WebKitUserMessage* message, GVariant* parameters) {
  WebKitUserMessage* reply = webkit_user_message_new(wire::kReplyMessage, parameters);
  g_variant_unref(parameters);
  webkit_user_message_send_reply(message, reply);  // takes the floating reply
  g_object_unref(message);
}

// Answers on the main thread whichever thread the sink is settled or dropped on;
// takes over both references.
void answer(WebKitUserMessage* message, GVariant* parameters) {
  if (on_main_thread()) {
    answer_now(message, parameters);
    return;
  }
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
        answer_now(p->message, p->parameters);
        return G_SOURCE_REMOVE;
      },
      new PendingReply{message, parameters});
}

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

GVariant* owned_reply_parameters(bool ok, std::string_view value_json) {
  return g_variant_ref_sink(gtk::reply_parameters(ok, value_json));
}

class GtkReplySink final : public ReplySink {
 public:
  explicit GtkReplySink(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~GtkReplySink() override {
    // Never leave the page's promise pending.
    if (message_) send(false, json_text(kNoAnswerText));
  }
  GtkReplySink(const GtkReplySink&) = delete;
  GtkReplySink& operator=(const GtkReplySink&) = delete;

  // The reply's parameters are made on the sending thread, so that the main
  // thread only hands a large answer on.
  void send(bool ok, std::string value_json) override {
    if (!message_) return;
    GVariant* parameters = owned_reply_parameters(ok, value_json);
    value_json = std::string();  // the parameters hold the one copy from here on
    answer(std::exchange(message_, nullptr), parameters);
  }

 private:
  WebKitUserMessage* message_;
};

// ---------------------------------------------------------------------------
// Window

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
  Status ensure_alive() const;
  void disconnect_all();
  void complete_navigation(const NavigationCompleted& result);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void note_http_error(WebKitWebView* view);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_load_failed_tls(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags,
                                     gpointer self);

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
  std::pair<int, int> centre_position();
  void move_to_centre();
  void keep_centred();
  static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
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

// ---------------------------------------------------------------------------
// Backend

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override;

  Status init(BackendHost& host, const Context& context) override;
  int run() override;
  void wake() override;
  void quit(int code) override;
  Result<std::unique_ptr<NativeWindow>> create_window(WindowId id, const WindowOptions& options) override;

  BackendHost& host() { return *host_; }
  WebKitWebContext* web_context() { return web_context_; }

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);

  // Shared with queued idle callbacks, which may outlive the backend.
  struct WakeState {
    std::atomic<bool> pending{false};
    BackendHost* host = nullptr;
  };

  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool quit_requested_ = false;
  std::shared_ptr<WakeState> wake_ = std::make_shared<WakeState>();
};

GtkBackend::~GtkBackend() {
  wake_->host = nullptr;
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkBackend::init(BackendHost& host, const Context& context) {
  host_ = &host;
  context_ = &context;
  wake_->host = &host;
  g_main_thread = std::this_thread::get_id();

  const std::string& identifier = context.identity.identifier;
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot initialise GTK: no display");
  // gtk_init sets the class from the program name with its first letter in upper
  // case, over (and without freeing) any class set before it; the window class
  // must be the identifier itself.
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());

  const Icon& icon = context.default_window_icon;
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                  int(icon.height), int(icon.width) * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  // Persistent website data, so that cookies and storage survive a restart.
  const std::string name = identifier.empty() ? std::string("pelto-shell") : identifier;
  GChars data_dir(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
  GChars cache_dir(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // Without a persistent storage the cookie manager keeps cookies in memory only.
  g_mkdir_with_parents(data_dir.get(), 0700);
  GChars cookie_file(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookie_file.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, &GtkBackend::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  // Local: a remote page can neither load nor open the shell's own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, kAssetScheme);

  // The page API comes from the shell's own web process extension; without it no
  // page could reach the command channel, so its absence is an error.
  const Result<std::string> found = web_extension_dir();
  if (!found) return fail(found.error());
  const std::string& extension_dir = *found;
  GChars extension(g_build_filename(extension_dir.c_str(), PELTO_WEB_EXTENSION_FILE, nullptr));
  if (!g_file_test(extension.get(), G_FILE_TEST_IS_REGULAR)) {
    return fail(std::string("the shell's web process extension is missing: ") + extension.get());
  }
  webkit_web_context_set_web_extensions_directory(web_context_, extension_dir.c_str());
  const std::string page_api =
      context.page_api_in_every_page ? std::string(page_api_script()) : std::string();
  webkit_web_context_set_web_extensions_initialization_user_data(web_context_,
                                                                 g_variant_new("(s)", page_api.c_str()));
  return {};
}

namespace {

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* body, int status, const char* reason,
                       const std::string& mime_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, guint(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void GtkBackend::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  // Only the assets' own paths, exactly as written, are served: "/" is not an
  // alias of the page, and no escape reaches another name.
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "";
  auto it = backend->context_->assets.find(path);
  auto bytes = it == backend->context_->assets.end() ? std::nullopt : load_asset(*backend->context_, path);
  if (!bytes) {
    // A fixed reply that repeats nothing of the request.
    static constexpr char kNotFound[] = "Not found";
    GBytes* body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    finish_with_bytes(request, body, 404, "Not Found", "text/plain; charset=utf-8");
    g_bytes_unref(body);
    return;
  }
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      owned);
  finish_with_bytes(request, body, 200, "OK", it->second.mime_type);
  g_bytes_unref(body);
}

int GtkBackend::run() {
  if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  if (quit_requested_) return exit_code_;
  // Ahead of any wake queued before the loop ran: setup comes first.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        if (!backend->quit_requested_) backend->host_->on_loop_ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  return exit_code_;
}

void GtkBackend::wake() {
  if (wake_->pending.exchange(true)) return;  // one queued wake serves them all
  auto* state = new std::shared_ptr<WakeState>(wake_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& state = *static_cast<std::shared_ptr<WakeState>*>(data);
        state->pending = false;
        if (state->host) state->host->on_wake();
        return G_SOURCE_REMOVE;
      },
      state, [](gpointer data) { delete static_cast<std::shared_ptr<WakeState>*>(data); });
}

void GtkBackend::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(WindowId id, const WindowOptions& options) {
  if (!web_context_) return fail("the GTK backend is not initialised");
  auto window = std::make_unique<GtkNativeWindow>(*this, id);
  if (auto ok = window->build(options); !ok) return fail(ok.error());
  return std::unique_ptr<NativeWindow>(std::move(window));
}

// ---------------------------------------------------------------------------
// Window implementation

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

Status GtkNativeWindow::build(const WindowOptions& options) {
  content_ = webkit_user_content_manager_new();
  for (const auto& script : options.init_scripts) add_top_frame_script(content_, script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                       "user-content-manager", content_, nullptr));
  g_object_ref_sink(view_);  // ours until the window has gone
  // A page kept alive in the back-forward cache would be a second document of
  // the window that can come back without being loaded again; one document at a
  // time keeps what the window shows and what its page API holds the same.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&GtkNativeWindow::on_user_message), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkNativeWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkNativeWindow::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkNativeWindow::on_load_failed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&GtkNativeWindow::on_load_failed_tls),
                   this);
  // This backend has no drag-and-drop handler of its own to leave out when
  // options.drag_drop_handler is false: the engine's own drop target stays, so the
  // page handles drops itself.

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  if (options.inner_size) {
    gtk_window_set_default_size(GTK_WINDOW(window_), int(std::lround(options.inner_size->width)),
                                int(std::lround(options.inner_size->height)));
  }
  if (options.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), int(std::lround(options.min_inner_size->width)),
                                int(std::lround(options.min_inner_size->height)));
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkNativeWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkNativeWindow::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkNativeWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkNativeWindow::on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkNativeWindow::on_configure), this);
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(&GtkNativeWindow::on_property), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkNativeWindow::on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkNativeWindow::on_scale_factor), this);

  if (options.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (options.visible) {
    gtk_widget_show_all(window_);
    if (options.focus) (void)set_focus();
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
  }
  const std::string address = options.address.to_load_url();
  if (options.address.kind == PageAddress::Kind::Asset) asset_load_ = address;
  webkit_web_view_load_uri(view_, address.c_str());
  return {};
}

GtkNativeWindow::~GtkNativeWindow() {
  if (!destroyed_ && window_) {
    // Gone from the shell's side: no more callbacks into this object.
    disconnect_all();
    destroyed_ = true;
    gtk_widget_destroy(window_);
  }
  if (view_) g_object_unref(view_);
  if (content_) g_object_unref(content_);
}

void GtkNativeWindow::disconnect_all() {
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
}

Status GtkNativeWindow::ensure_alive() const {
  if (destroyed_ || !window_) return fail("the window is closed");
  return {};
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  w->backend_.host().on_window_event(w->id_, WindowEvent{WindowEventKind::CloseRequested});
  return FALSE;  // a close request is never held back
}

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  w->disconnect_all();
  // The host deletes this object: nothing of it is touched after the call.
  BackendHost& host = w->backend_.host();
  const WindowId id = w->id_;
  host.on_window_destroyed(id);
}

gboolean GtkNativeWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  w->backend_.host().on_window_event(w->id_, WindowEvent{WindowEventKind::Focused});
  return FALSE;
}

gboolean GtkNativeWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  w->backend_.host().on_window_event(w->id_, WindowEvent{WindowEventKind::Unfocused});
  return FALSE;
}

gboolean GtkNativeWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  const GdkRectangle now{event->x, event->y, event->width, event->height};
  const GdkRectangle before = w->last_geometry_;
  w->last_geometry_ = now;
  if (w->pending_size_ && w->pending_size_->first == now.width && w->pending_size_->second == now.height) {
    w->pending_size_.reset();
  }
  w->keep_centred();
  BackendHost& host = w->backend_.host();
  const WindowId id = w->id_;
  if (now.width != before.width || now.height != before.height) {
    host.on_window_event(id, WindowEvent{WindowEventKind::Resized});
  }
  if (now.x != before.x || now.y != before.y) host.on_window_event(id, WindowEvent{WindowEventKind::Moved});
  return FALSE;
}

void GtkNativeWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  w->backend_.host().on_window_event(w->id_, WindowEvent{WindowEventKind::ScaleFactorChanged});
}

gboolean GtkNativeWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  if (std::string_view(webkit_user_message_get_name(message)) != wire::kInvokeMessage) return FALSE;
  auto decoded = gtk::decode_invoke(webkit_user_message_get_parameters(message));
  if (!decoded) {
    answer_now(WEBKIT_USER_MESSAGE(g_object_ref(message)),
               owned_reply_parameters(false, json_text(wire::kMalformedText)));
    return TRUE;
  }
  IncomingCall call{std::move(decoded->document_url), decoded->document, std::move(decoded->command),
                    std::move(decoded->arguments), std::make_unique<GtkReplySink>(message)};
  w->backend_.host().on_call(w->id_, std::move(call));
  return TRUE;
}

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !g_str_has_prefix(uri, kAssetScheme) || uri[std::strlen(kAssetScheme)] != ':') return FALSE;
  // The shell's own pages open only where the shell opens them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !w->asset_load_.empty() &&
      w->asset_load_ == uri) {
    w->asset_load_.clear();
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkNativeWindow::complete_navigation(const NavigationCompleted& result) {
  // Copy: a handler may add another.
  auto handlers = navigation_handlers_;
  for (auto& handler : handlers) {
    if (destroyed_) return;
    handler(*this, result);
  }
}

void GtkNativeWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      ++*w->loads_started_;
      w->failure_.reset();
      w->tls_flags_ = GTlsCertificateFlags(0);
      break;
    case WEBKIT_LOAD_COMMITTED:
      w->note_http_error(view);
      w->backend_.host().on_document_started(w->id_);
      break;
    case WEBKIT_LOAD_FINISHED: {
      NavigationCompleted result;
      if (w->failure_) {
        result = std::move(*w->failure_);
      } else {
        result.is_success = true;
        const char* uri = webkit_web_view_get_uri(view);
        result.uri = uri ? uri : "";
      }
      w->failure_.reset();
      w->tls_flags_ = GTlsCertificateFlags(0);
      // Handlers may start a new load from here; a load started inside the
      // load signals is deferred (see navigate_to_string).
      ++w->in_load_signal_;
      w->complete_navigation(result);
      --w->in_load_signal_;
      break;
    }
    default:
      break;
  }
}

// A main document that the server answered with an error status (404, 500, ...)
// is shown by the engine like any page, but the navigation failed: it ends as a
// failure, so that the main window puts up its offline page.
void GtkNativeWindow::note_http_error(WebKitWebView* view) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  if (!response) return;
  const unsigned code = webkit_uri_response_get_status_code(response);
  const auto status = gtk::http_error_status(code);
  if (!status) return;
  NavigationCompleted failure;
  const char* uri = webkit_uri_response_get_uri(response);
  failure.uri = uri ? uri : "";
  failure.web_error_status = *status;
  if (g_getenv("PELTO_SHELL_TRACE_LOADS")) {
    g_printerr("[shell-gtk] http-error uri=%s code=%u status=%d\n", traced(failure.uri).c_str(), code,
               failure.web_error_status);
  }
  failure_ = std::move(failure);
}

gboolean GtkNativeWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                         gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  NavigationCompleted failure;
  failure.is_success = false;
  failure.uri = uri ? uri : "";
  if (error) {
    failure.web_error_status = gtk::web_error_status(error->domain, error->code,
                                                     error->message ? error->message : "", w->tls_flags_);
  } else {
    failure.web_error_status =
        w->tls_flags_ ? gtk::tls_error_status(w->tls_flags_) : gtk::web_error::kUnknown;
  }
  if (g_getenv("PELTO_SHELL_TRACE_LOADS")) {
    g_printerr("[shell-gtk] load-failed uri=%s domain=%s code=%d message=%s tls=0x%x status=%d\n",
               traced(failure.uri).c_str(), error ? g_quark_to_string(error->domain) : "-",
               error ? error->code : 0, error && error->message ? error->message : "-",
               unsigned(w->tls_flags_), failure.web_error_status);
  }
  w->failure_ = std::move(failure);
  // No window shows the engine's own error page: it repeats the failed request in
  // HTML under the failed address, which a crafted address turns into a page.
  return TRUE;
}

gboolean GtkNativeWindow::on_load_failed_tls(WebKitWebView* view, gchar* uri, GTlsCertificate*,
                                             GTlsCertificateFlags flags, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  w->tls_flags_ = flags ? flags : G_TLS_CERTIFICATE_GENERIC_ERROR;
  // The failure is recorded here, and also ends in load-failed (see the return),
  // where these flags decide its status and the engine's own error page is kept
  // away as for any failed load.
  NavigationCompleted failure;
  failure.uri = uri ? uri : "";
  failure.web_error_status = gtk::tls_error_status(w->tls_flags_);
  if (g_getenv("PELTO_SHELL_TRACE_LOADS")) {
    g_printerr("[shell-gtk] load-failed-with-tls-errors uri=%s flags=0x%x status=%d\n",
               traced(failure.uri).c_str(), flags, failure.web_error_status);
  }
  w->failure_ = std::move(failure);
  (void)view;
  // Not handled here (TRUE would mean that this handler deals with the
  // certificate, and WebKit would emit no load-failed): the load fails.
  return FALSE;
}

Status GtkNativeWindow::show() {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_widget_show_all(window_);
  return {};
}

Status GtkNativeWindow::hide() {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_widget_hide(window_);
  return {};
}

Status GtkNativeWindow::close() {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

Status GtkNativeWindow::set_focus() {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Status GtkNativeWindow::maximize() {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Status GtkNativeWindow::unmaximize() {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return {};
}

Status GtkNativeWindow::set_fullscreen(bool fullscreen) {
  if (auto ok = ensure_alive(); !ok) return ok;
  if (fullscreen)
    gtk_window_fullscreen(GTK_WINDOW(window_));
  else
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  return {};
}

Status GtkNativeWindow::set_decorations(bool decorated) {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_window_set_decorated(GTK_WINDOW(window_), decorated);
  return {};
}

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

GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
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

  gboolean dark = FALSE;
  GChars theme_name;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    char* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    theme_name.reset(name);
  }
  if (!dark && theme_name && g_str_has_suffix(theme_name.get(), "-dark")) dark = TRUE;
  state.theme = dark ? "dark" : "light";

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

std::optional<std::string> GtkNativeWindow::url() {
  if (!view_) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

Status GtkNativeWindow::navigate(const std::string& url) {
  if (auto ok = ensure_alive(); !ok) return ok;
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

void GtkNativeWindow::clear_browsing_data(std::function<void(Status)> done) {
  if (auto ok = ensure_alive(); !ok) {
    done(ok);
    return;
  }
  // Every kind of website data (cookies, local and session storage, IndexedDB,
  // caches, service-worker registrations, ...) of any age: a time span of 0. The
  // manager is the web context's, which outlives this window, so the callback
  // holds nothing of the window.
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view_);
  auto* pending = new std::function<void(Status)>(std::move(done));
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Status)>> done(static_cast<std::function<void(Status)>*>(data));
        GError* error = nullptr;
        Status status;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
          status = fail(error && error->message ? error->message : "the browsing data could not be cleared");
        }
        if (error) g_error_free(error);
        (*done)(std::move(status));
      },
      pending);
}

Status GtkNativeWindow::deliver_event(std::uint64_t document, const std::string& event,
                                      const std::string& payload_json) {
  if (auto ok = ensure_alive(); !ok) return ok;
  WebKitUserMessage* message = webkit_user_message_new(
      wire::kEventMessage,
      g_variant_new("(tss)", static_cast<guint64>(document), event.c_str(), payload_json.c_str()));
  webkit_web_view_send_message_to_page(view_, message, nullptr, nullptr, nullptr);
  return {};
}

struct DeferredHtml {
  GWeakRef view;
  std::string html;
  std::weak_ptr<unsigned> loads_started;
  unsigned loads_when_deferred = 0;
};

Status GtkNativeWindow::navigate_to_string(const std::string& html) {
  if (auto ok = ensure_alive(); !ok) return ok;
  if (in_load_signal_ == 0) {
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
    return {};
  }
  // Starting a load from inside the load signals of the previous one can leave
  // WebKit's load state half-updated; start it once the signal has returned.
  auto* deferred = new DeferredHtml{{}, html, loads_started_, *loads_started_};
  g_weak_ref_init(&deferred->view, view_);
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<DeferredHtml> d(static_cast<DeferredHtml*>(data));
        auto loads = d->loads_started.lock();
        GObject* view = static_cast<GObject*>(g_weak_ref_get(&d->view));
        if (view && loads && *loads == d->loads_when_deferred) {
          webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), d->html.c_str(), nullptr);
        }
        if (view) {
          g_object_unref(view);
        }
        g_weak_ref_clear(&d->view);
        return G_SOURCE_REMOVE;
      },
      deferred);
  return {};
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace pelto::shell
