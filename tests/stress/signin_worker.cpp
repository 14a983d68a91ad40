// One process of the shared sign-in under contention: it runs mixed operations
// through the real code (the mint, adopt and forget jobs, the state mode, and the
// shell's own command-line modes as processes of their own) and logs each
// operation and each hold of the device lock to its log file.
//
//   signin_worker LOG SHELL INDEX OPS SEED       OPS mixed operations
//   signin_worker LOG SHELL INDEX hold SEED      mints with a token that the API
//                                                fake never answers, until killed
//
// It starts when its standard input gives it a byte. Every line of the log goes
// out with one write(), so a worker killed at any moment leaves whole lines.
//
// The holds are seen through the linker: acquire_device_lock and
// DeviceLock::release are wrapped (--wrap), so the jobs call the wrappers below,
// which note the time right after the lock is taken and right before it is let go.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "clock.hpp"
#include "shared_signin/store.hpp"
#include "signin/jobs.hpp"
#include "signin/startup.hpp"

extern char** environ;

namespace fs = std::filesystem;
using pelto::signin::DeviceLock;
using pelto::signin::LockFailure;

// The library's own functions, and the wrappers that the linker puts in their place.
tl::expected<DeviceLock, LockFailure> real_acquire(const fs::path& dir, std::chrono::milliseconds wait) asm(
    "__real__ZN5pelto6signin19acquire_device_lockERKNSt10filesystem7__"
    "cxx114pathENSt6chrono8durationIlSt5ratioILl1ELl1000EEEE");
tl::expected<DeviceLock, LockFailure>
wrapped_acquire(const fs::path& dir, std::chrono::milliseconds wait) asm(
    "__wrap__ZN5pelto6signin19acquire_device_lockERKNSt10filesystem7__"
    "cxx114pathENSt6chrono8durationIlSt5ratioILl1ELl1000EEEE");
void real_release(DeviceLock* lock) asm("__real__ZN5pelto6signin10DeviceLock7releaseEv");
void wrapped_release(DeviceLock* lock) asm("__wrap__ZN5pelto6signin10DeviceLock7releaseEv");

namespace {

int g_log = -1;
int g_op = 0;  // the operation under way, for the lock's lines

void log_line(const std::string& line) {
  const std::string whole = line + "\n";
  if (::write(g_log, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) std::_Exit(70);
}

std::string num(long long value) { return std::to_string(value); }

// What a program wrote and how it ended.
struct Run {
  int code = -1;
  std::string out, err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The shell with one flag, its two streams in files of its own (so that neither
// can fill up while the other is read).
Run run_shell(const std::string& shell, const char* flag, const std::string& scratch) {
  Run run;
  const std::string out_path = scratch + ".out", err_path = scratch + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = shell, argument = flag;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (auto [path, text] : {std::pair{&out_path, &run.out}, std::pair{&err_path, &run.err}}) {
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      *text = read_all(fd);
      ::close(fd);
    }
    ::unlink(path->c_str());
  }
  return run;
}

std::string outcome(const pelto::Result<bool>& result) {
  if (!result) return result.error();
  return *result ? "true" : "false";
}

// A text of letters and digits, for tokens and tickets that are each the only one.
std::string nonce(std::mt19937_64& random) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  for (int i = 0; i < 10; ++i) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return text;
}

}  // namespace

tl::expected<DeviceLock, LockFailure> wrapped_acquire(const fs::path& dir, std::chrono::milliseconds wait) {
  const long long asked = mono_ns();
  auto lock = real_acquire(dir, wait);
  const long long mono = mono_ns(), real = real_ns();
  if (lock) {
    log_line("take " + num(g_op) + " " + num(mono) + " " + num(real) + " " + num(mono - asked));
  } else {
    log_line("fail " + num(g_op) + " " + num(mono) + " " + num(mono - asked) + " " +
             (lock.error().timed_out ? "timeout" : "error"));
  }
  return lock;
}

void wrapped_release(DeviceLock* lock) {
  if (lock->held()) log_line("drop " + num(g_op) + " " + num(mono_ns()) + " " + num(real_ns()));
  real_release(lock);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LOG SHELL INDEX OPS|hold SEED\n", argv[0]);
    return 64;
  }
  g_log = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_log < 0) return 66;
  const std::string shell = argv[2];
  const std::string index = argv[3];
  const bool hold = std::strcmp(argv[4], "hold") == 0;
  const int ops = hold ? 0 : std::atoi(argv[4]);
  std::mt19937_64 random(std::strtoull(argv[5], nullptr, 10) * 1000003u + std::stoull(index));
  const fs::path dir = pelto::signin::signin_dir();
  const std::string scratch = (dir.parent_path() / ("worker-" + index)).string();

  char go = 0;
  if (::read(0, &go, 1) != 1) return 65;
  log_line("start " + num(::getpid()) + " " + num(mono_ns()));

  if (hold) {
    // Until killed: every mint that gets the lock stays in its first request.
    for (g_op = 0;; ++g_op) {
      const long long start = mono_ns();
      auto result = pelto::signin::mint_shared_record(dir, "hold.w" + index + ".o" + num(g_op));
      log_line("op " + num(g_op) + " mint " + num(start) + " " + num(mono_ns()) + " " + outcome(result));
    }
  }

  int bad = 0;
  for (g_op = 0; g_op < ops; ++g_op) {
    // mint 30 %, adopt 20 %, forget 20 %, state 10 %, the shell's state 10 %, the
    // shell's sign-out 10 %.
    const int pick = static_cast<int>(random() % 10);
    const std::string tag = "w" + index + ".o" + num(g_op) + "." + nonce(random);
    const long long start = mono_ns();
    std::string kind, result;
    if (pick < 3) {
      kind = "mint";
      result = outcome(pelto::signin::mint_shared_record(dir, "acc." + tag));
    } else if (pick < 5) {
      kind = "adopt";
      result = outcome(pelto::signin::adopt_shared_ticket(dir, "adopt." + tag));
    } else if (pick < 7) {
      kind = "forget";
      result = outcome(pelto::signin::forget_shared_record(dir));
    } else if (pick < 8) {
      kind = "state";
      char* text = nullptr;
      size_t size = 0;
      std::FILE* out = ::open_memstream(&text, &size);
      const int code = out ? pelto::signin::run_state_mode(out) : -1;
      if (out) std::fclose(out);
      const std::string line = text ? std::string(text, size) : "";
      std::free(text);
      if (code == 0 && line == "shared sign-in: signed in\n") {
        result = "signed-in";
      } else if (code == 0 && line == "shared sign-in: signed out\n") {
        result = "signed-out";
      } else {
        result = "unexpected";
      }
    } else if (pick < 9) {
      kind = "cli-state";
      const Run run = run_shell(shell, "--pelto-signin-state", scratch);
      if (run.code == 0 && run.out == "shared sign-in: signed in\n" && run.err.empty()) {
        result = "signed-in";
      } else if (run.code == 0 && run.out == "shared sign-in: signed out\n" && run.err.empty()) {
        result = "signed-out";
      } else {
        result = "unexpected";
      }
    } else {
      kind = "cli-signout";
      const Run run = run_shell(shell, "--pelto-signout", scratch);
      if (run.code == 0 && run.out == "shared sign-in: signed out (record removed)\n" && run.err.empty()) {
        result = "true";
      } else if (run.code == 0 && run.out == "shared sign-in: signed out (no record)\n" && run.err.empty()) {
        result = "false";
      } else if (run.code == 2 && run.out.empty() && run.err == "shared sign-in: sign-out failed (busy)\n") {
        result = "busy";
      } else if (run.code == 2 && run.out.empty() &&
                 run.err == "shared sign-in: sign-out failed (no-vault)\n") {
        result = "no-vault";
      } else {
        result = "unexpected";
      }
    }
    if (result == "unexpected") ++bad;
    log_line("op " + num(g_op) + " " + kind + " " + num(start) + " " + num(mono_ns()) + " " + result + " " +
             tag);
  }
  log_line("end " + num(mono_ns()));
  return bad == 0 ? 0 : 1;
}
