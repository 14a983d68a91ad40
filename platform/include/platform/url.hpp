#pragma once
// An absolute URL, parsed and serialised as the WHATWG URL Standard's basic URL
// parser (without a base) and URL serializer do, in the Standard's text of 2024
// that Node 20's URL implements: the scheme in lower case; a special scheme's host
// as a domain in its lower-case ASCII form (UTS #46), an IPv4 address in dotted
// decimal or a compressed IPv6 address; another scheme's host as written,
// percent-encoded; the scheme's default port dropped; every other part
// percent-encoded with its own set, escapes kept as written.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pelto {

class Url {
 public:
  // Fails for anything that is not an absolute URL (a relative path, "httpfoo", an
  // http(s) address without a host, a bad host or port).
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The serialised host (an IPv6 address in brackets); no value when the URL has
  // none. A file URL and "sc:///p" have the empty host.
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port; no value when absent or equal to the scheme's default.
  std::optional<int> port() const { return port_; }
  // "username[:password]" as serialised before the "@"; empty without credentials.
  const std::string& userinfo() const { return userinfo_; }
  std::string_view username() const;
  std::string_view password() const;
  // The serialised path: "/a/b", or an opaque path ("blank" of "about:blank").
  const std::string& path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Without the leading "?" / "#"; no value when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialised form (href).
  std::string serialize() const;
  // The serialised origin: scheme://host[:port] for special schemes but file, that
  // of the address inside a blob URL, "null" otherwise.
  std::string origin() const;

  static bool is_special_scheme(std::string_view scheme);

 private:
  struct Parser;

  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string userinfo_;
  std::size_t username_size_ = 0;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// A host as the URL Standard's host parser gives it. For a special scheme: a domain
// in its lower-case ASCII form, an IPv4 address in dotted decimal, an IPv6 address
// ("[...]") compressed; for another scheme: an IPv6 address so, anything else as
// written, percent-encoded. The empty text for the empty text; no value when the
// text is no host.
std::optional<std::string> normalize_host(std::string_view host, bool special_scheme = true);

}  // namespace pelto
