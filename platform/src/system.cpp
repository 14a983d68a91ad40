#include "platform/system.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>

#include "platform/unicode.hpp"

namespace pelto::platform {

std::string ui_primary_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view text(value);
    // LANGUAGE is a colon-separated priority list; its first entry counts.
    text = text.substr(0, text.find(':'));
    const auto end = text.find_first_of("_.@-");
    std::string lang = unicode::ascii_lower(text.substr(0, end));
    if (lang.empty()) continue;
    if (lang == "c" || lang == "posix") return {};
    return lang;
  }
  return {};
}

void set_application_id(const std::string& identifier) { g_set_prgname(identifier.c_str()); }

// Read at every call (GLib's g_get_tmp_dir caches its first answer).
std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

}  // namespace pelto::platform
