// A command's inputs read from a page's payload, every kind. Input: the payload's
// JSON text; a text that is not JSON is sent as a byte body. Each kind is read for
// every key the payload has and for a few fixed ones, and compared with the
// reading that the command table states:
//   required text   a string; anything else (null and no member included) fails
//   optional text   a string, or null / no member for none
//   optional number any number, or null / no member for none
//   optional count  a non-negative integer, or null / no member for none
//   speech rate     any number narrowed to a finite 32-bit float, or 1
// A byte body fails every kind. A failure names the key and the command.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "inputs.hpp"

namespace {

using nlohmann::json;
using pelto::fuzz::shown;
namespace inputs = pelto::app::inputs;

constexpr std::string_view kCommand = "tts_speak";

// The member for `key`; null when there is none.
const json* member(const pelto::shell::Payload& payload, const std::string& key) {
  const auto* value = std::get_if<json>(&payload);
  if (!value || !value->is_object() || !value->contains(key)) return nullptr;
  return &value->at(key);
}

template <class T>
void check_failure(const pelto::Result<T>& result, const std::string& key, const std::string& context) {
  FUZZ_CHECK(!result, context + ": accepted");
  const std::string prefix = "invalid args `" + key + "` for command `" + std::string(kCommand) + "`: ";
  FUZZ_CHECK(result.error().starts_with(prefix), context + ": refusal " + shown(result.error()));
}

void check_key(const pelto::shell::Payload& payload, const std::string& key, const std::string& text) {
  const bool bytes = std::holds_alternative<std::vector<std::uint8_t>>(payload);
  const json* value = member(payload, key);
  const bool none = !value || value->is_null();
  const std::string context = "key " + shown(key) + " of " + (bytes ? "the byte body " : "") + shown(text);

  const auto required = inputs::required_text(payload, kCommand, key);
  if (!bytes && value && value->is_string()) {
    FUZZ_CHECK(required && *required == value->get<std::string>(), context + ": required text");
  } else {
    check_failure(required, key, context + ", required text");
  }

  const auto optional = inputs::optional_text(payload, kCommand, key);
  if (bytes || (!none && !value->is_string())) {
    check_failure(optional, key, context + ", optional text");
  } else {
    FUZZ_CHECK(optional, context + ": optional text refused: " + optional.error());
    FUZZ_CHECK(none ? !*optional : *optional == value->get<std::string>(), context + ": optional text");
  }

  const auto number = inputs::optional_number(payload, kCommand, key);
  if (bytes || (!none && !value->is_number())) {
    check_failure(number, key, context + ", optional number");
  } else {
    FUZZ_CHECK(number, context + ": optional number refused: " + number.error());
    if (none) {
      FUZZ_CHECK(!*number, context + ": optional number given");
    } else {
      const double expected = value->is_number_unsigned()  ? static_cast<double>(value->get<std::uint64_t>())
                              : value->is_number_integer() ? static_cast<double>(value->get<std::int64_t>())
                                                           : value->get<double>();
      FUZZ_CHECK(*number && (**number == expected || (std::isnan(**number) && std::isnan(expected))),
                 context + ": optional number");
    }
  }

  const auto count = inputs::optional_count(payload, kCommand, key);
  const bool whole = value && (value->is_number_unsigned() ||
                               (value->is_number_integer() && value->get<std::int64_t>() >= 0));
  if (bytes || (!none && !whole)) {
    check_failure(count, key, context + ", optional count");
  } else {
    FUZZ_CHECK(count, context + ": optional count refused: " + count.error());
    if (none) {
      FUZZ_CHECK(!*count, context + ": optional count given");
    } else {
      const std::uint64_t expected = value->is_number_unsigned()
                                         ? value->get<std::uint64_t>()
                                         : static_cast<std::uint64_t>(value->get<std::int64_t>());
      FUZZ_CHECK(*count && **count == expected, context + ": optional count");
    }
  }

  const auto rate = inputs::speech_rate(payload, kCommand, key);
  if (bytes || (!none && !value->is_number())) {
    check_failure(rate, key, context + ", speech rate");
  } else {
    FUZZ_CHECK(rate, context + ": speech rate refused: " + rate.error());
    FUZZ_CHECK(std::isfinite(*rate), context + ": speech rate not finite");
    if (none) {
      FUZZ_CHECK(*rate == 1.0f, context + ": speech rate not 1");
    } else {
      const double given = **number;
      const double clamped = given > FLT_MAX ? FLT_MAX : given < -FLT_MAX ? -FLT_MAX : given;
      FUZZ_CHECK(*rate == static_cast<float>(clamped), context + ": speech rate");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  pelto::shell::Payload payload;
  if (parsed.is_discarded()) {
    payload = std::vector<std::uint8_t>(data, data + size);
  } else {
    payload = std::move(parsed);
  }

  std::vector<std::string> keys = {"text", "rate", "total", ""};
  if (const auto* value = std::get_if<json>(&payload); value && value->is_object()) {
    for (const auto& item : value->items()) {
      if (keys.size() >= 12) break;
      keys.push_back(item.key());
    }
  }
  for (const std::string& key : keys) check_key(payload, key, text);
  return 0;
}
