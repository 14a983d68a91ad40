/*
 * Builds the error texts for a bad argument and for missing managed state, setting the command and
 * key in backticks and copying the pieces into a new string.
 */
#include "shell/errors.hpp"

namespace pelto::shell {

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += what;
  return text;
}

std::string missing_state_error(std::string_view command, std::string_view key) {
  std::string text = "state not managed for field `";
  text += key;
  text += "` on command `";
  text += command;
  text += "`";
  return text;
}

}  // namespace pelto::shell
