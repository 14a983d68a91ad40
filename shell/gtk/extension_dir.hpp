#pragma once
// Where the program finds the shell's web process extension.
#include <string>

#include "platform/result.hpp"

namespace pelto::shell {

// The folder of the web process extension: the build tree's when the program
// runs from its build folder (a marker beside it says so), else the installed
// one, found relative to the program's own file, so that an installed tree works
// wherever it is unpacked. Fails only when the program's own path is unknown.
Result<std::string> web_extension_dir();

}  // namespace pelto::shell
