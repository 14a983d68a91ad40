#pragma once
// Debug quoting: a text as a double-quoted JavaScript string literal for the
// initialisation scripts. Needs nothing of the window shell.
#include <string>
#include <string_view>

namespace pelto::app {

// A double-quoted JavaScript literal of text.
std::string debug_quote(std::string_view text);

}  // namespace pelto::app
