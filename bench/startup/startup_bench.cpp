// Start-up and idle memory of the shell beside a bare WebKitGTK program of our
// own (bare_webview), started the same way: each start is a new process with a
// fresh profile, on a local HTTPS server, and the two alternate so that a drift
// of the machine hits both alike. Two kinds of start, against a real keyring
// (gnome-keyring on the sandbox's session bus):
//
// - cold: the keyring holds no shared record, so the shell's sign-in hand-off
//   ends after reading it and the panel's start address opens; the bare program
//   opens the same address. Idle memory is taken here.
// - signed in: the keyring holds a record, the server plays the sign-in API
//   (refresh, then ticket), and the shell opens the hand-off address; the bare
//   program opens that same address at once.
//
// First paint: from the spawn to the moment the page reports that it has painted
// (two animation frames after load). Both programs trace their steps
// (PELTO_SHELL_TRACE_STARTUP) on the monotonic clock this program shares, which
// splits each start into its steps. Memory: the proportional set size of the
// whole process tree (the program and its web and network processes) once the
// page has been idle for a while, and where the shell's excess lies, mapping by
// mapping.
//
// It needs a display, the test hosts, the test CA and a session bus:
// tools/bench.sh runs it inside tests/e2e/sandbox.sh.
//
//   startup_bench --shell PATH --bare PATH [--starts N] [--idle-ms MS]
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://app.pelto.test";
constexpr const char* kStartTarget = "/app/amber-tide-relay?standalone=1&sv=1.0.0.11";
const std::string kStartAddress = std::string(kOrigin) + kStartTarget;
constexpr const char* kTicket = "ticket-0123456789abcdef";
// Where the shell sends a signed-in user: the ticket, and the start address's
// path as "next".
const std::string kHandoffTarget = std::string("/api/sso/session?ticket=") + kTicket +
                                   "&next=%2Fapp%2Famber-tide-relay%3Fstandalone%3D1%26sv%3D1.0.0.11";
const std::string kHandoffAddress = kOrigin + kHandoffTarget;
constexpr const char* kRecord =
    R"({"v":1,"user_id":"user-1","refresh_token":"refresh-0123456789abcdef","updated_at":1})";
constexpr const char* kHandoffLine = "[pelto-signin] start: shared session \u2192 ticket hand-off";
// The cold start's hand-off looks for a record and finds none.
constexpr const char* kNoRecordLine = "[pelto-signin] start: own sign-in (no-record)";
constexpr const char* kTracePrefix = "[pelto-startup] ";

// Nanoseconds of the monotonic clock, the one that the programs' traces use.
long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The panel stand-in: a page of some weight that says when it has painted.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>panel</title>
<style>body{font-family:sans-serif;margin:0}main{display:grid;grid-template-columns:repeat(6,1fr);gap:8px;padding:16px}
section{border:1px solid #ccc;border-radius:8px;padding:12px;min-height:80px}</style></head>
<body><main id="m"></main><script>
var m=document.getElementById('m');
for(var i=0;i<120;i++){var s=document.createElement('section');s.textContent='Tile '+i+' \u2014 \u0631\u0644\u0647';m.appendChild(s);}
addEventListener('load',function(){requestAnimationFrame(function(){requestAnimationFrame(function(){
fetch('/__painted',{method:'POST',body:'1'});});});});
</script></body></html>)HTML";

// What the server saw of one start.
struct Seen {
  std::optional<long long> painted_ns;
  std::string first_page;  // path and query of the first page asked for
  std::vector<std::string> api_paths;
  long long refresh_arrived_ns = 0;
  long long ticket_answered_ns = 0;
};

// Serves the panel stand-in at every path, including the hand-off address, and
// plays the sign-in API: a refresh answers new tokens, a ticket request a ticket.
class Server {
 public:
  Server(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        if (seen_.first_page.empty()) seen_.first_page = req.target;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server_.Post("/__painted", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.painted_ns = monotonic_ns();
      }
      changed_.notify_all();
      res.status = 204;
    });
    server_.Post("/api/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
      const long long arrived = monotonic_ns();
      res.set_content(R"({"token":"access-2","refreshToken":"refresh-rotated-0123456789"})",
                      "application/json");
      std::lock_guard lock(mutex_);
      seen_.api_paths.push_back(req.path);
      seen_.refresh_arrived_ns = arrived;
    });
    server_.Post("/api/sso/ticket", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(R"({"ticket":")") + kTicket + R"("})", "application/json");
      std::lock_guard lock(mutex_);
      seen_.api_paths.push_back(req.path);
      seen_.ticket_answered_ns = monotonic_ns();
    });
  }
  ~Server() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool start() {
    if (!server_.bind_to_port("127.0.0.1", 443)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    seen_ = Seen{};
  }
  // What was seen so far, once the page has painted or the time is up.
  Seen wait_painted(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return seen_.painted_ns.has_value(); });
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program run to its end with `input` on its standard input and its output
// added to `log`; its exit status.
int run_with_input(std::vector<std::string> args, const std::string& input, const fs::path& log,
                   int log_flags = O_APPEND) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | log_flags, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (rc == 0) (void)!::write(pipe_fds[1], input.data(), input.size());
  ::close(pipe_fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// An unlocked gnome-keyring on the sandbox's session bus, its "login" keyring the
// default collection, for as long as this lives.
class Keyring {
 public:
  explicit Keyring(const fs::path& log) : log_(log) {
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, password[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // --unlock reads the password from standard input and makes the "login"
    // keyring with it.
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(password[0]);
    const std::string secret = "pelto-bench-keyring";
    (void)!::write(password[1], secret.data(), secret.size());
    ::close(password[1]);
    // Asked of the bus itself: a call to the name would start a second daemon.
    const fs::path answer = log.string() + ".bus";
    ready_ = pid_ > 0 && eventually(
                             [&] {
                               return run_with_input({"dbus-send", "--session", "--dest=org.freedesktop.DBus",
                                                      "--print-reply", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.NameHasOwner",
                                                      "string:org.freedesktop.secrets"},
                                                     "", answer, O_TRUNC) == 0 &&
                                      read_text(answer).find("boolean true") != std::string::npos;
                             },
                             10s);
  }
  ~Keyring() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ready() const { return ready_; }
  bool store_record() const {
    return run_with_input({"secret-tool", "store", "--label=startup_bench", "service",
                           "ex.pelto.desktop.signin", "username", "shared"},
                          kRecord, log_) == 0;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Where a mapping's memory counts: a few groups that the idle excess is told by.
enum class Group {
  ProgramFile,
  SecretLibraries,
  Curl,
  IcuData,
  JavaScriptCore,
  WebKit,
  HeapAndAnonymous,
  Other
};
constexpr Group kGroups[] = {
    Group::ProgramFile, Group::SecretLibraries,  Group::Curl, Group::IcuData, Group::JavaScriptCore,
    Group::WebKit,      Group::HeapAndAnonymous, Group::Other};

const char* group_name(Group group) {
  switch (group) {
    case Group::ProgramFile:
      return "program file";
    case Group::SecretLibraries:
      return "libsecret and libgcrypt";
    case Group::Curl:
      return "libcurl";
    case Group::IcuData:
      return "ICU data";
    case Group::JavaScriptCore:
      return "JavaScriptCore";
    case Group::WebKit:
      return "WebKit";
    case Group::HeapAndAnonymous:
      return "heap and anonymous memory";
    case Group::Other:
      return "other mappings";
  }
  return "other mappings";
}

Group group_of(const std::string& mapping, const std::string& program_file) {
  const auto has = [&](const char* part) { return mapping.find(part) != std::string::npos; };
  if (!program_file.empty() && mapping == program_file) return Group::ProgramFile;
  if (has("/libsecret-") || has("/libgcrypt")) return Group::SecretLibraries;
  if (has("/libcurl")) return Group::Curl;
  if (has("/libicudata")) return Group::IcuData;
  if (has("/libjavascriptcoregtk")) return Group::JavaScriptCore;
  if (has("/libwebkit2gtk")) return Group::WebKit;
  if (mapping.empty() || mapping.rfind("/memfd:", 0) == 0 ||
      (mapping[0] == '[' && mapping != "[vdso]" && mapping != "[vvar]" && mapping != "[vsyscall]"))
    return Group::HeapAndAnonymous;
  return Group::Other;
}

// The processes of a tree, by what they do.
enum class Role { Program, Web, Network, Other };
constexpr Role kRoles[] = {Role::Program, Role::Web, Role::Network, Role::Other};

const char* role_name(Role role) {
  switch (role) {
    case Role::Program:
      return "program process";
    case Role::Web:
      return "web process";
    case Role::Network:
      return "network process";
    case Role::Other:
      return "other processes";
  }
  return "other processes";
}

Role role_of(int pid, int root) {
  if (pid == root) return Role::Program;
  const std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (comm.rfind("WebKitWebProces", 0) == 0) return Role::Web;
  if (comm.rfind("WebKitNetworkPr", 0) == 0) return Role::Network;
  return Role::Other;
}

using Breakdown = std::map<Role, std::map<Group, long>>;  // KiB of PSS

struct Memory {
  long pss_kib = 0;
  long private_kib = 0;  // what no other process shares: steady when others come and go
  int processes = 0;
  Breakdown by_mapping;
};

// One process's smaps, its PSS and private memory added to `memory`.
void add_process(int pid, int root, Memory& memory) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code error;
  const std::string program_file = fs::read_symlink(base + "/exe", error).string();
  const Role role = role_of(pid, root);
  std::ifstream in(base + "/smaps");
  std::string line;
  Group group = Group::Other;
  while (std::getline(in, line)) {
    // A mapping's header: "start-end perms offset dev inode [path]"; its fields
    // follow as "Name:   value kB".
    const auto colon = line.find(':');
    const bool field = colon != std::string::npos && line.find(' ') > colon;
    if (!field) {
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode;
      header >> range >> perms >> offset >> dev >> inode;
      std::string path;
      std::getline(header >> std::ws, path);
      group = group_of(path, program_file);
      continue;
    }
    const std::string name = line.substr(0, colon);
    if (name != "Pss" && name != "Private_Clean" && name != "Private_Dirty") continue;
    const long kib = std::atol(line.c_str() + colon + 1);
    if (name == "Pss") {
      memory.pss_kib += kib;
      memory.by_mapping[role][group] += kib;
    } else {
      memory.private_kib += kib;
    }
  }
  ++memory.processes;
}

// The process and all its descendants.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string text = read_text(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (int child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

struct Sample {
  double paint_ms = 0;
  std::map<std::string, double> steps_ms;  // each traced step, from the spawn
  std::string log;                         // the program's standard error
  Seen seen;
  std::optional<Memory> memory;
};

std::optional<Sample> one_start(Server& server, const std::string& program, const std::string& address,
                                const fs::path& profile, std::optional<std::chrono::milliseconds> idle) {
  fs::remove_all(profile);
  fs::create_directories(profile / "data");
  fs::create_directories(profile / "cache");
  fs::create_directories(profile / "config");
  const fs::path log_path = profile.string() + ".log";
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["XDG_DATA_HOME"] = (profile / "data").string();
  env["XDG_CACHE_HOME"] = (profile / "cache").string();
  env["XDG_CONFIG_HOME"] = (profile / "config").string();
  env["LANG"] = env["LC_ALL"] = "C.UTF-8";
  env["PELTO_SHELL_TRACE_STARTUP"] = "1";
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  std::string arg1 = address;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  server.reset();
  pid_t pid = -1;
  const long long spawned = monotonic_ns();
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "startup_bench: cannot start %s: %s\n", program.c_str(), std::strerror(rc));
    return std::nullopt;
  }
  std::optional<Sample> sample;
  Seen seen = server.wait_painted(30s);
  if (seen.painted_ns) {
    Sample s;
    s.paint_ms = double(*seen.painted_ns - spawned) / 1e6;
    s.seen = std::move(seen);
    if (idle) {
      std::this_thread::sleep_for(*idle);  // idle memory, not the memory of loading
      Memory memory;
      for (int p : process_tree(pid)) add_process(p, pid, memory);
      s.memory = std::move(memory);
    }
    sample = std::move(s);
  } else {
    std::fprintf(stderr, "startup_bench: %s never painted %s\n", program.c_str(), address.c_str());
  }
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!sample) {
    std::fprintf(stderr, "startup_bench: its standard error:\n%s\n", read_text(log_path).c_str());
    return sample;
  }
  sample->log = read_text(log_path);
  std::istringstream lines(sample->log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kTracePrefix, 0) != 0) continue;
    std::istringstream rest(line.substr(std::strlen(kTracePrefix)));
    std::string step;
    long long ns = 0;
    if (rest >> step >> ns) sample->steps_ms[step] = double(ns - spawned) / 1e6;
  }
  return sample;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of one program over the counted starts.
struct Series {
  std::string name;
  std::string program;
  std::string address;
  std::string first_page;  // path and query of the first page it must ask for
  std::vector<Sample> samples;

  double paint() const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.paint_ms);
    return median(v);
  }
  // From one traced step (or the spawn, for "") to another (or the first paint).
  double between(const std::string& from, const std::string& to) const {
    std::vector<double> v;
    for (const auto& s : samples) {
      const double a = from.empty() ? 0 : s.steps_ms.at(from);
      const double b = to.empty() ? s.paint_ms : s.steps_ms.at(to);
      v.push_back(b - a);
    }
    return median(v);
  }
  double memory(long Memory::*field) const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(double((*s.memory).*field));
    return median(v);
  }
  double mapped(Role role, Group group) const {
    std::vector<double> v;
    for (const auto& s : samples) {
      long kib = 0;
      if (auto r = s.memory->by_mapping.find(role); r != s.memory->by_mapping.end()) {
        if (auto g = r->second.find(group); g != r->second.end()) kib = g->second;
      }
      v.push_back(double(kib));
    }
    return median(v);
  }
  double role_total(Role role) const {
    std::vector<double> v;
    for (const auto& s : samples) {
      long total = 0;
      if (auto r = s.memory->by_mapping.find(role); r != s.memory->by_mapping.end())
        for (const auto& [group, kib] : r->second) total += kib;
      v.push_back(double(total));
    }
    return median(v);
  }
};

// Every step a series' program must trace, in order.
const std::vector<std::string> kShellSteps{"main", "configuration", "setup", "hand-off", "probe", "window"};
const std::vector<std::string> kBareSteps{"main", "toolkit", "window"};

// A sample that did not take the path its series measures is an error, never a
// figure: the traced steps are all there, and the shell's hand-off did what the
// kind of start says.
bool check(const Sample& sample, const std::vector<std::string>& steps, const char* what,
           const std::function<std::string(const Sample&)>& path_error) {
  for (const auto& step : steps) {
    if (!sample.steps_ms.count(step)) {
      std::fprintf(stderr, "startup_bench: %s traced no step \"%s\"; its standard error:\n%s\n", what,
                   step.c_str(), sample.log.c_str());
      return false;
    }
  }
  if (const std::string error = path_error(sample); !error.empty()) {
    std::fprintf(stderr, "startup_bench: %s: %s; its standard error:\n%s\n", what, error.c_str(),
                 sample.log.c_str());
    return false;
  }
  return true;
}

// Alternating starts of the two series, one of each first that is not counted
// (the page cache of the machine warms up).
bool run_series(Server& server, Series (&series)[2], const fs::path& root, int starts,
                std::optional<std::chrono::milliseconds> idle,
                const std::function<bool(std::size_t, const Sample&)>& accept) {
  for (int i = -1; i < starts; ++i) {
    for (std::size_t k = 0; k < 2; ++k) {
      auto& s = series[k];
      auto sample = one_start(server, s.program, s.address, root / "startup-profile", idle);
      if (!sample) return false;
      if (sample->seen.first_page != s.first_page) {
        std::fprintf(stderr, "startup_bench: %s asked first for %s, not %s; its standard error:\n%s\n",
                     s.name.c_str(), sample->seen.first_page.c_str(), s.first_page.c_str(),
                     sample->log.c_str());
        return false;
      }
      if (!accept(k, *sample)) return false;
      if (i >= 0) s.samples.push_back(std::move(*sample));
    }
  }
  return true;
}

void result(const std::string& figure, double value, const char* unit, int decimals = 1) {
  std::printf("RESULT\t%s\t%.*f\t%s\n", figure.c_str(), decimals, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
  std::string shell, bare;
  int starts = 10;
  long idle_ms = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--shell") {
      shell = argv[i + 1];
    } else if (flag == "--bare") {
      bare = argv[i + 1];
    } else if (flag == "--starts") {
      starts = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--idle-ms") {
      idle_ms = std::max(0L, std::atol(argv[i + 1]));
    }
  }
  const char* certs = std::getenv("PELTO_E2E_CERT_DIR");
  const char* root_env = std::getenv("PELTO_E2E_ROOT");
  if (shell.empty() || bare.empty() || !certs || !root_env) {
    std::fprintf(stderr,
                 "usage: %s --shell PATH --bare PATH [--starts N] [--idle-ms MS] (inside sandbox.sh)\n",
                 argv[0]);
    return 64;
  }
  const fs::path root = root_env;
  Server server(std::string(certs) + "/server.pem", std::string(certs) + "/server.key");
  if (!server.start()) {
    std::fprintf(stderr, "startup_bench: cannot listen on 127.0.0.1:443\n");
    return 1;
  }
  // Before any start: a program's first call to the Secret Service would have
  // the bus start a daemon of its own, one without an unlocked keyring.
  const Keyring keyring(root / "keyring.log");
  if (!keyring.ready()) {
    std::fprintf(stderr, "startup_bench: the keyring did not come up:\n%s\n",
                 read_text(root / "keyring.log").c_str());
    return 1;
  }

  // Cold starts: the keyring holds no record.
  Series cold[2] = {{"shell", shell, kStartAddress, kStartTarget, {}},
                    {"bare webview", bare, kStartAddress, kStartTarget, {}}};
  const bool cold_ran = run_series(
      server, cold, root, starts, std::chrono::milliseconds(idle_ms), [](std::size_t k, const Sample& s) {
        if (k == 1)
          return check(s, kBareSteps, "the bare webview's cold start", [](const Sample&) { return ""; });
        return check(s, kShellSteps, "the shell's cold start", [](const Sample& sample) -> std::string {
          if (sample.log.find(kNoRecordLine) == std::string::npos)
            return "the hand-off did not end for want of a record";
          if (!sample.seen.api_paths.empty()) return "the shell asked the sign-in API without a record";
          return "";
        });
      });
  if (!cold_ran) return 1;

  // Signed-in starts: a record, the API's two requests, the hand-off address.
  if (!keyring.store_record()) {
    std::fprintf(stderr, "startup_bench: cannot store the shared record:\n%s\n",
                 read_text(root / "keyring.log").c_str());
    return 1;
  }
  Series signed_in[2] = {{"shell", shell, kStartAddress, kHandoffTarget, {}},
                         {"bare webview at the hand-off address", bare, kHandoffAddress, kHandoffTarget, {}}};
  const bool signed_in_ran =
      run_series(server, signed_in, root, starts, std::nullopt, [](std::size_t k, const Sample& s) {
        if (k == 1)
          return check(s, kBareSteps, "the bare webview's signed-in start", [](const Sample&) { return ""; });
        return check(s, kShellSteps, "the shell's signed-in start", [](const Sample& sample) -> std::string {
          if (sample.log.find(kHandoffLine) == std::string::npos)
            return "the shell did not hand the session off";
          if (sample.seen.api_paths != std::vector<std::string>{"/api/auth/refresh", "/api/sso/ticket"})
            return "the sign-in API did not see a refresh and then a ticket request";
          return "";
        });
      });
  if (!signed_in_ran) return 1;

  const Series& shell_cold = cold[0];
  const Series& bare_cold = cold[1];
  std::printf("startup_bench: %d alternating starts of each kind, idle memory after %ld ms\n", starts,
              idle_ms);
  std::printf("  cold start (the keyring holds no record: the hand-off ends once it has looked)\n");
  std::printf("  %-40s %16s %16s %16s\n", "program", "first paint ms", "tree PSS MiB", "private MiB");
  for (const auto& s : cold) {
    std::printf("  %-40s %16.1f %16.1f %16.1f\n", s.name.c_str(), s.paint(),
                s.memory(&Memory::pss_kib) / 1024, s.memory(&Memory::private_kib) / 1024);
  }
  std::printf("  signed-in start (a record, the sign-in API's refresh and ticket, the hand-off address)\n");
  for (const auto& s : signed_in) std::printf("  %-40s %16.1f\n", s.name.c_str(), s.paint());

  // One line per figure for tools/bench.sh: RESULT<TAB>figure<TAB>value<TAB>unit.
  for (const auto& s : cold) {
    result("cold start to first paint: " + s.name, s.paint(), "ms");
    result("idle memory, process tree PSS: " + s.name, s.memory(&Memory::pss_kib) / 1024, "MiB");
    result("idle memory, process tree private: " + s.name, s.memory(&Memory::private_kib) / 1024, "MiB");
  }
  result("cold start to first paint: shell / bare", shell_cold.paint() / bare_cold.paint(), "x", 3);
  result("idle memory, PSS: shell / bare",
         shell_cold.memory(&Memory::pss_kib) / bare_cold.memory(&Memory::pss_kib), "x", 3);
  result("idle memory, private: shell / bare",
         shell_cold.memory(&Memory::private_kib) / bare_cold.memory(&Memory::private_kib), "x", 3);

  // The cold start step by step, from the traces.
  const std::pair<const char*, std::pair<std::string, std::string>> shell_steps[] = {
      {"program loaded (spawn to main)", {"", "main"}},
      {"configuration", {"main", "configuration"}},
      {"toolkit and shell core", {"configuration", "setup"}},
      {"sign-in hand-off", {"setup", "hand-off"}},
      {"installer-language probe", {"hand-off", "probe"}},
      {"main window and webview, load requested", {"probe", "window"}},
      {"load requested to first paint", {"window", ""}},
  };
  for (const auto& [name, span] : shell_steps)
    result(std::string("cold start step, shell: ") + name, shell_cold.between(span.first, span.second), "ms");
  const std::pair<const char*, std::pair<std::string, std::string>> bare_steps[] = {
      {"program loaded (spawn to main)", {"", "main"}},
      {"toolkit", {"main", "toolkit"}},
      {"window and webview, load requested", {"toolkit", "window"}},
      {"load requested to first paint", {"window", ""}},
  };
  for (const auto& [name, span] : bare_steps)
    result(std::string("cold start step, bare webview: ") + name, bare_cold.between(span.first, span.second),
           "ms");
  result("cold start: the shell's steps before the load (configuration, hand-off, probe)",
         shell_cold.between("main", "configuration") + shell_cold.between("setup", "probe"), "ms");
  result("cold start: load requested to first paint, shell less bare (extension, page scripts)",
         shell_cold.between("window", "") - bare_cold.between("window", ""), "ms");

  // Where the shell's idle memory over the bare engine lies.
  std::printf("  idle PSS by mapping, MiB: %-30s %10s %10s %10s\n", "", "shell", "bare", "over bare");
  for (Role role : kRoles) {
    for (Group group : kGroups) {
      const double a = shell_cold.mapped(role, group) / 1024;
      const double b = bare_cold.mapped(role, group) / 1024;
      if (a == 0 && b == 0) continue;
      std::printf("  %-20s %-35s %10.2f %10.2f %10.2f\n", role_name(role), group_name(group), a, b, a - b);
    }
  }
  const auto over_bare = [&](Role role, std::optional<Group> group) {
    const double a = group ? shell_cold.mapped(role, *group) : shell_cold.role_total(role);
    const double b = group ? bare_cold.mapped(role, *group) : bare_cold.role_total(role);
    std::string figure = std::string("idle memory over the bare engine: ") + role_name(role);
    if (group) figure += std::string(", ") + group_name(*group);
    result(figure, (a - b) / 1024, "MiB", 2);
  };
  over_bare(Role::Program, std::nullopt);
  for (Group group :
       {Group::ProgramFile, Group::SecretLibraries, Group::HeapAndAnonymous, Group::Curl, Group::IcuData})
    over_bare(Role::Program, group);
  over_bare(Role::Web, std::nullopt);
  for (Group group : {Group::JavaScriptCore, Group::WebKit, Group::HeapAndAnonymous})
    over_bare(Role::Web, group);
  over_bare(Role::Network, std::nullopt);

  // The signed-in start, and what of it is the shell's own.
  const Series& shell_in = signed_in[0];
  const Series& bare_in = signed_in[1];
  std::vector<double> requests, own, without_handoff;
  for (const auto& s : shell_in.samples) {
    const double span = double(s.seen.ticket_answered_ns - s.seen.refresh_arrived_ns) / 1e6;
    requests.push_back(span);
    own.push_back(s.paint_ms - span);
    without_handoff.push_back(s.paint_ms - (s.steps_ms.at("hand-off") - s.steps_ms.at("setup")));
  }
  result("signed-in start to first paint: shell", shell_in.paint(), "ms");
  result("signed-in start to first paint: bare webview at the hand-off address", bare_in.paint(), "ms");
  result("signed-in start to first paint: shell / bare", shell_in.paint() / bare_in.paint(), "x", 3);
  result("signed-in start: the shell's hand-off (record read, two requests, record stored)",
         shell_in.between("setup", "hand-off"), "ms");
  result("signed-in start: the two requests at the fake (refresh's arrival to ticket's answer)",
         median(requests), "ms");
  result("signed-in start: the shell less the two requests", median(own), "ms");
  result("signed-in start: the shell less the two requests / bare", median(own) / bare_in.paint(), "x", 3);
  result("signed-in start: the shell less its hand-off / bare", median(without_handoff) / bare_in.paint(),
         "x", 3);
  std::fflush(stdout);
  return 0;
}
