#pragma once
// What the GTK backend and its web process extension say to each other: message
// names, parameter types, limits and the texts of refusals made on the web side.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/channel_limits.hpp"

namespace pelto::shell::wire {

// Every top document gets an id of the extension's own when its page API is
// installed: unique across the web processes of a run (a process-wide random base
// and a counter), never 0, and out of reach of any page script. A call carries the
// id of the document that sent it, and an event the id of the document whose
// listeners it is for: the extension hands an event only to that document, so an
// event that was on its way while the window moved on to another document is
// dropped rather than given to the next one.
//
// Web process -> window shell: (document id, document address, command, kind,
// argument text); kind 0 is a JSON text, 1 the base64 text of a byte body. The
// argument text travels as bytes: a string would be checked for UTF-8 on both
// sides, 2.8 MB at a time for a download chunk, and the shell's own reading checks
// it anyway.
inline constexpr const char* kInvokeMessage = "pelto.invoke";
inline constexpr const char* kInvokeType = "(tssyay)";
// The answer: (ok, the value as JSON text).
inline constexpr const char* kReplyMessage = "pelto.reply";
inline constexpr const char* kReplyType = "(bs)";
// Window shell -> web process: (document id, event name, payload as JSON text).
inline constexpr const char* kEventMessage = "pelto.event";
inline constexpr const char* kEventType = "(tss)";
// The extension's initialisation data: (page API factory text), empty for none.
inline constexpr const char* kInitType = "(s)";

using shell::kMaxArgumentBytes;
using shell::kMaxCommandBytes;
using shell::too_large_text;

inline constexpr const char* kStaleDocumentText = "the page that sent the call is no longer shown";
inline constexpr const char* kMalformedText = "malformed command message";

// A refusal's value as the page API reads it: the text as a JSON string. Parts of
// it come from the page (a command name), so it is written by a JSON writer; bytes
// that are not UTF-8 become U+FFFD rather than an exception.
inline std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelto::shell::wire
