// What a large answer costs the shell: the peak of the memory that the C++ heap
// holds while the pixel answer of the largest image is built and handed on,
// against the size of its text. The binary counts every allocation of its own,
// so it runs apart from the other shell tests.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "shell/app.hpp"
#include "shell/fake_backend.hpp"
#include "shell/standard_catalog.hpp"

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t size) noexcept {
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  const std::size_t now = g_in_use += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  g_in_use -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace pelto::shell {
namespace {

using json = nlohmann::json;

Context image_context() {
  acl::Capability capability;
  capability.windows = {"main"};
  capability.remote_urls = {"https://ok.test"};
  capability.permissions = {"core:default"};
  auto resolved = acl::resolve(standard::manifests(), capability);
  EXPECT_TRUE(resolved) << error_of(resolved);
  Context context;
  context.permissions = std::move(*resolved);
  return context;
}

// A PNG of one colour, whose every byte value has three digits: the largest
// image that a page may open, in a few kilobytes.
std::vector<std::uint8_t> largest_png(int side) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  gdk_pixbuf_fill(pixbuf, 0xC8C8C8C8);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  EXPECT_TRUE(saved);
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  return png;
}

TEST(ReplyCost, ThePixelAnswerOfTheLargestImageCostsAboutItsText) {
  auto backend = std::make_unique<FakeBackend>();
  auto* fake = backend.get();
  App app(image_context(), std::move(backend));
  app.set_setup([](AppHandle handle) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "t";
    options.address = PageAddress::external("https://ok.test/");
    return handle.create_window(std::move(options)).map([](Window) {});
  });
  std::thread loop([&] { (void)app.run(); });
  ASSERT_TRUE(fake->wait_for_window("main"));

  constexpr int kSide = 2048;  // 2048 × 2048: the most pixels an image may have
  auto opened =
      fake->call_and_wait("main", "plugin:image|from_bytes", largest_png(kSide), std::chrono::seconds(60));
  ASSERT_TRUE(opened.ok) << opened.value;

  const std::size_t before = g_in_use.load();
  g_peak = before;
  auto answer = fake->call_for_text("main", "plugin:image|rgba", json{{"rid", opened.value}});
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const FakeReply reply = answer.get();
  const std::size_t peak = g_peak.load() - before;

  ASSERT_TRUE(reply.ok) << reply.text.substr(0, 200);
  const std::size_t values = std::size_t(kSide) * kSide * 4;
  ASSERT_EQ(reply.text.size(), 1 + values * 4);  // "[", then "200," for each, the last comma a "]"
  EXPECT_EQ(reply.text.substr(0, 9), "[200,200,");
  EXPECT_EQ(reply.text.substr(reply.text.size() - 5), ",200]");
  // A JSON tree of the numbers alone would be four times the text.
  EXPECT_LE(peak, 2 * reply.text.size()) << "peak " << peak << " bytes for a text of " << reply.text.size();

  app.handle().exit(0);
  loop.join();
}

}  // namespace
}  // namespace pelto::shell
