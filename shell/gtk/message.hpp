#pragma once
// Decoding of the calls that the web process extension sends (see
// web_extension/wire.hpp), without copying their argument text.
#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace pelto::shell::gtk
