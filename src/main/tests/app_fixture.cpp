/*
 * Runs the application on a second thread against a fake backend, so that a test can send it
 * commands and read its exit code. The thread hands over the loop's result through a promise; the
 * test joins it before destroying the application. Destructors undo the environment changes, the
 * fixture's after TearDown has stopped the loop.
 */
#include "app_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/app_context.hpp"
#include "dispatcher.hpp"
#include "setup.hpp"

namespace pelto::app::testing {

AppFixture::AppFixture() {
  if (const char* value = std::getenv("PELTO_SHARED_SIGNIN")) old_switch_ = value;
  ::setenv("PELTO_SHARED_SIGNIN", "0", 1);
}

AppFixture::~AppFixture() {
  if (old_switch_) {
    ::setenv("PELTO_SHARED_SIGNIN", old_switch_->c_str(), 1);
  } else {
    ::unsetenv("PELTO_SHARED_SIGNIN");
  }
}

void AppFixture::start_with(shell::SetupStep setup) {
  auto backend = std::make_unique<shell::FakeBackend>();
  // Borrowed: app_ owns the backend from the next line on, so this pointer is valid only until
  // stop or wait_for_exit resets app_.
  fake_ = backend.get();
  app_ = std::make_unique<shell::App>(config::generate_app_context(), std::move(backend));
  app_->set_invoke_handler(handle_invoke);
  app_->set_setup(std::move(setup));
  // A promise takes one value only, so each start needs a new one, made before the thread that
  // fulfils it.
  exit_ = std::promise<int>();
  exit_future_ = exit_.get_future();
  thread_ = std::thread([this] {
    auto result = app_->run();
    // -2 marks a run that failed, apart from the -1 that stop and wait_for_exit give when they
    // have no result.
    exit_.set_value(result ? *result : -2);
  });
}

void AppFixture::start(std::string start_address, std::string title) {
  start_with(
      [start_address, title](shell::AppHandle handle) { return setup_app(handle, title, start_address); });
  ASSERT_TRUE(fake_->wait_for_window("main"));
  // The setup step is one piece of main-thread work: this runs after it is done.
  fake_->run_on_main([] {});
}

int AppFixture::stop(int code) {
  // Nothing is left to join when the app never started or wait_for_exit has collected it, so
  // TearDown can call this regardless.
  if (!thread_.joinable()) return -1;
  app_->handle().exit(code);
  thread_.join();
  const int result = exit_future_.get();
  app_.reset();
  return result;
}

int AppFixture::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return -1;
  if (exit_future_.wait_for(timeout) != std::future_status::ready) return -1;
  thread_.join();
  const int result = exit_future_.get();
  app_.reset();
  return result;
}

shell::FakeReply AppFixture::call(const std::string& label, const std::string& command, nlohmann::json args) {
  return fake_->call_and_wait(label, command, std::move(args));
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakePrograms::FakePrograms() {
  char pattern[] = "/tmp/pelto-fake-programs-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

FakePrograms::~FakePrograms() {
  ::setenv("PATH", old_path_.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakePrograms::add(const std::string& name, const std::string& body) {
  const std::string path = dir_ + "/" + name;
  std::ofstream script(path);
  // The log is written before body runs, so a run whose body never ends is recorded too.
  script << "#!/bin/sh\n"
         << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << dir_ << "/" << name << ".log'; done\n"
         << "printf -- '--end\\n' >> '" << dir_ << "/" << name << ".log'\n"
         << body << "\n";
  script.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void FakePrograms::remove(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(dir_ + "/" + name, ec);
}

// An ignored signal stays ignored across fork and exec, so the helper is as deaf to SIGTERM as the
// shell waiting for it.
std::string FakePrograms::stuck() const {
  const std::string helper = dir_ + "/stuck-sleep";
  std::error_code ec;
  if (!std::filesystem::exists(helper, ec)) std::filesystem::create_symlink("/bin/sleep", helper, ec);
  return "trap '' TERM\n'" + helper + "' 1000";
}

// A run with the arguments -r and 0 logs the lines -r, 0 and --end, and yields one entry of two
// strings. Lines with no --end after them are dropped; a missing log gives an empty result.
std::vector<std::vector<std::string>> FakePrograms::runs(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  std::ifstream log(dir_ + "/" + name + ".log");
  std::string line;
  std::vector<std::string> current;
  while (std::getline(log, line)) {
    if (line == "--end") {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

}  // namespace pelto::app::testing
