// Takes the device lock of the directory named by argument 1, says "held" on its
// standard output and keeps the lock until its standard input ends. The tests use
// it as another process of the platform that holds the lock.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "shared_signin/store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  auto lock = pelto::signin::acquire_device_lock(argv[1], std::chrono::milliseconds(0));
  if (!lock) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
