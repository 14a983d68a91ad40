#pragma once
// A second reading of an absolute address with a special scheme (http, https, ws,
// wss, ftp), written from the WHATWG URL Standard's basic URL parser: the scheme,
// the host and the port that a browser takes from the text. The host goes through
// percent-decoding and UTS #46 (ICU, with the standard's options); IP addresses are
// told apart from domains but not normalised.
#include <glib.h>
#include <unicode/uidna.h>

#include <optional>
#include <string>
#include <string_view>

namespace pelto::fuzz {

struct WhatwgAuthority {
  std::string scheme;
  enum class HostKind { domain, ipv4, ipv6 } host_kind = HostKind::domain;
  std::string host;         // the ASCII domain; the text as written for an IP address
  std::optional<int> port;  // none when absent or the scheme's default
  std::string userinfo;     // as written, before the last "@"
};

inline int whatwg_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// The URL Standard's "domain to ASCII" with beStrict false.
inline std::optional<std::string> whatwg_domain_to_ascii(std::string_view utf8) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  if (!idna) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, utf8.data(), static_cast<int32_t>(utf8.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // CheckHyphens and VerifyDnsLength are off in the standard.
  constexpr uint32_t kAllowed = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kAllowed) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

inline bool whatwg_forbidden_domain_code_point(unsigned char c) {
  return c <= 0x1F || c == 0x7F ||
         std::string_view(" #/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

// "ends in a number": the last label (after a trailing dot is dropped) is all ASCII
// digits, or "0x"/"0X" followed by hex digits.
inline bool whatwg_ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

// No value when the standard's parser fails, or when the scheme is not one of the
// special schemes with a network host.
inline std::optional<WhatwgAuthority> whatwg_read_authority(std::string_view text) {
  std::string input(text);
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.erase(0, 1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
  std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });

  if (input.empty() || !g_ascii_isalpha(input[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() &&
         (g_ascii_isalnum(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    ++i;
  if (i == input.size() || input[i] != ':') return std::nullopt;
  WhatwgAuthority url;
  for (std::size_t k = 0; k < i; ++k) url.scheme += static_cast<char>(g_ascii_tolower(input[k]));
  const int default_port = whatwg_default_port(url.scheme);
  if (default_port < 0) return std::nullopt;

  // Special authority slashes, then "ignore slashes": any run of "/" and "\".
  std::size_t at = i + 1;
  while (at < input.size() && (input[at] == '/' || input[at] == '\\')) ++at;
  const std::size_t end = input.find_first_of("/\\?#", at);
  std::string_view authority =
      std::string_view(input).substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (const std::size_t sign = authority.rfind('@'); sign != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, sign));
    authority.remove_prefix(sign + 1);
  }
  // The host ends at a ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (!port.empty()) {
      long value = 0;
      for (const char c : port) {
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (value != default_port) url.port = static_cast<int>(value);
    }
  }
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    url.host_kind = WhatwgAuthority::HostKind::ipv6;
    url.host = std::string(host);
    return url;
  }
  // Percent-decoding, then UTF-8 decoding with replacement (U+FFFD then fails IDNA).
  std::string decoded;
  for (std::size_t k = 0; k < host.size(); ++k) {
    if (host[k] == '%' && k + 2 < host.size() && g_ascii_isxdigit(host[k + 1]) &&
        g_ascii_isxdigit(host[k + 2])) {
      decoded +=
          static_cast<char>(g_ascii_xdigit_value(host[k + 1]) * 16 + g_ascii_xdigit_value(host[k + 2]));
      k += 2;
    } else {
      decoded += host[k];
    }
  }
  auto ascii = whatwg_domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (const char c : *ascii)
    if (whatwg_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  url.host = *ascii;
  if (whatwg_ends_in_number(url.host)) url.host_kind = WhatwgAuthority::HostKind::ipv4;
  return url;
}

}  // namespace pelto::fuzz
