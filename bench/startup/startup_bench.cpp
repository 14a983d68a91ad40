// Cold start and idle memory of the shell beside a bare WebKitGTK program of our
// own (bare_webview), started the same way: each start is a new process with a
// fresh profile, opening the panel's start address on a local HTTPS server, and
// the two alternate so that a drift of the machine hits both alike.
//
// First paint: from the spawn to the moment the page reports that it has painted
// (two animation frames after load). Memory: the proportional set size of the
// whole process tree (the program and its web and network processes) once the
// page has been idle for a while.
//
// It needs a display, the test hosts and the test CA: tools/bench.sh runs it
// inside tests/e2e/sandbox.sh.
//
//   startup_bench --shell PATH --bare PATH [--starts N] [--idle-ms MS]
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kStartAddress = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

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

class Server {
 public:
  Server(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server_.Post("/__painted", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        painted_ = Clock::now();
      }
      changed_.notify_all();
      res.status = 204;
    });
  }
  ~Server() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool start() {
    if (!server_.bind_to_port("127.0.0.1", 443)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    painted_.reset();
  }
  std::optional<Clock::time_point> wait_painted(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return painted_.has_value(); });
    return painted_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> painted_;
};

long field_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      std::istringstream rest(line.substr(prefix.size()));
      long kib = 0;
      rest >> kib;
      return kib;
    }
  }
  return 0;
}

// The process and all its descendants.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
  long pss_kib = 0;
  long private_kib = 0;  // what no other process shares: steady when others come and go
  int processes = 0;
};

std::optional<Sample> one_start(Server& server, const std::string& program, const fs::path& profile,
                                std::chrono::milliseconds idle) {
  fs::remove_all(profile);
  fs::create_directories(profile / "data");
  fs::create_directories(profile / "cache");
  fs::create_directories(profile / "config");
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["XDG_DATA_HOME"] = (profile / "data").string();
  env["XDG_CACHE_HOME"] = (profile / "cache").string();
  env["XDG_CONFIG_HOME"] = (profile / "config").string();
  env["LANG"] = env["LC_ALL"] = "C.UTF-8";
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  std::string arg1 = kStartAddress;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  server.reset();
  pid_t pid = -1;
  const auto spawned = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "startup_bench: cannot start %s: %s\n", program.c_str(), std::strerror(rc));
    return std::nullopt;
  }
  std::optional<Sample> sample;
  if (auto painted = server.wait_painted(30s)) {
    Sample s;
    s.paint_ms = std::chrono::duration<double, std::milli>(*painted - spawned).count();
    std::this_thread::sleep_for(idle);  // idle memory, not the memory of loading
    for (int p : process_tree(pid)) {
      s.pss_kib += field_kib(p, "Pss");
      s.private_kib += field_kib(p, "Private_Clean") + field_kib(p, "Private_Dirty");
      ++s.processes;
    }
    sample = s;
  } else {
    std::fprintf(stderr, "startup_bench: %s never painted the page\n", program.c_str());
  }
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
  const char* root = std::getenv("PELTO_E2E_ROOT");
  if (shell.empty() || bare.empty() || !certs || !root) {
    std::fprintf(stderr,
                 "usage: %s --shell PATH --bare PATH [--starts N] [--idle-ms MS] (inside sandbox.sh)\n",
                 argv[0]);
    return 64;
  }
  Server server(std::string(certs) + "/server.pem", std::string(certs) + "/server.key");
  if (!server.start()) {
    std::fprintf(stderr, "startup_bench: cannot listen on 127.0.0.1:443\n");
    return 1;
  }
  struct Series {
    const char* name;
    std::string program;
    std::vector<double> paint_ms;
    std::vector<double> pss_kib;
    std::vector<double> private_kib;
    int processes = 0;
  };
  Series series[2] = {{"shell", shell, {}, {}}, {"bare webview", bare, {}, {}}};
  // One start of each first, not counted: the page cache of the machine warms up.
  for (int i = -1; i < starts; ++i) {
    for (auto& s : series) {
      auto sample = one_start(server, s.program, fs::path(root) / "startup-profile",
                              std::chrono::milliseconds(idle_ms));
      if (!sample) return 1;
      if (i < 0) continue;
      s.paint_ms.push_back(sample->paint_ms);
      s.pss_kib.push_back(double(sample->pss_kib));
      s.private_kib.push_back(double(sample->private_kib));
      s.processes = sample->processes;
    }
  }
  std::printf("startup_bench: %d alternating starts each, idle memory after %ld ms\n", starts, idle_ms);
  std::printf("  %-14s %16s %16s %16s %10s\n", "program", "first paint ms", "tree PSS MiB", "private MiB",
              "processes");
  for (const auto& s : series) {
    std::printf("  %-14s %16.1f %16.1f %16.1f %10d\n", s.name, median(s.paint_ms), median(s.pss_kib) / 1024,
                median(s.private_kib) / 1024, s.processes);
  }
  const double paint = median(series[0].paint_ms) / median(series[1].paint_ms);
  const double pss = median(series[0].pss_kib) / median(series[1].pss_kib);
  const double own = median(series[0].private_kib) / median(series[1].private_kib);
  std::printf("  %-14s %16.3f %16.3f %16.3f\n", "shell / bare", paint, pss, own);
  // One line per figure for tools/bench.sh: RESULT<TAB>figure<TAB>value<TAB>unit.
  for (const auto& s : series) {
    std::printf("RESULT\tcold start to first paint: %s\t%.1f\tms\n", s.name, median(s.paint_ms));
    std::printf("RESULT\tidle memory, process tree PSS: %s\t%.1f\tMiB\n", s.name, median(s.pss_kib) / 1024);
    std::printf("RESULT\tidle memory, process tree private: %s\t%.1f\tMiB\n", s.name,
                median(s.private_kib) / 1024);
  }
  std::printf("RESULT\tcold start to first paint: shell / bare\t%.3f\tx\n", paint);
  std::printf("RESULT\tidle memory, PSS: shell / bare\t%.3f\tx\n", pss);
  std::printf("RESULT\tidle memory, private: shell / bare\t%.3f\tx\n", own);
  return 0;
}
