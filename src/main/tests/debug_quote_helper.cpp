// Debug quoting for the Node check: reads texts from standard input, each as a
// 4-byte little-endian length and its bytes, and writes each quoted literal the
// same way.
#include <cstdint>
#include <cstdio>
#include <string>

#include "debug_quote.hpp"

namespace {

bool read_exact(void* data, std::size_t size) { return std::fread(data, 1, size, stdin) == size; }

void write_record(const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  const unsigned char length[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                   static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 24)};
  std::fwrite(length, 1, sizeof length, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int main() {
  for (;;) {
    unsigned char length[4];
    if (!read_exact(length, sizeof length)) break;
    const std::uint32_t size =
        length[0] | (length[1] << 8) | (length[2] << 16) | (std::uint32_t{length[3]} << 24);
    std::string text(size, '\0');
    if (size > 0 && !read_exact(text.data(), size)) return 1;
    write_record(pelto::app::debug_quote(text));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
