// sanitize_next_path: the result always begins with exactly one "/", and no reading
// of it as a reference beside the application's address names another host: not
// our URL type (the result appended to the origin), not the WHATWG URL Standard's
// relative resolution against an https base (which drops tabs and line breaks and
// takes "\" for "/"), and not GLib's strict RFC 3986 resolution.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/url.hpp"
#include "shared_signin/url.hpp"

namespace {

using pelto::fuzz::shown;

constexpr std::string_view kHost = "app.pelto.test";

// The WHATWG reading of `reference` against a special base: true when it names an
// authority of its own (an absolute URL, or one that starts with two slashes).
bool whatwg_names_host(std::string_view reference) {
  std::string text(reference);
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.erase(0, 1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  // Scheme state: an ASCII letter, then letters, digits, "+", "-", "." up to ":".
  if (!text.empty() && g_ascii_isalpha(text[0])) {
    std::size_t i = 1;
    while (i < text.size() &&
           (g_ascii_isalnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
      ++i;
    if (i < text.size() && text[i] == ':') return true;
  }
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  return text.size() >= 2 && slash(text[0]) && slash(text[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = pelto::signin::sanitize_next_path(input);
  const std::string context = shown(input) + " gives " + shown(path);

  FUZZ_CHECK(!path.empty() && path[0] == '/', context + ": does not begin with \"/\"");
  FUZZ_CHECK(path.size() == 1 || path[1] != '/', context + ": begins with \"//\"");
  FUZZ_CHECK(!whatwg_names_host(path), context + ": the URL Standard reads a host in it");

  const std::string origin = "https://" + std::string(kHost);
  if (auto url = pelto::Url::parse(origin + path)) {
    FUZZ_CHECK(url->host() == std::string(kHost) && !url->port() && url->userinfo().empty(),
               context + ": appended to the origin it reads as " + shown(url->serialize()));
  }

  GError* error = nullptr;
  gchar* resolved =
      g_uri_resolve_relative((origin + "/base/page?x=1").c_str(), path.c_str(), G_URI_FLAGS_NONE, &error);
  if (resolved) {
    const std::string shown_resolved = shown(resolved);
    if (GUri* uri = g_uri_parse(resolved, G_URI_FLAGS_NONE, nullptr)) {
      const char* host = g_uri_get_host(uri);
      const bool same_host = host && std::string_view(host) == kHost;
      g_uri_unref(uri);
      FUZZ_CHECK(same_host, context + ": GLib resolves it to " + shown_resolved);
    }
    g_free(resolved);
  }
  if (error) g_error_free(error);
  return 0;
}
