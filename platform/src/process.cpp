#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace pelto::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// A child in a group of its own leads it: the group has the child's pid.
enum class Group { Inherit, Own };

struct Started {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

Result<Started> start(const std::string& program, const std::vector<std::string>& args, SpawnOptions options,
                      Group group) {
  FileActions actions;
  SpawnAttributes attributes;
  if (group == Group::Own) {
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
  }
  Started started;
  std::array<Pipe, 2> pipes;
  const std::array<Stdio, 3> modes{options.in, options.out, options.err};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        if (fd == 0) {
          // Input is never fed: an empty standard input.
          posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
          break;
        }
        auto pipe = make_pipe();
        if (!pipe) return fail(pipe.error());
        posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), fd);
        pipes[fd - 1] = std::move(*pipe);
        break;
      }
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  started.pid = pid;
  pipes[0].write.reset();
  pipes[1].write.reset();
  started.out = std::move(pipes[0].read);
  started.err = std::move(pipes[1].read);
  return started;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once the child has ended. It is left unreaped, so that its pid (and its
// group's) cannot pass to another process before wait_for.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // not our child: nothing left to wait for
  }
  return info.si_pid == pid;
}

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<Captured> run(const std::string& program, const std::vector<std::string>& args, SpawnOptions options,
                     std::optional<std::chrono::milliseconds> deadline) {
  using Clock = std::chrono::steady_clock;
  auto started = start(program, args, options, deadline ? Group::Own : Group::Inherit);
  if (!started) return fail(started.error());
  const pid_t pid = started->pid;
  const auto until = deadline ? Clock::now() + *deadline : Clock::time_point::max();
  // Readable once the child has ended; without it (an old kernel) the end is
  // looked for at short intervals.
  Fd ended(deadline ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  bool exited = false;

  Captured captured;
  // Read both pipes together so that neither can fill up and stall the child.
  std::array<pollfd, 3> fds{pollfd{started->out.get(), POLLIN, 0}, pollfd{started->err.get(), POLLIN, 0},
                            pollfd{ended.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  // The whole group goes: helpers that the child started may hold its pipes.
  auto give_up = [&](std::string text) {
    ::kill(-pid, SIGKILL);
    wait_for(pid);
    return fail(std::move(text));
  };
  char buffer[4096];
  for (;;) {
    // Without a deadline only the pipes are waited on here; waitpid waits below.
    if (deadline && !exited) {
      exited = has_exited(pid);
      if (exited) fds[2].fd = -1;
    }
    if (open == 0 && (exited || !deadline)) break;
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        return give_up(program + " did not end within " + std::to_string(deadline->count()) + " ms");
      }
      timeout = static_cast<int>(ended.get() >= 0 ? left : std::min<decltype(left)>(left, 10));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      if (deadline) return give_up(os_error_text(errno));
      break;
    }
    for (size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  captured.exit_code = wait_for(pid);
  return captured;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      SpawnOptions options) {
  // Output is never read here, so a pipe would only block the child.
  if (options.out == Stdio::Pipe) options.out = Stdio::Null;
  if (options.err == Stdio::Pipe) options.err = Stdio::Null;
  // The reaper first: a child that nobody would reap is never started.
  std::promise<pid_t> child;
  try {
    std::thread([pid = child.get_future()]() mutable {
      pid_t started = -1;
      try {
        started = pid.get();
      } catch (const std::future_error&) {
        // The start threw before it could say: nothing was started.
      }
      if (started > 0) wait_for(started);
    }).detach();
  } catch (const std::system_error& error) {
    return fail(os_error_text(error.code().value()));
  }
  auto started = start(program, args, options, Group::Inherit);
  child.set_value(started ? started->pid : -1);
  if (!started) return fail(started.error());
  return {};
}

Result<std::string> current_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return fail(os_error_text(errno));
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace pelto::platform
