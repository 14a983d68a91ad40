#pragma once
// Helpers of the sign-in tests: a captured output stream, a device lock held by
// another process, and a fixture with a private sign-in directory, a local API
// and a clean credential entry (the tests run on a private Secret Service).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api_fake.hpp"
#include "shared_signin/store.hpp"
#include "test_support.hpp"

namespace pelto::signin::testing {

// fn() on a detached thread of its own. Unlike std::async, a future that never
// becomes ready does not hold up the end of a failing test; fn must own what it uses.
template <class F>
auto on_thread(F fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  }).detach();
  return future;
}

// Holds back what waits on it until opened, at the latest when it goes (or after
// a minute), so that a failing test leaves no server thread waiting.
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void wait() const { opened_.wait_for(std::chrono::minutes(1)); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::once_flag once_;
};

// A command-line mode's exit code and its two streams, captured.
struct ModeRun {
  int code = -1;
  std::string out;
  std::string err;
};
// mode(out, err) with both streams going to files of their own.
ModeRun run_mode(int (*mode)(std::FILE* out, std::FILE* err));

// Everything written to a file descriptor (2: the error stream) while it lives.
class FdCapture {
 public:
  explicit FdCapture(int fd = 2);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  std::string text() const;
  // The lines that begin with "[pelto-signin] ", each with its line feed.
  std::vector<std::string> signin_lines() const;

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

// "device.lock" of a directory, taken and held by a process of its own until
// this object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& dir);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_ = -1;
  bool held_ = false;
};

// The lock file of a directory as it is now, kept open: while it is, no new file
// can get its inode number, so same() tells for sure whether the lock file is
// still that one, never deleted and made anew in between.
class LockWitness {
 public:
  explicit LockWitness(const std::filesystem::path& dir);
  ~LockWitness();
  LockWitness(const LockWitness&) = delete;
  LockWitness& operator=(const LockWitness&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool same() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

inline constexpr const char* kRefreshToken = "refresh-0123456789/+=";
inline constexpr const char* kTicket = "ticket-0123456789abcdef";

// A private sign-in directory, the API pointed at a local fake and a clean
// credential entry, for a test fixture to hold.
class SigninWorld {
 protected:
  void setup_world();
  void teardown_world();

  // A new API fake, and every later operation pointed at it.
  ApiFake& fresh_api();
  SigninContext context() const;
  void store_record(const std::string& user_id, const std::string& refresh_token);
  // Writes the entry's secret as it is (for entries that are no valid record).
  void store_secret(const std::string& secret);
  // The stored record; none when there is none; a failure fails the test.
  std::optional<SharedRecord> stored();
  std::filesystem::path marker_path() const { return dir() / "signed-out-at"; }
  // Sets the lock file's last write `age` into the past, as if its holder had
  // been at work that long.
  void age_lock(std::chrono::seconds age) const;
  // Moves the lock file's last write `by` further into the past: to the waiters,
  // who judge only its age, as if that long had passed.
  void pass_lock_time(std::chrono::seconds by) const;
  // The sign-in directory; it does not exist until an operation creates it.
  std::filesystem::path dir() const { return temp_.path() / "signin"; }

  TempDir temp_;
  ScopedEnv signin_dir_{"PELTO_SIGNIN_DIR", dir().string()};
  ScopedEnv switch_{"PELTO_SHARED_SIGNIN", std::nullopt};  // on
  ScopedEnv no_https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv no_https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  ScopedEnv no_all_proxy_upper_{"ALL_PROXY", std::nullopt};
  std::unique_ptr<ApiFake> api_;
};

class SigninTest : public ::testing::Test, public SigninWorld {
 protected:
  void SetUp() override { setup_world(); }
  void TearDown() override { teardown_world(); }
};

}  // namespace pelto::signin::testing
