#pragma once
// Runs the real application (configuration, dispatcher, setup step) on the
// headless backend, with the "main thread" on a thread of the test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/fake_backend.hpp"

namespace pelto::app::testing {

class AppFixture : public ::testing::Test {
 protected:
  // The shared sign-in is off unless a test turns it on, so that no test reaches
  // the user's own credential store.
  AppFixture();
  ~AppFixture() override;
  void TearDown() override { stop(); }

  // Starts the app with the setup step; waits for the window "main".
  void start(std::string start_address, std::string title = "Amber Tide Relay");
  // Starts the app with a setup step of the test's own.
  void start_with(shell::SetupStep setup);
  // Ends the loop and waits; the loop's exit code.
  int stop(int code = 0);
  // Waits for the loop to end by itself; the exit code, or -1 after the timeout.
  int wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  shell::FakeReply call(const std::string& label, const std::string& command,
                        nlohmann::json args = nlohmann::json::object());

  shell::FakeBackend* fake_ = nullptr;
  std::unique_ptr<shell::App> app_;

 private:
  std::thread thread_;
  std::optional<std::string> old_switch_;
  std::promise<int> exit_;
  std::future<int> exit_future_;
};

// Sets (or, with no value, unsets) an environment variable and puts back what
// was there before, so that no test leaves the process changed for the next.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory on PATH (first) holding fake programs that record their arguments.
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  // A program that appends its arguments (one per line, then "--end") to its log
  // and runs body (shell text) afterwards.
  void add(const std::string& name, const std::string& body = "exit 0");
  void remove(const std::string& name);
  // The arguments of each run, in order.
  std::vector<std::vector<std::string>> runs(const std::string& name) const;
  const std::string& dir() const { return dir_; }
  // Shell text for a body that never ends by itself: deaf to SIGTERM, it waits
  // on a helper (a link to sleep in this folder, so that its command line names
  // the folder).
  std::string stuck() const;

 private:
  std::string dir_;
  std::string old_path_;
};

}  // namespace pelto::app::testing
