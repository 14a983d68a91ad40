#pragma once
// Faults of the machine for the tests of tests/faults, which run inside
// fault-session.sh: a credential store daemon that the test starts, freezes and
// kills itself; a small file system (tmpfs) that it fills and makes read-only;
// and a watch on the calls that reach the credential store.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace pelto::faults {

// Success only as root in a mount namespace other than the one that
// fault-session.sh started from: nothing here may mount on the machine itself.
::testing::AssertionResult in_fault_session();

// A scratch folder of the session (PELTO_FAULTS_ROOT).
std::filesystem::path session_root();

// gnome-keyring-daemon serving the Secret Service on the session's bus, with its
// login keyring unlocked; the keyring's files outlive the daemon, so a daemon
// started again finds the entries that the last one kept.
class KeyringDaemon {
 public:
  KeyringDaemon() = default;
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Starts it and waits until it owns org.freedesktop.secrets.
  ::testing::AssertionResult start();
  // SIGKILL, reaped, and the bus has seen the name go.
  ::testing::AssertionResult kill();
  // SIGSTOP: it stays on the bus and answers nothing.
  ::testing::AssertionResult freeze();
  // Started, not killed, not frozen.
  bool serving() const { return pid_ > 0 && !frozen_; }
  // Its unique name on the bus (":1.N"), known once started.
  const std::string& bus_name() const { return bus_name_; }

 private:
  pid_t pid_ = -1;
  bool frozen_ = false;
  std::string bus_name_;
};

// The method calls that the bus routes to the credential store's daemon, seen
// from a monitor connection of its own.
class StoreCallWatch {
 public:
  explicit StoreCallWatch(const std::string& daemon_bus_name);
  ~StoreCallWatch();
  StoreCallWatch(const StoreCallWatch&) = delete;
  StoreCallWatch& operator=(const StoreCallWatch&) = delete;
  bool valid() const { return connection_ != nullptr; }
  // Waits until `count` calls have been routed; false at the deadline.
  bool wait_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Their member names, in order.
  std::vector<std::string> calls() const;
  // From the monitor's filter: one call routed to `destination`.
  void saw_call(const char* destination, const char* member);

 private:
  GDBusConnection* connection_ = nullptr;
  unsigned filter_ = 0;
  std::string daemon_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// A tmpfs of `bytes` bytes and at most `inodes` files, mounted on an existing
// folder `at` with mode 0700 for the test's own namespace; unmounted at the end.
class SmallFs {
 public:
  SmallFs(std::filesystem::path at, std::size_t bytes, std::size_t inodes);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  ::testing::AssertionResult mounted() const;
  // Writes a filler file until not one more byte fits.
  ::testing::AssertionResult fill();
  // Creates empty files until no further file can be made.
  ::testing::AssertionResult use_up_files();
  // Deletes what fill and use_up_files made.
  void free();
  ::testing::AssertionResult set_read_only(bool read_only);
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  std::string error_;
  bool mounted_ = false;
  std::size_t fillers_ = 0;
};

// The names in a folder, sorted ("" entries never appear).
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The whole content of a file; "" when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// A test case's name from its description: "file replaced by a link" gives
// "FileReplacedByALink".
std::string case_name(const char* what);

}  // namespace pelto::faults
