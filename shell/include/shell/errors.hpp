#pragma once
// The shell's own refusal texts for a command's inputs, shared by its standard
// commands and by the app's dispatcher.
#include <string>
#include <string_view>

namespace pelto::shell {

// "invalid args `KEY` for command `COMMAND`: WHAT"
std::string argument_error(std::string_view command, std::string_view key, std::string_view what);

// "state not managed for field `KEY` on command `COMMAND`"
std::string missing_state_error(std::string_view command, std::string_view key);

}  // namespace pelto::shell
