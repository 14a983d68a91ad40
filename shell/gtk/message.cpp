#include "message.hpp"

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

}  // namespace pelto::shell::gtk
