#include <string>
#include <vector>

#include "startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return pelto::app::run_main(args);
}
