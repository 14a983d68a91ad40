#pragma once
// End-to-end harness: an HTTPS server on 127.0.0.1:443 that serves fixture pages
// by host and path and collects the pages' reports, the real program in a real
// X window, and the X queries the tests make of that window. Runs inside
// sandbox.sh, which maps the test hosts to loopback and trusts the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace pelto::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server of a test's own beside the fixture server: plain HTTP, or HTTPS with
// the sandbox's test certificate, or the one in `cert_dir` (server.pem,
// server.key) when given.
std::unique_ptr<httplib::Server> make_test_server(bool tls, const std::string& cert_dir = "");

inline constexpr const char* kStartAddress =
    "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";
inline constexpr const char* kEnglishTitle = "Amber Tide Relay";
inline constexpr const char* kPersianTitle = "رلهٔ موجِ کهربا";

// A script for a fixture page that posts one JSON report to the server. `body`
// is JavaScript that builds the object `r`; the report goes out with
// report(r) (defined by the script).
std::string report_script(const std::string& body);
// A whole page whose first inline script reports what it sees at once:
// kind "boot", href, panel (__PL_PANEL_URL), boot (__PL_BOOT_LANG), shell
// (typeof __PELTO_SHELL__), top (whether it is the top frame), plus `more`
// (JavaScript run afterwards, may call report). Once the page has loaded and
// painted it reports kind "painted".
std::string report_page(const std::string& more = "");

class FixtureServer {
 public:
  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // Serves `body` for this host (without port) and path; any other path of any
  // host gets report_page().
  void page(const std::string& host, const std::string& path, std::string body,
            std::string type = "text/html; charset=utf-8");
  // Answers GET requests for this host (without port) and path with `handler`,
  // on one of the server's threads. It may hold its answer (a download kept
  // open), bounded by a deadline of its own.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void handle(const std::string& host, const std::string& path, Handler handler);
  void start();
  // Stops listening: the hosts are then down (connections refused).
  void stop();
  bool running() const { return thread_.joinable(); }

  // Waits for a report (oldest first, each taken once) that matches; none at the
  // deadline. A report also carries the host it came to (_host) and the Cookie
  // header it was sent with (_cookie).
  std::optional<nlohmann::json> wait_report(const std::function<bool(const nlohmann::json&)>& match,
                                            Clock::duration timeout = 30s);
  std::vector<nlohmann::json> reports() const;
  // Every request seen, as "host path".
  std::vector<std::string> requests() const;

  // A POST to one of the sign-in API's endpoints, as the server saw it.
  struct ApiCall {
    std::string host, path, body, authorization;
  };
  // Answers POSTs to this path, on any host, with this status and JSON body; other
  // paths get 404.
  void api(const std::string& path, int status, std::string body);
  std::vector<ApiCall> api_calls() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> pages_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<nlohmann::json> reports_;
  std::vector<bool> taken_;
  std::vector<std::string> requests_;
  std::map<std::string, std::pair<int, std::string>> api_replies_;
  std::vector<ApiCall> api_calls_;
};

// The real program, started with arguments and extra environment, in its own
// process group; killed at destruction when still running.
class AppProcess {
 public:
  AppProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
             const std::string& log_path);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  int pid() const { return pid_; }
  // The exit code (128 + signal when killed by one); none at the deadline.
  std::optional<int> wait_exit(Clock::duration timeout = 20s);
  bool running();
  // Ends the program and its group. A program that had ended by itself of a
  // crash (SIGSEGV, SIGABRT, ...), or whose output holds a sanitizer's report,
  // fails the test here, once.
  void kill();

 private:
  int pid_ = -1;
  std::string log_path_;
  std::uintmax_t log_offset_ = 0;
  std::optional<int> exit_status_;
  bool asked_to_end_ = false;
  int crash_signal_ = 0;
  bool checked_ = false;
};

// The first lines of a sanitizer's report (UndefinedBehaviorSanitizer's
// "runtime error", or AddressSanitizer's or LeakSanitizer's "ERROR") in the file
// from `offset` on; empty when there is none.
std::string sanitizer_report_in(const std::string& path, std::uintmax_t offset = 0);

// What a sanitizer of a sanitizer build wrote (sandbox.sh gives every process of
// the run a report file of its own in PELTO_E2E_SANITIZER_DIR): each report's
// file name and text, taken away and kept in the artifacts folder as KEEP_AS.name.
struct SanitizerReport {
  std::string name, text;
};
std::vector<SanitizerReport> take_sanitizer_reports(const std::string& keep_as);
// A failure of the current test for each report taken.
void fail_on_sanitizer_reports(const std::string& keep_as);

// X queries of the program's top-level windows (Xlib, through the window
// manager's client list). A window that has gone answers as absent: no title,
// no state, no class; none of the queries ends the test process.
class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // The first managed top-level window of the process; none at the deadline.
  std::optional<unsigned long> wait_window(int pid, Clock::duration timeout = 30s);
  std::vector<unsigned long> windows_of(int pid);
  bool exists(unsigned long window);
  std::string title(unsigned long window);
  std::vector<std::string> net_wm_state(unsigned long window);
  bool is_maximized(unsigned long window);
  std::string wm_class(unsigned long window);
  // Asks the window to close, as the window manager's close button does.
  void request_close(unsigned long window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until pred() holds; false at the deadline.
bool eventually(const std::function<bool()>& pred, Clock::duration timeout = 10s);

// Writes a screenshot of the whole screen to the artifacts folder as NAME.png.
void screenshot(const std::string& name);
std::string artifacts_dir();

// The fixture that every end-to-end test uses: a running server and helpers to
// start the program. A failing test leaves a screenshot and the program's output
// in the artifacts folder.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the program with these arguments (after argument 0) and extra
  // environment (LANG and LC_ALL default to en_US.UTF-8).
  AppProcess& launch(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {});
  // The boot report of a page whose address starts with `prefix`.
  std::optional<nlohmann::json> wait_boot(const std::string& prefix, Clock::duration timeout = 30s);
  std::string test_name() const;

  // The program that launch() starts: the build's, or one that a test installed.
  std::string program_ = PELTO_APP_BINARY;
  std::unique_ptr<FixtureServer> server_;
  std::unique_ptr<XSession> x_;
  std::unique_ptr<AppProcess> app_;
  int launches_ = 0;
};

}  // namespace pelto::e2e
