// Loads of a window's webview: starting them, the policy on which may start, and
// how each ends (the completion handlers, load errors, HTTP error statuses).
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "gtk_backend_internal.hpp"
#include "native_window.hpp"
#include "web_error.hpp"

namespace pelto::shell::gtk {
namespace {

// An address as the load traces print it: without its query and fragment, which
// may carry a sign-in ticket.
std::string traced(const std::string& uri) { return uri.substr(0, uri.find_first_of("?#")); }

struct DeferredHtml {
  GWeakRef view;
  std::string html;
  std::weak_ptr<unsigned> loads_started;
  unsigned loads_when_deferred = 0;
};

}  // namespace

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

}  // namespace pelto::shell::gtk
