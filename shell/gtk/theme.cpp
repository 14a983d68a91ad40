// The theme guess: GTK has no light-or-dark setting of its own, so its dark
// preference and the theme's name stand for one.
#include "theme.hpp"

#include <gtk/gtk.h>

#include "glib_chars.hpp"

namespace pelto::shell::gtk {

const char* guessed_theme() {
  gboolean dark = FALSE;
  GChars theme_name;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    char* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    theme_name.reset(name);
  }
  if (!dark && theme_name && g_str_has_suffix(theme_name.get(), "-dark")) dark = TRUE;
  return dark ? "dark" : "light";
}

}  // namespace pelto::shell::gtk
