// The channel's reading of a call's argument text against a plain reading: the
// JSON parser on its own, after a simple replacement of lone surrogate escapes.
// The two must agree on what is JSON and on its value, except that the channel
// refuses nesting deeper than its bound. Long plain strings, which the channel
// lifts out of the parse, must come back exactly where they stood.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "check.hpp"
#include "shell/channel_limits.hpp"

namespace {

using nlohmann::json;
using pelto::fuzz::shown;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at i, or -1.
long unit_at(const std::string& t, std::size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  long u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int v = hex(t[k]);
    if (v < 0) return -1;
    u = u * 16 + v;
  }
  return u;
}

// Inside strings, a high surrogate escape not followed by a low one, and a low
// one not preceded by a high one, become U+FFFD.
std::string replace_lone_surrogates(const std::string& t) {
  std::string out = t;
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!in_string) {
      if (t[i] == '"') in_string = true;
      continue;
    }
    if (t[i] == '"') {
      in_string = false;
    } else if (t[i] == '\\') {
      const long u = unit_at(t, i);
      if (u < 0) {
        ++i;
        continue;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        const long next = unit_at(t, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;
          continue;
        }
        out.replace(i, 6, "\\ufffd");
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out.replace(i, 6, "\\ufffd");
      }
      i += 5;
    }
  }
  return out;
}

std::size_t depth_of(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

void check(const std::string& text) {
  const auto ours =
      pelto::shell::detail::read_arguments("fuzz", pelto::shell::detail::ArgumentKind::Json, text);
  const auto reference = json::parse(replace_lone_surrogates(text), nullptr, false);
  if (reference.is_discarded()) {
    FUZZ_CHECK(!ours, "the channel read what is no JSON: " + shown(text));
    return;
  }
  if (depth_of(reference) > pelto::shell::kMaxArgumentDepth) {
    FUZZ_CHECK(!ours, "nesting beyond the bound was read: " + shown(text.substr(0, 200)));
    return;
  }
  FUZZ_CHECK(ours.has_value(), "the channel refused JSON: " + shown(text) + " " + (ours ? "" : ours.error()));
  const auto* value = std::get_if<json>(&*ours);
  FUZZ_CHECK(value && *value == reference, "the channel read another value: " + shown(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  // The same text with its strings made long, so that the lifting takes part.
  if (size > 0 && size < 2048 && text.find('"') != std::string::npos) {
    std::string longer;
    bool in_string = false;
    for (char c : text) {
      longer += c;
      if (c == '"') {
        in_string = !in_string;
        if (in_string) longer.append(4096, 'L');
      }
    }
    check(longer);
  }
  return 0;
}
