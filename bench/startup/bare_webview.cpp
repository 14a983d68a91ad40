// The bare engine that the shell's start-up is measured against: one GTK window
// with one WebKitGTK webview, the shell's own settings (persistent website data
// with its cookie file, no back-forward cache, the window's size), and nothing of
// the shell: no extension, no scripts, no command channel. With
// PELTO_SHELL_TRACE_STARTUP set it traces its steps as the shell does.
//
//   bare_webview ADDRESS
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

// "[pelto-startup] STEP NANOSECONDS" on the monotonic clock, as the shell writes it.
void trace(const char* step) {
  if (std::getenv("PELTO_SHELL_TRACE_STARTUP") == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "[pelto-startup] %s %lld\n", step,
               static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  trace("main");
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
    return 64;
  }
  // The shell sets these defaults before GTK starts; so does its baseline.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare_webview: no display\n");
    return 1;
  }
  trace("toolkit");
  const char* name = "pelto-bare-webview";
  char* data_dir = g_build_filename(g_get_user_data_dir(), name, nullptr);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), name, nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_mkdir_with_parents(data_dir, 0700);
  char* cookies = g_build_filename(data_dir, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  g_free(cache_dir);
  g_free(data_dir);
  g_object_unref(manager);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_widget_set_size_request(GTK_WIDGET(view), 480, 360);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  trace("window");
  gtk_main();
  g_object_unref(context);
  return 0;
}
