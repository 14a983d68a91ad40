// The start-up hand-off and the two command-line modes, against a real Secret
// Service and a local sign-in API.
#include "signin/startup.hpp"

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <utility>

#include "shared_signin/store.hpp"
#include "shared_signin/url.hpp"
#include "signin/common.hpp"
#include "startup.hpp"
#include "support.hpp"

namespace pelto::signin {
namespace {

using namespace std::chrono_literals;
using testing::ApiReply;
using testing::FdCapture;
using testing::kRefreshToken;
using testing::kTicket;
using testing::LockHolder;
using testing::ScopedEnv;

// Each failed start must return this very string, query included, while a hand-off keeps only what
// sanitize_next_path takes from it and puts the API's base in front.
const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";
// The two tokens differ so that a mix-up shows: "access-1" may appear only in the ticket request's
// Authorization header, "refresh-rotated-0123" only in the stored record.
const std::string kRefreshed = R"({"token":"access-1","refreshToken":"refresh-rotated-0123"})";
const std::string kTicketReply = R"({"ticket":")" + std::string(kTicket) + R"("})";

// Fixture for the start-up tests. A test prepares the stored record, the marker and the API's
// answers, runs startup_signin_handoff, then checks the returned address, the log line, the
// requests sent and what is stored afterwards.
class Handoff : public testing::SigninTest {
 protected:
  // The refresh and the ticket request each wait for their gate, then succeed.
  std::pair<std::shared_ptr<testing::Gate>, std::shared_ptr<testing::Gate>>
  answer_refresh_and_ticket_when_let_through() {
    // The gates are owned jointly by the test body and the responder. A failed ASSERT returns from
    // the test early, and the responder may still be waiting on a gate at that moment.
    auto refreshed = std::make_shared<testing::Gate>();
    auto ticketed = std::make_shared<testing::Gate>();
    // Any path other than the refresh counts as the ticket request, so the second gate also holds
    // back a request that the test did not expect.
    api_->respond_with([refreshed, ticketed](const testing::ApiRequest& request) -> ApiReply {
      if (request.path == "/api/auth/refresh") {
        refreshed->wait();
        return {200, kRefreshed};
      }
      ticketed->wait();
      return {200, kTicketReply};
    });
    return {refreshed, ticketed};
  }
  void write_marker(std::int64_t value) {
    // The directory need not exist yet, and an ofstream creates none. The temporary stream closes
    // at the end of its statement, so the whole marker is on disk before the hand-off reads it.
    std::filesystem::create_directories(dir());
    std::ofstream(marker_path()) << value << "\n";
  }
};

TEST_F(Handoff, ARefreshedRecordGivesTheTicketHandOffAddress) {
  store_record("user-1", kRefreshToken);
  write_marker(1234);
  api_->answer("/api/auth/refresh", {200, kRefreshed});
  api_->answer("/api/sso/ticket", {200, kTicketReply});
  // Host and port differ from the API's, so the result shows that only path, query and fragment
  // survive. They are escaped as one value: "/" becomes "%2F", and the "%2F" already in the query
  // becomes "%252F", so that decoding once gives back the original text.
  const std::string start = "https://app.pelto.test:8443/app/other?x=1&y=%2F#top";
  const auto before = now_unix_ms();
  FdCapture err;
  const std::string first = startup_signin_handoff(start);
  EXPECT_EQ(first, api_->base() + "/api/sso/session?ticket=" + std::string(kTicket) +
                       "&next=%2Fapp%2Fother%3Fx%3D1%26y%3D%252F%23top");
  // The literal above pins the exact form. This line ties handoff_url to it, which lets the later
  // tests build their expected address with that function.
  EXPECT_EQ(first, handoff_url(api_->base(), kTicket, sanitize_next_path(start)));
  EXPECT_EQ(err.signin_lines(),
            (std::vector<std::string>{"[pelto-signin] start: shared session \u2192 ticket hand-off\n"}));
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), 1234);

  auto requests = api_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/auth/refresh");
  EXPECT_EQ(requests[0].body, R"({"refreshToken":")" + std::string(kRefreshToken) + R"("})");
  EXPECT_EQ(requests[1].path, "/api/sso/ticket");
  // The bearer is the access token of the refresh reply, so the ticket request cannot go out
  // before that reply has been read.
  EXPECT_EQ(requests[1].authorization, "Bearer access-1");
  auto record = stored();
  ASSERT_TRUE(record);
  // The refresh reply names no user, so the id has to be carried over from the old record while
  // the token and the time are replaced.
  EXPECT_EQ(record->user_id, "user-1");
  EXPECT_EQ(record->refresh_token, "refresh-rotated-0123");
  EXPECT_GE(record->updated_at, before);
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

// One hold of the lock from before the refresh to after the ticket request: never
// let go in between, where another process could rotate or delete the record
// that this hand-off has just stored. Another job of this process is kept out
// like another process's.
TEST_F(Handoff, TheLockIsHeldFromTheRefreshToTheTicketRequest) {
  store_record("user-1", kRefreshToken);
  auto [refreshed, ticketed] = answer_refresh_and_ticket_when_let_through();
  // The hand-off blocks until the gates open, so it has to run beside the test body, which opens
  // them.
  auto first = testing::on_thread([] { return startup_signin_handoff(kStart); });
  ASSERT_TRUE(api_->wait_requests(1));
  // The witness is taken only once the first request has arrived, because by then the lock must
  // exist. Comparing it again at the second request also catches a lock that was let go and
  // retaken in between, which the two direct tries below could miss.
  testing::LockWitness lock(dir());
  ASSERT_TRUE(lock.valid()) << "no lock file while the refresh is out";
  EXPECT_FALSE(acquire_device_lock(dir(), 0ms)) << "taken by another during the refresh";
  refreshed->open();

  ASSERT_TRUE(api_->wait_requests(2));
  EXPECT_TRUE(lock.same()) << "the lock was let go between the refresh and the ticket request";
  EXPECT_FALSE(acquire_device_lock(dir(), 0ms)) << "taken by another during the ticket request";
  ticketed->open();
  // The bounded wait turns a hand-off that never ends into a failure here, where get() alone would
  // block without limit.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), handoff_url(api_->base(), kTicket, sanitize_next_path(kStart)));
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

// The refresh and the ticket request may take 16 s each within their deadlines:
// the lock is renewed before each request and the store, so the rotated record is
// stored (leaving the spent refresh token stored would lose the session of every
// application), and no other process takes the lock over meanwhile.
TEST_F(Handoff, SlowRequestsWithinTheirDeadlinesStillRotateAndHandOff) {
  store_record("user-1", kRefreshToken);
  auto [refreshed, ticketed] = answer_refresh_and_ticket_when_let_through();
  FdCapture err;
  auto first = testing::on_thread([] { return startup_signin_handoff(kStart); });
  std::size_t requests = 0;
  // Each round lets 16 s pass with one request out. In the second round 32 s have passed in all,
  // beyond the 20 s limit, yet the lock is only 16 s old because it was renewed before the ticket
  // request.
  for (const auto& reply : {refreshed, ticketed}) {
    ASSERT_TRUE(api_->wait_requests(++requests));
    pass_lock_time(16s);
    EXPECT_FALSE(acquire_device_lock(dir(), 0ms)) << "taken over by another";
    // The reply is let through only after the try for the lock. Opened earlier, the job could move
    // on and renew or release the lock before the check.
    reply->open();
  }
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), handoff_url(api_->base(), kTicket, sanitize_next_path(kStart)));
  EXPECT_EQ(err.signin_lines(),
            (std::vector<std::string>{"[pelto-signin] start: shared session \u2192 ticket hand-off\n"}));
  EXPECT_EQ(stored()->refresh_token, "refresh-rotated-0123");
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

// A refresh during which another process took the lock over (it could not be
// renewed for more than 20 s) stores nothing: the reason is "busy".
TEST_F(Handoff, ARefreshWhoseLockWasTakenOverChangesNothing) {
  store_record("user-1", kRefreshToken);
  // The third value holds the reply back until release_held, which leaves time to change the
  // lock's owner while the refresh is out.
  api_->answer("/api/auth/refresh", {200, kRefreshed, true});
  api_->answer("/api/sso/ticket", {200, kTicketReply});
  FdCapture err;
  auto first = std::async(std::launch::async, [] { return startup_signin_handoff(kStart); });
  ASSERT_TRUE(api_->wait_requests(1));
  // 21 s is just past the 20 s after which a lock counts as abandoned. The order matters: ageing
  // comes after the request has arrived, since the renewal before it would undo the ageing, and
  // the other process must hold the lock before the reply is released.
  age_lock(21s);
  LockHolder other(dir());
  ASSERT_TRUE(other.held());
  api_->release_held();
  EXPECT_EQ(first.get(), kStart);
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] start: own sign-in (busy)\n"}));
  // A good ticket answer was ready, so its absence here shows that the hand-off stopped at the
  // lost lock and did not merely fail later.
  EXPECT_EQ(api_->paths(), (std::vector<std::string>{"/api/auth/refresh"}));
  EXPECT_EQ(stored()->refresh_token, kRefreshToken);
}

TEST_F(Handoff, EachFailureKeepsTheStartAddressAndLogsItsReason) {
  const std::string valid = shared_record_json(*new_shared_record("user-1", kRefreshToken));
  // What the entry must be afterwards. A refusal of either request deletes the record, even one
  // rotated a moment before. Other failures keep it: the old one if the refresh gave nothing that
  // could be stored, the rotated one if only the ticket failed.
  enum class After { Unchanged, Rotated, Deleted };
  struct Case {
    const char* name;
    std::optional<std::string> secret;  // the entry; none: no entry
    ApiReply refresh;
    ApiReply ticket;
    std::string reason;
    // The exact requests in order, so an empty list means that the start gave up before sending
    // anything.
    std::vector<std::string> paths;
    After after;
  } cases[] = {
      {"no entry", std::nullopt, {200, kRefreshed}, {200, kTicketReply}, "no-record", {}, After::Unchanged},
      {"an entry that is no record",
       R"({"v":2,"user_id":"user-1","refresh_token":"refresh-0123456789/+="})",
       {200, kRefreshed},
       {200, kTicketReply},
       "no-record",
       {},
       After::Unchanged},
      {"refresh refused",
       valid,
       {401, ""},
       {200, kTicketReply},
       "refused",
       {"/api/auth/refresh"},
       After::Deleted},
      {"refresh server error",
       valid,
       {500, ""},
       {200, kTicketReply},
       "offline",
       {"/api/auth/refresh"},
       After::Unchanged},
      {"refresh without a refresh token",
       valid,
       {200, R"({"token":"a"})"},
       {200, kTicketReply},
       "offline",
       {"/api/auth/refresh"},
       After::Unchanged},
      {"rotated token too short",
       valid,
       {200, R"({"token":"a","refreshToken":"0123456789abcde"})"},
       {200, kTicketReply},
       "no-vault",
       {"/api/auth/refresh"},
       After::Unchanged},
      {"ticket unavailable",
       valid,
       {200, kRefreshed},
       {503, ""},
       "offline",
       {"/api/auth/refresh", "/api/sso/ticket"},
       After::Rotated},
      {"ticket refused",
       valid,
       {200, kRefreshed},
       {403, ""},
       "refused",
       {"/api/auth/refresh", "/api/sso/ticket"},
       After::Deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& api = fresh_api();
    // An earlier case may have left a rotated record behind. Without this deletion the "no entry"
    // case would find one.
    ASSERT_TRUE(delete_shared_record(context()));
    if (c.secret) store_secret(*c.secret);
    // Read after the entry is prepared and before the hand-off runs, as the Unchanged cases
    // compare against it.
    const auto old = stored();
    api.answer("/api/auth/refresh", c.refresh);
    api.answer("/api/sso/ticket", c.ticket);
    // Starting from -1 shows that each start sets the value itself. Otherwise the 0 left by the
    // case before would pass the check below.
    LAST_SIGNED_OUT_SEEN = -1;
    FdCapture err;
    EXPECT_EQ(startup_signin_handoff(kStart), kStart);
    EXPECT_EQ(err.signin_lines(),
              (std::vector<std::string>{"[pelto-signin] start: own sign-in (" + c.reason + ")\n"}));
    EXPECT_EQ(api.paths(), c.paths);
    EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), 0);  // no marker yet
    const auto now = stored();
    switch (c.after) {
      case After::Unchanged:
        EXPECT_EQ(now, old);
        break;
      case After::Rotated:
        ASSERT_TRUE(now);
        EXPECT_EQ(now->refresh_token, "refresh-rotated-0123");
        break;
      case After::Deleted:
        EXPECT_FALSE(now);
        break;
    }
  }
}

// "no-vault" from the credential store itself. A rotated record that the store
// refuses (longer than its entry holds) asks for no ticket and leaves the old
// record; an entry that cannot be read sends nothing at all.
TEST_F(Handoff, AStoreThatFailsIsNoVault) {
  // The new token alone has 4096 characters, and the record's JSON comes on top. The refresh
  // succeeds, so the failure arises only when the rotated record is written.
  store_record("user-1", kRefreshToken);
  api_->answer("/api/auth/refresh",
               {200, R"({"token":"access-1","refreshToken":")" + std::string(4096, 'r') + R"("})"});
  api_->answer("/api/sso/ticket", {200, kTicketReply});
  FdCapture err;
  EXPECT_EQ(startup_signin_handoff(kStart), kStart);
  EXPECT_EQ(api_->paths(), (std::vector<std::string>{"/api/auth/refresh"}));
  EXPECT_EQ(stored()->refresh_token, kRefreshToken);

  // The shell's printf turns \377 into the byte 0xFF, which occurs in no valid UTF-8 text. A
  // pipeline's status is that of its last command, so 0 means that secret-tool has stored the
  // entry.
  ASSERT_EQ(std::system("printf 'a\\377b' | secret-tool store --label=other service ex.pelto.desktop.signin "
                        "username shared"),
            0);
  auto& api = fresh_api();
  api.answer("/api/auth/refresh", {200, kRefreshed});
  EXPECT_EQ(startup_signin_handoff(kStart), kStart);
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] start: own sign-in (no-vault)\n",
                                                          "[pelto-signin] start: own sign-in (no-vault)\n"}));
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

TEST_F(Handoff, NoServerForTheTicketIsOfflineWithTheRecordRotated) {
  store_record("user-1", kRefreshToken);
  api_->answer("/api/auth/refresh", {200, kRefreshed});
  // The server answers the refresh and is then gone. The rotated record must be stored before the
  // ticket is asked for, otherwise this failure would leave only the spent token.
  api_->go_down_after("/api/auth/refresh");
  FdCapture err;
  EXPECT_EQ(startup_signin_handoff(kStart), kStart);
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] start: own sign-in (offline)\n"}));
  EXPECT_EQ(stored()->refresh_token, "refresh-rotated-0123");
}

TEST_F(Handoff, ALockHeldElsewhereIsBusyAfterTheWait) {
  store_record("user-1", kRefreshToken);
  write_marker(77);
  LockHolder other(dir());
  ASSERT_TRUE(other.held());
  FdCapture err;
  // The steady clock is used because a change of the system time cannot shorten or stretch the
  // measured wait.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(startup_signin_handoff(kStart), kStart);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] start: own sign-in (busy)\n"}));
  // The marker is taken before the lock is tried.
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), 77);
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(Handoff, TheSwitchOffOnlyLogsThat) {
  store_record("user-1", kRefreshToken);
  write_marker(77);
  // Blanks and a line break around the zero are ignored, so each of the three values switches the
  // hand-off off.
  for (const char* off : {"0", " 0 ", "0\n"}) {
    ScopedEnv switch_off("PELTO_SHARED_SIGNIN", off);
    FdCapture err;
    EXPECT_EQ(startup_signin_handoff(kStart), kStart);
    EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] start: off\n"}));
  }
  // The marker file holds 77, so a 0 here shows that the switch is looked at before the marker is
  // taken.
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), 0);
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_EQ(stored()->refresh_token, kRefreshToken);
}

TEST(SharedSigninSwitch, OnlyAZeroTurnsItOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, true}, {"0", false},    {" 0 ", false}, {"0\n", false}, {"\u30000\u2028", false},
      {"00", true},         {"false", true}, {"off", true},  {"no", true},   {"", true},
      {"\xff", true},  // not Unicode text
  };
  for (const auto& c : cases) {
    testing::ScopedEnv value("PELTO_SHARED_SIGNIN", c.value);
    EXPECT_EQ(shared_signin_enabled(), c.on) << c.value.value_or("(unset)");
  }
}

using testing::run_mode;

class Modes : public testing::SigninTest {};

TEST_F(Modes, TheStateModeTellsWhetherAValidRecordIsStored) {
  // The state mode takes only an output stream, so the lambda drops the error stream that run_mode
  // also passes.
  auto state = [] { return run_mode([](std::FILE* out, std::FILE*) { return run_state_mode(out); }); };
  auto run = state();
  // The code is 0 whether signed in or out, so a caller has to read the printed line to tell them
  // apart.
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "shared sign-in: signed out\n");
  store_record("user-1", kRefreshToken);
  {
    // Whatever the switch says.
    ScopedEnv off("PELTO_SHARED_SIGNIN", "0");
    run = state();
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "shared sign-in: signed in\n");
  }
  store_secret("{\"v\":1}");
  EXPECT_EQ(state().out, "shared sign-in: signed out\n");
  // An entry that cannot be read counts as signed out here and is no error, whereas the sign-out
  // mode answers the same entry with "no-vault" and code 2.
  ASSERT_EQ(std::system("printf 'a\\377b' | secret-tool store --label=x service ex.pelto.desktop.signin "
                        "username shared"),
            0);
  run = state();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "shared sign-in: signed out\n");
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir()));  // no lock was taken
}

TEST_F(Modes, TheSignOutModeSaysWhatItRemoved) {
  store_record("user-1", kRefreshToken);
  ScopedEnv off("PELTO_SHARED_SIGNIN", "0");  // not read by the modes
  FdCapture log;
  auto run = run_mode(run_signout_mode);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(api_->paths(), (std::vector<std::string>{"/api/auth/logout"}));
  EXPECT_FALSE(stored());
  EXPECT_GT(read_signed_out_at(dir()), 0);

  // Signing out again is no failure: the code stays 0 and only the text in brackets changes.
  run = run_mode(run_signout_mode);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "shared sign-in: signed out (no record)\n");
  // The modes write their own lines, no log lines.
  EXPECT_TRUE(log.signin_lines().empty());
}

TEST_F(Modes, TheSignOutModesFailuresGoToTheErrorStreamWithCode2) {
  {
    // The holder lives only in this block. If it kept the lock, the second run would end as "busy"
    // again and never reach the unreadable entry.
    LockHolder other(dir());
    ASSERT_TRUE(other.held());
    const auto started = std::chrono::steady_clock::now();
    auto run = run_mode(run_signout_mode);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "shared sign-in: sign-out failed (busy)\n");
  }
  ASSERT_EQ(std::system("printf 'a\\377b' | secret-tool store --label=x service ex.pelto.desktop.signin "
                        "username shared"),
            0);
  auto run = run_mode(run_signout_mode);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "shared sign-in: sign-out failed (no-vault)\n");
  // Neither failure may raise the marker, as no sign-out took place.
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
}

TEST_F(Modes, WithBothFlagsOnlyTheStateModeRuns) {
  store_record("user-1", kRefreshToken);
  int code = -1;
  std::string out;
  {
    FdCapture stdout_capture(1);
    // The sign-out flag comes first, with an unrelated argument between the two, so the state mode
    // wins by rule and not by its position.
    code = app::run_main({"prog", "--pelto-signout", "x", "--pelto-signin-state"});
    out = stdout_capture.text();
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "shared sign-in: signed in\n");
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_TRUE(api_->requests().empty());

  // The same flag alone does remove the record, which shows that the state flag was what held it
  // back above.
  FdCapture stdout_capture(1);
  EXPECT_EQ(app::run_main({"prog", "--pelto-signout"}), 0);
  EXPECT_EQ(stdout_capture.text(), "shared sign-in: signed out (record removed)\n");
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace pelto::signin
