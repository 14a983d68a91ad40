// Our URL type against the record file that url_differential.mjs writes with
// Node's reading of each input: for each record, the input's bytes, then whether
// Node parsed it, and if so its href, protocol, username, password, hostname, port,
// pathname, search, hash and origin, each a 4-byte little-endian length and the
// bytes. Prints every disagreement (the first 50 in full) and a summary; exits 0
// only when all agree.
//
// Node 20's parser departs from the URL Standard in a few places, and our type
// follows the Standard there. An input on which the two readings differ only in
// such a place is left out, counted by cause:
// - UTS #46 as Node's parser applies it: it checks the bidi rule only in part
//   ("1\u05D0", or a digit label beside a right-to-left one, pass) and takes a
//   Punycode label that decodes to ASCII only ("xn--ab-"); ICU refuses both, as
//   UTS #46 does. Recognised by ICU's verdict on Node's own host: it fails for
//   these reasons and no other.
// - Dot segments: after a segment that begins with "." (".x") it keeps later "."
//   and ".." segments; it drops the empty segment that ".." leaves at the root
//   ("sc://h/.." gives "sc://h", the Standard "sc://h/"); before ".." it keeps a
//   file URL's first segment when it merely begins like a drive letter ("a:1").
//   Recognised when the readings differ in the path alone, the input holds a dot
//   segment, our path holds none, and ours keeps only segments that Node keeps.
#include <unicode/uidna.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"
#include "shown_bytes.hpp"

namespace {

using pelto::testing::shown;

class Reader {
 public:
  explicit Reader(std::string data) : data_(std::move(data)) {}
  bool done() const { return at_ == data_.size(); }
  bool byte(unsigned char& out) {
    if (at_ >= data_.size()) return false;
    out = static_cast<unsigned char>(data_[at_++]);
    return true;
  }
  bool text(std::string& out) {
    if (data_.size() - at_ < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at_);
    const std::uint32_t size = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
    at_ += 4;
    if (data_.size() - at_ < size) return false;
    out.assign(data_, at_, size);
    at_ += size;
    return true;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

// A URL in the form of Node's URL attributes.
struct Reading {
  std::string href, protocol, username, password, hostname, port, pathname, search, hash, origin;
};

Reading ours(const pelto::Url& url) {
  Reading r;
  r.href = url.serialize();
  r.protocol = url.scheme() + ":";
  r.username = url.username();
  r.password = url.password();
  r.hostname = url.host().value_or("");
  r.port = url.port() ? std::to_string(*url.port()) : "";
  r.pathname = url.path();
  r.search = url.query() && !url.query()->empty() ? "?" + *url.query() : "";
  r.hash = url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
  r.origin = url.origin();
  return r;
}

std::string differences(const Reading& node, const Reading& our) {
  std::string out;
  const auto compare = [&](const char* name, const std::string& theirs, const std::string& mine) {
    if (theirs != mine)
      out += std::string("\n    ") + name + ": Node " + shown(theirs) + ", ours " + shown(mine);
  };
  compare("href", node.href, our.href);
  compare("protocol", node.protocol, our.protocol);
  compare("username", node.username, our.username);
  compare("password", node.password, our.password);
  compare("hostname", node.hostname, our.hostname);
  compare("port", node.port, our.port);
  compare("pathname", node.pathname, our.pathname);
  compare("search", node.search, our.search);
  compare("hash", node.hash, our.hash);
  compare("origin", node.origin, our.origin);
  return out;
}

// ---- where Node 20 departs from the Standard ----

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool is_dot_segment(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* dots : {".", "%2e", "..", ".%2e", "%2e.", "%2e%2e"}) {
    if (lower == dots) return true;
  }
  return false;
}

// The errors of ICU's UTS #46 (with the URL Standard's options) for a domain.
uint32_t uts46_errors(std::string_view domain) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  if (!idna) return ~0U;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                         static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return ~0U;
  // CheckHyphens and VerifyDnsLength are off in the Standard.
  constexpr uint32_t kOff = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                            UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                            UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  return info.errors & ~kOff;
}

// Why ICU refuses a host that Node accepts, when the reason is one of the two
// UTS #46 rules that Node's parser applies in part; empty otherwise.
std::string uts46_departure(std::string_view host) {
  const uint32_t errors = uts46_errors(host);
  if (errors == 0 || (errors & ~(UIDNA_ERROR_BIDI | UIDNA_ERROR_INVALID_ACE_LABEL)) != 0) return {};
  if (errors & UIDNA_ERROR_INVALID_ACE_LABEL) {
    // Only a label that is Punycode of ASCII text: "xn--" and the text, then "-".
    bool ascii_punycode = false;
    for (const auto label : split(host, '.')) {
      ascii_punycode =
          ascii_punycode || (label.size() > 4 && label.starts_with("xn--") && label.ends_with("-"));
    }
    if (!ascii_punycode) return {};
    return errors & UIDNA_ERROR_BIDI ? "UTS 46: bidi rule" : "UTS 46: Punycode of ASCII text";
  }
  return "UTS 46: bidi rule";
}

// The host of a serialised tuple origin ("https://h:1"), empty for "null".
std::string_view origin_host(std::string_view origin) {
  const std::size_t start = origin.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view host = origin.substr(start + 3);
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

std::vector<std::string_view> segments(std::string_view path) {
  if (path.empty()) return {};
  auto out = split(path.substr(1), '/');
  return out;
}

// Node and we differ in the dot segments only (see the head of this file).
bool dot_segment_departure(std::string_view input, const pelto::Url& url, const Reading& node,
                           const Reading& our) {
  if (url.has_opaque_path() || node.protocol != our.protocol || node.username != our.username ||
      node.password != our.password || node.hostname != our.hostname || node.port != our.port ||
      node.search != our.search || node.hash != our.hash || node.origin != our.origin ||
      node.pathname == our.pathname) {
    return false;
  }
  // The href differs by the path alone ("/." aside, which depends on the path).
  std::string suffix;
  if (url.query()) suffix += "?" + *url.query();
  if (url.fragment()) suffix += "#" + *url.fragment();
  std::string prefix = our.href.substr(0, our.href.size() - suffix.size() - our.pathname.size());
  if (prefix.ends_with(":/.")) prefix.resize(prefix.size() - 2);
  if (node.href != prefix + node.pathname + suffix && node.href != prefix + "/." + node.pathname + suffix)
    return false;
  // The input has a dot segment before its query.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c == '\\' ? '/' : c;
  }
  text = text.substr(0, text.find_first_of("?#"));
  bool has_dots = false;
  for (const auto piece : split(text, '/')) has_dots = has_dots || is_dot_segment(piece);
  if (!has_dots) return false;
  // Ours holds no dot segment, and keeps only segments that Node keeps, in order
  // (the Standard's trailing empty segment aside).
  auto mine = segments(our.pathname);
  for (const auto segment : mine) {
    if (is_dot_segment(segment)) return false;
  }
  if (!mine.empty() && mine.back().empty()) mine.pop_back();
  const auto theirs = segments(node.pathname);
  std::size_t at = 0;
  for (const auto segment : theirs) {
    if (at < mine.size() && segment == mine[at]) ++at;
  }
  return at == mine.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: url_differential RECORD_FILE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "url differential: cannot read %s\n", argv[1]);
    return 2;
  }
  Reader reader(std::string(std::istreambuf_iterator<char>(file), {}));

  const long shown_at_most = std::getenv("PELTO_URL_SHOW_ALL") ? 1L << 30 : 50;
  long inputs = 0;
  long parsed = 0;
  long refused = 0;
  long disagreements = 0;
  std::map<std::string, std::vector<std::string>> left_out;
  while (!reader.done()) {
    std::string input;
    unsigned char ok = 0;
    Reading node;
    bool complete = reader.text(input) && reader.byte(ok);
    if (complete && ok) {
      for (std::string* field : {&node.href, &node.protocol, &node.username, &node.password, &node.hostname,
                                 &node.port, &node.pathname, &node.search, &node.hash, &node.origin}) {
        complete = complete && reader.text(*field);
      }
    }
    if (!complete) {
      std::fprintf(stderr, "url differential: %s is cut short after %ld records\n", argv[1], inputs);
      return 2;
    }
    ++inputs;
    const auto url = pelto::Url::parse(input);
    std::string report;
    std::string departure;
    if (!ok && url) {
      report = "Node refuses it, ours reads " + shown(url->serialize());
    } else if (ok && !url) {
      report = "Node reads " + shown(node.href) + ", ours refuses it (" + url.error() + ")";
      if (node.hostname.empty() == false) departure = uts46_departure(node.hostname);
    } else if (ok) {
      const Reading mine = ours(*url);
      report = differences(node, mine);
      if (!report.empty()) {
        if (dot_segment_departure(input, *url, node, mine)) {
          departure = "dot segments";
        } else if (url->scheme() == "blob" && mine.origin == "null" && report.starts_with("\n    origin:") &&
                   report.find("\n    ", 1) == std::string::npos) {
          // The address inside a blob URL, whose host ICU refuses.
          departure = uts46_departure(origin_host(node.origin));
        }
      }
    }
    if (report.empty()) {
      ++(ok ? parsed : refused);
      continue;
    }
    if (!departure.empty()) {
      left_out[departure].push_back(shown(input) + ": " + report);
      continue;
    }
    if (++disagreements <= shown_at_most) std::printf("  %s: %s\n", shown(input).c_str(), report.c_str());
  }
  if (disagreements > shown_at_most) std::printf("  ... and %ld more\n", disagreements - shown_at_most);
  long left = 0;
  for (const auto& [cause, cases] : left_out) {
    left += static_cast<long>(cases.size());
    std::printf("left out, Node 20 departs from the Standard (%s): %zu, such as\n", cause.c_str(),
                cases.size());
    for (std::size_t i = 0; i < cases.size() && i < (shown_at_most > 50 ? cases.size() : 2); ++i)
      std::printf("  %s\n", cases[i].c_str());
  }
  std::printf(
      "url differential: %ld inputs, %ld agree (%ld URLs, %ld refused by both), %ld left out, %ld disagree\n",
      inputs, parsed + refused, parsed, refused, left, disagreements);
  return disagreements == 0 && inputs > 0 ? 0 : 1;
}
