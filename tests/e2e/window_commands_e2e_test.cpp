// The gate, ready and window commands driven from real pages in real windows:
// which windows and pages count as the application's own page, and what the
// window commands do to the X windows under the window manager.
// clang-format off
#include "harness.hpp"  // first: gtest uses names that Xlib defines as macros
#include <httplib.h>    // before Xlib, whose macros clash with its names
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "x_props.hpp"
// clang-format on

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelto::e2e {
namespace {

using nlohmann::json;

const char* kAppHost = "app.pelto.test";
const char* kPanelPath = "/app/amber-tide-relay";
const char* kReadyRefused = "ready: not the application's own page";
const char* kGateRefused = "gate: not the application's own page";

// A page that every window of these tests shows. It names itself by its "drv"
// query parameter ("main" without one), reports what pelto_app_ready and
// pelto_gate_show answer it, and then, on the application host, polls
// /__step/NAME/N for the next command to run ({cmd, args}) and reports each
// answer. Reports go to the fixture server by absolute address, so that pages of
// other origins (another port, http, a subdomain) can report too. The step "__go"
// navigates the page instead of invoking; it has no answer.
const char* kDriverScript = R"JS(
(function(){
var id=new URLSearchParams(location.search).get('drv')||'main';
function report(r){r.drv=id;r.href=location.href;
  try{fetch('https://app.pelto.test/__report',{method:'POST',mode:'no-cors',body:JSON.stringify(r)});}catch(e){}}
var sh=window.__PELTO_SHELL__;
report({kind:'boot',shell:typeof sh,panel:window.__PL_PANEL_URL});
function call(cmd,args){
  if(!sh)return Promise.resolve({ok:false,value:'no shell'});
  try{return sh.invoke(cmd,args).then(function(v){return {ok:true,value:v===undefined?null:v};},
                                      function(e){return {ok:false,value:String(e)};});}
  catch(e){return Promise.resolve({ok:false,value:'threw '+e});}
}
call('pelto_app_ready',{}).then(function(ready){
  return call('pelto_gate_show',{}).then(function(gate){report({kind:'own',ready:ready,gate:gate});});
});
if(location.origin!=='https://app.pelto.test')return;
var n=0;
function later(){setTimeout(poll,100);}
function poll(){
  fetch('/__step/'+id+'/'+n,{cache:'no-store'}).then(function(res){
    if((res.headers.get('content-type')||'').indexOf('application/json')!==0){later();return;}
    return res.json().then(function(s){
      var step=n++;
      if(s.cmd==='__go'){location.href=s.args.url;return;}
      return call(s.cmd,s.args).then(function(out){
        report({kind:'step',step:step,cmd:s.cmd,ok:out.ok,value:out.value});later();});
    });
  },later);
}
poll();
})();
)JS";

std::string driver_page() {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><script>") + kDriverScript +
         "</script></head><body><h1>driver</h1></body></html>";
}

// An answer as the page saw it: {ok, value}.
testing::AssertionResult answered_null(const std::optional<json>& answer) {
  if (!answer) return testing::AssertionFailure() << "no answer reached the test";
  if ((*answer)["ok"] == true && (*answer)["value"].is_null()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "answer " << answer->dump();
}

testing::AssertionResult failed_with(const std::optional<json>& answer, const std::string& text) {
  if (!answer) return testing::AssertionFailure() << "no answer reached the test";
  if ((*answer)["ok"] == false && (*answer)["value"] == text) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "answer " << answer->dump() << ", wanted the error \"" << text
                                     << "\"";
}

std::string acl_refusal(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

// X queries that the shared session does not make: geometry, frame extents,
// the active window and the clients of every process.
class XProbe {
 public:
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };

  XProbe() {
    display_ = open_x_display();
    EXPECT_NE(display_, nullptr) << "no X display: run inside sandbox.sh";
  }
  ~XProbe() {
    if (display_) XCloseDisplay(display_);
  }
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  // (window, pid) of every managed client.
  std::vector<std::pair<unsigned long, int>> clients() {
    std::vector<std::pair<unsigned long, int>> out;
    if (!display_) return out;
    for (unsigned long w : longs(DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW)) {
      auto pids = longs(w, "_NET_WM_PID", XA_CARDINAL);
      out.emplace_back(w, pids.empty() ? -1 : int(pids[0]));
    }
    return out;
  }

  bool managed(unsigned long window) {
    auto all = clients();
    return std::any_of(all.begin(), all.end(), [&](auto& c) { return c.first == window; });
  }

  // The client window's own size (the inner size: the frame is the window
  // manager's) and its position on the root window.
  std::optional<Geometry> geometry(unsigned long window) {
    if (!display_) return std::nullopt;
    XErrorTrap trap(display_);
    ::Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    if (!XTranslateCoordinates(display_, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
    if (trap.sync() != 0) return std::nullopt;
    return Geometry{x, y, int(width), int(height)};
  }

  // left, right, top, bottom; empty when the window manager has not set them.
  std::vector<unsigned long> frame_extents(unsigned long window) {
    return longs(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  }

  std::pair<int, int> screen_size() {
    if (!display_) return {0, 0};
    return {DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  std::optional<unsigned long> active_window() {
    if (!display_) return std::nullopt;
    auto active = longs(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == 0) return std::nullopt;
    return active[0];
  }

 private:
  std::vector<unsigned long> longs(unsigned long w, const char* name, Atom type) {
    return x_property_longs(display_, w, name, type);
  }

  Display* display_ = nullptr;
};

// A server of the driver page on another port, plain or over TLS with the test
// certificate.
class ExtraServer {
 public:
  ExtraServer(int port, bool tls) : server_(make_test_server(tls)) {
    EXPECT_TRUE(server_->is_valid());
    server_->Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(driver_page(), "text/html; charset=utf-8");
    });
    listening_ = server_->bind_to_port("127.0.0.1", port);
    EXPECT_TRUE(listening_) << "cannot listen on 127.0.0.1:" << port;
    if (listening_) thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~ExtraServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  ExtraServer(const ExtraServer&) = delete;
  ExtraServer& operator=(const ExtraServer&) = delete;

  bool listening() const { return listening_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  bool listening_ = false;
};

class WindowE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    probe_ = std::make_unique<XProbe>();
    for (const char* path : {kPanelPath, "/", "/app/other", "/app/second"}) serve_driver(kAppHost, path);
  }

  void serve_driver(const std::string& host, const std::string& path) {
    server_->page(host, path, driver_page());
  }

  // Hands the page `id` its next command without waiting for the answer.
  int send(const std::string& id, const std::string& cmd, json args = json::object()) {
    const int n = next_step_[id]++;
    server_->page(kAppHost, "/__step/" + id + "/" + std::to_string(n),
                  json{{"cmd", cmd}, {"args", std::move(args)}}.dump(), "application/json");
    return n;
  }

  // Has the page `id` invoke `cmd` and returns its answer as {ok, value}.
  std::optional<json> call(const std::string& id, const std::string& cmd, json args = json::object()) {
    const int n = send(id, cmd, std::move(args));
    return server_->wait_report([&](const json& r) {
      return r.value("kind", "") == "step" && r.value("drv", "") == id && r.value("step", -1) == n;
    });
  }

  std::optional<json> ctl(const std::string& id, const std::string& op, json size = json::object()) {
    size["op"] = op;
    return call(id, "pelto_window_ctl", std::move(size));
  }

  // The page's own-page report: {ready, gate}, each {ok, value}.
  std::optional<json> own_report(const std::string& id) {
    return server_->wait_report(
        [&](const json& r) { return r.value("kind", "") == "own" && r.value("drv", "") == id; });
  }

  std::optional<json> boot_of(const std::string& id) {
    return server_->wait_report(
        [&](const json& r) { return r.value("kind", "") == "boot" && r.value("drv", "") == id; });
  }

  // Starts the program and waits for the main window and its driver page.
  unsigned long launch_main(std::vector<std::string> args = {}) {
    auto& app = launch(std::move(args));
    auto window = x_->wait_window(app.pid());
    EXPECT_TRUE(window) << "no window of the program";
    EXPECT_TRUE(boot_of("main")) << "the main window's page never loaded";
    EXPECT_TRUE(own_report("main")) << "the main window's page never reported";
    return window.value_or(0);
  }

  // Opens a further window on the panel page from page `from`; its page is `id`.
  std::optional<json> open_window(const std::string& from, const std::string& id, json extra) {
    extra["url"] = std::string(kStartAddress) + "&drv=" + id;
    extra["title"] = id;
    return call(from, "pelto_open_window", std::move(extra));
  }

  std::optional<unsigned long> window_titled(int pid, const std::string& title) {
    std::optional<unsigned long> found;
    eventually([&] {
      for (unsigned long w : x_->windows_of(pid)) {
        if (x_->title(w) == title) found = w;
      }
      return found.has_value();
    });
    return found;
  }

  bool has_state(unsigned long window, const char* state) {
    auto states = x_->net_wm_state(window);
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  std::string describe(unsigned long window) {
    std::string out = "state " + testing::PrintToString(x_->net_wm_state(window));
    if (auto g = probe_->geometry(window))
      out += " geometry " + std::to_string(g->width) + "x" + std::to_string(g->height) + "+" +
             std::to_string(g->x) + "+" + std::to_string(g->y);
    out += " frame " + testing::PrintToString(probe_->frame_extents(window));
    return out;
  }

  // Centred on the screen (which has no panels), frame included.
  bool centred(unsigned long window) {
    const auto screen = probe_->screen_size();
    const int screen_w = screen.first, screen_h = screen.second;
    return eventually([&] {
      auto g = probe_->geometry(window);
      auto frame = probe_->frame_extents(window);
      if (!g || frame.size() != 4) return false;
      const int outer_x = g->x - int(frame[0]), outer_w = g->width + int(frame[0] + frame[1]);
      const int outer_y = g->y - int(frame[2]), outer_h = g->height + int(frame[2] + frame[3]);
      return std::abs(outer_x - (screen_w - outer_w) / 2) <= 2 &&
             std::abs(outer_y - (screen_h - outer_h) / 2) <= 2;
    });
  }

  bool inner_size_is(unsigned long window, int width, int height) {
    return eventually([&] {
      auto g = probe_->geometry(window);
      return g && g->width == width && g->height == height;
    });
  }

  std::unique_ptr<XProbe> probe_;
  std::map<std::string, int> next_step_;
};

// ---------------------------------------------------------------------------
// Own page, gate and ready

using GateAndReady = WindowE2eTest;

TEST_F(GateAndReady, MainWindowOnTheAppHostPassesOnAnyPath) {
  for (const std::string arg : {"", "https://app.pelto.test/", "https://app.pelto.test/app/other",
                                "https://APP.pelto.test/app/other?x=1#f"}) {
    SCOPED_TRACE(arg);
    launch(arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{arg});
    auto own = own_report("main");
    ASSERT_TRUE(own) << "the page never reported";
    EXPECT_TRUE(answered_null((*own)["ready"]));
    EXPECT_TRUE(answered_null((*own)["gate"]));
  }
}

TEST_F(GateAndReady, OtherHostsAndOtherWindowsAreNotTheOwnPage) {
  serve_driver("sub.app.pelto.test", "/app/other");
  launch_main();

  // A window whose label the capability admits, on the panel page itself.
  ASSERT_TRUE(answered_null(open_window("main", "pelto-arena-x", {{"label", "pelto-arena-x"}})));
  auto arena = own_report("pelto-arena-x");
  ASSERT_TRUE(arena) << "the arena window's page never reported";
  EXPECT_TRUE(failed_with((*arena)["ready"], kReadyRefused));
  EXPECT_TRUE(failed_with((*arena)["gate"], kGateRefused));

  // The default label matches no window pattern: refused before any command runs.
  ASSERT_TRUE(answered_null(open_window("main", "game", json::object())));
  auto game = own_report("game");
  ASSERT_TRUE(game) << "the default-label window's page never reported";
  EXPECT_TRUE(failed_with((*game)["ready"], acl_refusal("pelto_app_ready")));
  EXPECT_TRUE(failed_with((*game)["gate"], acl_refusal("pelto_gate_show")));
  EXPECT_TRUE(window_titled(app_->pid(), "game"));

  // The main window itself on a subdomain of the application host.
  send("main", "__go", {{"url", "https://sub.app.pelto.test/app/other"}});
  auto sub = own_report("main");
  ASSERT_TRUE(sub) << "the subdomain page never reported";
  EXPECT_EQ((*sub)["href"], "https://sub.app.pelto.test/app/other");
  EXPECT_TRUE(failed_with((*sub)["ready"], kReadyRefused));
  EXPECT_TRUE(failed_with((*sub)["gate"], kGateRefused));
}

TEST_F(GateAndReady, AnotherPortAndHttpAreRefusedByTheAcl) {
  ExtraServer other_port(8443, true);
  ExtraServer plain(80, false);
  ASSERT_TRUE(other_port.listening() && plain.listening());

  launch({"https://app.pelto.test:8443/app/other"});
  auto port = own_report("main");
  ASSERT_TRUE(port) << "the page on port 8443 never reported";
  EXPECT_EQ((*port)["href"], "https://app.pelto.test:8443/app/other");
  EXPECT_TRUE(failed_with((*port)["ready"], acl_refusal("pelto_app_ready")));
  EXPECT_TRUE(failed_with((*port)["gate"], acl_refusal("pelto_gate_show")));

  launch_main();
  send("main", "__go", {{"url", "http://app.pelto.test/app/other"}});
  auto http = own_report("main");
  ASSERT_TRUE(http) << "the http page never reported";
  EXPECT_EQ((*http)["href"], "http://app.pelto.test/app/other");
  EXPECT_TRUE(failed_with((*http)["ready"], acl_refusal("pelto_app_ready")));
  EXPECT_TRUE(failed_with((*http)["gate"], acl_refusal("pelto_gate_show")));
}

// ---------------------------------------------------------------------------
// Window commands

using WindowCommands = WindowE2eTest;

TEST_F(WindowCommands, SizeLeavesMaximisedAndFullScreen) {
  const unsigned long main = launch_main();
  ASSERT_TRUE(eventually([&] { return x_->is_maximized(main); })) << describe(main);

  ASSERT_TRUE(answered_null(ctl("main", "size")));
  EXPECT_TRUE(inner_size_is(main, 1280, 800)) << describe(main);
  EXPECT_TRUE(eventually([&] { return !x_->is_maximized(main); })) << describe(main);

  ASSERT_TRUE(answered_null(ctl("main", "fullscreen")));
  ASSERT_TRUE(eventually([&] { return has_state(main, "_NET_WM_STATE_FULLSCREEN"); })) << describe(main);
  ASSERT_TRUE(answered_null(ctl("main", "size", {{"width", 900.4}, {"height", 700}})));
  EXPECT_TRUE(inner_size_is(main, 900, 700)) << describe(main);
  EXPECT_TRUE(eventually([&] {
    return !x_->is_maximized(main) && !has_state(main, "_NET_WM_STATE_FULLSCREEN");
  })) << describe(main);

  EXPECT_TRUE(failed_with(ctl("main", "Size"), "pelto_window_ctl: unknown op"));
  EXPECT_TRUE(failed_with(ctl("main", "size "), "pelto_window_ctl: unknown op"));
}

// The main window keeps a minimum size of its own; a further window has none,
// so the command's own limits show there.
TEST_F(WindowCommands, SizeClampsOnAWindowWithoutMinimum) {
  launch_main();
  ASSERT_TRUE(answered_null(
      open_window("main", "pelto-arena-s", {{"label", "pelto-arena-s"}, {"width", 0}, {"height", 500}})));
  auto arena = window_titled(app_->pid(), "pelto-arena-s");
  ASSERT_TRUE(arena) << "no arena window";
  ASSERT_TRUE(own_report("pelto-arena-s"));
  // A new window's own limits: width 0 gives 480.
  EXPECT_TRUE(inner_size_is(*arena, 480, 500)) << describe(*arena);

  const struct {
    json args;
    int width, height;
  } cases[] = {
      {{{"width", 100}, {"height", 100}}, 320, 240},
      {json::object(), 1280, 800},
      {{{"width", 321.4}, {"height", -5}}, 321, 240},
      {{{"width", nullptr}, {"height", 600}}, 1280, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ASSERT_TRUE(answered_null(ctl("pelto-arena-s", "size", c.args)));
    EXPECT_TRUE(inner_size_is(*arena, c.width, c.height)) << describe(*arena);
  }
}

// Centred for the new size, not for the one the window had before.
TEST_F(WindowCommands, SizeCentresTheWindowForItsNewSize) {
  const unsigned long main = launch_main();
  ASSERT_TRUE(eventually([&] { return x_->is_maximized(main); })) << describe(main);
  ASSERT_TRUE(answered_null(ctl("main", "size")));
  ASSERT_TRUE(inner_size_is(main, 1280, 800)) << describe(main);
  EXPECT_TRUE(centred(main)) << "after leaving the maximised state: " << describe(main);
  ASSERT_TRUE(answered_null(ctl("main", "size", {{"width", 1000}, {"height", 600}})));
  ASSERT_TRUE(inner_size_is(main, 1000, 600)) << describe(main);
  EXPECT_TRUE(centred(main)) << "from a plain window: " << describe(main);
}

TEST_F(WindowCommands, FrameMaximizeAndFullScreenReachTheWindowManager) {
  const unsigned long main = launch_main();
  ASSERT_TRUE(answered_null(ctl("main", "size", {{"width", 800}, {"height", 600}})));
  ASSERT_TRUE(inner_size_is(main, 800, 600)) << describe(main);
  auto framed = [&] {
    auto frame = probe_->frame_extents(main);
    return frame.size() == 4 && frame[2] > 0;
  };
  auto frameless = [&] {
    auto frame = probe_->frame_extents(main);
    return frame.size() == 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0;
  };
  ASSERT_TRUE(eventually(framed)) << describe(main);

  ASSERT_TRUE(answered_null(ctl("main", "frameless")));
  EXPECT_TRUE(eventually(frameless)) << describe(main);
  ASSERT_TRUE(answered_null(ctl("main", "framed")));
  EXPECT_TRUE(eventually(framed)) << describe(main);

  ASSERT_TRUE(answered_null(ctl("main", "maximize")));
  EXPECT_TRUE(eventually([&] { return x_->is_maximized(main); })) << describe(main);

  ASSERT_TRUE(answered_null(ctl("main", "fullscreen")));
  EXPECT_TRUE(eventually([&] { return has_state(main, "_NET_WM_STATE_FULLSCREEN"); })) << describe(main);
  const auto screen = probe_->screen_size();
  EXPECT_TRUE(inner_size_is(main, screen.first, screen.second)) << describe(main);
}

TEST_F(WindowCommands, FrontAndOpenWindowMainTakeTheFocusBack) {
  const unsigned long main = launch_main();
  const int pid = app_->pid();
  ASSERT_TRUE(eventually([&] { return probe_->active_window() == main; })) << "main never got the focus";

  // A new window takes the focus when it opens.
  ASSERT_TRUE(answered_null(open_window("main", "pelto-arena-x", {{"label", "pelto-arena-x"}})));
  auto arena = window_titled(pid, "pelto-arena-x");
  ASSERT_TRUE(arena) << "no arena window";
  ASSERT_TRUE(boot_of("pelto-arena-x"));
  ASSERT_TRUE(eventually([&] { return probe_->active_window() == *arena; })) << "the new window has no focus";

  ASSERT_TRUE(answered_null(ctl("main", "front")));
  EXPECT_TRUE(eventually([&] { return probe_->active_window() == main; })) << "front did not focus main";

  // An arena window may use the window commands too.
  ASSERT_TRUE(answered_null(ctl("pelto-arena-x", "front")));
  EXPECT_TRUE(eventually([&] { return probe_->active_window() == *arena; })) << "front did not focus arena";

  // The label "main" finds the main window: brought forward, not navigated.
  ASSERT_TRUE(answered_null(call("pelto-arena-x", "pelto_open_window",
                                 {{"url", "https://app.pelto.test/app/never"}, {"label", "main"}})));
  EXPECT_TRUE(eventually([&] { return probe_->active_window() == main; })) << "main was not brought forward";
  EXPECT_EQ(x_->windows_of(pid).size(), 2u);
  // Still the same page: it answers its next step.
  EXPECT_TRUE(failed_with(ctl("main", "nope"), "pelto_window_ctl: unknown op"));
  // And nothing loaded the address, nor reloaded the main window: not by the time
  // that a navigation asked for afterwards has loaded, nor a while after that.
  send("pelto-arena-x", "__go", {{"url", std::string(kStartAddress) + "&drv=later"}});
  EXPECT_TRUE(boot_of("later")) << "the later navigation never came";
  EXPECT_FALSE(server_->wait_report(
      [](const json& r) {
        return r.value("kind", "") == "boot" &&
               (r.value("drv", "") == "main" || r.value("href", "").find("/app/never") != std::string::npos);
      },
      3s));
  for (const auto& request : server_->requests()) EXPECT_EQ(request.find("/app/never"), std::string::npos);
}

TEST_F(WindowCommands, CloseEndsTheProcessOnlyWithItsLastWindow) {
  const unsigned long main = launch_main();
  const int pid = app_->pid();
  for (const char* id : {"pelto-arena-a", "pelto-arena-b"}) {
    ASSERT_TRUE(answered_null(open_window("main", id, {{"label", id}})));
    ASSERT_TRUE(own_report(id));
  }
  auto a = window_titled(pid, "pelto-arena-a");
  auto b = window_titled(pid, "pelto-arena-b");
  ASSERT_TRUE(a && b);

  send("pelto-arena-a", "pelto_window_ctl", {{"op", "close"}});
  EXPECT_TRUE(eventually([&] { return !probe_->managed(*a); })) << "arena-a did not close";

  send("main", "pelto_window_ctl", {{"op", "close"}});
  EXPECT_TRUE(eventually([&] { return !probe_->managed(main); })) << "main did not close";
  EXPECT_FALSE(app_->wait_exit(0s)) << "the process ended with a window still open";
  // The last window still works: its page gets its answers.
  EXPECT_TRUE(failed_with(call("pelto-arena-b", "pelto_app_ready"), kReadyRefused));
  EXPECT_TRUE(app_->running());

  send("pelto-arena-b", "pelto_window_ctl", {{"op", "close"}});
  auto code = app_->wait_exit(20s);
  ASSERT_TRUE(code) << "the program did not end after its last window closed";
  EXPECT_EQ(*code, 0);
}

TEST_F(WindowCommands, OpenAppWindowStartsASecondInstanceOnTheAddress) {
  launch_main();
  const int pid = app_->pid();
  const std::string address = "https://app.pelto.test/app/second?drv=second";
  ASSERT_TRUE(answered_null(call("main", "pelto_open_app_window", {{"url", address}})));

  auto boot = boot_of("second");
  ASSERT_TRUE(boot) << "the second instance's page never reported";
  EXPECT_EQ((*boot)["href"], address);
  // Its own start address: the panel global is that address.
  EXPECT_EQ((*boot)["panel"], address);
  auto own = own_report("second");
  ASSERT_TRUE(own);
  EXPECT_TRUE(answered_null((*own)["ready"])) << "the second instance's main window is not its own page";

  std::optional<std::pair<unsigned long, int>> second;
  ASSERT_TRUE(eventually([&] {
    for (auto& client : probe_->clients()) {
      if (client.second > 0 && client.second != pid) second = client;
    }
    return second.has_value();
  })) << "no window of another process";
  const int second_pid = second->second;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(second_pid) + "/exe"),
            std::filesystem::path(PELTO_APP_BINARY));
  EXPECT_EQ(x_->title(second->first), kEnglishTitle);
  EXPECT_EQ(x_->windows_of(pid).size(), 1u) << "the first instance opened a window of its own";

  // Closing it ends that process alone.
  send("second", "pelto_window_ctl", {{"op", "close"}});
  EXPECT_TRUE(eventually([&] { return ::kill(second_pid, 0) != 0; }, 20s))
      << "the second instance did not end";
  EXPECT_TRUE(app_->running());
  if (::kill(second_pid, 0) == 0) ::kill(second_pid, SIGKILL);
}

}  // namespace
}  // namespace pelto::e2e
