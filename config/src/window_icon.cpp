// The default window icon: a blue handset with a white screen and a small dark
// round badge at its lower right, on a transparent ground. Drawn at compile time
// so the program carries raw pixels and decodes nothing at start.
#include <array>
#include <cstdint>

#include "config/app_context.hpp"

namespace pelto::config {
namespace {

constexpr int kSize = 16;
constexpr std::size_t kBytes = std::size_t{kSize} * kSize * 4;

struct Rgba {
  std::uint8_t r, g, b, a;
};

constexpr Rgba kClear{0x00, 0x00, 0x00, 0x00};
constexpr Rgba kBlue{0x1f, 0x6f, 0xd6, 0xff};
constexpr Rgba kWhite{0xff, 0xff, 0xff, 0xff};
constexpr Rgba kSpeaker{0xb8, 0xd4, 0xf7, 0xff};
constexpr Rgba kBadge{0x26, 0x28, 0x33, 0xff};

constexpr Rgba pixel(int x, int y) {
  // The badge, with a clear ring that sets it off from the handset.
  const int dx = x - 12;
  const int dy = y - 12;
  const int distance = dx * dx + dy * dy;
  if (distance <= 7) return kBadge;
  if (distance <= 12) return kClear;

  const bool body = x >= 3 && x <= 10 && y >= 1 && y <= 14;
  const bool rounded_corner = (x == 3 || x == 10) && (y == 1 || y == 14);
  if (!body || rounded_corner) return kClear;
  if (x >= 4 && x <= 9 && y >= 3 && y <= 11) return kWhite;
  if (y == 2 && (x == 6 || x == 7)) return kSpeaker;
  if (y == 13 && (x == 6 || x == 7)) return kWhite;
  return kBlue;
}

constexpr std::array<std::uint8_t, kBytes> draw() {
  std::array<std::uint8_t, kBytes> out{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const Rgba p = pixel(x, y);
      const std::size_t at = (static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4;
      out[at] = p.r;
      out[at + 1] = p.g;
      out[at + 2] = p.b;
      out[at + 3] = p.a;
    }
  }
  return out;
}

constexpr auto kPixels = draw();

}  // namespace

shell::Icon default_window_icon() {
  return shell::Icon{kSize, kSize, std::vector<std::uint8_t>(kPixels.begin(), kPixels.end())};
}

}  // namespace pelto::config
