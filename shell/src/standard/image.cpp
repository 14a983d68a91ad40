// The image and resources groups. Images are RGBA pixbufs kept in a table of
// resources per window, addressed by ids; resources|close drops one. Reading a
// file, decoding and writing the pixel answer run off the main thread.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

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

// A byte's decimal digits followed by a comma.
struct Decimal {
  std::array<char, 4> text;
  std::uint8_t size;
};

constexpr std::array<Decimal, 256> make_decimals() {
  std::array<Decimal, 256> out{};
  for (unsigned v = 0; v < out.size(); ++v) {
    Decimal& d = out[v];
    std::uint8_t n = 0;
    if (v >= 100) d.text[n++] = char('0' + v / 100);
    if (v >= 10) d.text[n++] = char('0' + v / 10 % 10);
    d.text[n++] = char('0' + v % 10);
    d.text[n++] = ',';
    d.size = n;
  }
  return out;
}

constexpr std::array<Decimal, 256> kDecimals = make_decimals();

// Rows of bytes as the JSON array of their values, written straight from the
// bytes into a text of exactly its size: a JSON tree would take 16 bytes a value
// before its text is written out besides.
std::string json_byte_rows(const guint8* data, std::size_t rows, std::size_t row_bytes,
                           std::size_t rowstride) {
  if (rows == 0 || row_bytes == 0) return "[]";
  std::size_t size = 1;  // "[", then every value with a comma; the last comma becomes "]"
  for (std::size_t y = 0; y < rows; ++y) {
    const guint8* row = data + y * rowstride;
    for (std::size_t i = 0; i < row_bytes; ++i) size += kDecimals[row[i]].size;
  }
  // Each value is copied as four bytes; the slack keeps the last copy inside.
  std::string text(size + 3, '\0');
  char* out = text.data();
  *out++ = '[';
  for (std::size_t y = 0; y < rows; ++y) {
    const guint8* row = data + y * rowstride;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const Decimal& d = kDecimals[row[i]];
      std::memcpy(out, d.text.data(), d.text.size());
      out += d.size;
    }
  }
  text.resize(size);
  text.back() = ']';
  return text;
}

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
  // Rows from the top, 4 bytes per pixel, no padding, as a JSON array of the byte
  // values. Any thread: the pixels never change.
  std::string rgba_json() const {
    return json_byte_rows(gdk_pixbuf_read_pixels(pixbuf_.get()), std::size_t(height()),
                          std::size_t(width()) * 4, std::size_t(gdk_pixbuf_get_rowstride(pixbuf_.get())));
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

Result<json> add_image(Core& core, WindowRecord& record, Result<PixbufPtr> created) {
  if (!created) return fail(created.error());
  auto id = table_of(core, record).add(std::make_shared<Image>(std::move(*created)));
  if (!id) return fail(id.error());
  return *id;
}

// Runs job(call) on the blocking pool, one image job at a time: a decoded image
// and a pixel answer in the making are each large, and a burst of calls must not
// hold many of them at once. A job that the pool drops unrun takes its call
// along, which then answers that it ended without an answer.
template <class Job>
void off_main(Core& core, Invocation& call, Job job) {
  core.tasks().post_serial([call = std::move(call), job = std::move(job)]() mutable {
    try {
      job(call);
    } catch (const std::bad_alloc&) {
      call.responder().reject("not enough memory for the image");
    }
  });
}

// A decoded image, filed on the main thread into the table of the window that
// asked for it, if that window is still there.
struct Decoded {
  Invocation call;
  std::shared_ptr<WindowRecord> record;
  Result<PixbufPtr> image;
};

template <class Decode>
void decode_off_main(Core& core, WindowRecord& record, Invocation& call, Decode decode) {
  off_main(core, call,
           [owner = core.shared_from_this(), window = core.find(record.label),
            decode = std::move(decode)](Invocation& call) mutable {
             auto image = decode(call);
             auto decoded =
                 std::make_shared<Decoded>(Decoded{std::move(call), std::move(window), std::move(image)});
             owner->post([owner, decoded] {
               auto& [call, window, image] = *decoded;
               if (!window || !window->open || !window->native || owner->find(window->label) != window) {
                 call.responder().reject(kWindowClosedText);
                 return;
               }
               settle(call, add_image(*owner, *window, std::move(image)));
             });
           });
}

}  // namespace

void handle_image(Core& core, WindowRecord& record, std::string_view name, Invocation& call) {
  const Args args(call);
  if (name == "new") {
    settle(call, add_image(core, record, from_rgba(args)));
  } else if (name == "from_bytes") {
    // A byte body is read where it lies, in the call; an array of numbers is read now.
    std::optional<std::vector<std::uint8_t>> listed;
    if (!std::holds_alternative<std::vector<std::uint8_t>>(call.payload())) {
      auto bytes = args.bytes("bytes");
      if (!bytes) {
        call.responder().reject(bytes.error());
        return;
      }
      listed = std::move(*bytes);
    }
    decode_off_main(core, record, call, [listed = std::move(listed)](const Invocation& call) {
      return decode(listed ? *listed : std::get<std::vector<std::uint8_t>>(call.payload()));
    });
  } else if (name == "from_path") {
    auto path = args.string("path");
    if (!path) {
      call.responder().reject(path.error());
      return;
    }
    decode_off_main(
        core, record, call,
        [owner = core.shared_from_this(), path = std::move(*path)](const Invocation&) -> Result<PixbufPtr> {
          auto admitted = admitted_path(*owner, path);
          if (!admitted) return fail(admitted.error());
          auto bytes = read_file(*admitted);
          if (!bytes) return fail(bytes.error());
          return decode(*bytes);
        });
  } else if (name == "rgba" || name == "size") {
    auto rid = args.integer("rid", 1, kMaxResourceId);
    if (!rid) {
      call.responder().reject(rid.error());
      return;
    }
    auto image = image_of(table_of(core, record), *rid);
    if (!image) {
      call.responder().reject(image.error());
      return;
    }
    if (name == "size") {
      call.responder().resolve(json{{"width", (*image)->width()}, {"height", (*image)->height()}});
      return;
    }
    // The job holds the image: a close meanwhile does not take its pixels away.
    off_main(core, call, [image = std::move(*image)](Invocation& call) {
      call.responder().resolve_json(image->rgba_json());
    });
  } else {
    call.responder().reject(acl::not_found_text(call.command()));
  }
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
