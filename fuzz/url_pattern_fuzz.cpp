// The capability's address patterns. Input: a pattern, a line feed, an address (no
// line feed: the address alone, against the capability's own three patterns).
// - The capability's patterns admit exactly the https pages on the application
//   host, on the second host and on any host ending in "." and the platform's
//   domain, on the default port, whatever the user part, path, query and fragment.
// - Any pattern that compiles: an address that is its own canonical text, with no
//   pattern syntax in it, matches itself; a pattern that stops after the host and
//   port ignores the path, query and fragment of the address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "pelto/build_config.hpp"
#include "platform/url.hpp"
#include "shell/acl.hpp"

namespace {

using pelto::Url;
using pelto::fuzz::shown;
using pelto::shell::acl::UrlPattern;

const std::vector<UrlPattern>& capability_patterns() {
  static const std::vector<UrlPattern> patterns = [] {
    std::vector<UrlPattern> out;
    for (const std::string& text : {"https://" + std::string(pelto::build::app_host),
                                    "https://" + std::string(pelto::build::second_host),
                                    "https://*." + std::string(pelto::build::domain)}) {
      auto pattern = UrlPattern::compile(text);
      if (!pattern) pelto::fuzz::property_failed("compile", __FILE__, __LINE__, pattern.error());
      out.push_back(std::move(*pattern));
    }
    return out;
  }();
  return patterns;
}

bool capability_admits(std::size_t index, const Url& url) {
  if (url.scheme() != "https" || url.port() || !url.host()) return false;
  const std::string& host = *url.host();
  switch (index) {
    case 0:
      return host == pelto::build::app_host;
    case 1:
      return host == pelto::build::second_host;
    default:
      return host.ends_with("." + std::string(pelto::build::domain));
  }
}

// The address with path "/" and no query or fragment.
std::string bare(const Url& url) {
  std::string out = url.scheme() + "://";
  if (!url.userinfo().empty()) out += url.userinfo() + "@";
  out += url.host().value_or("");
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out + "/";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');

  if (split == std::string_view::npos) {
    const auto url = Url::parse(input);
    if (!url) return 0;
    for (std::size_t i = 0; i < capability_patterns().size(); ++i) {
      const bool matched = capability_patterns()[i].matches(*url);
      FUZZ_CHECK(matched == capability_admits(i, *url),
                 "pattern " + shown(capability_patterns()[i].text()) + (matched ? " admits " : " refuses ") +
                     shown(url->serialize()) + " (from " + shown(input) + ")");
    }
    return 0;
  }

  const std::string_view pattern_text = input.substr(0, split);
  const std::string_view address = input.substr(split + 1);
  const auto pattern = UrlPattern::compile(pattern_text);
  if (!pattern) return 0;

  if (const auto own = Url::parse(pattern_text);
      own && own->serialize() == pattern_text &&
      pattern_text.find_first_of("*\\(){}+") == std::string_view::npos) {
    FUZZ_CHECK(pattern->matches(*own), "pattern " + shown(pattern_text) + " refuses its own address");
  }

  const auto url = Url::parse(address);
  if (!url || !url->host()) return 0;
  const std::size_t scheme_end = pattern_text.find("://");
  const std::string_view after_scheme = pattern_text.substr(scheme_end + 3);
  if (after_scheme.find_first_of("/?#") == std::string_view::npos) {
    if (const auto plain = Url::parse(bare(*url))) {
      FUZZ_CHECK(pattern->matches(*url) == pattern->matches(*plain),
                 "pattern " + shown(pattern_text) + " tells " + shown(url->serialize()) + " from " +
                     shown(plain->serialize()));
    }
  }
  return 0;
}
