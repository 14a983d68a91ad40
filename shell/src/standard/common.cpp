/*
 * Reads typed values out of the JSON payload of a call, checking type and range before converting,
 * so a handler gets either a usable value or a finished error text. The readers share one lookup,
 * find, which treats a missing key and a null alike: a required reader turns that into a failure,
 * while optional_string accepts it as no value. Apart from the pointer that find returns, the
 * results are copies and do not depend on the call.
 */
#include "common.hpp"

#include <cmath>

namespace pelto::shell::detail::builtin {

// The pointer leads into the call's own payload, so it is good only while that payload stays alive
// and unchanged. A payload of another type, such as a raw byte body, reads as if no argument was
// given.
const nlohmann::json* Args::find(std::string_view key) const {
  const auto* json = std::get_if<nlohmann::json>(&call_.payload());
  if (!json || !json->is_object()) return nullptr;
  auto it = json->find(key);
  if (it == json->end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> Args::string(std::string_view key) const {
  const auto* value = find(key);
  if (!value || !value->is_string()) return fail(error(key, "a string is required"));
  return value->get<std::string>();
}

Result<std::string> Args::event_name(std::string_view key) const {
  auto name = string(key);
  if (!name) return name;
  // size() counts bytes, not characters: 128 two-byte UTF-8 letters already fill the limit of 256.
  if (name->empty() || name->size() > kMaxEventNameBytes) {
    return fail(
        error(key, "an event name of 1 to " + std::to_string(kMaxEventNameBytes) + " bytes is required"));
  }
  return name;
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return fail(error(key, "a string is required"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<double> Args::number(std::string_view key) const {
  const auto* value = find(key);
  if (!value || !value->is_number()) return fail(error(key, "a number is required"));
  const double number = value->get<double>();
  if (!std::isfinite(number)) return fail(error(key, "a finite number is required"));
  return number;
}

Result<std::int64_t> Args::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  const auto* value = find(key);
  const std::string what =
      "a whole number from " + std::to_string(min) + " to " + std::to_string(max) + " is required";
  if (!value || !value->is_number()) return fail(error(key, what));
  if (value->is_number_unsigned()) {
    // Read from a page's JSON text, every non-negative whole number is unsigned.
    const auto n = value->get<std::uint64_t>();
    // A negative min cast to unsigned would become huge and refuse valid values, so min is
    // compared only when positive.
    if (n > static_cast<std::uint64_t>(max) || (min > 0 && n < static_cast<std::uint64_t>(min)))
      return fail(error(key, what));
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n < min || n > max) return fail(error(key, what));
    return n;
  }
  // Pages send every number as a double; accept the whole ones.
  const double d = value->get<double>();
  // The range is tested before the cast below, because converting a double that the integer type
  // cannot hold is undefined. 3.0 passes as 3; 3.5 differs from its floor and fails.
  if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min) ||
      d > static_cast<double>(max)) {
    return fail(error(key, what));
  }
  return static_cast<std::int64_t>(d);
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  const auto* value = find(key);
  if (!value || !value->is_array()) return fail(error(key, "an array of strings is required"));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return fail(error(key, "an array of strings is required"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
  const auto* value = find(key);
  constexpr std::string_view what = "an array of byte values (whole numbers 0-255) is required";
  if (!value || !value->is_array()) return fail(error(key, what));
  std::vector<std::uint8_t> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (item.is_number_unsigned() || item.is_number_integer()) {
      const auto n = item.get<std::int64_t>();
      // An unsigned value above the int64 maximum turns negative in the conversion, so n < 0
      // refuses it as well.
      if (n < 0 || n > 255) return fail(error(key, what));
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (item.is_number_float()) {
      const double d = item.get<double>();
      // The negated range also refuses a NaN, for which both comparisons are false.
      if (!(d >= 0 && d <= 255) || d != std::floor(d)) return fail(error(key, what));
      out.push_back(static_cast<std::uint8_t>(d));
    } else {
      return fail(error(key, what));
    }
  }
  return out;
}

}  // namespace pelto::shell::detail::builtin
