#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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

struct Started {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

Result<Started> start(const std::string& program, const std::vector<std::string>& args,
                      SpawnOptions options) {
  FileActions actions;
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
  const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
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

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<Captured> run(const std::string& program, const std::vector<std::string>& args, SpawnOptions options) {
  auto started = start(program, args, options);
  if (!started) return fail(started.error());
  Captured captured;
  // Read both pipes together so that neither can fill up and stall the child.
  std::array<pollfd, 2> fds{pollfd{started->out.get(), POLLIN, 0}, pollfd{started->err.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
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
  captured.exit_code = wait_for(started->pid);
  return captured;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      SpawnOptions options) {
  // Output is never read here, so a pipe would only block the child.
  if (options.out == Stdio::Pipe) options.out = Stdio::Null;
  if (options.err == Stdio::Pipe) options.err = Stdio::Null;
  auto started = start(program, args, options);
  if (!started) return fail(started.error());
  const pid_t pid = started->pid;
  std::thread([pid] { wait_for(pid); }).detach();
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
