#include "inputs.hpp"

#include <algorithm>
#include <cfloat>

#include "shell/errors.hpp"

namespace pelto::app::inputs {
namespace {

using shell::argument_error;

const char* type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    default:
      return "a value of another kind";
  }
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view expected,
                       const nlohmann::json& found) {
  return argument_error(command, key, "expected " + std::string(expected) + ", found " + type_name(found));
}

// The member for key; null when absent. A byte body fails every JSON input.
Result<const nlohmann::json*> member(const shell::Payload& payload, std::string_view command,
                                     std::string_view key) {
  const auto* json = std::get_if<nlohmann::json>(&payload);
  if (!json)
    return fail(argument_error(command, key, "a byte body was sent where JSON arguments were expected"));
  if (!json->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = json->find(key);
  if (it == json->end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

}  // namespace

std::string missing_state_text(std::string_view command, std::string_view key) {
  return shell::missing_state_error(command, key);
}

Result<std::string> required_text(const shell::Payload& payload, std::string_view command,
                                  std::string_view key) {
  auto value = member(payload, command, key);
  if (!value) return fail(value.error());
  if (!*value) return fail(argument_error(command, key, "the key is missing"));
  if (!(*value)->is_string()) return fail(wrong_type(command, key, "a string", **value));
  return (*value)->get<std::string>();
}

Result<std::string_view> required_text_view(const shell::Payload& payload, std::string_view command,
                                            std::string_view key) {
  auto value = member(payload, command, key);
  if (!value) return fail(value.error());
  if (!*value) return fail(argument_error(command, key, "the key is missing"));
  if (!(*value)->is_string()) return fail(wrong_type(command, key, "a string", **value));
  return std::string_view((*value)->get_ref<const std::string&>());
}

Result<std::optional<std::string>> optional_text(const shell::Payload& payload, std::string_view command,
                                                 std::string_view key) {
  auto value = member(payload, command, key);
  if (!value) return fail(value.error());
  if (!*value || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return fail(wrong_type(command, key, "a string", **value));
  return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::optional<double>> optional_number(const shell::Payload& payload, std::string_view command,
                                              std::string_view key) {
  auto value = member(payload, command, key);
  if (!value) return fail(value.error());
  if (!*value || (*value)->is_null()) return std::optional<double>();
  if (!(*value)->is_number()) return fail(wrong_type(command, key, "a number", **value));
  return std::optional<double>((*value)->get<double>());
}

Result<std::optional<std::uint64_t>> optional_count(const shell::Payload& payload, std::string_view command,
                                                    std::string_view key) {
  auto value = member(payload, command, key);
  if (!value) return fail(value.error());
  const nlohmann::json* json = *value;
  if (!json || json->is_null()) return std::optional<std::uint64_t>();
  if (json->is_number_unsigned()) return std::optional<std::uint64_t>(json->get<std::uint64_t>());
  if (json->is_number_integer() && json->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(json->get<std::int64_t>()));
  }
  if (json->is_number_integer()) {
    return fail(argument_error(command, key, "expected a non-negative integer, found " + json->dump()));
  }
  if (json->is_number_float()) {
    return fail(argument_error(command, key, "expected a non-negative integer, found " + json->dump()));
  }
  return fail(wrong_type(command, key, "a non-negative integer", *json));
}

Result<float> speech_rate(const shell::Payload& payload, std::string_view command, std::string_view key) {
  auto value = optional_number(payload, command, key);
  if (!value) return fail(value.error());
  if (!*value) return 1.0f;
  // Beyond float's range the narrowing is undefined; the rate is clamped later anyway.
  const double rate = std::clamp(**value, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
  return static_cast<float>(rate);
}

}  // namespace pelto::app::inputs
