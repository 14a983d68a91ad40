#pragma once
// Decoding of the calls that the web process extension sends (see
// web_extension/wire.hpp), without copying their argument text.
#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

namespace pelto::shell::gtk {

struct DecodedInvoke {
  std::uint64_t document = 0;
  std::string document_url;
  std::string command;
  ArgumentText arguments;  // a view into the message, which it keeps alive
};

// No value for parameters of any other type; such a call is answered as malformed
// and never reaches the host.
std::optional<DecodedInvoke> decode_invoke(GVariant* params);

// The parameters of a reply (wire::kReplyType), floating, made straight in
// GVariant's serialised form: one copy of the text, on the calling thread. The
// text must be a JSON text (valid UTF-8, no NUL); it is not checked here, but a
// reader checks it as data from an untrusted source.
GVariant* reply_parameters(bool ok, std::string_view value_json);

}  // namespace pelto::shell::gtk
