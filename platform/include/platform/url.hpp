#pragma once
// An absolute URL, parsed and serialised the way the WHATWG URL Standard does for
// what this program compares: the scheme in lower case, a domain host in its
// lower-case ASCII (IDNA) form, the scheme's default port dropped.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pelto {

class Url {
 public:
  // Fails for anything that is not an absolute URL (a relative path, "httpfoo", an
  // http(s) address without a host).
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The normalised host; no value when the URL has none.
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port; no value when absent or equal to the scheme's default.
  std::optional<int> port() const { return port_; }
  const std::string& userinfo() const { return userinfo_; }
  const std::string& path() const { return path_; }
  // Without the leading "?" / "#"; no value when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialised form (href).
  std::string serialize() const;
  // scheme://host[:port] for special schemes, "null" otherwise.
  std::string origin() const;

  static bool is_special_scheme(std::string_view scheme);

 private:
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string userinfo_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Lower-case ASCII form of a host name (IDNA); no value when it is not a valid name.
std::optional<std::string> normalize_host(std::string_view host);

}  // namespace pelto
