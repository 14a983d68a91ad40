#pragma once
// Decoding of the page API's channel messages: {key, cmd, args} with args a JSON
// text, or {key, cmd, raw} with raw the base64 text of a byte body.
#include <jsc/jsc.h>

#include <optional>
#include <string>

#include "shell/types.hpp"

namespace pelto::shell::gtk {

struct DecodedMessage {
  std::string key;
  std::string command;
  Payload payload;
};

// No value for a message of any other shape; such a call never reaches the host.
std::optional<DecodedMessage> decode_message(JSCValue* message);

// The envelope that answers a message of the wrong shape.
std::string malformed_message_envelope();
// The envelope that answers a call whose command ended without an answer.
std::string no_answer_envelope();

}  // namespace pelto::shell::gtk
