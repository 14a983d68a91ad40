// The URL type, by properties that any reading of the URL Standard has, none of them
// a copy of the parser: every part of a parsed URL is in the form that the
// Standard's serialiser writes (a lower-case scheme, a host that the host parser
// gives back unchanged, no byte that the part's percent-encode set holds, no dot
// segment left in a path, the default port dropped); its serialisation parses to
// the same URL and serialises to itself; and tabs and line breaks between the
// text's code points change nothing. The second reading is Node's: tools/fuzz.sh replays the
// corpus and every new input through the differential check
// (platform/tests/url_differential.mjs), as CTest url_node_differential does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/url.hpp"

namespace {

using pelto::Url;
using pelto::fuzz::shown;

std::string describe(const Url& url) {
  std::string out = "scheme " + shown(url.scheme());
  out += ", host " + (url.host() ? shown(*url.host()) : std::string("none"));
  out += ", port " + (url.port() ? std::to_string(*url.port()) : std::string("none"));
  out += ", userinfo " + shown(url.userinfo()) + ", path " + shown(url.path());
  out += url.has_opaque_path() ? " (opaque)" : "";
  out += ", query " + (url.query() ? shown(*url.query()) : std::string("none"));
  out += ", fragment " + (url.fragment() ? shown(*url.fragment()) : std::string("none"));
  return out;
}

bool same(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
         a.userinfo() == b.userinfo() && a.username() == b.username() && a.path() == b.path() &&
         a.has_opaque_path() == b.has_opaque_path() && a.query() == b.query() && a.fragment() == b.fragment();
}

bool controls_or_non_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return true;
  }
  return false;
}

// A part that the parser percent-encodes with a set holds no byte of that set: no
// control, space, DEL or non-ASCII byte, and none of `more`.
bool encoded(std::string_view part, std::string_view more) {
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte > 0x7E || more.find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool is_dot_segment(std::string_view segment) {
  std::string lower(segment);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "." || lower == ".." || lower == "%2e" || lower == ".%2e" || lower == "%2e." ||
         lower == "%2e%2e";
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

void check_normal_form(const Url& url, const std::string& context) {
  const std::string& scheme = url.scheme();
  FUZZ_CHECK(!scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z' &&
                 scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos,
             context + ": bad scheme");
  const bool special = Url::is_special_scheme(scheme);
  const bool network = special && scheme != "file";

  if (url.host()) {
    const std::string& host = *url.host();
    if (scheme == "file") FUZZ_CHECK(host != "localhost", context + ": a file URL on \"localhost\"");
    if ((special && !host.empty()) || host.starts_with('[')) {
      // A domain, an IPv4 or an IPv6 address, each as the host parser writes it.
      FUZZ_CHECK(pelto::normalize_host(host) == host, context + ": the host does not read back as itself");
      FUZZ_CHECK(host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ%") == std::string::npos &&
                     !controls_or_non_ascii(host),
                 context + ": a host byte that no domain holds");
    } else if (!host.empty() && host.front() != '[') {
      FUZZ_CHECK(encoded(host, "#/:<>?@[\\]^|"), context + ": an opaque host byte left as it was");
    }
  }
  if (network) FUZZ_CHECK(url.host() && !url.host()->empty(), context + ": a network scheme without host");
  if (scheme == "file") FUZZ_CHECK(url.host().has_value(), context + ": a file URL without host");
  if (url.port()) {
    FUZZ_CHECK(*url.port() >= 0 && *url.port() <= 65535, context + ": port out of range");
    FUZZ_CHECK(*url.port() != default_port(scheme), context + ": the default port kept");
    FUZZ_CHECK(url.host() && !url.host()->empty(), context + ": a port without host");
  }
  if (!url.userinfo().empty())
    FUZZ_CHECK(url.host() && !url.host()->empty(), context + ": credentials without host");
  FUZZ_CHECK(
      encoded(url.username(), "\"#<>?`{}/:;=@[\\]^|") && encoded(url.password(), "\"#<>?`{}/:;=@[\\]^|"),
      context + ": a user part byte left as it was");

  if (url.has_opaque_path()) {
    FUZZ_CHECK(!special && !url.host(), context + ": an opaque path beside a host or a special scheme");
    FUZZ_CHECK(!controls_or_non_ascii(url.path()), context + ": an opaque path byte left as it was");
  } else {
    FUZZ_CHECK(url.path().empty() || url.path()[0] == '/',
               context + ": a path that does not begin with \"/\"");
    if (special) FUZZ_CHECK(!url.path().empty(), context + ": a special URL without path");
    FUZZ_CHECK(encoded(url.path(), "\"#<>?`{}") && (!special || url.path().find('\\') == std::string::npos),
               context + ": a path byte left as it was");
    std::size_t start = 1;
    while (start <= url.path().size()) {
      const std::size_t end = std::min(url.path().find('/', start), url.path().size());
      FUZZ_CHECK(!is_dot_segment(std::string_view(url.path()).substr(start, end - start)),
                 context + ": a dot segment left in the path");
      start = end + 1;
    }
  }
  if (url.query()) {
    FUZZ_CHECK(encoded(*url.query(), special ? "\"#<>'" : "\"#<>"),
               context + ": a query byte left as it was");
  }
  if (url.fragment())
    FUZZ_CHECK(encoded(*url.fragment(), "\"<>`"), context + ": a fragment byte left as it was");

  const std::string origin = url.origin();
  if (network) {
    std::string expected = scheme + "://" + *url.host();
    if (url.port()) expected += ":" + std::to_string(*url.port());
    FUZZ_CHECK(origin == expected, context + ": origin " + shown(origin));
  } else if (scheme != "blob") {
    FUZZ_CHECK(origin == "null", context + ": origin " + shown(origin));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = Url::parse(input);

  // Tabs and line breaks are dropped wherever they stand between code points, so one
  // more changes nothing (inside a UTF-8 sequence it would make two ill-formed ones).
  std::size_t at = size > 0 ? data[0] % (size + 1) : 0;
  while (at < size && (data[at] & 0xC0) == 0x80) ++at;
  if (size > 0) {
    std::string blanked(input);
    blanked.insert(at, data[size - 1] % 2 ? "\t" : "\r\n");
    const auto again = Url::parse(blanked);
    FUZZ_CHECK(url.has_value() == again.has_value() && (!url || same(*url, *again)),
               shown(input) + " and " + shown(blanked) + " read differently");
  }
  if (!url) return 0;
  const std::string context = shown(input) + " reads as " + describe(*url);
  check_normal_form(*url, context);

  const std::string href = url->serialize();
  FUZZ_CHECK(!controls_or_non_ascii(href), context + ": href " + shown(href));
  const auto again = Url::parse(href);
  FUZZ_CHECK(again.has_value(), context + ": its serialisation " + shown(href) + " does not parse");
  FUZZ_CHECK(same(*url, *again),
             context + ": its serialisation " + shown(href) + " reads as " + describe(*again));
  FUZZ_CHECK(again->serialize() == href, context + ": serialisation not stable");
  return 0;
}
