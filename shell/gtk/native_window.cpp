// The window and its webview: their lifetime, the window's operations, the
// window's signals and the page's messages.
#include "native_window.hpp"

#include <cmath>
#include <string_view>

#include "gtk_backend_internal.hpp"
#include "message.hpp"
#include "reply_sink.hpp"
#include "web_extension/wire.hpp"

namespace pelto::shell::gtk {
namespace {

// Runs `source` in the top frame only, before the page's own scripts; subframes don't get it. The
// two null lists leave the script open to every address.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference, so the local one ends here.
  webkit_user_script_unref(script);
}

}  // namespace

// Builds in a fixed order: content manager with scripts, webview, window, signals, and the load
// last, so that the first document already has its init scripts and none of its load signals is
// missed. Everything created here is released by the destructor.
Status GtkNativeWindow::build(const WindowOptions& options) {
  content_ = webkit_user_content_manager_new();
  for (const auto& script : options.init_scripts) add_top_frame_script(content_, script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                       "user-content-manager", content_, nullptr));
  // The new view carries a floating reference. Sinking it makes it a full one that this object
  // owns, beside the one the container takes, so view_ stays valid while gtk_widget_destroy tears
  // the window down.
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
  // Sizes are rounded to whole pixels, halves away from zero: a width of 800.5 becomes 801.
  // Without an inner_size GTK picks the initial size.
  if (options.inner_size) {
    gtk_window_set_default_size(GTK_WINDOW(window_), int(std::lround(options.inner_size->width)),
                                int(std::lround(options.inner_size->height)));
  }
  // The minimum is put on the webview, not the window, so it bounds the page's area; the window
  // can't shrink below what its child requests.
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
  // GDK delivers property changes only to windows whose event mask asks for them; without this,
  // on_property would not be called.
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(&GtkNativeWindow::on_property), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkNativeWindow::on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkNativeWindow::on_scale_factor), this);

  // Asked for before the window is shown, so that GTK applies it as the window appears.
  if (options.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (options.visible) {
    gtk_widget_show_all(window_);
    if (options.focus) (void)set_focus();
  } else {
    // A window that starts hidden is still realised: its GDK window exists but isn't mapped, and
    // the page loads meanwhile. The view is marked visible now, ready for the window to be shown.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
  }
  const std::string address = options.address.to_load_url();
  // Must precede the load: on_decide_policy refuses asset addresses except the one stored here,
  // and clears it once used. Set later or left out, the window's own first page would be ignored.
  if (options.address.kind == PageAddress::Kind::Asset) asset_load_ = address;
  webkit_web_view_load_uri(view_, address.c_str());
  return {};
}

// Two ways lead here. If the host deletes a live window, the handlers go first, so destroying the
// widget can't call on_destroy and report the window to a host already deleting it. If GTK
// destroyed the window, on_destroy has set destroyed_ and only the references remain to be
// dropped.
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

// Removes the handlers whose user data is this object, which is why every connection in build
// passes `this`.
void GtkNativeWindow::disconnect_all() {
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
}

// Guards the operations below: between GTK's destruction of the window and the host's deletion of
// this object, window_ is still non-null but must not be used. A window not yet built is refused
// too.
Status GtkNativeWindow::ensure_alive() const {
  if (destroyed_ || !window_) return fail("the window is closed");
  return {};
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  w->backend_.host().on_window_event(w->id_, WindowEvent{WindowEventKind::CloseRequested});
  // FALSE lets GTK's default handler destroy the window, which leads on to on_destroy.
  return FALSE;  // a close request is never held back
}

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  // GTK may emit "destroy" more than once for a widget; the flag keeps the host from being told
  // twice.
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

// Turns one configure event into up to two host events, Resized before Moved, by comparing it with
// the previous geometry. That starts at -1 in all four fields, so a first event of 800x600 at (0,
// 0) reports both.
gboolean GtkNativeWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkNativeWindow*>(self);
  const GdkRectangle now{event->x, event->y, event->width, event->height};
  const GdkRectangle before = w->last_geometry_;
  w->last_geometry_ = now;
  // With 1000x700 pending, an event still reporting 800x600 leaves the request pending; the one
  // reporting 1000x700 clears it.
  if (w->pending_size_ && w->pending_size_->first == now.width && w->pending_size_->second == now.height) {
    w->pending_size_.reset();
  }
  w->keep_centred();
  // Copied out so that the second report doesn't read this object again after the host has run its
  // code for the first.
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
  // FALSE leaves messages of other names unclaimed; TRUE below claims the message, so its reply
  // may come after this handler returns.
  if (std::string_view(webkit_user_message_get_name(message)) != wire::kInvokeMessage) return FALSE;
  auto decoded = gtk::decode_invoke(webkit_user_message_get_parameters(message));
  if (!decoded) {
    // The signal only lends the message, so a further reference is taken for the answer. A call
    // whose kind byte is 2, for instance, ends here, since decode_invoke accepts only 0 and 1.
    answer_now(WEBKIT_USER_MESSAGE(g_object_ref(message)),
               owned_reply_parameters(false, json_text(wire::kMalformedText)));
    return TRUE;
  }
  // The arguments are moved, not copied: they are a view into the message along with the owner
  // that keeps its data alive, so the call can outlast this handler.
  IncomingCall call{std::move(decoded->document_url), decoded->document, std::move(decoded->command),
                    std::move(decoded->arguments), std::make_unique<GtkReplySink>(message)};
  w->backend_.host().on_call(w->id_, std::move(call));
  return TRUE;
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

// Acts like the window's close button: on_delete reports the request first and on_destroy follows.
// Success means that closing was asked for, not that the window has gone.
Status GtkNativeWindow::close() {
  if (auto ok = ensure_alive(); !ok) return ok;
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

Status GtkNativeWindow::set_focus() {
  if (auto ok = ensure_alive(); !ok) return ok;
  // Presenting also shows a hidden window. The webview then takes the focus within it, so that
  // keys reach the page.
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

// As with unmaximize and set_fullscreen, success means only that the request was made; the window
// manager applies it later, if at all.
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

// Sends one event to the page's process without waiting: no callback is given, so a failed
// delivery isn't reported and success means only that the message was sent.
Status GtkNativeWindow::deliver_event(std::uint64_t document, const std::string& event,
                                      const std::string& payload_json) {
  if (auto ok = ensure_alive(); !ok) return ok;
  WebKitUserMessage* message = webkit_user_message_new(
      wire::kEventMessage,
      g_variant_new("(tss)", static_cast<guint64>(document), event.c_str(), payload_json.c_str()));
  webkit_web_view_send_message_to_page(view_, message, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace pelto::shell::gtk
