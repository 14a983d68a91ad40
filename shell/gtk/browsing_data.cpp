// Clearing a webview's website data.
#include <memory>
#include <utility>

#include "native_window.hpp"

namespace pelto::shell::gtk {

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

}  // namespace pelto::shell::gtk
