#pragma once
#include <memory>

#include "shell/backend.hpp"

namespace pelto::shell {

// The GTK 3 + WebKitGTK backend; the program name and window class take the
// configuration's identifier.
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace pelto::shell
