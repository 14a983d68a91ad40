#include "platform/url.hpp"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/unicode.hpp"

namespace pelto {
namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
  return out;
}

// The standard's leniencies for special schemes, which GUri does not know: tabs
// and line breaks are dropped anywhere, any run of slashes or backslashes after
// the scheme introduces the host, and a backslash in the path is a slash.
std::string special_scheme_form(std::string input) {
  std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0) return input;
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  const bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_chars || !g_ascii_isalpha(scheme.front()) || default_port(scheme) == -1) return input;
  std::size_t at = colon + 1;
  while (at < input.size() && (input[at] == '/' || input[at] == '\\')) ++at;
  std::string out = input.substr(0, colon) + "://";
  const auto end_of_path = input.find_first_of("?#", at);
  for (std::size_t i = at; i < input.size(); ++i) {
    const char c = input[i];
    out += (c == '\\' && i < end_of_path) ? '/' : c;
  }
  return out;
}

// GUri's relaxed mode ends a host at a ";" (a leniency for "ftp://host;type=a");
// the standard keeps the ";" in the host or the user part, so it is escaped there.
std::string escape_authority_semicolons(std::string_view input) {
  const auto colon = input.find(':');
  if (colon == std::string_view::npos || input.compare(colon, 3, "://") != 0) return std::string(input);
  const auto begin = colon + 3;
  const auto end = std::min(input.find_first_of("/?#", begin), input.size());
  std::string out(input.substr(0, begin));
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] == ';') {
      out += "%3B";
    } else {
      out += input[i];
    }
  }
  out.append(input.substr(end));
  return out;
}

// A "%" that starts no escape is written "%25". GUri keeps it as it is but decodes
// escapes of unreserved characters, so "%a%41" would read as "%aA" and, read again,
// as the byte 0xAA.
std::string escape_stray_percent_signs(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    out += input[i];
    if (input[i] == '%' &&
        !(i + 2 < input.size() && g_ascii_isxdigit(input[i + 1]) && g_ascii_isxdigit(input[i + 2])))
      out += "25";
  }
  return out;
}

// Controls, spaces and DEL that the standard's stripping has left are written as
// escapes, as the standard writes them in the user part, path, query and fragment;
// in a scheme or a host they then fail, as there. GUri's relaxed mode would drop
// some of them instead, so that "htt\fps:" read as "https:".
std::string escape_controls_and_spaces(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool Url::is_special_scheme(std::string_view scheme) {
  return default_port(scheme) != -1 || scheme == "file";
}

std::optional<std::string> normalize_host(std::string_view host) {
  if (host.empty()) return std::string();
  // IP literals are kept as written (lower-cased for IPv6 hex digits).
  if (host.front() == '[') return ascii_lower(host);
  std::string text(host);
  GCharPtr unescaped(g_uri_unescape_string(text.c_str(), nullptr));
  if (!unescaped) return std::nullopt;
  auto ascii = platform::unicode::domain_to_ascii(unescaped.get());
  if (!ascii) return std::nullopt;
  std::string out = ascii_lower(*ascii);
  // Characters that a domain may never hold: controls and these.
  if (out.find_first_of(" #%/:<>?@[\\]^|") != std::string::npos) return std::nullopt;
  if (std::any_of(out.begin(), out.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return std::nullopt;
  return out;
}

Result<Url> Url::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are stripped, as the standard does.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input(text);
  if (input.find('\0') != std::string::npos) return fail("invalid URL: NUL byte");
  input = special_scheme_form(std::move(input));
  input = escape_stray_percent_signs(escape_controls_and_spaces(escape_authority_semicolons(input)));
  GError* error = nullptr;
  GUri* uri = g_uri_parse(input.c_str(),
                          // NON_DNS: GUri would map the host with its own IDNA, which differs from the
                          // standard's (it drops a trailing dot, for one); normalize_host does it.
                          static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED |
                                                 G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_NON_DNS),
                          &error);
  if (!uri) {
    std::string message = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    return fail("invalid URL: " + message);
  }
  std::unique_ptr<GUri, decltype(&g_uri_unref)> guard(uri, g_uri_unref);

  Url url;
  url.scheme_ = ascii_lower(g_uri_get_scheme(uri));
  const bool special = is_special_scheme(url.scheme_);
  if (const char* host = g_uri_get_host(uri)) {
    // GUri gives an IPv6 address without its brackets, and checks it no more once
    // it leaves the host alone (NON_DNS).
    const bool ipv6 = std::string_view(host).find(':') != std::string_view::npos;
    in6_addr address{};
    if (ipv6 && inet_pton(AF_INET6, host, &address) != 1) return fail("invalid URL: bad IPv6 address");
    auto normalized = normalize_host(ipv6 ? "[" + std::string(host) + "]" : std::string(host));
    if (!normalized) return fail("invalid URL: bad host");
    url.host_ = std::move(*normalized);
  }
  if (special && url.scheme_ != "file" && (!url.host_ || url.host_->empty())) {
    return fail("invalid URL: missing host");
  }
  const int port = g_uri_get_port(uri);
  if (port > 65535) return fail("invalid URL: bad port");
  if (port >= 0 && port != default_port(url.scheme_)) url.port_ = port;
  const char* user = g_uri_get_user(uri);
  const char* password = g_uri_get_password(uri);
  if (user && *user) {
    url.userinfo_ = user;
    if (password && *password) url.userinfo_ += std::string(":") + password;
  }
  url.path_ = g_uri_get_path(uri);
  if (special && url.path_.empty()) url.path_ = "/";
  if (const char* q = g_uri_get_query(uri)) url.query_ = q;
  if (const char* f = g_uri_get_fragment(uri)) url.fragment_ = f;
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!userinfo_.empty()) out += userinfo_ + "@";
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (path_.starts_with("//")) {
    // Without "/." such a path would read back as a host, as the standard says.
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (!host_ || scheme_ == "file" || !is_special_scheme(scheme_)) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

}  // namespace pelto
