#include "shared_signin/url.hpp"

#include "platform/unicode.hpp"
#include "shared_signin/net.hpp"

namespace pelto::signin {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_strict(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string sanitize_next_path(std::string_view text) {
  // Browsers (and our own URL type) drop tabs and line breaks anywhere in an
  // address and read "\" as "/" in its path, so "/\host" or "/<tab>/host" would
  // name a host: read the text the same way first.
  std::string cleaned;
  for (char c : platform::unicode::trim_white_space(text)) {
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  }
  std::string_view rest = cleaned;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  const auto start = rest.find_first_of("/\\?#");
  if (start == std::string_view::npos) return "/";
  std::string out(rest.substr(start));
  for (char& c : out) {
    if (c == '?' || c == '#') break;  // the query and fragment keep theirs
    if (c == '\\') c = '/';
  }
  if (out.front() != '/') out.insert(out.begin(), '/');
  // A leading "//" would make the path a host of its own. Browsers read "\\" as "/"
  // and drop tabs and line breaks, so none of these may follow the first "/" either.
  const auto rest_start = out.find_first_not_of("/\\\t\n\r", 1);
  if (rest_start == std::string::npos) return "/";
  out.erase(1, rest_start - 1);
  return out;
}

std::string handoff_url(std::string_view api_base, std::string_view ticket, std::string_view next_path) {
  return std::string(api_base) + "/api/sso/session?ticket=" + percent_encode_strict(ticket) +
         "&next=" + percent_encode_strict(next_path);
}

std::string handoff_url(std::string_view ticket, std::string_view next_path) {
  return handoff_url(default_api_base(), ticket, next_path);
}

}  // namespace pelto::signin
