#pragma once
// What every fuzz target shares: a property check that ends the run with a report
// (libFuzzer then keeps the input), and a readable form of raw bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shown_bytes.hpp"

namespace pelto::fuzz {

using ::pelto::testing::shown;

[[noreturn]] inline void property_failed(const char* condition, const char* file, int line,
                                         const std::string& message) {
  std::fprintf(stderr, "\nPROPERTY FAILED at %s:%d: %s\n  %s\n", file, line, condition, message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace pelto::fuzz

// Checks a property of the code under test; `message` is built only on failure.
#define FUZZ_CHECK(condition, message)                                                         \
  do {                                                                                         \
    if (!(condition)) ::pelto::fuzz::property_failed(#condition, __FILE__, __LINE__, message); \
  } while (false)
