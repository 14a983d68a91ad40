// The GTK 3 + WebKitGTK backend: the one WebKitWebContext, with persistent
// website data, that every window's webview shares; the loop, wake and quit.
#include "shell/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "asset_scheme.hpp"
#include "extension_dir.hpp"
#include "glib_chars.hpp"
#include "gtk_backend_internal.hpp"
#include "native_window.hpp"
#include "reply_sink.hpp"

namespace pelto::shell {
namespace gtk {

GtkBackend::~GtkBackend() {
  wake_->host = nullptr;
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkBackend::init(BackendHost& host, const Context& context) {
  host_ = &host;
  wake_->host = &host;
  note_main_thread();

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

  register_asset_scheme(web_context_, context);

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

}  // namespace gtk

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<gtk::GtkBackend>(); }

}  // namespace pelto::shell
