// The URL Standard's basic URL parser for an input without a base, state by state,
// and its serializers. It works on UTF-8 bytes: each percent-encode set holds every
// byte from 0x80 up, so encoding byte by byte is the standard's UTF-8
// percent-encoding of each code point, once ill-formed input has become U+FFFD.
#include "platform/url.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/unicode.hpp"

namespace pelto {
namespace {

// Lies outside 0..255, so the end of the input can go through the same comparisons as a byte.
// Bytes must be widened through unsigned char first, or 0xFF could read as the end where char is
// signed.
constexpr int kEof = -1;
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a c that is_hex accepts. Setting bit 0x20 folds upper case to lower: 'B' becomes 'b', and
// 'b' - 'a' + 10 is 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
using platform::unicode::ascii_lower;

// The bytes that a component writes as "%XX".
struct EncodeSet {
  std::array<bool, 256> bytes{};
  bool has(unsigned char c) const { return bytes[c]; }
};

constexpr EncodeSet c0_control_set() {
  EncodeSet set;
  // The upper test takes in U+007F and all bytes from 0x80 up.
  for (int c = 0; c < 256; ++c) set.bytes[c] = c < 0x20 || c > 0x7E;
  return set;
}

// Works on a copy, so each set below extends a finished one. The sets can only grow along the
// chain: a byte added to the query set also reaches the special query, path and userinfo sets.
constexpr EncodeSet with(EncodeSet set, std::string_view more) {
  for (const char c : more) set.bytes[static_cast<unsigned char>(c)] = true;
  return set;
}

// The sets as the Standard's text of 2024 has them, which Node 20's URL implements:
// the later text adds "^" to the path set (and writes a space before the "?" or "#"
// that ends an opaque path as "%20").
constexpr EncodeSet kC0ControlSet = c0_control_set();
constexpr EncodeSet kFragmentSet = with(kC0ControlSet, " \"<>`");
constexpr EncodeSet kQuerySet = with(kC0ControlSet, " \"#<>");
constexpr EncodeSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr EncodeSet kPathSet = with(kQuerySet, "?`{}");
constexpr EncodeSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");

// No set holds '%', so an escape already in the input passes through and is not encoded twice. A
// space, 0x20, picks the digits 2 and 0 and becomes "%20".
void append_encoded(std::string& out, char c, const EncodeSet& set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!set.has(byte)) {
    out += c;
    return;
  }
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // Also the answer for "file". A parsed port is 0 to 65535, so it can never equal -1.
  return -1;
}

// ---- hosts ----

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  // '%' is refused in a domain because the escapes have been decoded by then. An opaque host keeps
  // its escapes and so is held to the shorter list.
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape, such as "%4" or "%zz", is copied as it stands. Decoding
    // makes a single pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, octal after "0", hexadecimal after "0x".
// Values above 2^32 all fail alike, so the value stops growing past 2^40.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  // Makes an address with an empty part, such as "1..2", fail.
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves no digits and reads as 0. A lone "0" is too short for either prefix and
  // stays decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : text) {
    // In octal the digits 8 and 9 do not fit, so "08" is no number.
    const bool fits = radix == 16 ? is_hex(c) : (is_digit(c) && static_cast<unsigned>(c - '0') < radix);
    if (!fits) return std::nullopt;
    value = value * radix + static_cast<unsigned>(hex_value(c));
    // The cap keeps a long run of digits from wrapping round to a small, acceptable value. From
    // 2^40 the next step reaches at most 2^44 + 15, well inside 64 bits, and the cap itself is
    // above every limit in parse_ipv4.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Whether a domain is to be read as an IPv4 address: its last label (a trailing
// dot aside) is a number.
bool ends_in_a_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  // Digits alone are enough, even where ipv4_number would fail. "1.09" ends in "09", which is no
  // octal number, yet it counts here, so parse_ipv4 refuses the host instead of it passing as a
  // name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The text must not be empty, since its last byte is read at once; ends_in_a_number has ruled that
// out for parse_domain.
std::optional<std::string> parse_ipv4(std::string_view text) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (text.back() == '.' && text.size() > 1) text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // Tested before the part is stored, so a fifth part fails instead of running past the array.
    if (count == numbers.size()) return std::nullopt;
    const auto number = ipv4_number(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  // The additions cannot carry into each other: the last part is below the limit and each earlier
  // one fits in its own byte.
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// The text between the brackets; the serialised address with its brackets.
std::optional<std::string> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives kEof, so the lookahead needs no bounds checks of its own.
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : kEof; };
  if (at(p) == ':') {
    // A colon at the start is valid only as the first half of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The index moves over the gap, so "::" takes up at least one zero piece. `compress` is the
    // index of the first piece after the gap.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps open.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are the first decimal number, so the position goes
      // back to read them again.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          // Checked after each digit, so the value stays small however many digits follow.
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 192 and 168 give 192 * 0x100 + 168, which is 0xC0A8. The
        // index therefore moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", fails. In "1::" the second colon is still ahead,
      // and the next round takes it as the gap.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first, and leaves zeros behind. "1::2"
    // stores 1 at index 0 and 2 at index 2, with compress 2 and piece 3; the one swap exchanges
    // indexes 7 and 2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without a gap all eight pieces must have been written out.
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> zeros;
  std::size_t zeros_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > zeros_length) {
      zeros = i;
      zeros_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (zeros && i == *zeros) {
      // The piece before the run has already written its own colon, so one more is enough; a run
      // at the start has to write both. "1::2" comes out as "1:", ":" and "2".
      out += i == 0 ? "::" : ":";
      i += zeros_length - 1;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written in any case: 0x00A0 gives "a0"
      // and 0 gives "0".
      if (digit || digits || shift == 0) {
        out += kLowerHex[digit];
        digits = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The host of a scheme that is not special: kept as written, percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // '%' is not on this list, so an escape in the host stays as written and is never decoded. An
    // empty text gives an empty host.
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    append_encoded(out, c, kC0ControlSet);
  }
  return out;
}

// A special scheme's host, not empty.
std::optional<std::string> parse_domain(std::string_view text) {
  std::optional<std::string> ascii;
  if (text.find('%') == std::string_view::npos) {
    ascii = platform::unicode::domain_to_ascii(text);
  } else {
    ascii = platform::unicode::domain_to_ascii(percent_decode(text));
  }
  if (!ascii) return std::nullopt;
  // The test has to follow decoding and mapping, because either can bring such a byte out: "a%2Fb"
  // decodes to "a/b", the mapping lets the slash through, and it is refused here.
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // The mapped text is what gets tested, so other spellings of an address are caught too: "0X7F.1"
  // is lower-cased and then read as 127.0.0.1.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
  // Comes before the split by scheme, so a bracketed address is parsed the same way whether the
  // scheme is special or not.
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (!special) return parse_opaque_host(text);
  return parse_domain(text);
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s) {
  // The '|' form is accepted as well; the path state turns it into ':'.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The length of a "." or "%2e" at `at`, 0 when there is none.
std::size_t dot_at(std::string_view s, std::size_t at) {
  if (at < s.size() && s[at] == '.') return 1;
  if (at + 3 <= s.size() && s[at] == '%' && s[at + 1] == '2' && ascii_lower(s[at + 2]) == 'e') return 3;
  return 0;
}

bool is_single_dot_segment(std::string_view s) {
  const std::size_t first = dot_at(s, 0);
  return first != 0 && first == s.size();
}

// The two dots may be spelled differently: in ".%2e" the lengths 1 and 3 add up to the segment's
// 4. "..." leaves a byte over and is an ordinary name.
bool is_double_dot_segment(std::string_view s) {
  const std::size_t first = dot_at(s, 0);
  const std::size_t second = first == 0 ? 0 : dot_at(s, first);
  return second != 0 && first + second == s.size();
}

// ---- the parser's states ----

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

struct Url::Parser {
  static Result<Url> run(std::string_view input);
  static void shorten_path(Url& url);
};

// Drops the last segment together with its slash: "/a/b" becomes "/a", "/a" becomes empty, and an
// empty path stays empty.
void Url::Parser::shorten_path(Url& url) {
  std::string& path = url.path_;
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos) return;
  // A file URL keeps its drive letter.
  if (last == 0 && url.scheme_ == "file" && path.size() == 3 && is_alpha(path[1]) && path[2] == ':') return;
  path.resize(last);
}

// Expects input that Url::parse has prepared: trimmed, free of tabs and line breaks, and
// well-formed UTF-8. Each round hands one byte, or kEof at the end, to the current state. A
// failure returns at once, so a half-filled Url does not leave this function.
Result<Url> Url::Parser::run(std::string_view input) {
  Url url;
  std::string buffer;
  std::string username;
  std::string password;
  bool special = false;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  State state = State::scheme_start;
  const std::size_t n = input.size();
  std::size_t p = 0;
  for (;;) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    // Whether c ends an authority, a host or a port.
    const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c)) return fail("invalid URL: no scheme");
        buffer += ascii_lower(static_cast<char>(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          // A string that was moved from has no specified content, and the next states rely on an
          // empty buffer.
          buffer.clear();
          // Set once, when the scheme is complete. From then on it decides whether a backslash
          // counts as a slash, how the host is parsed and which query set applies.
          special = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (p + 1 < n && input[p + 1] == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // With no slash after the colon, as in "mailto:x", the rest is one opaque string, with
            // no segments and no dot handling.
            url.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          return fail("invalid URL: no scheme");
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && p + 1 < n && input[p + 1] == '/') {
          ++p;
        } else {
          // Missing slashes are tolerated: the step back makes the next state read this byte
          // again, so "http:h" still has the host "h".
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the userinfo and is put back in encoded form.
          // For "a@b@h" the first '@' stores "a"; at the second the buffer becomes "%40b" and the
          // username "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first colon separates username and password. The flag outlasts the '@', so
            // text up to a later '@' goes on being added to the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? password : username, b, kUserinfoSet);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return fail("invalid URL: no host");
          // The host is read again from its start.
          p -= buffer.size() + 1;
          // Cleared only after its size has been used to step back. The buffer holds the raw bytes
          // since the last '@', so its size is the distance to the host's start; the extra one
          // offsets the step forward at the end of the round.
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Colons inside brackets belong to the address: in "[::1]:80" only the last one starts the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("invalid URL: no host");
          auto host = parse_host(buffer, special);
          if (!host) return fail("invalid URL: bad host");
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return fail("invalid URL: no host");
          auto host = parse_host(buffer, special);
          if (!host) return fail("invalid URL: bad host");
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority) {
          if (!buffer.empty()) {
            long value = 0;
            for (const char digit : buffer) {
              value = value * 10 + (digit - '0');
              // Checking inside the loop stops a long number before it can overflow, while leading
              // zeros do no harm: "00080" is 80.
              if (value > 65535) return fail("invalid URL: bad port");
            }
            if (value != default_port(url.scheme_)) url.port_ = static_cast<int>(value);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid URL: bad port");
        }
        break;

      case State::file:
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // The buffer is left uncleared on purpose, since the path state takes it over as its
          // first segment.
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/": the drive letter is the path's first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_.emplace();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return fail("invalid URL: bad host");
            // A file URL treats this name like no name. The comparison also catches "LOCALHOST",
            // because parse_host has lower-cased it.
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            // When the path ends in dots, the slash marks the directory: "/a/b/.." is shortened to
            // "/a" and becomes "/a/". If a slash follows, the next segment writes its own.
            if (!slash) url.path_ += '/';
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.path_ += '/';
          } else {
            // Applies to the first segment only. Rewriting "C|" as "C:" here is what lets
            // shorten_path recognise the drive later, as it looks for ':' alone.
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path_ += '/';
            url.path_ += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          // Bytes are encoded on their way into the buffer. '%' is left alone, so "%2e" arrives
          // unchanged and the dot tests can still recognise it.
          append_encoded(buffer, static_cast<char>(c), kPathSet);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // This set leaves the space alone, so "mailto:a b" keeps it.
          append_encoded(url.path_, static_cast<char>(c), kC0ControlSet);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          // query_ was given a value before this state was entered, so it can be dereferenced. A
          // bare "?" leaves it empty but present, and the serializer writes the "?" again.
          append_encoded(*url.query_, static_cast<char>(c), special ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment_, static_cast<char>(c), kFragmentSet);
        break;
    }
    // A state that steps back makes the pointer wrap below zero; the step forward
    // brings it back.
    if (p == n) break;
    ++p;
  }

  // The size is taken before the move, after which the string's content is unspecified. An empty
  // password adds no colon, so "u:@h" is stored as "u" alone.
  url.username_size_ = username.size();
  url.userinfo_ = std::move(username);
  if (!password.empty()) {
    url.userinfo_ += ':';
    url.userinfo_ += password;
  }
  return url;
}

bool Url::is_special_scheme(std::string_view scheme) {
  // "file" needs its own test because it is special but has no default port.
  return default_port(scheme) != -1 || scheme == "file";
}

std::optional<std::string> normalize_host(std::string_view host, bool special_scheme) {
  // Answered here because parse_domain refuses an empty name. So an empty host is accepted for
  // special schemes too, unlike in most URLs.
  if (host.empty()) return std::string();
  return parse_host(host, special_scheme);
}

Result<Url> Url::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, then every tab and line break.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The scan finds out whether the text can be parsed where it stands; plain ASCII without tabs or
  // line breaks needs no copy.
  bool blanks = false;
  bool non_ascii = false;
  for (const char c : text) {
    blanks = blanks || c == '\t' || c == '\n' || c == '\r';
    non_ascii = non_ascii || static_cast<unsigned char>(c) >= 0x80;
  }
  if (!blanks && !non_ascii) return Parser::run(text);
  // The text is decoded before anything else: each ill-formed UTF-8 sequence is
  // U+FFFD, also where a tab splits one.
  const std::string decoded = non_ascii ? platform::unicode::valid_utf8(text) : std::string();
  // From here `text` looks into `decoded`, which has to live until the loop below has copied from
  // it.
  if (non_ascii) text = decoded;
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return Parser::run(input);
}

std::string_view Url::username() const { return std::string_view(userinfo_).substr(0, username_size_); }

std::string_view Url::password() const {
  // Without a password the userinfo is the username alone and there is no colon to skip. Colons
  // inside either part were encoded as "%3A", so the one at this position is the separator.
  if (username_size_ >= userinfo_.size()) return {};
  return std::string_view(userinfo_).substr(username_size_ + 1);
}

std::string Url::serialize() const {
  std::string out;
  out.reserve(scheme_.size() + 3 + userinfo_.size() + (host_ ? host_->size() : 0) + 6 + path_.size() +
              (query_ ? query_->size() + 1 : 0) + (fragment_ ? fragment_->size() + 1 : 0));
  out += scheme_;
  out += ':';
  // Tests presence, not content: an empty host still writes "//".
  if (host_) {
    out += "//";
    if (!userinfo_.empty()) {
      out += userinfo_;
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without "/." such a path would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of the address that the blob URL names, when that is http(s).
    auto inner = parse(path_);
    // The inner URL's scheme is http or https, so the recursion goes one level deep at most. A
    // path that does not parse gives "null".
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!host_ || scheme_ == "file" || !is_special_scheme(scheme_)) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

}  // namespace pelto
