/*
 * Runs a program under test against a local HTTPS server and gathers the evidence a test needs to
 * judge it. Pages served to the program post JSON back to /__report; server threads store these
 * under one mutex, and waiting test code is woken to look for a match. The program is spawned into
 * its own process group with its output appended to a log, and ending it also checks for crash
 * signals and sanitizer text. The fixture ties these together: server first, then the X session,
 * then launches; at teardown the program ends before the server stops and the report files are
 * collected.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pelto::e2e {

namespace fs = std::filesystem;

// The wrapping function keeps `r` and report() out of the page's global scope. The POST goes to a
// relative address, so it reaches whichever host served the page, and the catch lets the rest of
// the script run on if sending throws. `body` is inserted as it stands, so it must not contain a
// closing script tag.
std::string report_script(const std::string& body) {
  return "<script>(function(){\n"
         "function report(r){try{var x=new XMLHttpRequest();x.open('POST','/__report',true);"
         "x.setRequestHeader('Content-Type','application/json');x.send(JSON.stringify(r));}catch(e){}}\n"
         "var r={};\n" +
         body + "\n})();</script>";
}

// JSON.stringify drops undefined members, so panel and boot are absent from the report when the
// page lacks those globals, while shell then holds the string "undefined". The second animation
// frame callback runs only after the first frame has been produced, which is what "painted" relies
// on.
std::string report_page(const std::string& more) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>fixture</title>" +
         report_script(
             "r={kind:'boot',href:location.href,panel:window.__PL_PANEL_URL,"
             "boot:window.__PL_BOOT_LANG,shell:typeof window.__PELTO_SHELL__,"
             "top:window===window.top};report(r);\n"
             "addEventListener('load',function(){requestAnimationFrame(function(){"
             "requestAnimationFrame(function(){report({kind:'painted',href:location.href});});});});\n" +
             more) +
         "</head><body><h1>fixture</h1></body></html>";
}

// ---------------------------------------------------------------------------

FixtureServer::FixtureServer() = default;

// The server's threads use the mutex, maps and vectors of this object, so they must have ended
// before those members are destroyed.
FixtureServer::~FixtureServer() { stop(); }

// Keys are compared with the result of host_of(), so `host` has to be lower case. A second call
// for the same host and path replaces the first.
void FixtureServer::page(const std::string& host, const std::string& path, std::string body,
                         std::string type) {
  std::lock_guard lock(mutex_);
  pages_[{host, path}] = {std::move(body), std::move(type)};
}

void FixtureServer::handle(const std::string& host, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{host, path}] = std::move(handler);
}

namespace {

std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  // "app.pelto.test:443" becomes "app.pelto.test". A bracketed IPv6 host such as "[::1]:443" is
  // left whole, because its last colon may belong to the address.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  // The cast matters: std::tolower is undefined for negative values, which a plain char may hold.
  for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace

std::unique_ptr<httplib::Server> make_test_server(bool tls, const std::string& cert_dir) {
  if (!tls) return std::make_unique<httplib::Server>();
  const char* certs = std::getenv("PELTO_E2E_CERT_DIR");
  // A given directory wins over the environment's.
  const std::string dir = !cert_dir.empty() ? cert_dir : certs ? certs : "";
  return std::make_unique<httplib::SSLServer>((dir + "/server.pem").c_str(), (dir + "/server.key").c_str());
}

void FixtureServer::start() {
  if (running()) return;
  const char* certs = std::getenv("PELTO_E2E_CERT_DIR");
  // An ASSERT leaves start() alone; the caller carries on and can see the failure through gtest or
  // running().
  ASSERT_NE(certs, nullptr) << "run inside sandbox.sh";
  const std::string cert = std::string(certs) + "/server.pem";
  const std::string key = std::string(certs) + "/server.key";
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  ASSERT_TRUE(server_->is_valid()) << "cannot load the test certificate";

  // httplib tries handlers in the order they were registered, so this one must come before the
  // catch-all POST below, which would otherwise log reports as API calls and answer 404.
  server_->Post("/__report", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, bad JSON yields a discarded value. It is stored as kind
    // "unparsable" with the raw body, so that it still shows up among the reports.
    auto report = nlohmann::json::parse(req.body, nullptr, false);
    if (report.is_discarded()) report = nlohmann::json{{"kind", "unparsable"}, {"body", req.body}};
    report["_host"] = host_of(req);
    report["_cookie"] = req.get_header_value("Cookie");
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
      // Must grow together with reports_ under the same lock, as wait_report() uses one index for
      // both.
      taken_.push_back(false);
    }
    changed_.notify_all();
    res.set_content("{}", "application/json");
  });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::pair<int, std::string> reply{404, "{}"};
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply is looked up, so calls to paths without a set reply are listed
      // too.
      api_calls_.push_back({host_of(req), req.path, req.body, req.get_header_value("Authorization")});
      if (auto it = api_replies_.find(req.path); it != api_replies_.end()) reply = it->second;
    }
    changed_.notify_all();
    res.status = reply.first;
    res.set_content(reply.second, "application/json");
  });
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = host_of(req);
    std::pair<std::string, std::string> found;
    bool have = false;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // GET requests are noted here; POSTs go to reports_ or api_calls_ instead.
      requests_.push_back(host + " " + req.path);
      // A handler takes precedence over a page set for the same host and path.
      if (auto it = handlers_.find({host, req.path}); it != handlers_.end()) {
        handler = it->second;
      } else if (auto it = pages_.find({host, req.path}); it != pages_.end()) {
        found = it->second;
        have = true;
      }
    }
    // Keeps the browser from answering a repeated load from its cache, so that the load reaches
    // requests_. Being set before the handler runs, it applies to handler answers as well.
    res.set_header("Cache-Control", "no-store");
    // Outside the lock: a handler may hold its answer.
    if (handler) return handler(req, res);
    // The flag, rather than a test for an empty body, lets a page that was registered with an
    // empty body be served as such.
    if (have)
      res.set_content(found.first, found.second.c_str());
    else
      res.set_content(report_page(), "text/html; charset=utf-8");
  });

  // Binding on the calling thread lets a port failure be reported here, before a thread exists.
  ASSERT_TRUE(server_->bind_to_port("127.0.0.1", 443)) << "cannot listen on 127.0.0.1:443";
  // The thread holds a bare pointer to the server, which stays valid because stop() joins before
  // it resets server_.
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  // httplib's stop() is lost until the listening loop runs: wait for it, so that a
  // stop right after start always takes.
  const auto deadline = Clock::now() + 10s;
  while (!server_->is_running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(server_->is_running()) << "the fixture server did not start";
}

// Does nothing when already stopped. Pages, handlers, replies and everything recorded are kept, so
// a later start() serves the same content again.
void FixtureServer::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// `match` runs with mutex_ held, so it must not call this object's locking methods such as
// reports(): the mutex is not recursive. Reports that do not match stay available for later calls.
std::optional<nlohmann::json> FixtureServer::wait_report(
    const std::function<bool(const nlohmann::json&)>& match, Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (std::size_t i = 0; i < reports_.size(); ++i) {
      if (!taken_[i] && match(reports_[i])) {
        taken_[i] = true;
        return reports_[i];
      }
    }
    // Checked after the scan, so a zero timeout still looks once and a report that arrives just at
    // the deadline is found.
    if (Clock::now() >= deadline) return std::nullopt;
    // Releases the mutex while waiting, which is what lets the server's threads add reports.
    changed_.wait_until(lock, deadline);
  }
}

std::vector<nlohmann::json> FixtureServer::reports() const {
  std::lock_guard lock(mutex_);
  // A copy of the whole history, including reports already taken by wait_report().
  return reports_;
}

std::vector<std::string> FixtureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FixtureServer::api(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  api_replies_[path] = {status, std::move(body)};
}

std::vector<FixtureServer::ApiCall> FixtureServer::api_calls() const {
  std::lock_guard lock(mutex_);
  return api_calls_;
}

// ---------------------------------------------------------------------------

AppProcess::AppProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                       const std::string& log_path)
    : log_path_(log_path) {
  // Its own output is what the log gains from here on.
  std::error_code ec;
  const auto size = fs::file_size(log_path, ec);
  // A missing log gives offset 0. If an earlier launch left 120 bytes, the later scan starts at
  // byte 120 and does not blame this program for the old text.
  log_offset_ = ec ? 0 : size;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splitting at the first equals sign keeps the others in the value: "A=b=c" gives name "A" and
    // value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Passed variables override inherited ones, and the map ensures that each name occurs once.
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings and leave the pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that teardown also ends the engine's helpers.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid; kill() depends on that when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be the path of the program.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // After a failed spawn pid_ stays -1, which turns running() and kill() into no-ops.
  if (rc == 0) pid_ = pid;
  EXPECT_EQ(rc, 0) << "cannot start " << args[0];
}

AppProcess::~AppProcess() { kill(); }

// Also reaps the child. A process can be waited for only once, so the result is stored and later
// calls answer from it.
bool AppProcess::running() {
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // An exit code is kept as it is; death by SIGTERM (15) becomes 143.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    crash_signal_ = WIFSIGNALED(status) && !asked_to_end_ ? WTERMSIG(status) : 0;
    return false;
  }
  return true;
}

std::optional<int> AppProcess::wait_exit(Clock::duration timeout) {
  // The polling is what fills exit_status_, through running(). Repeated calls return the same
  // stored status.
  eventually([this] { return !running(); }, timeout);
  return exit_status_;
}

void AppProcess::kill() {
  if (pid_ <= 0) return;
  // This check comes before asked_to_end_ is set, so a program that already died of a signal is
  // reaped here and still counts as crashed.
  if (running()) {
    asked_to_end_ = true;
    ::kill(-pid_, SIGTERM);
    // Three seconds to end in an orderly way, then the whole group is killed outright.
    if (!wait_exit(3s)) {
      ::kill(-pid_, SIGKILL);
      wait_exit(5s);
    }
  }
  // Helpers left behind by the program in its group.
  ::kill(-pid_, SIGKILL);
  // A test may call kill() itself and the destructor calls it again; the problems are reported the
  // first time only.
  if (checked_) return;
  checked_ = true;
  // Whether or not the test looked at the exit status or the output: ending by
  // a signal that nobody sent is a crash, and a sanitizer's report (one that
  // goes to the output rather than to the sandbox's report files) is a fault.
  std::string problems;
  switch (crash_signal_) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGTRAP:
      problems += std::string(" crashed: ") + strsignal(crash_signal_) + ".";
      break;
    default:
      break;
  }
  // Read after the group has been signalled, so that output written while shutting down is
  // included.
  if (auto report = sanitizer_report_in(log_path_, log_offset_); !report.empty()) {
    problems += " Its output holds a sanitizer report:\n" + report;
  }
  if (!problems.empty()) ADD_FAILURE() << "the program (process " << pid_ << ")" << problems;
}

// ---------------------------------------------------------------------------

bool eventually(const std::function<bool()>& pred, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the predicate runs at least once even with a zero timeout.
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string artifacts_dir() {
  fs::path dir = PELTO_E2E_ARTIFACTS;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir.string();
}

void screenshot(const std::string& name) {
  const std::string path = artifacts_dir() + "/" + name + ".png";
  // The path is quoted for the shell, so `name` must not contain a single quote.
  const std::string command = "import -window root '" + path + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "screenshot failed: " << path;
}

// ---------------------------------------------------------------------------

std::string sanitizer_report_in(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line, report;
  int lines = 0;
  while (std::getline(in, line)) {
    const bool marker = line.find(": runtime error: ") != std::string::npos ||
                        line.find("ERROR: AddressSanitizer") != std::string::npos ||
                        line.find("ERROR: LeakSanitizer") != std::string::npos;
    // Lines before the first marker are skipped. From then on `report` is not empty, so following
    // lines are kept whether or not they hold a marker.
    if (report.empty() && !marker) continue;
    // The report's first lines: the fault and where it happened.
    if (++lines > 40) break;
    report += line + "\n";
  }
  return report;
}

std::vector<SanitizerReport> take_sanitizer_reports(const std::string& keep_as) {
  std::vector<SanitizerReport> reports;
  const char* dir = std::getenv("PELTO_E2E_SANITIZER_DIR");
  std::error_code ec;
  if (!dir || !fs::is_directory(dir, ec)) return reports;
  std::vector<fs::path> files;
  // The listing is finished before any file is removed, since changing a directory during
  // iteration may affect what the iterator yields.
  for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  // Directory order is unspecified; sorting makes the order of the failures repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Kept beside the program's output; the sandbox shows only what is left.
    std::ofstream(fs::path(artifacts_dir()) / (keep_as + "." + file.filename().string()), std::ios::binary)
        << text.str();
    // Removal means each report is handed out once: a test that takes its expected reports itself
    // leaves none for TearDown() to fail on.
    fs::remove(file, ec);
    reports.push_back({file.filename().string(), text.str()});
  }
  return reports;
}

void fail_on_sanitizer_reports(const std::string& keep_as) {
  for (const auto& report : take_sanitizer_reports(keep_as)) {
    ADD_FAILURE() << "sanitizer report " << report.name << ":\n" << report.text;
  }
}

void E2eTest::SetUp() {
  // A test that cannot run here fails: it must never count as passed.
  if (!std::getenv("PELTO_E2E_CERT_DIR") || !std::getenv("DISPLAY") ||
      !std::getenv("PELTO_E2E_SANITIZER_DIR")) {
    // Returns from SetUp() with a fatal failure, so gtest skips the test body but still calls
    // TearDown(), which therefore has to cope with a null server_.
    GTEST_FAIL() << "end-to-end tests run inside tests/e2e/sandbox.sh";
  }
  server_ = std::make_unique<FixtureServer>();
  server_->start();
  x_ = std::make_unique<XSession>();
}

void E2eTest::TearDown() {
  const bool verbose = std::getenv("PELTO_E2E_VERBOSE") != nullptr;
  // Taken before the program is ended, while its window can still be on the screen.
  if (HasFailure()) screenshot(test_name());
  if (HasFailure() || verbose) {
    std::fprintf(stderr, "e2e: reports seen:\n");
    if (server_) {
      for (auto& r : server_->reports()) std::fprintf(stderr, "  %s\n", r.dump().c_str());
      for (auto& r : server_->requests()) std::fprintf(stderr, "  request %s\n", r.c_str());
    }
    std::fprintf(stderr, "e2e: program output in %s/%s.log\n", artifacts_dir().c_str(), test_name().c_str());
  }
  // Destroying the process runs its crash and output checks, which can add failures of their own
  // at this point.
  app_.reset();
  if (server_) server_->stop();
  // Once the program has ended: a report fails the test even when the program's
  // exit status or output went unseen.
  fail_on_sanitizer_reports(test_name());
}

std::string E2eTest::test_name() const {
  // Null when no test is running, so this may be called only from a test or its SetUp() and
  // TearDown().
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (auto& c : name) {
    // Parameterized tests have slashes in their names, which would act as folders in a file name:
    // "Suite/0.Name/1" becomes "Suite_0.Name_1".
    if (c == '/') c = '_';
  }
  return name;
}

AppProcess& E2eTest::launch(std::vector<std::string> args, std::map<std::string, std::string> env) {
  // The previous program ends before the new one starts, so references returned by earlier calls
  // become invalid here.
  app_.reset();
  args.insert(args.begin(), program_);
  env.try_emplace("LANG", "en_US.UTF-8");
  // LC_ALL overrides LANG, so it follows the caller's choice: passing only LANG=fa_IR.UTF-8 sets
  // both, and an LC_ALL inherited from the environment cannot win.
  env.try_emplace("LC_ALL", env["LANG"]);
  // Compiled locales of our own, so that the test needs none installed.
  env.try_emplace("LOCPATH", PELTO_E2E_LOCALES);
  const std::string log = artifacts_dir() + "/" + test_name() + ".log";
  // The first launch of a test drops the log of an earlier run; later launches append to it, and
  // each process scans only its own part.
  if (launches_++ == 0) std::filesystem::remove(log);
  app_ = std::make_unique<AppProcess>(std::move(args), std::move(env), log);
  return *app_;
}

std::optional<nlohmann::json> E2eTest::wait_boot(const std::string& prefix, Clock::duration timeout) {
  // Taking the report consumes it, so a second call with the same prefix waits for another load of
  // the page.
  return server_->wait_report(
      [&](const nlohmann::json& r) {
        return r.value("kind", "") == "boot" && r.value("href", "").rfind(prefix, 0) == 0;
      },
      timeout);
}

}  // namespace pelto::e2e
