// Calls that start a thread of their own, when the system refuses one: each
// fails with the system's text, and the process goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/credential_store.hpp"
#include "platform/process.hpp"

namespace pelto::platform {
namespace {

constexpr const char* kRefused = "Resource temporarily unavailable \\(os error 11\\)";

// Runs `call` in a process of its own as a user that runs nothing else, whose
// limit on processes and threads (RLIMIT_NPROC) leaves room for `room` more
// starts; writes the call's error text, or "ok", to the error stream.
void run_with_room_for(rlim_t room, const std::function<Status()>& call) {
  // Nobody else runs as this user: its count is this process alone.
  const auto user = static_cast<uid_t>(2000000000u + static_cast<unsigned>(::getpid()));
  const rlimit limit{1 + room, 1 + room};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setuid(user) != 0) {
    std::fputs("cannot become a user of its own\n", stderr);
    std::_Exit(2);
  }
  const Status status = call();
  std::fprintf(stderr, "%s\n", status ? "ok" : status.error().c_str());
  // At once: nothing at exit may need a thread.
  std::_Exit(0);
}

// Registered to run as root (the build's root cases, "*AsRoot"); elsewhere a
// case fails, since it cannot show anything.
class ThreadStartAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh process for each case, so that it starts with one thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(::geteuid(), 0u) << "needs root, to run as a user of its own";
  }
};

TEST_F(ThreadStartAsRoot, ADetachedChildNeedsItsReaperFirst) {
  const auto start_true = [] { return spawn_detached("true", {}, {}); };
  // No room: neither the reaper nor the child. Room for one: the reaper takes
  // it and the child cannot start, so that no child is left unreaped. Room
  // for both: the call works.
  EXPECT_EXIT(run_with_room_for(0, start_true), ::testing::ExitedWithCode(0), kRefused);
  EXPECT_EXIT(run_with_room_for(1, start_true), ::testing::ExitedWithCode(0), kRefused);
  EXPECT_EXIT(run_with_room_for(2, start_true), ::testing::ExitedWithCode(0), "^ok\n$");
}

TEST_F(ThreadStartAsRoot, PreparingTheCredentialStoreFailsWithoutAThread) {
  EXPECT_EXIT(run_with_room_for(0, prepare_credential_store), ::testing::ExitedWithCode(0), kRefused);
  EXPECT_EXIT(run_with_room_for(1, prepare_credential_store), ::testing::ExitedWithCode(0), "^ok\n$");
}

}  // namespace
}  // namespace pelto::platform
