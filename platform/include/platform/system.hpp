#pragma once
// Facts of the user's session: interface language and temporary folder.
#include <string>

namespace pelto::platform {

// The primary language subtag of the user interface language, lower case ("fa",
// "en", ...), read from LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order;
// empty when none is set or the locale is "C"/"POSIX".
std::string ui_primary_language();

// Names the process for the desktop (program name and window class).
void set_application_id(const std::string& identifier);

// The user's temporary folder ($TMPDIR, else /tmp).
std::string temp_dir();

}  // namespace pelto::platform
