// The shared sign-in end to end: the real program in real windows, a real Secret
// Service (a keyring started on the sandbox's session bus) and the fixture server
// playing the sign-in API.
// clang-format off
#include "harness.hpp"  // first: gtest uses names that Xlib defines as macros
#include <httplib.h>    // before Xlib, whose macros clash with its names
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "x_props.hpp"
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace pelto::e2e {
namespace {

namespace fs = std::filesystem;

const char* kPanelPath = "/app/amber-tide-relay";
const std::string kTicket = "ticket-0123456789abcdef";
const std::string kDetected =
    "[pelto-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// A shell command's standard output; the command's status in *status.
std::string shell_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

// The process id of the bus connection that owns `name`, or -1 when none does.
// Asked of the bus itself: a call to the name would start a daemon through D-Bus
// activation.
pid_t owner_pid(const std::string& name) {
  const std::string reply = shell_output(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:" +
      name + " 2>/dev/null");
  const auto at = reply.find("uint32 ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(reply.c_str() + at + 7));
}

// An unlocked gnome-keyring on the sandbox's private session bus, for as long as
// this lives, with an empty keyring of its own. A program that an earlier test
// ran on the same bus may have left a daemon there, started through D-Bus
// activation with its login keyring locked: this one replaces it.
class Keyring {
 public:
  Keyring() {
    std::string data = std::string(std::getenv("PELTO_E2E_ROOT")) + "/keyring-data.XXXXXX";
    if (!::mkdtemp(data.data())) return;
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    const std::string log = std::string(std::getenv("PELTO_E2E_ROOT")) + "/keyring.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, password[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // --unlock reads the password from standard input and makes the "login"
    // keyring with it, the default collection.
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--replace", "--unlock",
                                  "--components=secrets"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"XDG_DATA_HOME=" + data};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(password[0]);
    const std::string secret = "pelto-e2e-keyring";
    (void)!::write(password[1], secret.data(), secret.size());
    ::close(password[1]);
    // Up once this daemon, not one before it, owns the name.
    ready_ = pid_ > 0 && eventually([this] { return owner_pid("org.freedesktop.secrets") == pid_; }, 10s);
  }
  ~Keyring() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  bool ready() const { return ready_ && pid_ > 0; }

  static bool store(const std::string& json) {
    const std::string command =
        "printf '%s' '" + json +
        "' | secret-tool store --label=test service ex.pelto.desktop.signin username shared";
    int status = -1;
    shell_output(command, &status);
    return status == 0;
  }
  static std::string lookup() {
    return shell_output("secret-tool lookup service ex.pelto.desktop.signin username shared 2>/dev/null");
  }

 private:
  int pid_ = -1;
  bool ready_ = false;
};

struct Run {
  int code = -1;
  std::string out, err;
};

// The program in one of its command-line modes, with both streams captured.
Run run_program(const std::vector<std::string>& flags) {
  const std::string root = std::getenv("PELTO_E2E_ROOT");
  static int runs = 0;
  const std::string out_path = root + "/mode-" + std::to_string(++runs) + ".out";
  const std::string err_path = root + "/mode-" + std::to_string(runs) + ".err";
  std::vector<std::string> args{PELTO_APP_BINARY};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Run run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // The modes end within a lock wait and one request's time-outs.
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 40s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    run.code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

class SharedSignin : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keyring_ = std::make_unique<Keyring>();
    ASSERT_TRUE(keyring_->ready()) << "the keyring did not come up";
  }
  void TearDown() override {
    E2eTest::TearDown();
    keyring_.reset();
  }
  std::string log_path(const std::string& suffix = "") const {
    return artifacts_dir() + "/" + test_name() + suffix + ".log";
  }
  std::vector<std::string> api_paths() const {
    std::vector<std::string> paths;
    for (const auto& call : server_->api_calls()) paths.push_back(call.path);
    return paths;
  }

  std::unique_ptr<Keyring> keyring_;
};

std::optional<nlohmann::json> wait_kind(FixtureServer& server, const std::string& kind,
                                        const std::string& inst = "", Clock::duration timeout = 45s) {
  return server.wait_report(
      [&](const nlohmann::json& r) {
        return r.value("kind", "") == kind && (inst.empty() || r.value("inst", "") == inst);
      },
      timeout);
}

TEST_F(SharedSignin, APageMintsTheRecordThatAnotherProcessThenSees) {
  server_->api("/api/sso/ticket", 200, R"({"ticket":")" + kTicket + R"("})");
  server_->api("/api/sso/client-session", 200,
               R"({"user":{"id":"user-1"},"token":"access","refreshToken":"refresh-0123456789abcdef"})");
  server_->page(
      "app.pelto.test", kPanelPath,
      "<!doctype html><html><head><meta charset=\"utf-8\">" +
          report_script("var S=window.__PELTO_SHELL__;\n"
                        "function out(p){return p.then(function(v){return {ok:true,value:v};},"
                        "function(e){return {ok:false,value:e};});}\n"
                        "out(S.invoke('pelto_signin_mint',{access:'access-token-1'})).then(function(m){"
                        "return out(S.invoke('pelto_signin_state')).then(function(s){"
                        "report({kind:'minted',mint:m,state:s});});});") +
          "</head><body>mint</body></html>");
  // Signed out before: the state mode says so.
  auto before = run_program({"--pelto-signin-state"});
  EXPECT_EQ(before.out, "shared sign-in: signed out\n");

  launch();
  auto minted = wait_kind(*server_, "minted");
  ASSERT_TRUE(minted) << "the page never reported its mint";
  EXPECT_EQ((*minted)["mint"], (nlohmann::json{{"ok", true}, {"value", true}}));
  EXPECT_EQ((*minted)["state"], (nlohmann::json{{"ok", true}, {"value", {{"signed_in", true}}}}));
  const auto calls = server_->api_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/sso/ticket");
  EXPECT_EQ(calls[0].authorization, "Bearer access-token-1");
  EXPECT_EQ(calls[1].path, "/api/sso/client-session");
  EXPECT_EQ(calls[1].body, R"({"ticket":")" + kTicket + R"("})");

  auto state = run_program({"--pelto-signin-state"});
  EXPECT_EQ(state.code, 0);
  EXPECT_EQ(state.out, "shared sign-in: signed in\n");
  EXPECT_EQ(state.err, "");
  EXPECT_EQ(count_of(read_file(log_path()), "[pelto-signin] mint: shared record written\n"), 1u);
}

TEST_F(SharedSignin, AStoredRecordOpensTheHandOffAddressFirst) {
  ASSERT_TRUE(Keyring::store(
      R"({"v":1,"user_id":"user-1","refresh_token":"refresh-0123456789abcdef","updated_at":1})"));
  server_->api("/api/auth/refresh", 200,
               R"({"token":"access-2","refreshToken":"refresh-rotated-0123456789"})");
  server_->api("/api/sso/ticket", 200, R"({"ticket":")" + kTicket + R"("})");
  launch();
  const std::string handoff = "https://app.pelto.test/api/sso/session?ticket=" + kTicket +
                              "&next=%2Fapp%2Famber-tide-relay%3Fstandalone%3D1%26sv%3D1.0.0.11";
  auto boot = wait_boot(handoff);
  ASSERT_TRUE(boot) << "the hand-off address never opened";
  EXPECT_EQ((*boot)["href"], handoff);
  // The page's globals keep the start address.
  EXPECT_EQ((*boot)["panel"], kStartAddress);
  EXPECT_EQ((*boot)["shell"], "object");

  EXPECT_EQ(api_paths(), (std::vector<std::string>{"/api/auth/refresh", "/api/sso/ticket"}));
  const auto calls = server_->api_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"refreshToken":"refresh-0123456789abcdef"})");
  EXPECT_EQ(calls[1].authorization, "Bearer access-2");
  // The first page the window asked for is the hand-off.
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "app.pelto.test /api/sso/session");
  // The record now carries the rotated refresh token.
  EXPECT_NE(Keyring::lookup().find("\"refresh_token\":\"refresh-rotated-0123456789\""), std::string::npos);
  EXPECT_EQ(count_of(read_file(log_path()), "[pelto-signin] start: shared session \u2192 ticket hand-off\n"),
            1u);
}

// The panel page of an instance named by its start address's "inst": it reports
// what it finds of its cookie and storage, then sets them (once the report has
// gone) and reports again, so that the cookie is seen on the wire.
std::string instance_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script>(function(){\n"
         "function post(r){return "
         "fetch('/__report',{method:'POST',headers:{'Content-Type':'application/json'},"
         "body:JSON.stringify(r)});}\n"
         "var inst=new URLSearchParams(location.search).get('inst');\n"
         "post({kind:'sig-boot',inst:inst,href:location.href,cookie:document.cookie,"
         "local:localStorage.getItem('pl'),session:sessionStorage.getItem('pl')}).then(function(){\n"
         "  document.cookie='pl='+inst+'; max-age=86400; path=/; secure; samesite=lax';\n"
         "  localStorage.setItem('pl',inst);sessionStorage.setItem('pl',inst);\n"
         "  return post({kind:'sig-set',inst:inst,cookie:document.cookie});\n"
         "});\n"
         "})();</script></head><body>instance</body></html>";
}

TEST_F(SharedSignin, ASignOutElsewhereReachesEveryRunningInstance) {
  server_->page("app.pelto.test", kPanelPath, instance_page());
  server_->api("/api/auth/logout", 200, "{}");
  const std::string root = std::getenv("PELTO_E2E_ROOT");
  std::map<std::string, std::unique_ptr<AppProcess>> instances;
  std::map<std::string, std::string> start, log;
  for (const std::string inst : {"a", "b"}) {
    start[inst] = std::string(kStartAddress) + "&inst=" + inst;
    log[inst] = log_path("." + inst);
    fs::remove(log[inst]);
    // Website data of its own, so that each instance must clear its own; the
    // sign-in directory and the keyring are shared, as on one machine.
    const std::string data = root + "/instance-" + inst;
    fs::create_directories(data + "/data");
    fs::create_directories(data + "/cache");
    instances[inst] =
        std::make_unique<AppProcess>(std::vector<std::string>{PELTO_APP_BINARY, start[inst]},
                                     std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"},
                                                                        {"LC_ALL", "en_US.UTF-8"},
                                                                        {"LOCPATH", PELTO_E2E_LOCALES},
                                                                        {"XDG_DATA_HOME", data + "/data"},
                                                                        {"XDG_CACHE_HOME", data + "/cache"}},
                                     log[inst]);
  }
  for (const std::string inst : {"a", "b"}) {
    SCOPED_TRACE(inst);
    auto boot = wait_kind(*server_, "sig-boot", inst);
    ASSERT_TRUE(boot) << "instance " << inst << " never opened its start address";
    EXPECT_EQ((*boot)["href"], start[inst]);
    auto set = wait_kind(*server_, "sig-set", inst);
    ASSERT_TRUE(set);
    EXPECT_NE((*set)["_cookie"].get<std::string>().find("pl=" + inst), std::string::npos) << set->dump();
  }

  ASSERT_TRUE(Keyring::store(
      R"({"v":1,"user_id":"user-1","refresh_token":"refresh-0123456789abcdef","updated_at":1})"));
  auto signout = run_program({"--pelto-signout"});
  const auto signed_out = Clock::now();
  EXPECT_EQ(signout.code, 0);
  EXPECT_EQ(signout.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"/api/auth/logout"}));

  // How long each instance took to notice: its detection line in its log.
  std::map<std::string, double> took;
  const bool both = eventually(
      [&] {
        for (const std::string inst : {"a", "b"}) {
          if (!took.count(inst) && read_file(log[inst]).find(kDetected) != std::string::npos) {
            took[inst] = std::chrono::duration<double>(Clock::now() - signed_out).count();
          }
        }
        return took.size() == 2;
      },
      10s);
  for (const auto& [inst, seconds] : took) {
    std::printf("[ detection ] instance %s noticed the sign-out %.2f s after the sign-out process ended\n",
                inst.c_str(), seconds);
  }
  std::fflush(stdout);
  ASSERT_TRUE(both) << "not every instance noticed the sign-out within 10 s";

  for (const std::string inst : {"a", "b"}) {
    SCOPED_TRACE(inst);
    // Back at its start address, with nothing left of what it had stored.
    auto boot = wait_kind(*server_, "sig-boot", inst);
    ASSERT_TRUE(boot) << "instance " << inst << " did not return to its start address";
    EXPECT_EQ((*boot)["href"], start[inst]);
    EXPECT_EQ((*boot)["cookie"], "");
    EXPECT_EQ((*boot)["_cookie"], "");
    EXPECT_EQ((*boot)["local"], nullptr);
    EXPECT_EQ((*boot)["session"], nullptr);
    EXPECT_EQ(count_of(read_file(log[inst]), kDetected), 1u);
    EXPECT_TRUE(instances[inst]->running());
  }
}

// The hand-off address carries a ticket that its first load spends. When that
// load fails, the offline page must retry the start address, never the ticket.
TEST_F(SharedSignin, AfterAHandOffTheOfflinePageRetriesTheStartAddress) {
  ASSERT_TRUE(Keyring::store(
      R"({"v":1,"user_id":"user-1","refresh_token":"refresh-0123456789abcdef","updated_at":1})"));
  server_->api("/api/auth/refresh", 200,
               R"({"token":"access-2","refreshToken":"refresh-rotated-0123456789"})");
  server_->api("/api/sso/ticket", 200, R"({"ticket":")" + kTicket + R"("})");
  server_->handle("app.pelto.test", "/api/sso/session", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<!doctype html><title>down</title>", "text/html; charset=utf-8");
  });
  launch();
  // The page's timer retries ten seconds after the failure.
  auto boot = wait_boot("https://app.pelto.test/", 40s);
  ASSERT_TRUE(boot) << "nothing loaded after the failed hand-off";
  EXPECT_EQ((*boot)["href"], kStartAddress);
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "app.pelto.test /api/sso/session") << "the hand-off address did not open first";
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "app.pelto.test /api/sso/session"), 1)
      << "the spent ticket was asked for again";
}

// Every opening of a file in one folder waits for the test's answer (a
// permission event of fanotify, which names the opening thread). Openings of the
// sign-out marker by a thread of the program other than its main one, that is
// by the watcher, are held until released; all others go through at once. A
// held watcher can neither read the marker nor act on it.
class WatcherGate {
 public:
  explicit WatcherGate(const std::string& dir) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0 || stop_ < 0 ||
        ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~WatcherGate() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    release();
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }
  WatcherGate(const WatcherGate&) = delete;
  WatcherGate& operator=(const WatcherGate&) = delete;

  bool valid() const { return thread_.joinable(); }
  // How many of the watcher's openings have been held so far.
  int held() const { return held_total_.load(); }
  // Lets the held openings go on.
  void release() {
    std::lock_guard lock(mutex_);
    for (const int file : held_) answer(file);
    held_.clear();
  }

 private:
  void answer(int file) {
    fanotify_response response{file, FAN_ALLOW};
    (void)!::write(fd_, &response, sizeof response);
    ::close(file);
  }

  static bool is_watcher(int tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Tgid:", 0) == 0) {
        const int tgid = std::stoi(line.substr(5));
        return tgid != tid && tgid != ::getpid();
      }
    }
    return false;
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::error_code ec;
        const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), ec);
        if (!ec && path.filename() == "signed-out-at" && is_watcher(event->pid)) {
          std::lock_guard lock(mutex_);
          held_.push_back(event->fd);
          ++held_total_;
        } else {
          answer(event->fd);
        }
      }
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
  std::atomic<int> held_total_{0};
};

// A plain window of the test's own, to take the focus from the program's, and
// the window manager asked to move the focus as a pager asks it.
class FocusMover {
 public:
  FocusMover() {
    display_ = open_x_display();
    if (!display_) return;
    own_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0);
    XStoreName(display_, own_, "focus mover");
    XMapRaised(display_, own_);
    XSync(display_, False);
  }
  ~FocusMover() {
    if (!display_) return;
    XDestroyWindow(display_, own_);
    XCloseDisplay(display_);
  }
  FocusMover(const FocusMover&) = delete;
  FocusMover& operator=(const FocusMover&) = delete;

  unsigned long own() const { return own_; }
  void activate(unsigned long window) {
    if (!display_) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: obeyed whatever the focus rules say
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }
  bool active(unsigned long window) {
    if (!display_) return false;
    auto active = x_property_longs(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !active.empty() && active[0] == window;
  }

 private:
  Display* display_ = nullptr;
  unsigned long own_ = 0;
};

// The main window's real focus runs the sign-out check at once. The watcher is
// held inside its own read of the marker the whole time, so what acts on the
// sign-out can only be the check of the focus, on the main thread.
TEST_F(SharedSignin, TheMainWindowGainingTheFocusActsOnASignOutAtOnce) {
  server_->page("app.pelto.test", kPanelPath, instance_page());
  const std::string dir = std::string(std::getenv("PELTO_E2E_ROOT")) + "/signin";
  fs::create_directories(dir);
  auto write_marker = [&](long long value) {
    // In place, as another application may write it.
    std::ofstream(dir + "/signed-out-at", std::ios::trunc) << value << "\n";
  };
  write_marker(1);
  WatcherGate gate(dir);
  ASSERT_TRUE(gate.valid()) << "no fanotify here";
  const std::string start = std::string(kStartAddress) + "&inst=f";
  auto& app = launch({start}, {{"PELTO_SIGNIN_DIR", dir}});
  auto main = x_->wait_window(app.pid());
  ASSERT_TRUE(main) << "no window of the program";
  ASSERT_TRUE(wait_kind(*server_, "sig-boot", "f")) << "the start address never opened";
  auto set = wait_kind(*server_, "sig-set", "f");
  ASSERT_TRUE(set);
  EXPECT_NE((*set)["_cookie"].get<std::string>().find("pl=f"), std::string::npos) << set->dump();
  ASSERT_TRUE(eventually([&] { return gate.held() >= 1; }, 30s)) << "the watcher never read the marker";

  // Asked again until it holds: a window that the window manager has not taken
  // on yet is not activated.
  FocusMover focus;
  auto focus_on = [&](unsigned long window) {
    return eventually([&] {
      if (focus.active(window)) return true;
      focus.activate(window);
      return false;
    });
  };
  ASSERT_TRUE(focus_on(focus.own())) << "the test's window got no focus";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  write_marker(now);
  ASSERT_TRUE(focus_on(*main)) << "the main window got no focus back";

  auto boot = wait_kind(*server_, "sig-boot", "f", 20s);
  ASSERT_TRUE(boot) << "the main window did not return to its start address";
  EXPECT_EQ((*boot)["href"], start);
  EXPECT_EQ((*boot)["cookie"], "");
  EXPECT_EQ((*boot)["_cookie"], "");
  EXPECT_EQ((*boot)["local"], nullptr);
  EXPECT_EQ((*boot)["session"], nullptr);
  EXPECT_EQ(count_of(read_file(log_path()), kDetected), 1u);
  EXPECT_EQ(gate.held(), 1) << "the watcher was let go";

  // Let go, the watcher finds nothing new: by its next reading, its check has
  // ended without a second detection.
  gate.release();
  ASSERT_TRUE(eventually([&] { return gate.held() >= 2; }, 20s)) << "the watcher stopped reading";
  EXPECT_EQ(count_of(read_file(log_path()), kDetected), 1u);
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace pelto::e2e
