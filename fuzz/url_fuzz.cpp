// The URL type. A text that parses has a lower-case scheme, a host without
// upper-case ASCII or characters no host may hold, a port that is neither the
// default nor out of range, and a serialisation that parses to the same URL. For
// the special schemes with a network host, the scheme, host and port agree with a
// second reading written from the WHATWG URL Standard whenever both accept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/url.hpp"
#include "whatwg_url.hpp"

namespace {

using pelto::Url;
using pelto::fuzz::shown;

std::string describe(const Url& url) {
  std::string out = "scheme " + shown(url.scheme());
  out += ", host " + (url.host() ? shown(*url.host()) : std::string("none"));
  out += ", port " + (url.port() ? std::to_string(*url.port()) : std::string("none"));
  out += ", userinfo " + shown(url.userinfo()) + ", path " + shown(url.path());
  out += ", query " + (url.query() ? shown(*url.query()) : std::string("none"));
  out += ", fragment " + (url.fragment() ? shown(*url.fragment()) : std::string("none"));
  return out;
}

bool same(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
         a.userinfo() == b.userinfo() && a.path() == b.path() && a.query() == b.query() &&
         a.fragment() == b.fragment();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = Url::parse(input);
  if (!url) {
    // A NUL byte is refused on purpose.
    const auto browser = pelto::fuzz::whatwg_read_authority(input);
    if (browser && browser->host_kind == pelto::fuzz::WhatwgAuthority::HostKind::domain &&
        input.find('\0') == std::string_view::npos) {
      FUZZ_CHECK(false, shown(input) + " does not parse: " + url.error() + "; the URL Standard reads host " +
                            shown(browser->host));
    }
    return 0;
  }
  const std::string context = shown(input) + " reads as " + describe(*url);

  const std::string& scheme = url->scheme();
  FUZZ_CHECK(!scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z' &&
                 scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos,
             context + ": bad scheme");
  const bool special = Url::is_special_scheme(scheme);
  const bool network = special && scheme != "file";
  if (url->host() && !url->host()->empty() && url->host()->front() != '[') {
    FUZZ_CHECK(
        url->host()->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ \t\n\r#%/:<>?@[\\]^|") == std::string::npos,
        context + ": a character no host may hold");
    for (const char c : *url->host()) {
      FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
                 context + ": a host byte outside visible ASCII");
    }
  }
  if (network) FUZZ_CHECK(url->host() && !url->host()->empty(), context + ": a network scheme without host");
  if (url->port()) {
    FUZZ_CHECK(*url->port() >= 0 && *url->port() <= 65535, context + ": port out of range");
    FUZZ_CHECK(*url->port() != pelto::fuzz::whatwg_default_port(scheme), context + ": the default port kept");
  }
  if (network)
    FUZZ_CHECK(!url->path().empty() && url->path()[0] == '/', context + ": a special path without \"/\"");

  const std::string href = url->serialize();
  const auto again = Url::parse(href);
  FUZZ_CHECK(again.has_value(), context + ": its serialisation " + shown(href) + " does not parse");
  FUZZ_CHECK(same(*url, *again),
             context + ": its serialisation " + shown(href) + " reads as " + describe(*again));
  FUZZ_CHECK(again->serialize() == href, context + ": serialisation not stable");

  const std::string origin = url->origin();
  if (network) {
    std::string expected = scheme + "://" + *url->host();
    if (url->port()) expected += ":" + std::to_string(*url->port());
    FUZZ_CHECK(origin == expected, context + ": origin " + shown(origin));
  } else {
    FUZZ_CHECK(origin == "null", context + ": origin " + shown(origin));
  }

  if (network) {
    using Kind = pelto::fuzz::WhatwgAuthority::HostKind;
    // A NUL byte is refused on purpose.
    const auto browser = pelto::fuzz::whatwg_read_authority(input);
    if (browser && browser->host_kind == pelto::fuzz::WhatwgAuthority::HostKind::domain &&
        input.find('\0') == std::string_view::npos) {
      const std::string theirs = "; the URL Standard reads scheme " + shown(browser->scheme) + ", host " +
                                 shown(browser->host) + ", port " +
                                 (browser->port ? std::to_string(*browser->port) : std::string("none"));
      FUZZ_CHECK(browser->scheme == scheme, context + theirs);
      if (browser->host_kind == Kind::domain) FUZZ_CHECK(browser->host == *url->host(), context + theirs);
      FUZZ_CHECK(browser->port == url->port(), context + theirs);
    }
  }
  return 0;
}
