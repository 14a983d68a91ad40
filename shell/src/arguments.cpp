#include "arguments.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/channel_limits.hpp"

namespace pelto::shell::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape whose backslash is at `at`; none otherwise.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(v);
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A long string value that needs no decoding: plain printable ASCII, no escape.
// The parser reads it character by character at some 7 ns each, so it is lifted
// out of the text before parsing and put back as it stands: a 2 MiB download
// chunk costs a copy instead of 20 ms.
struct PlainString {
  std::size_t ordinal = 0;  // among the string values, in document order
  std::size_t begin = 0;    // the first byte inside the quotes
  std::size_t end = 0;      // the closing quote
};

constexpr std::size_t kLiftedStringBytes = 4096;

struct Scan {
  bool too_deep = false;
  // The text with its lone surrogate escapes written as U+FFFD and its lifted
  // strings emptied; empty when neither was needed.
  std::string patched;
  std::vector<PlainString> lifted;
};

// Every byte printable ASCII (0x20 to 0x7E): eight at a time.
bool plain_ascii(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kSpace = 0x2020202020202020ull;
  constexpr std::uint64_t kOne = 0x0101010101010101ull;
  std::size_t i = 0;
  std::uint64_t bad = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // A byte below 0x20, a byte with its high bit, or 0x7F (which + 1 reaches 0x80).
    bad |= ((w - kSpace) & ~w) | w | (w + kOne);
  }
  if ((bad & kHigh) != 0) return false;
  for (; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// A string that the next token (after white space) shows to be a member's key.
bool is_key(std::string_view text, std::size_t after) {
  while (after < text.size() &&
         (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r'))
    ++after;
  return after < text.size() && text[after] == ':';
}

// One pass over the text: the nesting depth outside strings, the lone surrogate
// escapes inside them, and the long plain string values. A malformed text is left
// to the parser.
Scan scan(std::string_view text) {
  Scan result;
  std::vector<std::pair<std::size_t, std::string_view>> patches;  // (offset, 6 bytes)
  std::size_t depth = 0;
  std::size_t values = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t begin = i + 1;
      // Most strings hold no escape: find their end at memchr's speed.
      std::size_t quote = text.find('"', begin);
      if (quote == std::string_view::npos) return result;  // unterminated: the parser says so
      // Only inside this string, or a text of many strings is read again for each.
      const void* found = std::memchr(text.data() + begin, '\\', quote - begin);
      const bool escaped = found != nullptr;
      const std::size_t backslash = escaped ? std::size_t(static_cast<const char*>(found) - text.data()) : 0;
      if (escaped) {
        for (std::size_t j = backslash; j < text.size(); ++j) {
          if (text[j] == '"') {
            quote = j;
            break;
          }
          if (text[j] != '\\') continue;
          const auto unit = escape_at(text, j);
          if (!unit) {
            ++j;  // a two-character escape
            continue;
          }
          std::size_t width = 6;
          bool lone = false;
          if (is_high(*unit)) {
            const auto next = escape_at(text, j + 6);
            if (next && is_low(*next)) {
              width = 12;
            } else {
              lone = true;
            }
          } else if (is_low(*unit)) {
            lone = true;
          }
          if (lone) patches.emplace_back(j, "\\ufffd");
          j += width - 1;
          quote = text.size();  // not found yet
        }
        if (quote >= text.size()) return result;
      }
      const bool key = is_key(text, quote + 1);
      if (!key) {
        if (!escaped && quote - begin >= kLiftedStringBytes &&
            plain_ascii(text.substr(begin, quote - begin))) {
          result.lifted.push_back({values, begin, quote});
        }
        ++values;
      }
      i = quote;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxArgumentDepth) {
        result.too_deep = true;
        return result;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (patches.empty() && result.lifted.empty()) return result;
  // The text again, with the patches written and the lifted strings left out.
  result.patched.reserve(text.size() - [&] {
    std::size_t n = 0;
    for (const auto& s : result.lifted) n += s.end - s.begin;
    return n;
  }());
  std::size_t at = 0;
  auto patch = patches.begin();
  auto lifted = result.lifted.begin();
  while (at < text.size()) {
    const std::size_t next_patch = patch == patches.end() ? text.size() : patch->first;
    const std::size_t next_lift = lifted == result.lifted.end() ? text.size() : lifted->begin;
    const std::size_t next = std::min(next_patch, next_lift);
    result.patched.append(text.substr(at, next - at));
    if (next == text.size()) break;
    if (next == next_lift) {
      at = lifted->end;
      ++lifted;
    } else {
      result.patched.append(patch->second);
      at = next + 6;
      ++patch;
    }
  }
  return result;
}

// Builds the value as the parser reads it, putting the lifted strings back in
// their places.
class LiftedStringsSax {
 public:
  using json = nlohmann::json;
  LiftedStringsSax(json& out, std::string_view text, const std::vector<PlainString>& lifted)
      : dom_(out, false), text_(text), lifted_(lifted) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) {
    if (next_ < lifted_.size() && lifted_[next_].ordinal == values_) {
      const auto& s = lifted_[next_++];
      v.assign(text_.substr(s.begin, s.end - s.begin));
    }
    ++values_;
    return dom_.string(v);
  }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string_view text_;
  const std::vector<PlainString>& lifted_;
  std::size_t next_ = 0;
  std::size_t values_ = 0;
};

bool is_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;  // data after padding
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return padding <= 2;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

std::string prefix(std::string_view command) { return "Command " + std::string(command) + ": "; }

}  // namespace

Result<Payload> read_arguments(std::string_view command, ArgumentKind kind, std::string_view text) {
  if (text.size() > kMaxArgumentBytes) return fail(too_large_text(command, text.size()));
  if (kind == ArgumentKind::Base64Bytes) {
    if (!is_base64(text)) return fail(prefix(command) + "the byte body is not base64");
    return Payload(decode_base64(text));
  }
  // The parser takes a NUL byte for the end of its input, so "[1]\0junk" would
  // read as [1]; no JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return fail(prefix(command) + "the arguments are not JSON");
  Scan scanned = scan(text);
  if (scanned.too_deep) {
    return fail(prefix(command) + "the arguments are nested deeper than " +
                std::to_string(kMaxArgumentDepth) + " levels");
  }
  const std::string_view source = scanned.patched.empty() ? text : std::string_view(scanned.patched);
  nlohmann::json json;
  if (scanned.lifted.empty()) {
    json = nlohmann::json::parse(source, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return fail(prefix(command) + "the arguments are not JSON");
  } else {
    LiftedStringsSax sax(json, text, scanned.lifted);
    if (!nlohmann::json::sax_parse(source, &sax) || json.is_discarded()) {
      return fail(prefix(command) + "the arguments are not JSON");
    }
  }
  return Payload(std::move(json));
}

}  // namespace pelto::shell::detail
