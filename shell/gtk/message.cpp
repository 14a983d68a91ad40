#include "message.hpp"

#include <cstring>

#include "web_extension/wire.hpp"

namespace pelto::shell::gtk {

std::optional<DecodedInvoke> decode_invoke(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kInvokeType))) return std::nullopt;
  guint64 document = 0;
  const char* url = nullptr;
  const char* command = nullptr;
  guchar kind = 0;
  GVariant* text = nullptr;
  g_variant_get(params, "(t&s&sy@ay)", &document, &url, &command, &kind, &text);
  if (kind > 1) {
    g_variant_unref(text);
    return std::nullopt;
  }
  gsize size = 0;
  const auto* chars = static_cast<const char*>(g_variant_get_fixed_array(text, &size, 1));
  if (!chars) chars = "";
  DecodedInvoke decoded;
  decoded.document = document;
  decoded.document_url = url;
  decoded.command = command;
  decoded.arguments.bytes = kind == 1;
  decoded.arguments.text = std::string_view(chars, size);
  decoded.arguments.owner = std::shared_ptr<const void>(
      text, [](const void* v) { g_variant_unref(static_cast<GVariant*>(const_cast<void*>(v))); });
  return decoded;
}

GVariant* reply_parameters(bool ok, std::string_view value_json) {
  // A tuple of a boolean and a string: the boolean's byte, then the string with
  // its NUL. The last member of a tuple needs no framing offset, and both members
  // are byte-aligned.
  const std::size_t size = 1 + value_json.size() + 1;
  auto* data = static_cast<char*>(g_malloc(size));
  data[0] = ok ? 1 : 0;
  std::memcpy(data + 1, value_json.data(), value_json.size());
  data[size - 1] = '\0';
  GBytes* bytes = g_bytes_new_take(data, size);
  GVariant* parameters = g_variant_new_from_bytes(G_VARIANT_TYPE(wire::kReplyType), bytes, FALSE);
  g_bytes_unref(bytes);
  return parameters;
}

}  // namespace pelto::shell::gtk
