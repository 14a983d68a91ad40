// A program with the fault that argument 1 names, for the harness's own tests:
// "heap-use-after-free" (AddressSanitizer) or "signed-overflow"
// (UndefinedBehaviorSanitizer). Built with the project's flags, so that the
// sanitizer build's runtime reports it as it would a fault of the shell.
#include <climits>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  if (std::strcmp(argv[1], "heap-use-after-free") == 0) {
    int* volatile cells = new int[4]{};
    delete[] cells;
    return cells[argc - 2];
  }
  if (std::strcmp(argv[1], "signed-overflow") == 0) {
    volatile int big = INT_MAX;
    return big + argc;
  }
  return 64;
}
