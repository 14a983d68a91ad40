#include "message.hpp"

#include <glib.h>

#include <string_view>

#include "shell/app.hpp"

namespace pelto::shell::gtk {
namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

// A string member's value; none when the member is missing or not a string.
std::optional<std::string> string_member(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    std::unique_ptr<char, GFreeDeleter> chars(jsc_value_to_string(value));
    if (chars) text = std::string(chars.get());
  }
  g_object_unref(value);
  return text;
}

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

}  // namespace

std::optional<DecodedMessage> decode_message(JSCValue* message) {
  if (!message || !jsc_value_is_object(message) || jsc_value_is_array(message) ||
      jsc_value_is_function(message))
    return std::nullopt;
  auto key = string_member(message, "key");
  auto command = string_member(message, "cmd");
  if (!key || !command) return std::nullopt;
  const bool has_args = jsc_value_object_has_property(message, "args");
  const bool has_raw = jsc_value_object_has_property(message, "raw");
  if (has_args == has_raw) return std::nullopt;  // exactly one of them

  DecodedMessage decoded{std::move(*key), std::move(*command), nlohmann::json()};
  if (has_args) {
    auto args = string_member(message, "args");
    if (!args) return std::nullopt;
    // Text that is not JSON counts as no arguments.
    decoded.payload = nlohmann::json::parse(*args, nullptr, /*allow_exceptions=*/false);
    if (std::get<nlohmann::json>(decoded.payload).is_discarded()) decoded.payload = nlohmann::json();
  } else {
    auto raw = string_member(message, "raw");
    if (!raw || !is_base64(*raw)) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    if (!raw->empty()) {
      gsize length = 0;
      std::unique_ptr<guchar, GFreeDeleter> data(g_base64_decode(raw->c_str(), &length));
      bytes.assign(data.get(), data.get() + length);
    }
    decoded.payload = std::move(bytes);
  }
  return decoded;
}

std::string malformed_message_envelope() {
  return nlohmann::json{{"ok", false}, {"value", "malformed command message"}}.dump();
}

std::string no_answer_envelope() { return nlohmann::json{{"ok", false}, {"value", kNoAnswerText}}.dump(); }

}  // namespace pelto::shell::gtk
