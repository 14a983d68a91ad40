#pragma once
// What a test's child processes left behind, read from /proc: children of this
// process that nobody reaped, and processes still running whose command line
// holds a marker (a fake program's folder, say).
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace pelto::testing {

// The ids of the processes that /proc lists now.
inline std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      ids.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
  }
  return ids;
}

// Empty when the process has gone, also while the file is read: a read of a
// process that ends meanwhile fails (ESRCH), which a stream would throw for.
inline std::string proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Children of this process, running or ended but not reaped, whose command name
// (the file name that they were started from, for a script too) is `name`.
inline std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const pid_t pid : process_ids()) {
    const std::string stat = proc_file(pid, "stat");
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name) found.push_back(pid);
  }
  return found;
}

// Processes other than this one whose command line holds `marker`. An ended
// process that waits to be reaped has no command line and is not counted.
inline std::vector<pid_t> processes_mentioning(const std::string& marker) {
  std::vector<pid_t> found;
  for (const pid_t pid : process_ids()) {
    if (pid != ::getpid() && proc_file(pid, "cmdline").find(marker) != std::string::npos)
      found.push_back(pid);
  }
  return found;
}

}  // namespace pelto::testing
