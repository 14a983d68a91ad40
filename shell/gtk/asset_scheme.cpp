// The asset scheme: each request answered with one of the context's built-in
// assets, or with a fixed "Not found".
#include "asset_scheme.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/types.hpp"

namespace pelto::shell::gtk {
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

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const Context& context = *static_cast<const Context*>(data);
  // Only the assets' own paths, exactly as written, are served: "/" is not an
  // alias of the page, and no escape reaches another name.
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "";
  auto it = context.assets.find(path);
  auto bytes = it == context.assets.end() ? std::nullopt : load_asset(context, path);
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

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const Context& context) {
  // The context is only read.
  webkit_web_context_register_uri_scheme(web_context, kAssetScheme, &serve_asset,
                                         const_cast<Context*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  // Local: a remote page can neither load nor open the shell's own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, kAssetScheme);
}

}  // namespace pelto::shell::gtk
