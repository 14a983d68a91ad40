#pragma once
// A plain reading of JSON texts, written from RFC 8259 alone, for the targets to
// compare the product's readers against. It shares nothing with them: no JSON
// library, no code of the product. Where the RFC leaves a choice to the reader (a
// byte order mark, a lone surrogate escape, a bound on nesting, a name given twice)
// the caller states it in JsonRules. A name given twice keeps its last value, as
// JSON.parse does.
//
// The value keeps a number as the text it was written with, so that a comparison
// can say whether it was written as an integer and what its exact value is.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unicode_reference.hpp"

namespace pelto::fuzz::json_model {

struct JsonRules {
  // RFC 8259 8.1: a reader may ignore a byte order mark at the start.
  bool byte_order_mark_ignored = false;
  // RFC 8259 8.2: a "\uXXXX" escape of a surrogate that is not half of a pair
  // has no character; either the text is refused, or the escape reads as U+FFFD.
  bool lone_surrogate_as_replacement = false;
  // Arrays and objects open at once, at most; 0 for no bound.
  std::size_t max_depth = 0;
  // RFC 8259 6: a reader may bound the range of numbers. One beyond the largest
  // double (which JSON.parse reads as an infinity) is then refused.
  bool numbers_beyond_double_refused = false;
};

enum class Kind { null, boolean, number, string, array, object };

struct Node {
  Kind kind = Kind::null;
  bool truth = false;
  // A string's value (UTF-8), or a number as written.
  std::string text;
  // An array's elements, or an object's member values in the order written.
  std::vector<std::size_t> items;
  // An object's member names, beside items.
  std::vector<std::string> names;
};

// The nodes of one text; the first is the whole value. Flat, so that deep
// nesting costs no recursion anywhere.
struct Document {
  std::vector<Node> nodes;

  const Node& root() const { return nodes.front(); }
  const Node& at(std::size_t index) const { return nodes[index]; }
  // The value of the member `name`: the last one written with that name.
  const Node* member(const Node& object, std::string_view name) const {
    if (object.kind != Kind::object) return nullptr;
    for (std::size_t i = object.names.size(); i-- > 0;) {
      if (object.names[i] == name) return &nodes[object.items[i]];
    }
    return nullptr;
  }
};

namespace detail {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view text, const JsonRules& rules) : text_(text), rules_(rules) {}

  std::optional<Document> read() {
    if (rules_.byte_order_mark_ignored && text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    if (!value_and_rest()) return std::nullopt;
    blank();
    if (at_ != text_.size()) return std::nullopt;
    return std::move(document_);
  }

 private:
  // One JSON value, with every container closed; iterative over the nesting.
  bool value_and_rest() {
    std::vector<std::size_t> open;  // the containers not yet closed
    std::string name;               // the name of the member whose value comes next
    for (;;) {
      // A value.
      blank();
      if (at_ == text_.size()) return false;
      const std::size_t node = document_.nodes.size();
      document_.nodes.emplace_back();
      if (!open.empty()) {
        Node& parent = document_.nodes[open.back()];
        parent.items.push_back(node);
        if (parent.kind == Kind::object) parent.names.push_back(std::move(name));
      }
      const char c = text_[at_];
      bool opened = false;
      if (c == '[' || c == '{') {
        ++at_;
        document_.nodes[node].kind = c == '[' ? Kind::array : Kind::object;
        open.push_back(node);
        if (rules_.max_depth != 0 && open.size() > rules_.max_depth) return false;
        blank();
        const char close = c == '[' ? ']' : '}';
        if (at_ < text_.size() && text_[at_] == close) {
          ++at_;
          open.pop_back();
        } else if (c == '{') {
          if (!member_name(name)) return false;
          opened = true;
        } else {
          opened = true;
        }
      } else if (c == '"') {
        document_.nodes[node].kind = Kind::string;
        std::string value;
        if (!string(value)) return false;
        document_.nodes[node].text = std::move(value);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        document_.nodes[node].kind = Kind::number;
        std::string value;
        if (!number(value)) return false;
        document_.nodes[node].text = std::move(value);
      } else if (literal("true")) {
        document_.nodes[node].kind = Kind::boolean;
        document_.nodes[node].truth = true;
      } else if (literal("false")) {
        document_.nodes[node].kind = Kind::boolean;
      } else if (literal("null")) {
        document_.nodes[node].kind = Kind::null;
      } else {
        return false;
      }
      if (opened) continue;
      // After a value: a separator, or the end of containers.
      for (;;) {
        if (open.empty()) return true;
        blank();
        if (at_ == text_.size()) return false;
        const bool in_object = document_.nodes[open.back()].kind == Kind::object;
        const char next = text_[at_++];
        if (next == ',') {
          if (in_object && !member_name(name)) return false;
          break;
        }
        if (next != (in_object ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon.
  bool member_name(std::string& name) {
    blank();
    if (at_ == text_.size() || text_[at_] != '"') return false;
    name.clear();
    if (!string(name)) return false;
    blank();
    if (at_ == text_.size() || text_[at_] != ':') return false;
    ++at_;
    return true;
  }

  void blank() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // number = [ minus ] int [ frac ] [ exp ]
  bool number(std::string& out) {
    const std::size_t begin = at_;
    const auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
    const auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++at_;
      return true;
    };
    if (text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    out.assign(text_.substr(begin, at_ - begin));
    return !rules_.numbers_beyond_double_refused || std::isfinite(std::strtod(out.c_str(), nullptr));
  }

  // Four hex digits after "\u" at `at`, or -1.
  long unit_at(std::size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int v = hex_digit(text_[k]);
      if (v < 0) return -1;
      unit = unit * 16 + v;
    }
    return unit;
  }

  // One well-formed UTF-8 sequence (Unicode's table 3-7) copied to out.
  bool utf8_sequence(std::string& out) {
    const auto byte = [&](std::size_t k) -> unsigned {
      return at_ + k < text_.size() ? static_cast<unsigned char>(text_[at_ + k]) : 0x100;
    };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (byte(1) < low || byte(1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return false;
    }
    out.append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  // A string from its opening quote; its value, decoded, in out.
  bool string(std::string& out) {
    ++at_;  // the quote
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (at_ + 1 >= text_.size()) return false;
      const char e = text_[at_ + 1];
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meaning = "\"\\/\b\f\n\r\t";
      if (const std::size_t k = simple.find(e); k != std::string_view::npos) {
        out += meaning[k];
        at_ += 2;
        continue;
      }
      const long unit = unit_at(at_);
      if (unit < 0) return false;
      at_ += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long next = unit_at(at_);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          at_ += 6;
          append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                               (static_cast<std::uint32_t>(next) - 0xDC00));
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {  // no pair
        if (!rules_.lone_surrogate_as_replacement) return false;
        append_utf8(out, 0xFFFD);
        continue;
      }
      append_utf8(out, static_cast<std::uint32_t>(unit));
    }
    return false;
  }

  std::string_view text_;
  JsonRules rules_;
  std::size_t at_ = 0;
  Document document_;
};

}  // namespace detail

// The value of a whole JSON text, or nothing when the text is not one.
inline std::optional<Document> read(std::string_view text, const JsonRules& rules) {
  return detail::Reader(text, rules).read();
}

// ---- numbers ----

// Written without fraction and exponent.
inline bool integer_text(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

// An integer as written: its sign and magnitude, or nothing beyond 64 bits of
// magnitude. "-0" is zero, which is not negative.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool operator==(const Integer&) const = default;
};

inline std::optional<Integer> integer_value(std::string_view number) {
  if (!integer_text(number)) return std::nullopt;
  Integer out;
  if (number.front() == '-') {
    out.negative = true;
    number.remove_prefix(1);
  }
  for (const char c : number) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (out.magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    out.magnitude = out.magnitude * 10 + digit;
  }
  if (out.magnitude == 0) out.negative = false;
  return out;
}

// Fits a signed or an unsigned 64-bit integer.
inline bool fits_64_bits(const Integer& value) {
  return !value.negative || value.magnitude <= (std::uint64_t{1} << 63);
}

// The number as the nearest double (C's strtod, correctly rounded), beyond the
// range an infinity, as JSON.parse reads it.
inline double double_value(std::string_view number) {
  const std::string text(number);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace pelto::fuzz::json_model
