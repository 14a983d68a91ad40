// The credential store's daemon frozen: it keeps its name on the bus and answers
// nothing. Each call to the store gives up at its timeout with its own text,
// changes nothing, and works again once a daemon answers.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "fault_support.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "support.hpp"

namespace pelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kService = "ex.pelto.faults.store-timeout";
constexpr const char* kUser = "shared";
constexpr std::chrono::milliseconds kTimeout = 1500ms;
const std::string kTimedOut = "the credential store did not answer within 1500 ms";

struct Answer {
  std::string error;  // empty on success
  Clock::duration took;
};

// Runs a call of the store on a thread of its own; none when it has not answered
// long after its timeout.
std::optional<Answer> answer_of(std::function<std::string()> call) {
  auto future = signin::testing::on_thread([call = std::move(call)] {
    const auto start = Clock::now();
    std::string error = call();
    return Answer{std::move(error), Clock::now() - start};
  });
  if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string read_call() {
  auto read = get_secret(kService, kUser, kTimeout);
  return read ? std::string() : read.error();
}
std::string write_call() { return error_of(set_secret(kService, kUser, "label", "second", kTimeout)); }
std::string delete_call() { return error_of(delete_secret(kService, kUser, kTimeout)); }

class FrozenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(faults::in_fault_session());
    ASSERT_TRUE(keyring_.start());
  }
  // The keyring's files outlive its daemon: the entry goes, so that a later test
  // in this session starts without it.
  void TearDown() override {
    if (keyring_.serving()) {
      EXPECT_EQ(delete_call(), "");
    }
  }

  // Answered with the timeout's text, not before the timeout and well before
  // D-Bus's own 25 seconds.
  void expect_timed_out(const char* what, const std::function<std::string()>& call) {
    SCOPED_TRACE(what);
    auto answer = answer_of(call);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->error, kTimedOut);
    EXPECT_GE(answer->took, kTimeout);
    EXPECT_LT(answer->took, kTimeout + 8s);
  }

  faults::KeyringDaemon keyring_;
};

TEST_F(FrozenStore, BeforeTheFirstConnectionAReadGivesUpAtItsTimeout) {
  ASSERT_TRUE(keyring_.freeze());
  expect_timed_out("read", read_call);

  ASSERT_TRUE(keyring_.kill());
  ASSERT_TRUE(keyring_.start());
  auto read = get_secret(kService, kUser, kTimeout);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
}

TEST_F(FrozenStore, EveryCallGivesUpAtItsTimeoutAndChangesNothing) {
  ASSERT_TRUE(set_secret(kService, kUser, "label", "first", kTimeout));
  ASSERT_TRUE(keyring_.freeze());
  expect_timed_out("read", read_call);
  expect_timed_out("write", write_call);
  expect_timed_out("delete", delete_call);

  ASSERT_TRUE(keyring_.kill());
  ASSERT_TRUE(keyring_.start());
  auto read = get_secret(kService, kUser, kTimeout);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::optional<std::string>("first"));
  EXPECT_EQ(write_call(), "");
  EXPECT_EQ(get_secret(kService, kUser, kTimeout).value(), std::optional<std::string>("second"));
}

// The program itself, with the store's own timeout: the command-line state
// mode reads the store and answers as without one.
TEST_F(FrozenStore, TheStateModeAnswersWithinTheStoresOwnTimeout) {
  ASSERT_TRUE(keyring_.freeze());
  const auto start = Clock::now();
  auto state = platform::run(PELTO_APP_BINARY, {"--pelto-signin-state"},
                             {platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe}, 60s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->exit_code, 0);
  EXPECT_EQ(state->out, "shared sign-in: signed out\n");
  EXPECT_GE(took, kCredentialStoreTimeout);
  // D-Bus would give up on the first request only after 25 seconds.
  EXPECT_LT(took, kCredentialStoreTimeout + 6s);
}

}  // namespace
}  // namespace pelto
