// The channel's reading of a call's argument text, against a plain reading
// written from the standards (support/json_model.hpp, and base64 below) that
// shares nothing with the channel but the input. The channel's own rules, stated
// here and not taken from its code:
//   - a text of more than 8 MiB is refused before it is read;
//   - JSON as RFC 8259 has it, a leading byte order mark ignored;
//   - a "\uXXXX" escape of a surrogate that is not half of a pair reads as U+FFFD
//     (JSON.stringify writes such escapes for a broken text);
//   - more than 128 arrays and objects open at once is refused;
//   - a number beyond the range of a double is refused (JSON.stringify writes
//     none: it writes null for an infinity);
//   - a byte body is base64 of RFC 4648 (section 4), padded to whole quanta;
//     the bits that padding leaves over are not looked at.
// Both readings must agree on what is refused and on the value. Each input is
// read as JSON and as a byte body, and again with its strings made 4 KiB longer,
// so that the lifting of long strings out of the parse takes part.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "check.hpp"
#include "json_compare.hpp"
#include "json_model.hpp"

namespace {

using nlohmann::json;
using pelto::fuzz::shown;
using pelto::shell::detail::ArgumentKind;
using pelto::shell::detail::read_arguments;
namespace model = pelto::fuzz::json_model;

constexpr std::size_t kMaxBytes = std::size_t{8} << 20;
constexpr model::JsonRules kChannelRules{.byte_order_mark_ignored = true,
                                         .lone_surrogate_as_replacement = true,
                                         .max_depth = 128,
                                         .numbers_beyond_double_refused = true};
constexpr std::string_view kCommand = "fuzz";
constexpr std::string_view kRefusalPrefix = "Command fuzz: ";

// RFC 4648, section 4: quanta of four characters of the alphabet, the last one
// ending in "=" or "==" when the data does not fill it.
std::optional<std::vector<std::uint8_t>> base64_model(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const std::string_view quantum = text.substr(q, 4);
    const bool last = q + 4 == text.size();
    std::size_t pad = 0;
    if (last && quantum[3] == '=') pad = quantum[2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const std::size_t v = kAlphabet.find(quantum[k]);
      if (v == std::string_view::npos) return std::nullopt;
      bits |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    const std::size_t bytes = 3 - pad;
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * k)));
  }
  return out;
}

void check_refusal(const pelto::Result<pelto::shell::Payload>& ours, const std::string& what) {
  FUZZ_CHECK(!ours, "the channel read " + what);
  FUZZ_CHECK(ours.error().starts_with(kRefusalPrefix),
             "the refusal does not name the command: " + shown(ours.error()) + " for " + what);
}

void check_json(std::string_view text) {
  const auto ours = read_arguments(kCommand, ArgumentKind::Json, text);
  const std::string shown_text = shown(text.substr(0, 300));
  if (text.size() > kMaxBytes) {
    check_refusal(ours, "a text beyond 8 MiB");
    return;
  }
  const auto expected = model::read(text, kChannelRules);
  if (!expected) {
    check_refusal(ours, "what the model refuses: " + shown_text);
    return;
  }
  FUZZ_CHECK(ours.has_value(), "the channel refused " + shown_text + ": " + (ours ? "" : ours.error()));
  const auto* value = std::get_if<json>(&*ours);
  FUZZ_CHECK(value != nullptr, "JSON read as a byte body: " + shown_text);
  const auto difference = model::difference(*expected, *value);
  FUZZ_CHECK(!difference, "the channel read another value from " + shown_text + ": " + *difference);
}

void check_bytes(std::string_view text) {
  const auto ours = read_arguments(kCommand, ArgumentKind::Base64Bytes, text);
  const std::string shown_text = shown(text.substr(0, 300));
  const auto expected = text.size() > kMaxBytes ? std::nullopt : base64_model(text);
  if (!expected) {
    check_refusal(ours, "a byte body that is not base64: " + shown_text);
    return;
  }
  FUZZ_CHECK(ours.has_value(), "the channel refused the byte body " + shown_text);
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*ours);
  FUZZ_CHECK(bytes && *bytes == *expected, "the byte body " + shown_text + " read as other bytes");
}

// The same text with every string 4 KiB longer, where that keeps it a text: a
// run of "L" after each opening quote.
std::string with_long_strings(std::string_view text) {
  std::string longer;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    longer += c;
    if (in_string && c == '\\' && i + 1 < text.size()) {
      longer += text[++i];
    } else if (c == '"') {
      in_string = !in_string;
      if (in_string) longer.append(4096, 'L');
    }
  }
  return longer;
}

}  // namespace

// The bound on the text's size, which no fuzzed input reaches: exactly 8 MiB is
// read (as one long string, lifted), one byte more is refused.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string text = "\"" + std::string(kMaxBytes - 2, 'a') + "\"";
  check_json(text);
  FUZZ_CHECK(read_arguments(kCommand, ArgumentKind::Json, text).has_value(), "8 MiB refused");
  text += ' ';
  check_json(text);
  const std::string bytes(kMaxBytes + 4, 'A');
  check_bytes(bytes);
  check_bytes(std::string_view(bytes).substr(0, kMaxBytes));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json(text);
  check_bytes(text);
  if (size < 2048 && text.find('"') != std::string_view::npos) check_json(with_long_strings(text));
  return 0;
}
