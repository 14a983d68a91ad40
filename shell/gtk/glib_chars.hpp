#pragma once
// An owned GLib string, freed with g_free.
#include <glib.h>

#include <memory>

namespace pelto::shell::gtk {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

}  // namespace pelto::shell::gtk
