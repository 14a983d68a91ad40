#pragma once
// Reading X window properties; include after <X11/Xlib.h>.
#include <vector>

namespace pelto::e2e {

// The 32-bit items of a window property (window ids, cardinals, atoms); empty
// when the property is absent or of another format.
std::vector<unsigned long> x_property_longs(Display* display, unsigned long window, const char* name,
                                            Atom type);

}  // namespace pelto::e2e
