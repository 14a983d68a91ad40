#pragma once
// The desktop's theme as a window reports it.

namespace pelto::shell::gtk {

// "dark" when GTK's settings prefer a dark theme or name one ("...-dark"),
// "light" otherwise. Main thread only.
const char* guessed_theme();

}  // namespace pelto::shell::gtk
