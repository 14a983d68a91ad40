// The image and resources groups. Images are RGBA pixbufs kept in a table of
// resources per window, addressed by ids; resources|close drops one.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common.hpp"
#include "path_ops.hpp"

namespace pelto::shell::detail::builtin {
namespace {

using json = nlohmann::json;

// Bounds that keep one page from exhausting memory: a decoded image, the pixel
// answer of rgba, and what a window holds open at once.
constexpr std::int64_t kMaxSide = 16384;
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 22;
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxOpenBytes = std::size_t{256} << 20;
constexpr std::int64_t kMaxResourceId = (std::int64_t{1} << 53) - 1;

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

class Resource {
 public:
  virtual ~Resource() = default;
  virtual std::size_t bytes() const = 0;
};

// 8-bit RGB with alpha, whatever the source had.
class Image : public Resource {
 public:
  explicit Image(PixbufPtr pixbuf) : pixbuf_(std::move(pixbuf)) {}
  int width() const { return gdk_pixbuf_get_width(pixbuf_.get()); }
  int height() const { return gdk_pixbuf_get_height(pixbuf_.get()); }
  std::size_t bytes() const override { return std::size_t(width()) * std::size_t(height()) * 4; }
  // Rows from the top, 4 bytes per pixel, no padding.
  json rgba() const {
    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf_.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf_.get());
    json out = json::array();
    out.get_ref<json::array_t&>().reserve(bytes());
    for (int y = 0; y < height(); ++y) {
      const guint8* row = pixels + std::size_t(y) * std::size_t(rowstride);
      for (int i = 0; i < width() * 4; ++i) out.push_back(row[i]);
    }
    return out;
  }

 private:
  PixbufPtr pixbuf_;
};

struct ResourceTable {
  std::map<std::int64_t, std::shared_ptr<Resource>> items;
  std::int64_t next = 1;
  std::size_t bytes = 0;

  Result<std::int64_t> add(std::shared_ptr<Resource> resource) {
    if (bytes + resource->bytes() > kMaxOpenBytes)
      return fail("too many images are open in this window; close some first");
    bytes += resource->bytes();
    const auto id = next++;
    items.emplace(id, std::move(resource));
    return id;
  }
  bool remove(std::int64_t id) {
    auto it = items.find(id);
    if (it == items.end()) return false;
    bytes -= it->second->bytes();
    items.erase(it);
    return true;
  }
};

ResourceTable& table_of(Core& core, WindowRecord& record) {
  return shared_state<PerWindow<ResourceTable>>(core)->of(core, record);
}

std::string no_resource(std::int64_t id) { return "no resource with the id " + std::to_string(id); }

Result<PixbufPtr> with_alpha(PixbufPtr pixbuf) {
  if (gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) {
    return fail("the image has an unsupported pixel format");
  }
  if (gdk_pixbuf_get_has_alpha(pixbuf.get()) && gdk_pixbuf_get_n_channels(pixbuf.get()) == 4) return pixbuf;
  PixbufPtr rgba(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  if (!rgba) return fail("not enough memory for the image");
  return rgba;
}

bool too_large(std::int64_t width, std::int64_t height) {
  return width > kMaxSide || height > kMaxSide || width * height > kMaxPixels;
}

std::string too_large_text() {
  return "the image is too large (at most " + std::to_string(kMaxSide) + " pixels a side and " +
         std::to_string(kMaxPixels) + " pixels)";
}

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer too_big) {
  if (!too_large(width, height)) return;
  *static_cast<bool*>(too_big) = true;
  // A size of 0 makes the loaders stop before they allocate the pixels.
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// PNG, JPEG or any format the installed loaders know.
Result<PixbufPtr> decode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return fail("the image could not be decoded: no bytes were given");
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), g_object_unref);
  bool too_big = false;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &too_big);
  GError* raw = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw);
  ErrorPtr write_error(raw);
  raw = nullptr;
  // Close in every case: a loader left open complains when it goes.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), write_error ? nullptr : &raw);
  ErrorPtr close_error(raw);
  if (too_big) return fail(too_large_text());
  if (!written || !closed) {
    const GError* error = write_error ? write_error.get() : close_error.get();
    return fail(std::string("the image could not be decoded: ") +
                (error ? error->message : "unknown format"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("the image could not be decoded: no image in the data");
  return with_alpha(PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf))));
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Pages may open images from the application's own directories only: a page
// must not read the user's other files through the pixels.
// A path inside the application's own folders. It is tested lexically first, so
// that a path elsewhere gets the same answer whether a file is there or not: a
// page cannot probe the rest of the disk. Links are then resolved, and a path
// that leads out gets that same answer.
Result<std::string> admitted_path(Core& core, const std::string& path) {
  const std::string outside = "the image path is outside the application's directories: " + path;
  if (!path_ops::is_absolute(path)) return fail(outside);
  const std::string lexical = path_ops::normalize(path);
  const auto inside = [](const std::string& candidate, const std::string& root) {
    return candidate.size() > root.size() && candidate.starts_with(root) && candidate[root.size()] == '/';
  };
  std::vector<std::string> roots;
  for (const char* base : {"appData", "appConfig", "appCache"}) {
    auto dir = path_ops::base_directory(base, core.context().identity.identifier);
    if (dir) roots.push_back(path_ops::normalize(*dir));
  }
  bool lexically_inside = false;
  for (auto& root : roots) {
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    lexically_inside = lexically_inside || inside(lexical, root);
  }
  if (!lexically_inside) return fail(outside);
  auto resolved = real_path(lexical);
  if (!resolved) return fail("the image file cannot be opened: " + path + ": " + std::strerror(errno));
  for (const auto& root : roots) {
    auto real_root = real_path(root);
    if (real_root && inside(*resolved, *real_root)) return *resolved;
  }
  return fail(outside);
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail("the image file cannot be opened: " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return fail("the image path is not a regular file: " + path);
  if (std::size_t(info.st_size) > kMaxFileBytes) return fail("the image file is too large: " + path);
  std::vector<std::uint8_t> bytes(std::size_t(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("the image file cannot be read: " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += std::size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

Result<PixbufPtr> from_rgba(const Args& args) {
  auto width = args.integer("width", 1, kMaxSide);
  if (!width) return fail(width.error());
  auto height = args.integer("height", 1, kMaxSide);
  if (!height) return fail(height.error());
  if (too_large(*width, *height)) return fail(too_large_text());
  auto rgba = args.bytes("rgba");
  if (!rgba) return fail(rgba.error());
  const auto expected = std::size_t(*width) * std::size_t(*height) * 4;
  if (rgba->size() != expected) {
    return fail(args.error("rgba", "width × height × 4 = " + std::to_string(expected) +
                                       " bytes are required, got " + std::to_string(rgba->size())));
  }
  PixbufPtr pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(*width), int(*height)));
  if (!pixbuf) return fail("not enough memory for the image");
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const std::size_t row_bytes = std::size_t(*width) * 4;
  for (std::int64_t y = 0; y < *height; ++y) {
    std::memcpy(pixels + std::size_t(y) * std::size_t(rowstride), rgba->data() + std::size_t(y) * row_bytes,
                row_bytes);
  }
  return pixbuf;
}

Result<std::shared_ptr<Image>> image_of(ResourceTable& table, std::int64_t id) {
  auto it = table.items.find(id);
  if (it == table.items.end()) return fail(no_resource(id));
  auto image = std::dynamic_pointer_cast<Image>(it->second);
  if (!image) return fail("the resource " + std::to_string(id) + " is not an image");
  return image;
}

Result<json> run_image(Core& core, WindowRecord& record, std::string_view name, Invocation& call,
                       const Args& args) {
  auto& table = table_of(core, record);
  Result<PixbufPtr> created = fail("");
  if (name == "new") {
    created = from_rgba(args);
  } else if (name == "from_bytes") {
    Result<std::vector<std::uint8_t>> bytes = fail("");
    if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&call.payload())) {
      bytes = *raw;
    } else {
      bytes = args.bytes("bytes");
    }
    if (!bytes) return fail(bytes.error());
    created = decode(*bytes);
  } else if (name == "from_path") {
    auto path = args.string("path");
    if (!path) return fail(path.error());
    auto admitted = admitted_path(core, *path);
    if (!admitted) return fail(admitted.error());
    auto bytes = read_file(*admitted);
    if (!bytes) return fail(bytes.error());
    created = decode(*bytes);
  } else if (name == "rgba" || name == "size") {
    auto rid = args.integer("rid", 1, kMaxResourceId);
    if (!rid) return fail(rid.error());
    auto image = image_of(table, *rid);
    if (!image) return fail(image.error());
    if (name == "size") return json{{"width", (*image)->width()}, {"height", (*image)->height()}};
    return (*image)->rgba();
  } else {
    return fail(acl::not_found_text(call.command()));
  }
  if (!created) return fail(created.error());
  auto id = table.add(std::make_shared<Image>(std::move(*created)));
  if (!id) return fail(id.error());
  return *id;
}

}  // namespace

void handle_image(Core& core, WindowRecord& record, std::string_view name, Invocation& call) {
  settle(call, run_image(core, record, name, call, Args(call)));
}

void handle_resources(Core& core, WindowRecord& record, std::string_view name, Invocation& call) {
  const Args args(call);
  if (name != "close") {
    call.responder().reject(acl::not_found_text(call.command()));
    return;
  }
  auto rid = args.integer("rid", 1, kMaxResourceId);
  if (!rid) {
    call.responder().reject(rid.error());
    return;
  }
  if (!table_of(core, record).remove(*rid)) {
    call.responder().reject(no_resource(*rid));
    return;
  }
  call.responder().resolve(nullptr);
}

}  // namespace pelto::shell::detail::builtin
