// The shared sign-in when the machine fails it: the credential store's daemon
// absent, or killed while a job holds the device lock (waiting on the sign-in API
// or in the middle of a call to the store), and the sign-in folder on a full or
// read-only file system. Each job answers its code, leaves the lock released and
// the record and marker whole, and the next job works once the fault is gone.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "fault_support.hpp"
#include "platform/process.hpp"
#include "shared_signin/store.hpp"
#include "signin/common.hpp"
#include "signin/jobs.hpp"
#include "signin/startup.hpp"
#include "support.hpp"

namespace pelto::signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using faults::file_text;
using faults::KeyringDaemon;
using faults::names_in;
using faults::SmallFs;
using faults::StoreCallWatch;
using testing::ApiReply;
using testing::FdCapture;
using testing::kRefreshToken;
using testing::on_thread;

const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";
const std::string kTicketReply = R"({"ticket":"ticket-0123456789abcdef"})";

std::string session_with(const std::string& user_id, const std::string& refresh_token) {
  return R"({"user":{"id":")" + user_id + R"("},"token":"t","refreshToken":")" + refresh_token + R"("})";
}

// A job's answer as one text: "true", "false" or the code.
std::string answer_of(const Result<bool>& outcome) {
  if (!outcome) return outcome.error();
  return *outcome ? "true" : "false";
}

testing::ModeRun signout_mode() { return testing::run_mode(run_signout_mode); }

std::string state_mode() {
  return testing::run_mode([](std::FILE* out, std::FILE*) { return run_state_mode(out); }).out;
}

// A private sign-in world whose credential store is a daemon of the test's own.
class StoreFaults : public ::testing::Test, public testing::SigninWorld {
 protected:
  void SetUp() override {
    ASSERT_TRUE(faults::in_fault_session());
    ASSERT_TRUE(keyring_.start());
    setup_world();
  }
  void TearDown() override {
    if (keyring_.serving()) teardown_world();
  }

  void write_marker(const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(marker_path(), std::ios::binary) << text;
  }
  bool lock_file_exists() const { return fs::exists(dir() / "device.lock"); }
  // The sign-in API answers a mint, an adopt and a hand-off with these.
  void answer_all(const std::string& user_id) {
    api_->answer("/api/sso/ticket", {200, kTicketReply});
    api_->answer("/api/sso/client-session",
                 {200, session_with(user_id, "refresh-" + user_id + "-0123456789")});
    api_->answer("/api/auth/refresh", {200, R"({"token":"access-1","refreshToken":"refresh-rotated-0123"})"});
    api_->answer("/api/auth/logout", {200, "{}"});
  }

  KeyringDaemon keyring_;
};

TEST_F(StoreFaults, WithoutTheServiceEveryJobIsNoVaultAndLeavesEverythingAsItWas) {
  store_record("user-1", kRefreshToken);
  write_marker("42\n");
  answer_all("user-2");
  ASSERT_TRUE(keyring_.kill());

  FdCapture err;
  EXPECT_EQ(answer_of(mint_shared_record(dir(), "tok")), "no-vault");
  EXPECT_FALSE(lock_file_exists());
  EXPECT_EQ(answer_of(adopt_shared_ticket(dir(), "tk")), "no-vault");
  EXPECT_FALSE(lock_file_exists());
  EXPECT_EQ(answer_of(forget_shared_record(dir())), "no-vault");
  EXPECT_FALSE(lock_file_exists());
  EXPECT_EQ(startup_signin_handoff(kStart), kStart);
  EXPECT_FALSE(lock_file_exists());
  EXPECT_EQ(err.signin_lines(),
            (std::vector<std::string>{"[pelto-signin] mint: no-vault\n", "[pelto-signin] adopt: no-vault\n",
                                      "[pelto-signin] forget: no-vault\n",
                                      "[pelto-signin] start: own sign-in (no-vault)\n"}));
  const auto mode = signout_mode();
  EXPECT_EQ(mode.code, 2);
  EXPECT_EQ(mode.err, "shared sign-in: sign-out failed (no-vault)\n");
  EXPECT_EQ(state_mode(), "shared sign-in: signed out\n");
  auto loaded = load_shared_record(context());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("org.freedesktop.secrets"), std::string::npos) << loaded.error();
  RecordProperty("store_error", loaded.error());
  // The mint and the adopt asked the API; nothing went out to sign the record out.
  for (const auto& path : api_->paths()) EXPECT_NE(path, "/api/auth/logout");
  EXPECT_EQ(file_text(marker_path()), "42\n");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"signed-out-at"});

  // The service is back: the record is the one from before, and every job works.
  ASSERT_TRUE(keyring_.start());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_EQ(state_mode(), "shared sign-in: signed in\n");
  EXPECT_EQ(answer_of(mint_shared_record(dir(), "tok")), "true");
  EXPECT_EQ(stored()->user_id, "user-2");
  EXPECT_EQ(answer_of(forget_shared_record(dir())), "true");
  EXPECT_FALSE(stored());
  EXPECT_GT(read_signed_out_at(dir()), 42);
  EXPECT_FALSE(lock_file_exists());
}

// Where the daemon dies while a job holds the lock.
enum class KilledAt {
  ApiWait,    // while the job's last request waits on the API
  StoreCall,  // frozen, then killed while the job's next call to it is on its way
};

struct KillCase {
  const char* what;
  std::function<std::string(const fs::path&)> job;
  std::string held_path;  // the job's last request, held until the daemon is gone
  std::size_t requests;   // how many requests the job has made by then
  KilledAt at;
  std::string answer;
  std::string log;
  std::string record_after;  // user id of the record once the daemon is back
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.what; }

class StoreKilled : public StoreFaults, public ::testing::WithParamInterface<KillCase> {};

TEST_P(StoreKilled, TheJobAnswersItsCodeReleasesTheLockAndLeavesTheRecordWhole) {
  const KillCase& c = GetParam();
  store_record("user-1", kRefreshToken);
  write_marker("42\n");
  answer_all("user-2");
  ApiReply held = c.held_path == "/api/auth/logout" ? ApiReply{200, "{}"}
                  : c.held_path == "/api/sso/ticket"
                      ? ApiReply{200, kTicketReply}
                      : ApiReply{200, session_with("user-2", "refresh-user-2-0123456789")};
  held.held = true;
  api_->answer(c.held_path, held);

  FdCapture err;
  auto job = on_thread([job = c.job, dir = dir()] { return job(dir); });
  ASSERT_TRUE(api_->wait_requests(c.requests));
  EXPECT_TRUE(lock_file_exists());
  std::size_t calls_seen = 0;
  std::chrono::steady_clock::time_point killed;
  if (c.at == KilledAt::ApiWait) {
    killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(keyring_.kill());
    api_->release_held();
  } else {
    // The job's next call reaches a daemon that reads nothing, and the daemon
    // dies with the call unanswered.
    ASSERT_TRUE(keyring_.freeze());
    StoreCallWatch watch(keyring_.bus_name());
    ASSERT_TRUE(watch.valid());
    api_->release_held();
    ASSERT_TRUE(watch.wait_calls(1));
    calls_seen = watch.calls().size();
    killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(keyring_.kill());
  }
  // Well before the bus's own 25-second limit on a call: the bus answers the
  // unanswered call as soon as its recipient is gone.
  ASSERT_EQ(job.wait_for(15s), std::future_status::ready) << "the job hangs";
  RecordProperty("ms_from_kill_to_answer",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - killed)
                                    .count()));
  EXPECT_EQ(job.get(), c.answer);
  EXPECT_EQ(err.signin_lines(), std::vector<std::string>{"[pelto-signin] " + c.log + "\n"});
  EXPECT_FALSE(lock_file_exists());
  EXPECT_EQ(file_text(marker_path()), "42\n");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"signed-out-at"});
  if (c.at == KilledAt::StoreCall) {
    EXPECT_GE(calls_seen, 1u);
  }

  // Back: the record is whole, and the same job works.
  ASSERT_TRUE(keyring_.start());
  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, c.record_after);
  fresh_api();
  answer_all("user-3");
  EXPECT_NE(c.job(dir()), c.answer);
  EXPECT_FALSE(lock_file_exists());
}

// The sign-in folder on a small file system of its own: the test's temporary
// folder, in which the jobs create "signin".
class FolderFaults : public StoreFaults {
 protected:
  void SetUp() override {
    ASSERT_TRUE(faults::in_fault_session());
    small_ = std::make_unique<SmallFs>(temp_.path(), 64 * 1024, 16);
    ASSERT_TRUE(small_->mounted());
    StoreFaults::SetUp();
  }
  void TearDown() override {
    StoreFaults::TearDown();
    small_.reset();
  }

  // Every job: mint, adopt, forget, then the hand-off, each with its answer.
  std::vector<std::string> every_job() {
    std::vector<std::string> answers;
    answers.push_back(answer_of(mint_shared_record(dir(), "tok")));
    answers.push_back(answer_of(adopt_shared_ticket(dir(), "tk")));
    answers.push_back(answer_of(forget_shared_record(dir())));
    answers.push_back(startup_signin_handoff(kStart) == kStart ? "start address" : "hand-off address");
    return answers;
  }

  std::unique_ptr<SmallFs> small_;
};

TEST_F(FolderFaults, AFullFolderStillLocksButKeepsTheOldMarkerWhole) {
  store_record("user-1", kRefreshToken);
  write_marker("42\n");
  ASSERT_TRUE(small_->fill());

  // The lock is the file's existence: it is made, only its process id does not fit.
  api_->answer("/api/sso/ticket", {200, kTicketReply, true});
  api_->answer("/api/sso/client-session", {200, session_with("user-2", "refresh-user-2-0123456789")});
  FdCapture err;
  auto minting = on_thread([dir = dir()] { return answer_of(mint_shared_record(dir, "tok")); });
  ASSERT_TRUE(api_->wait_requests(1));
  EXPECT_TRUE(lock_file_exists());
  EXPECT_EQ(fs::file_size(dir() / "device.lock"), 0u);
  api_->release_held();
  EXPECT_EQ(minting.get(), "true");
  EXPECT_FALSE(lock_file_exists());
  EXPECT_EQ(stored()->user_id, "user-2");

  // The sign-out goes through; its marker is not written, and the old one is
  // left whole, with no piece of a new one beside it.
  api_->answer("/api/auth/logout", {200, "{}"});
  EXPECT_EQ(answer_of(forget_shared_record(dir())), "true");
  EXPECT_FALSE(stored());
  EXPECT_EQ(file_text(marker_path()), "42\n");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"signed-out-at"});
  auto written = write_signed_out_at(dir());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("No space left on device"), std::string::npos) << written.error();
  RecordProperty("marker_error", written.error());
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] mint: shared record written\n",
                                                          "[pelto-signin] forget: record removed\n"}));

  // Room again: the next sign-out raises the marker.
  small_->free();
  EXPECT_EQ(answer_of(forget_shared_record(dir())), "false");
  const std::int64_t marker = read_signed_out_at(dir());
  EXPECT_GT(marker, 42);
  EXPECT_EQ(file_text(marker_path()), std::to_string(marker) + "\n");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"signed-out-at"});
}

TEST_F(FolderFaults, NoRoomForTheLockFileMakesEveryJobBusyAtOnce) {
  store_record("user-1", kRefreshToken);
  write_marker("42\n");
  answer_all("user-2");
  ASSERT_TRUE(small_->use_up_files());

  // The lock fails with the system's text, not by waiting out the lock wait.
  auto lock = acquire_device_lock(dir(), kLockWait);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().timed_out);
  EXPECT_NE(lock.error().text.find("No space left on device"), std::string::npos) << lock.error().text;
  RecordProperty("lock_error", lock.error().text);

  FdCapture err;
  EXPECT_EQ(every_job(), (std::vector<std::string>{"busy", "busy", "busy", "start address"}));
  EXPECT_EQ(err.signin_lines(),
            (std::vector<std::string>{"[pelto-signin] mint: busy\n", "[pelto-signin] adopt: busy\n",
                                      "[pelto-signin] forget: busy\n",
                                      "[pelto-signin] start: own sign-in (busy)\n"}));
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_EQ(file_text(marker_path()), "42\n");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"signed-out-at"});

  small_->free();
  EXPECT_EQ(every_job(), (std::vector<std::string>{"true", "true", "true", "start address"}));
  EXPECT_GT(read_signed_out_at(dir()), 42);
  EXPECT_FALSE(lock_file_exists());
}

TEST_F(FolderFaults, AReadOnlyFolderMakesEveryJobBusyAtOnceAndKeepsItsFiles) {
  // Once with the sign-in folder in place, once with the folder still to be made.
  for (const bool folder_exists : {true, false}) {
    SCOPED_TRACE(folder_exists ? "folder in place" : "folder missing");
    fresh_api();
    store_record("user-1", kRefreshToken);
    answer_all("user-2");
    if (folder_exists) {
      write_marker("42\n");
    } else {
      fs::remove_all(dir());
    }
    ASSERT_TRUE(small_->set_read_only(true));

    auto lock = acquire_device_lock(dir(), kLockWait);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().timed_out);
    EXPECT_NE(lock.error().text.find("Read-only file system"), std::string::npos) << lock.error().text;
    RecordProperty(folder_exists ? "lock_error" : "lock_error_without_folder", lock.error().text);
    EXPECT_EQ(every_job(), (std::vector<std::string>{"busy", "busy", "busy", "start address"}));
    EXPECT_TRUE(api_->requests().empty());
    EXPECT_EQ(stored()->user_id, "user-1");
    // Reading takes no lock.
    EXPECT_EQ(state_mode(), "shared sign-in: signed in\n");
    if (folder_exists) {
      EXPECT_EQ(file_text(marker_path()), "42\n");
      EXPECT_EQ(names_in(dir()), std::vector<std::string>{"signed-out-at"});
    } else {
      EXPECT_FALSE(fs::exists(dir()));
    }

    ASSERT_TRUE(small_->set_read_only(false));
    EXPECT_EQ(every_job(), (std::vector<std::string>{"true", "true", "true", "start address"}));
    EXPECT_GT(read_signed_out_at(dir()), folder_exists ? 42 : 0);
    EXPECT_FALSE(lock_file_exists());
  }
}

TEST_F(FolderFaults, AStaleLockOnAReadOnlyFolderIsWaitedOutNotSpunOn) {
  // An abandoned lock that cannot be deleted: the lock wait ends the attempts.
  fs::create_directories(dir());
  std::ofstream(dir() / "device.lock") << "4242\n";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(dir() / "device.lock", old);
  ASSERT_TRUE(small_->set_read_only(true));
  auto lock = acquire_device_lock(dir(), 200ms);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().timed_out);
  EXPECT_EQ(file_text(dir() / "device.lock"), "4242\n");

  // Writable again: the stale file is replaced at once and released after use.
  ASSERT_TRUE(small_->set_read_only(false));
  answer_all("user-2");
  EXPECT_EQ(answer_of(mint_shared_record(dir(), "tok")), "true");
  EXPECT_FALSE(lock_file_exists());
}

TEST_F(FolderFaults, ALockThatCouldNotBeDeletedIsTakenOverByTheStaleRule) {
  // The folder turns read-only while a job holds the lock: the job ends, its
  // lock file stays behind, and counts as held until it is 20 seconds old.
  answer_all("user-2");
  api_->answer("/api/sso/ticket", {200, kTicketReply, true});
  auto minting = on_thread([dir = dir()] { return answer_of(mint_shared_record(dir, "tok")); });
  ASSERT_TRUE(api_->wait_requests(1));
  ASSERT_TRUE(small_->set_read_only(true));
  api_->release_held();
  EXPECT_EQ(minting.get(), "true");
  EXPECT_TRUE(lock_file_exists());
  EXPECT_EQ(stored()->user_id, "user-2");

  ASSERT_TRUE(small_->set_read_only(false));
  auto lock = acquire_device_lock(dir(), 100ms);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().timed_out);
  // 20 seconds on, as the file's time says, any job takes it over.
  fs::last_write_time(dir() / "device.lock", fs::file_time_type::clock::now() - 21s);
  answer_all("user-3");
  EXPECT_EQ(answer_of(mint_shared_record(dir(), "tok")), "true");
  EXPECT_EQ(stored()->user_id, "user-3");
  EXPECT_FALSE(lock_file_exists());
}

// No session bus at all, for the program's own command-line modes in a process
// of their own: they answer at once and touch nothing.
TEST(NoSessionBus, TheCommandLineModesAnswerAtOnceAndTouchNothing) {
  ASSERT_TRUE(faults::in_fault_session());
  testing::TempDir temp;
  const fs::path dir = temp.path() / "signin";
  fs::create_directories(dir);
  std::ofstream(dir / "signed-out-at") << "42\n";
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string());
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  testing::ScopedEnv where("PELTO_SIGNIN_DIR", dir.string());
  const platform::SpawnOptions pipes{platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe};

  auto signout = platform::run(PELTO_APP_BINARY, {"--pelto-signout"}, pipes);
  ASSERT_TRUE(signout) << signout.error();
  EXPECT_EQ(signout->exit_code, 2);
  EXPECT_EQ(signout->out, "");
  EXPECT_EQ(signout->err, "shared sign-in: sign-out failed (no-vault)\n");
  auto state = platform::run(PELTO_APP_BINARY, {"--pelto-signin-state"}, pipes);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->exit_code, 0);
  EXPECT_EQ(state->out, "shared sign-in: signed out\n");
  EXPECT_EQ(file_text(dir / "signed-out-at"), "42\n");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"signed-out-at"});
}

std::string mint(const fs::path& dir) { return answer_of(mint_shared_record(dir, "tok")); }
std::string adopt(const fs::path& dir) { return answer_of(adopt_shared_ticket(dir, "tk")); }
std::string forget(const fs::path& dir) { return answer_of(forget_shared_record(dir)); }
std::string handoff(const fs::path&) {
  const std::string address = startup_signin_handoff(kStart);
  return address == kStart ? "start address" : "hand-off address";
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, StoreKilled,
    ::testing::Values(KillCase{"mint waiting on the exchange", mint, "/api/sso/client-session", 2,
                               KilledAt::ApiWait, "no-vault", "mint: no-vault", "user-1"},
                      KillCase{"mint in its store call", mint, "/api/sso/client-session", 2,
                               KilledAt::StoreCall, "no-vault", "mint: no-vault", "user-1"},
                      KillCase{"adopt in its store call", adopt, "/api/sso/client-session", 1,
                               KilledAt::StoreCall, "no-vault", "adopt: no-vault", "user-1"},
                      // The logout request has gone out; the entry stays, and so does the marker.
                      KillCase{"forget waiting on the logout", forget, "/api/auth/logout", 1,
                               KilledAt::ApiWait, "no-vault", "forget: no-vault", "user-1"},
                      KillCase{"forget in its delete call", forget, "/api/auth/logout", 1,
                               KilledAt::StoreCall, "no-vault", "forget: no-vault", "user-1"},
                      // The refresh has rotated the token on the server; the rotated record
                      // cannot be stored, and the old one stays as it was.
                      KillCase{"hand-off waiting on the refresh", handoff, "/api/auth/refresh", 1,
                               KilledAt::ApiWait, "start address", "start: own sign-in (no-vault)",
                               "user-1"}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return faults::case_name(info.param.what); });

}  // namespace
}  // namespace pelto::signin
