#include <malloc.h>

#include <string>
#include <vector>

#include "startup.hpp"

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (a download chunk's text, a page's long
  // argument) are mapped for themselves and go back to the system when freed,
  // instead of staying in the heap of whichever thread freed them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The few threads of this process that allocate (the toolkit's, the sign-out
  // watcher, the task pools) share two heaps rather than keep one each.
  mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv, argv + argc);
  return pelto::app::run_main(args);
}
