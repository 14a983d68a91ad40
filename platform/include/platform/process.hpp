#pragma once
// Child processes started directly with an argument list (no shell): each argument
// reaches the program as one argument, whatever it holds.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace pelto::platform {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

struct Captured {
  // The exit code, or -1 when the process ended by a signal.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts program (looked up on PATH unless it holds a "/") and waits for it.
// Pipe streams are captured. Fails when the program cannot be started.
//
// Without a deadline the wait has no end. With one, the child runs in a process
// group of its own; when it has not ended (and closed its pipes) by then, the
// whole group is killed, the child is reaped, and the run fails.
Result<Captured> run(const std::string& program, const std::vector<std::string>& args, SpawnOptions options,
                     std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// Starts program and does not wait for it; the child is reaped in the background,
// by a thread made before the child starts: when no thread can be made, nothing
// starts and the call fails with the system's text.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args, SpawnOptions options);

// The path of this program's own executable.
Result<std::string> current_executable();

// The text of an errno value as the operating system gives it, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace pelto::platform
