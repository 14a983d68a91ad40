// The shell's standard command groups as a page reaches them, on the headless
// backend: path, event, window, webview, app, image, resources, menu and tray.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "../src/standard/path_ops.hpp"
#include "shell/app.hpp"
#include "shell/fake_backend.hpp"
#include "shell/standard_catalog.hpp"

namespace pelto::shell {
namespace {

using json = nlohmann::json;
namespace path_ops = detail::builtin::path_ops;

constexpr const char* kIdentifier = "io.pelto.test.standard";

// The user's directories point into a scratch folder for the whole run; GLib reads
// them once, so this happens before any test.
class ScratchHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pelto-standard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    for (const char* name : {"data", "config", "cache"})
      ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0700), 0);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  }
  void TearDown() override {
    if (!root.empty()) (void)std::system(("rm -rf '" + root + "'").c_str());
  }
  static inline std::string root;
};
[[maybe_unused]] const auto* const scratch_home = ::testing::AddGlobalTestEnvironment(new ScratchHome);

// Pure path operations: tables of (input, expected).

TEST(PathOps, NormalizeFoldsSegmentsLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/", "/"},
      {"//a//b/", "/a/b/"},
      {"/a/./b/../c", "/a/c"},
      {"a/..", "."},
      {"a/../", "./"},
      {"../a/../../b", "../../b"},
      {"/../../x", "/x"},
      {"a/b/c/../../d", "a/d"},
      {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_ops::normalize(in), out) << in;
}

TEST(PathOps, JoinAndResolve) {
  using V = std::vector<std::string>;
  EXPECT_EQ(path_ops::join(V{"/a", "b", "../c"}), "/a/c");
  EXPECT_EQ(path_ops::join(V{"a", "", "/b/"}), "a/b/");  // join never restarts at an absolute part
  EXPECT_EQ(path_ops::join(V{"", ""}), ".");
  EXPECT_EQ(path_ops::join(V{}), ".");
  EXPECT_EQ(path_ops::resolve(V{"a", "b"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(path_ops::resolve(V{"/x", "y", "/z", "w/"}, "/cwd"), "/z/w");  // the last absolute part wins
  EXPECT_EQ(path_ops::resolve(V{"../.."}, "/cwd"), "/");
  EXPECT_EQ(path_ops::resolve(V{}, "/cwd"), "/cwd");
}

TEST(PathOps, PartsOfAPath) {
  struct Case {
    const char* path;
    const char* dirname;
    const char* basename;
    const char* extname;
    bool absolute;
  };
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", ".txt", true},
      {"/a/b/", "/a", "b", "", true},
      {"/a", "/", "a", "", true},
      {"/", "/", "", "", true},
      {"a", ".", "a", "", false},
      {"a/b.tar.gz", "a", "b.tar.gz", ".gz", false},
      {"dir/.bashrc", "dir", ".bashrc", "", false},
      {"file.", ".", "file.", ".", false},
      {"a//b//", "a", "b", "", false},
      {"", ".", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_ops::dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(path_ops::basename(c.path), c.basename) << c.path;
    EXPECT_EQ(path_ops::extname(c.path), c.extname) << c.path;
    EXPECT_EQ(path_ops::is_absolute(c.path), c.absolute) << c.path;
  }
  EXPECT_EQ(path_ops::basename("/a/b.html", ".html"), "b");
  EXPECT_EQ(path_ops::basename("/a/.html", ".html"), ".html");  // never down to nothing
  EXPECT_EQ(path_ops::basename("/a/b.html", ".txt"), "b.html");
}

// A fake backend whose windows report a state that the test shapes: monitors,
// positions and flags that the plain fake leaves at their defaults.
class ShapedBackend : public FakeBackend {
 public:
  using Shape = std::function<void(const std::string& label, WindowState&)>;

  void set_shape(Shape shape) {
    std::lock_guard lock(mutex_);
    shape_ = std::move(shape);
  }

  Result<std::unique_ptr<NativeWindow>> create_window(WindowId id, const WindowOptions& options) override {
    auto inner = FakeBackend::create_window(id, options);
    if (!inner) return inner;
    return std::unique_ptr<NativeWindow>(std::make_unique<Shaped>(*this, options.label, std::move(*inner)));
  }

 private:
  class Shaped : public NativeWindow {
   public:
    Shaped(ShapedBackend& owner, std::string label, std::unique_ptr<NativeWindow> inner)
        : owner_(owner), label_(std::move(label)), inner_(std::move(inner)) {}
    Status show() override { return inner_->show(); }
    Status hide() override { return inner_->hide(); }
    Status close() override { return inner_->close(); }
    Status set_focus() override { return inner_->set_focus(); }
    Status maximize() override { return inner_->maximize(); }
    Status unmaximize() override { return inner_->unmaximize(); }
    Status set_fullscreen(bool on) override { return inner_->set_fullscreen(on); }
    Status set_decorations(bool on) override { return inner_->set_decorations(on); }
    Status set_inner_size(LogicalSize size) override { return inner_->set_inner_size(size); }
    Status center() override { return inner_->center(); }
    WindowState state() override {
      auto state = inner_->state();
      std::lock_guard lock(owner_.mutex_);
      if (owner_.shape_) owner_.shape_(label_, state);
      return state;
    }
    std::optional<std::string> url() override { return inner_->url(); }
    Status navigate(const std::string& url) override { return inner_->navigate(url); }
    void clear_browsing_data(std::function<void(Status)> done) override {
      inner_->clear_browsing_data(std::move(done));
    }
    Status deliver_event(std::uint64_t document, const std::string& event,
                         const std::string& payload) override {
      return inner_->deliver_event(document, event, payload);
    }
    NativeWebview& native_webview() override { return inner_->native_webview(); }

   private:
    ShapedBackend& owner_;
    std::string label_;
    std::unique_ptr<NativeWindow> inner_;
  };

  std::mutex mutex_;
  Shape shape_;
};

Context standard_context() {
  auto manifests = standard::manifests();
  // Names that no catalogue lists, granted so that the call gets past the judgement.
  acl::Manifest app;
  acl::add_command_permissions(app, "window-unknown", "plugin:window|no_such_query");
  acl::add_command_permissions(app, "other-group", "plugin:other|thing");
  manifests.emplace(std::string(acl::kAppManifest), std::move(app));
  acl::Capability capability;
  capability.local = true;
  capability.windows = {"main", "w-*"};
  capability.remote_urls = {"https://ok.test"};
  capability.permissions = {"core:default", "core:window:allow-set-title", "allow-window-unknown",
                            "allow-other-group"};
  auto resolved = acl::resolve(std::move(manifests), capability);
  EXPECT_TRUE(resolved) << error_of(resolved);
  Context context;
  context.permissions = std::move(*resolved);
  context.identity.identifier = kIdentifier;
  context.package.name = "Pelto-amber-tide-relay";
  context.package.version = SemVer{1, 0, 0, "", ""};
  return context;
}

WindowOptions window_at(std::string label) {
  WindowOptions options;
  options.label = std::move(label);
  options.title = "Title of " + options.label;
  options.address = PageAddress::external("https://ok.test/");
  options.inner_size = LogicalSize{800, 600};
  return options;
}

class Standard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<ShapedBackend>();
    fake_ = backend.get();
    app_ = std::make_unique<App>(standard_context(), std::move(backend));
    app_->set_invoke_handler([](Invocation&) {
      ADD_FAILURE() << "a standard command reached the app's handler";
      return false;
    });
    app_->set_setup([](AppHandle app) -> Status {
      if (auto w = app.create_window(window_at("main")); !w) return fail(w.error());
      if (auto w = app.create_window(window_at("w-1")); !w) return fail(w.error());
      return {};
    });
    thread_ = std::thread([this] { (void)app_->run(); });
    ASSERT_TRUE(fake_->wait_for_window("main"));
    ASSERT_TRUE(fake_->wait_for_window("w-1"));
  }
  void TearDown() override {
    app_->handle().exit(0);
    thread_.join();
  }

  FakeReply call(const std::string& command, Payload payload = json::object(),
                 const std::string& window = "main") {
    return fake_->call_and_wait(window, command, std::move(payload));
  }
  // The value of a call that must succeed.
  json value(const std::string& command, Payload payload = json::object(),
             const std::string& window = "main") {
    auto reply = call(command, std::move(payload), window);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value;
    return reply.value;
  }
  // The error text of a call that must fail.
  std::string error(const std::string& command, Payload payload = json::object(),
                    const std::string& window = "main") {
    auto reply = call(command, std::move(payload), window);
    EXPECT_FALSE(reply.ok) << command << " answered " << reply.value;
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }

  ShapedBackend* fake_ = nullptr;
  std::unique_ptr<App> app_;
  std::thread thread_;
};

TEST_F(Standard, EachGroupAnswersForItselfAndUnknownNamesAreNotFound) {
  // Tray is in the catalogue, but not in this shell.
  EXPECT_EQ(error("plugin:tray|new"), "plugin tray not found");
  EXPECT_EQ(error("plugin:tray|rect"), "plugin tray not found");
  EXPECT_EQ(error("plugin:other|thing"), "plugin other not found");
  EXPECT_EQ(error("plugin:window|no_such_query"), "Command plugin:window|no_such_query not found");
  // In the catalogue, granted here, but not answered by this shell.
  EXPECT_EQ(error("plugin:window|set_title", json{{"value", "x"}}),
            "Command plugin:window|set_title not found");
  for (const auto& command : standard::find_group("menu")->commands) {
    const auto name = standard::command_name("menu", command.name);
    EXPECT_EQ(error(name), name + ": menus are not built in this shell");
  }
  // Not granted by any default set: refused before any handler.
  EXPECT_EQ(error("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST_F(Standard, PathCommands) {
  const std::string data = ScratchHome::root + "/data";
  EXPECT_EQ(value("plugin:path|resolve_directory", json{{"directory", "appData"}}), data + "/" + kIdentifier);
  EXPECT_EQ(
      value("plugin:path|resolve_directory", json{{"directory", "appConfig"}, {"path", "a/../b//c.json"}}),
      ScratchHome::root + "/config/" + kIdentifier + "/b/c.json");
  EXPECT_EQ(value("plugin:path|resolve_directory", json{{"directory", "appCache"}}),
            ScratchHome::root + "/cache/" + kIdentifier);
  EXPECT_EQ(value("plugin:path|resolve_directory", json{{"directory", "appLog"}}),
            data + "/" + kIdentifier + "/logs");
  EXPECT_EQ(value("plugin:path|resolve_directory", json{{"directory", "home"}}), g_get_home_dir());
  EXPECT_EQ(value("plugin:path|resolve_directory", json{{"directory", "temp"}}), g_get_tmp_dir());
  EXPECT_EQ(error("plugin:path|resolve_directory", json{{"directory", "nowhere"}}),
            "unknown directory `nowhere`");
  EXPECT_EQ(error("plugin:path|resolve_directory", json::object()),
            "invalid args `directory` for command `plugin:path|resolve_directory`: a string is required");
  EXPECT_EQ(error("plugin:path|resolve_directory", json{{"directory", "home"}, {"path", 3}}),
            "invalid args `path` for command `plugin:path|resolve_directory`: a string is required");

  EXPECT_EQ(value("plugin:path|join", json{{"paths", {"/a", "b", "../c"}}}), "/a/c");
  EXPECT_EQ(value("plugin:path|resolve", json{{"paths", {"/x", "y/./z/"}}}), "/x/y/z");
  EXPECT_EQ(value("plugin:path|normalize", json{{"path", "/a//b/../c"}}), "/a/c");
  EXPECT_EQ(value("plugin:path|dirname", json{{"path", "/a/b/c"}}), "/a/b");
  EXPECT_EQ(value("plugin:path|extname", json{{"path", "x.png"}}), ".png");
  EXPECT_EQ(value("plugin:path|basename", json{{"path", "/a/x.png"}, {"ext", ".png"}}), "x");
  EXPECT_EQ(value("plugin:path|is_absolute", json{{"path", "rel/a"}}), false);
  EXPECT_EQ(error("plugin:path|join", json{{"paths", {"a", 1}}}),
            "invalid args `paths` for command `plugin:path|join`: an array of strings is required");
  EXPECT_EQ(error("plugin:path|normalize", std::vector<std::uint8_t>{1, 2}),
            "invalid args `path` for command `plugin:path|normalize`: a string is required");
}

TEST_F(Standard, PagesCannotSpeakForTheShellNorRegisterWithoutBound) {
  // The shell's own events reach listeners, but no page may emit one.
  ASSERT_TRUE(
      value("plugin:event|listen", json{{"event", "pelto://update-progress"}, {"handler", 1}}).is_null());
  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to"}) {
    EXPECT_EQ(error(command, json{{"event", "pelto://update-progress"}, {"target", "main"}, {"payload", 1}}),
              std::string(command) + ": events whose names begin with pelto:// are the shell's own");
  }
  EXPECT_TRUE(fake_->window("main")->events.empty());
  // Event names are bounded, and so are a page's listeners.
  EXPECT_EQ(
      error("plugin:event|listen", json{{"event", std::string(257, 'e')}, {"handler", 2}}),
      "invalid args `event` for command `plugin:event|listen`: an event name of 1 to 256 bytes is required");
  EXPECT_TRUE(value("plugin:event|listen", json{{"event", std::string(256, 'e')}, {"handler", 2}}).is_null());
  for (int i = 2; i < 1024; ++i)
    ASSERT_TRUE(value("plugin:event|listen", json{{"event", "e"}, {"handler", i}}).is_null());
  EXPECT_EQ(error("plugin:event|listen", json{{"event", "e"}, {"handler", 9999}}),
            "plugin:event|listen: a page may listen with at most 1024 listeners");
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(value("plugin:app|register_listener", json{{"event", "back"}, {"handler", i}}).is_null());
  }
  EXPECT_EQ(error("plugin:app|register_listener", json{{"event", "back"}, {"handler", 5000}}),
            "plugin:app|register_listener: a window may register at most 1024 listeners");
}

TEST_F(Standard, EventsStillReachListeners) {
  ASSERT_TRUE(value("plugin:event|listen", json{{"event", "e"}, {"handler", 1}}).is_null());
  value("plugin:event|emit_to", json{{"target", "main"}, {"event", "e"}, {"payload", 4}}, "w-1");
  EXPECT_EQ(fake_->window("main")->events.size(), 1u);
  value("plugin:event|unlisten", json{{"event", "e"}, {"eventId", 1}});
  value("plugin:event|emit", json{{"event", "e"}});
  EXPECT_EQ(fake_->window("main")->events.size(), 1u);
  EXPECT_EQ(error("plugin:event|emit_to", json{{"event", "e"}}),
            "invalid args `target` for command `plugin:event|emit_to`: a window label is required");
  EXPECT_EQ(error("plugin:event|listen", json{{"event", 5}}),
            "invalid args `event` for command `plugin:event|listen`: a string is required");
}

TEST_F(Standard, WindowQueriesReadTheWindowsState) {
  const MonitorInfo left{"DP-1", {0, 0}, {1920, 1080}, 1};
  const MonitorInfo right{"HDMI-1", {1920, 0}, {2560, 1440}, 2};
  fake_->set_shape([&](const std::string& label, WindowState& s) {
    if (label != "main") return;
    s.scale_factor = 2;
    s.inner_position = {10, 20};
    s.outer_position = {5, 6};
    s.outer_size = {810, 640};
    s.fullscreen = true;
    s.minimized = true;
    s.decorated = false;
    s.resizable = false;
    s.maximizable = false;
    s.minimizable = false;
    s.closable = false;
    s.enabled = false;
    s.always_on_top = true;
    s.focused = false;
    s.theme = "dark";
    s.current_monitor = right;
    s.primary_monitor = left;
    s.monitors = {left, right};
    s.cursor_position = {100.5, 200};
  });
  const json right_json = {{"name", "HDMI-1"},
                           {"position", {{"x", 1920}, {"y", 0}}},
                           {"size", {{"width", 2560}, {"height", 1440}}},
                           {"scaleFactor", 2}};
  const json left_json = {{"name", "DP-1"},
                          {"position", {{"x", 0}, {"y", 0}}},
                          {"size", {{"width", 1920}, {"height", 1080}}},
                          {"scaleFactor", 1}};
  const std::pair<const char*, json> cases[] = {
      {"scale_factor", 2},
      {"inner_position", {{"x", 10}, {"y", 20}}},
      {"outer_position", {{"x", 5}, {"y", 6}}},
      {"inner_size", {{"width", 800}, {"height", 600}}},
      {"outer_size", {{"width", 810}, {"height", 640}}},
      {"is_fullscreen", true},
      {"is_minimized", true},
      {"is_maximized", false},
      {"is_focused", false},
      {"is_decorated", false},
      {"is_resizable", false},
      {"is_maximizable", false},
      {"is_minimizable", false},
      {"is_closable", false},
      {"is_visible", true},
      {"is_enabled", false},
      {"is_always_on_top", true},
      {"title", "Title of main"},
      {"current_monitor", right_json},
      {"primary_monitor", left_json},
      {"available_monitors", json::array({left_json, right_json})},
      {"cursor_position", {{"x", 100.5}, {"y", 200}}},
      {"theme", "dark"},
      {"activity_name", nullptr},
      {"scene_identifier", nullptr},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(value(std::string("plugin:window|") + name), expected) << name;
  }
  // The unshaped window keeps the plain defaults: no monitors, no theme.
  EXPECT_EQ(value("plugin:window|current_monitor", json::object(), "w-1"), nullptr);
  EXPECT_EQ(value("plugin:window|available_monitors", json::object(), "w-1"), json::array());
  EXPECT_EQ(value("plugin:window|theme", json::object(), "w-1"), nullptr);

  EXPECT_EQ(value("plugin:window|monitor_from_point", json{{"x", 1920}, {"y", 10}}), right_json);
  EXPECT_EQ(value("plugin:window|monitor_from_point", json{{"x", 1919.5}, {"y", 1079}}), left_json);
  EXPECT_EQ(value("plugin:window|monitor_from_point", json{{"x", -1}, {"y", 0}}), nullptr);
  EXPECT_EQ(error("plugin:window|monitor_from_point", json{{"x", 1}}),
            "invalid args `y` for command `plugin:window|monitor_from_point`: a number is required");
}

TEST_F(Standard, AWindowQueryActsOnTheWindowThatItsLabelNames) {
  EXPECT_EQ(value("plugin:window|get_all_windows"), (json{"main", "w-1"}));
  EXPECT_EQ(value("plugin:window|title", json{{"label", "w-1"}}), "Title of w-1");
  EXPECT_EQ(value("plugin:window|title", json{{"label", nullptr}}), "Title of main");
  EXPECT_EQ(error("plugin:window|title", json{{"label", "nobody"}}), "no window with the label `nobody`");
  EXPECT_EQ(error("plugin:window|title", json{{"label", 7}}),
            "invalid args `label` for command `plugin:window|title`: a string is required");
  fake_->user_close("w-1");
  EXPECT_EQ(value("plugin:window|get_all_windows"), (json{"main"}));
  EXPECT_EQ(error("plugin:window|is_visible", json{{"label", "w-1"}}), "no window with the label `w-1`");
  EXPECT_EQ(value("plugin:webview|get_all_webviews"), (json{"main"}));
}

TEST_F(Standard, ACallWhoseWindowClosesFirstIsRefused) {
  auto w1 = app_->handle().window("w-1");
  ASSERT_TRUE(w1);
  // On the main thread: the window's end is queued ahead of the call.
  std::future<FakeReply> pending;
  fake_->run_on_main([&] {
    ASSERT_TRUE(w1->close());
    pending = fake_->call("w-1", "plugin:window|title", json::object());
  });
  auto reply = pending.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "the window is closed");
}

TEST_F(Standard, TheMaximizeToggleFlipsOnlyAResizableWindow) {
  EXPECT_EQ(value("plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(value("plugin:window|is_maximized"), true);
  value("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(value("plugin:window|is_maximized"), false);
  // Another window is not the page's to change.
  EXPECT_EQ(error("plugin:window|internal_toggle_maximize", json{{"label", "w-1"}}),
            "plugin:window|internal_toggle_maximize: a page may maximise only its own window");
  EXPECT_TRUE(fake_->window("w-1")->ops.empty());
  EXPECT_EQ(value("plugin:window|internal_toggle_maximize", json{{"label", "main"}}), nullptr);
  value("plugin:window|internal_toggle_maximize");

  fake_->set_shape([](const std::string&, WindowState& s) { s.resizable = false; });
  value("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(fake_->window("main")->ops,
            (std::vector<std::string>{"maximize", "unmaximize", "maximize", "unmaximize"}));

  fake_->set_shape(nullptr);
  fake_->fail_next("maximize", "the window manager said no");
  EXPECT_EQ(error("plugin:window|internal_toggle_maximize"), "the window manager said no");
}

TEST_F(Standard, WebviewQueries) {
  fake_->set_shape([](const std::string&, WindowState& s) { s.inner_position = {3, 4}; });
  EXPECT_EQ(value("plugin:webview|get_all_webviews"), (json{"main", "w-1"}));
  EXPECT_EQ(value("plugin:webview|webview_position"), (json{{"x", 3}, {"y", 4}}));
  EXPECT_EQ(value("plugin:webview|webview_size", json{{"label", "w-1"}}),
            (json{{"width", 800}, {"height", 600}}));
  EXPECT_EQ(error("plugin:webview|internal_toggle_devtools"), "devtools are not available in this build");
}

TEST_F(Standard, AppQueries) {
  EXPECT_EQ(value("plugin:app|name"), "Pelto-amber-tide-relay");
  EXPECT_EQ(value("plugin:app|version"), "1.0.0");
  EXPECT_EQ(value("plugin:app|shell_version"), "1.0.0");
  EXPECT_EQ(value("plugin:app|identifier"), kIdentifier);
  EXPECT_EQ(value("plugin:app|bundle_type"), nullptr);
  EXPECT_EQ(value("plugin:app|supports_multiple_windows"), true);
  EXPECT_EQ(value("plugin:app|register_listener", json{{"event", "back"}, {"handler", 3}}), nullptr);
  EXPECT_EQ(value("plugin:app|remove_listener", json{{"event", "back"}, {"handler", 3}}), nullptr);
  EXPECT_EQ(value("plugin:app|remove_listener", json{{"event", "back"}, {"handler", 3}}), nullptr);
  EXPECT_EQ(error("plugin:app|register_listener", json{{"event", "back"}, {"handler", 1.5}}),
            "invalid args `handler` for command `plugin:app|register_listener`: a whole number from 0 to "
            "9007199254740991 is required");
}

// Image bytes made with GdkPixbuf itself.
std::vector<std::uint8_t> encoded(int width, int height, const char* type, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x11223380);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
  g_object_unref(pixbuf);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A valid PNG whose header claims a size far beyond what the shell decodes.
std::vector<std::uint8_t> huge_png() {
  auto png = encoded(1, 1, "png", true);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, 60000);  // IHDR width
  put32(20, 60000);  // IHDR height
  put32(29, crc32(png.data() + 12, 17));
  return png;
}

TEST_F(Standard, ImagesAreMadeReadAndClosed) {
  const json pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const json rid = value("plugin:image|new", json{{"rgba", pixels}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(rid.is_number_integer()) << rid;
  EXPECT_EQ(value("plugin:image|size", json{{"rid", rid}}), (json{{"width", 3}, {"height", 2}}));
  EXPECT_EQ(value("plugin:image|rgba", json{{"rid", rid}}), pixels);
  // The answer's text itself: a plain array of the byte values, compact.
  const auto text = fake_->call_for_text("main", "plugin:image|rgba", json{{"rid", rid}}).get();
  EXPECT_TRUE(text.ok);
  EXPECT_EQ(text.text, "[255,0,0,255,0,255,0,128,0,0,255,0,1,2,3,4,5,6,7,8,9,10,11,12]");

  // Resources belong to the window that made them.
  EXPECT_EQ(error("plugin:image|size", json{{"rid", rid}}, "w-1"), "no resource with the id " + rid.dump());
  EXPECT_EQ(value("plugin:resources|close", json{{"rid", rid}}), nullptr);
  EXPECT_EQ(error("plugin:image|rgba", json{{"rid", rid}}), "no resource with the id " + rid.dump());
  EXPECT_EQ(error("plugin:resources|close", json{{"rid", rid}}), "no resource with the id " + rid.dump());
  EXPECT_EQ(error("plugin:resources|close", json{{"rid", 99}}), "no resource with the id 99");
  EXPECT_EQ(
      error("plugin:resources|close", json{{"rid", "1"}}),
      "invalid args `rid` for command `plugin:resources|close`: a whole number from 1 to 9007199254740991 "
      "is required");
}

TEST_F(Standard, NewImageArgumentsAreChecked) {
  const std::pair<json, std::string> cases[] = {
      {{{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: width × height × 4 = 4 bytes are required, got "
       "3"},
      {{{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: an array of byte values (whole numbers 0-255) is "
       "required"},
      {{{"rgba", {1, 2, 3, 4}}, {"width", 0}, {"height", 1}},
       "invalid args `width` for command `plugin:image|new`: a whole number from 1 to 16384 is required"},
      {{{"rgba", {1, 2, 3, 4}}, {"width", 1}},
       "invalid args `height` for command `plugin:image|new`: a whole number from 1 to 16384 is required"},
      {{{"rgba", json::array()}, {"width", 4096}, {"height", 4096}},
       "the image is too large (at most 16384 pixels a side and 4194304 pixels)"},
      {{{"rgba", "AAAA"}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: an array of byte values (whole numbers 0-255) is "
       "required"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(error("plugin:image|new", args), text) << args;
}

TEST_F(Standard, ImagesAreDecodedFromBytes) {
  const auto png = encoded(4, 3, "png", true);
  const json from_array = value("plugin:image|from_bytes", json{{"bytes", png}});
  const json from_body = value("plugin:image|from_bytes", png);
  ASSERT_TRUE(from_array.is_number_integer() && from_body.is_number_integer());
  EXPECT_NE(from_array, from_body);
  EXPECT_EQ(value("plugin:image|size", json{{"rid", from_body}}), (json{{"width", 4}, {"height", 3}}));
  const json rgba = value("plugin:image|rgba", json{{"rid", from_array}});
  ASSERT_EQ(rgba.size(), 4u * 3u * 4u);
  EXPECT_EQ(json(std::vector<json>(rgba.begin(), rgba.begin() + 4)), (json{0x11, 0x22, 0x33, 0x80}));

  // A JPEG has no alpha; its pixels come back opaque.
  const json jpeg = value("plugin:image|from_bytes", encoded(8, 8, "jpeg", false));
  const json jpeg_rgba = value("plugin:image|rgba", json{{"rid", jpeg}});
  ASSERT_EQ(jpeg_rgba.size(), 8u * 8u * 4u);
  EXPECT_EQ(jpeg_rgba[3], 255);

  const std::string garbage = error("plugin:image|from_bytes", json{{"bytes", {1, 2, 3, 4, 5, 6, 7, 8}}});
  EXPECT_TRUE(garbage.starts_with("the image could not be decoded: ")) << garbage;
  auto truncated = png;
  truncated.resize(truncated.size() / 2);
  EXPECT_TRUE(error("plugin:image|from_bytes", truncated).starts_with("the image could not be decoded: "));
  EXPECT_EQ(error("plugin:image|from_bytes", std::vector<std::uint8_t>{}),
            "the image could not be decoded: no bytes were given");
  EXPECT_EQ(error("plugin:image|from_bytes", huge_png()),
            "the image is too large (at most 16384 pixels a side and 4194304 pixels)");
  EXPECT_EQ(
      error("plugin:image|from_bytes", json{{"bytes", "iVBOR"}}),
      "invalid args `bytes` for command `plugin:image|from_bytes`: an array of byte values (whole numbers "
      "0-255) is required");
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Standard, ImagesAreReadOnlyFromTheApplicationsDirectories) {
  const std::string app_data = ScratchHome::root + "/data/" + kIdentifier;
  mkdir(app_data.c_str(), 0700);
  const std::string inside = app_data + "/icon.png";
  const std::string outside = ScratchHome::root + "/photo.png";
  write_file(inside, encoded(2, 5, "png", true));
  write_file(outside, encoded(2, 5, "png", true));
  const std::string link = app_data + "/link.png";
  unlink(link.c_str());
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  write_file(app_data + "/broken.png", {1, 2, 3});

  const json rid = value("plugin:image|from_path", json{{"path", inside}});
  EXPECT_EQ(value("plugin:image|size", json{{"rid", rid}}), (json{{"width", 2}, {"height", 5}}));
  EXPECT_EQ(error("plugin:image|from_path", json{{"path", outside}}),
            "the image path is outside the application's directories: " + outside);
  EXPECT_EQ(error("plugin:image|from_path", json{{"path", link}}),
            "the image path is outside the application's directories: " + link);
  EXPECT_EQ(error("plugin:image|from_path", json{{"path", app_data + "/../../photo.png"}}),
            "the image path is outside the application's directories: " + app_data + "/../../photo.png");
  // Outside the folders, a file that exists, one that does not, an unreadable one
  // and a relative path get one answer: nothing tells them apart.
  const std::string unreadable = ScratchHome::root + "/secret.png";
  write_file(unreadable, {1});
  chmod(unreadable.c_str(), 0);
  for (const std::string& path : {outside, ScratchHome::root + "/none.png", unreadable,
                                  std::string("/proc/self/environ"), std::string("icon.png")}) {
    EXPECT_EQ(error("plugin:image|from_path", json{{"path", path}}),
              "the image path is outside the application's directories: " + path);
  }
  EXPECT_EQ(error("plugin:image|from_path", json{{"path", app_data + "/none.png"}}),
            "the image file cannot be opened: " + app_data + "/none.png: No such file or directory");
  mkdir((app_data + "/sub").c_str(), 0700);
  EXPECT_EQ(error("plugin:image|from_path", json{{"path", app_data + "/sub"}}),
            "the image path is not a regular file: " + app_data + "/sub");
  EXPECT_TRUE(error("plugin:image|from_path", json{{"path", app_data + "/broken.png"}})
                  .starts_with("the image could not be decoded: "));
}

}  // namespace
}  // namespace pelto::shell
