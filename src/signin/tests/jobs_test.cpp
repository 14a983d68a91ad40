// The sign-in jobs against a real Secret Service and a local sign-in API: the
// answer code and the one log line of each outcome, and what survives of the
// record and the marker.
#include "signin/jobs.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/credential_store.hpp"
#include "shared_signin/store.hpp"
#include "support.hpp"

namespace pelto::signin {
namespace {

using namespace std::chrono_literals;
using testing::ApiReply;
using testing::FdCapture;
using testing::kRefreshToken;
using testing::kTicket;
using testing::LockHolder;
using testing::on_thread;

const std::string kSession =
    R"({"user":{"id":"user-2"},"token":"access","refreshToken":"refresh-new-0123456789"})";

std::string session_with(const std::string& user_id, const std::string& refresh_token) {
  return R"({"user":{"id":")" + user_id + R"("},"token":"t","refreshToken":")" + refresh_token + R"("})";
}

class SigninJobs : public testing::SigninTest {};

TEST_F(SigninJobs, MintSendsTheTokenUntrimmedAndReplacesTheRecordWithTheSession) {
  store_record("user-1", kRefreshToken);
  api_->answer("/api/sso/ticket", {200, R"({"ticket":")" + std::string(kTicket) + R"("})"});
  api_->answer("/api/sso/client-session", {200, kSession});
  const auto before = now_unix_ms();
  FdCapture err;
  auto minted = mint_shared_record(dir(), "  tok\t");
  ASSERT_TRUE(minted) << minted.error();
  EXPECT_TRUE(*minted);
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] mint: shared record written\n"}));

  auto requests = api_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/sso/ticket");
  // The server's parser drops the blanks at the end of a header; those in front stay.
  EXPECT_EQ(requests[0].authorization, "Bearer   tok");
  EXPECT_EQ(requests[1].path, "/api/sso/client-session");
  EXPECT_EQ(requests[1].body, R"({"ticket":")" + std::string(kTicket) + R"("})");
  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "user-2");
  EXPECT_EQ(record->refresh_token, "refresh-new-0123456789");
  EXPECT_GE(record->updated_at, before);
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

TEST_F(SigninJobs, MintFailuresAnswerTheirCodeAndLeaveTheRecord) {
  const std::string ticket_ok = R"({"ticket":")" + std::string(kTicket) + R"("})";
  struct Case {
    const char* name;
    std::string token;
    ApiReply ticket;
    ApiReply session;
    std::string code;
    std::size_t requests;
  } cases[] = {
      {"blank token", " \t\u3000\n", {200, ticket_ok}, {200, kSession}, "bad-token", 0},
      {"ticket refused", "tok", {403, ticket_ok}, {200, kSession}, "refused", 1},
      {"ticket server error", "tok", {500, ticket_ok}, {200, kSession}, "unavailable", 1},
      {"ticket too short", "tok", {200, R"({"ticket":"0123456789abcde"})"}, {200, kSession}, "bad-reply", 1},
      {"ticket cut after its head", "tok", {200, ticket_ok, false, true}, {200, kSession}, "bad-reply", 1},
      {"token unfit for a header", "to\nk", {200, ticket_ok}, {200, kSession}, "unavailable", 0},
      {"exchange refused", "tok", {200, ticket_ok}, {401, kSession}, "refused", 2},
      {"exchange not found", "tok", {200, ticket_ok}, {404, kSession}, "unavailable", 2},
      {"exchange not json", "tok", {200, ticket_ok}, {200, "<html>"}, "bad-reply", 2},
      {"user id too long",
       "tok",
       {200, ticket_ok},
       {200, session_with(std::string(65, 'u'), kRefreshToken)},
       "no-vault",
       2},
      {"refresh token too short",
       "tok",
       {200, ticket_ok},
       {200, session_with("u", "0123456789abcde")},
       "no-vault",
       2},
  };
  store_record("user-1", kRefreshToken);
  const auto old = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& api = fresh_api();
    api.answer("/api/sso/ticket", c.ticket);
    api.answer("/api/sso/client-session", c.session);
    FdCapture err;
    auto minted = mint_shared_record(dir(), c.token);
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error(), c.code);
    EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] mint: " + c.code + "\n"}));
    EXPECT_EQ(api.requests().size(), c.requests);
    EXPECT_EQ(stored(), old);
  }
}

TEST_F(SigninJobs, ABlankTokenTakesNoLock) {
  // The directory would be made by the lock: it never is.
  FdCapture err;
  EXPECT_EQ(error_of(mint_shared_record(dir(), "   ")), "bad-token");
  EXPECT_EQ(error_of(adopt_shared_ticket(dir(), "\t\n")), "bad-ticket");
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] mint: bad-token\n",
                                                          "[pelto-signin] adopt: bad-ticket\n"}));
}

TEST_F(SigninJobs, MintWithNoServerAfterTheTicketIsUnavailable) {
  api_->answer("/api/sso/ticket", {200, R"({"ticket":")" + std::string(kTicket) + R"("})"});
  api_->go_down_after("/api/sso/ticket");
  FdCapture err;
  EXPECT_EQ(error_of(mint_shared_record(dir(), "tok")), "unavailable");
  EXPECT_EQ(api_->paths(), (std::vector<std::string>{"/api/sso/ticket"}));
  EXPECT_FALSE(stored());
}

TEST_F(SigninJobs, AdoptExchangesTheTicketAsGivenAndAnswersTheExchangesCodes) {
  api_->answer("/api/sso/client-session", {200, kSession});
  FdCapture err;
  auto adopted = adopt_shared_ticket(dir(), " t/k?=1 ");
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_TRUE(*adopted);
  ASSERT_EQ(api_->requests().size(), 1u);
  EXPECT_EQ(api_->requests()[0].body, R"({"ticket":" t/k?=1 "})");
  EXPECT_EQ(stored()->user_id, "user-2");

  struct Case {
    ApiReply session;
    std::string code;
  } cases[] = {
      {{403, kSession}, "refused"},
      {{503, kSession}, "unavailable"},
      {{200, R"({"user":{"id":""},"token":"t","refreshToken":"r"})"}, "bad-reply"},
      {{200, session_with("user.3", kRefreshToken)}, "no-vault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fresh_api().answer("/api/sso/client-session", c.session);
    EXPECT_EQ(error_of(adopt_shared_ticket(dir(), "tk")), c.code);
    EXPECT_EQ(stored()->user_id, "user-2");
  }
  EXPECT_EQ(
      err.signin_lines(),
      (std::vector<std::string>{"[pelto-signin] adopt: shared record written\n",
                                "[pelto-signin] adopt: refused\n", "[pelto-signin] adopt: unavailable\n",
                                "[pelto-signin] adopt: bad-reply\n", "[pelto-signin] adopt: no-vault\n"}));
}

TEST_F(SigninJobs, AStoreThatRefusesTheWriteIsNoVault) {
  // A valid record whose text is more than the credential entry holds.
  store_record("user-1", kRefreshToken);
  api_->answer("/api/sso/client-session", {200, session_with("user-2", std::string(4096, 'r'))});
  FdCapture err;
  EXPECT_EQ(error_of(adopt_shared_ticket(dir(), "tk")), "no-vault");
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] adopt: no-vault\n"}));
  EXPECT_EQ(stored()->user_id, "user-1");
}

TEST_F(SigninJobs, TheLockIsHeldAcrossTheRequests) {
  // The ticket request stays unanswered while another job wants the lock.
  api_->answer("/api/sso/ticket", {403, "", true});
  auto minting = std::async(std::launch::async, [this] { return mint_shared_record(dir(), "tok"); });
  ASSERT_TRUE(api_->wait_requests(1));
  EXPECT_EQ(error_of(forget_shared_record(dir())), "busy");
  api_->release_held();
  EXPECT_EQ(error_of(minting.get()), "refused");
  // The forget sent nothing and wrote no marker.
  EXPECT_EQ(api_->paths(), (std::vector<std::string>{"/api/sso/ticket"}));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));

  // Between the ticket request and the exchange the lock is not let go either.
  auto& api = fresh_api();
  auto ticketed = std::make_shared<testing::Gate>();
  auto exchanged = std::make_shared<testing::Gate>();
  api.respond_with([ticketed, exchanged](const testing::ApiRequest& request) -> ApiReply {
    if (request.path == "/api/sso/ticket") {
      ticketed->wait();
      return {200, R"({"ticket":")" + std::string(kTicket) + R"("})"};
    }
    exchanged->wait();
    return {200, kSession};
  });
  auto again = on_thread([dir = dir()] { return mint_shared_record(dir, "tok"); });
  ASSERT_TRUE(api.wait_requests(1));
  testing::LockWitness lock(dir());
  ASSERT_TRUE(lock.valid()) << "no lock file while the ticket request is out";
  ticketed->open();
  ASSERT_TRUE(api.wait_requests(2));
  EXPECT_TRUE(lock.same()) << "the lock was let go between the ticket request and the exchange";
  exchanged->open();
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(again.get().value_or(false));
}

// Each request may take 16 s (8 s to its head, 8 more for its body), and after
// 20 s a lock file counts as abandoned. The holder renews its lock before each
// request and each change, so a mint whose two requests take 32 s in all still
// stores its record, and no other process takes the lock over meanwhile.
TEST_F(SigninJobs, AJobWithinItsDeadlinesKeepsItsLockAcrossSlowRequests) {
  store_record("user-1", kRefreshToken);
  auto ticket_sent = std::make_shared<testing::Gate>();
  auto session_sent = std::make_shared<testing::Gate>();
  api_->respond_with([ticket_sent, session_sent](const testing::ApiRequest& request) -> ApiReply {
    if (request.path == "/api/sso/ticket") {
      ticket_sent->wait();
      return {200, R"({"ticket":")" + std::string(kTicket) + R"("})"};
    }
    session_sent->wait();
    return {200, kSession};
  });
  FdCapture err;
  auto minting = on_thread([dir = dir()] { return mint_shared_record(dir, "tok"); });
  std::size_t requests = 0;
  for (const auto& reply : {ticket_sent, session_sent}) {
    ASSERT_TRUE(api_->wait_requests(++requests));
    pass_lock_time(16s);
    // Without the renewal before the exchange, its file would now be 32 s old.
    EXPECT_FALSE(acquire_device_lock(dir(), 0ms)) << "taken over by another";
    reply->open();
  }
  ASSERT_EQ(minting.wait_for(30s), std::future_status::ready);
  auto minted = minting.get();
  ASSERT_TRUE(minted) << minted.error();
  EXPECT_EQ(stored()->user_id, "user-2");
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] mint: shared record written\n"}));
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

// A job whose lock another process took over while a request was out (the lock
// could not be renewed for more than 20 s: a suspended machine, a stopped
// process) changes nothing and answers "busy".
TEST_F(SigninJobs, AJobWhoseLockWasTakenOverChangesNothing) {
  store_record("user-1", kRefreshToken);
  api_->answer("/api/sso/ticket", {200, R"({"ticket":")" + std::string(kTicket) + R"("})"});
  api_->answer("/api/sso/client-session", {200, kSession, true});
  FdCapture err;
  auto minting = std::async(std::launch::async, [this] { return mint_shared_record(dir(), "tok"); });
  ASSERT_TRUE(api_->wait_requests(2));
  age_lock(21s);
  LockHolder other(dir());
  ASSERT_TRUE(other.held());
  api_->release_held();
  EXPECT_EQ(error_of(minting.get()), "busy");
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] mint: busy\n"}));
  std::ifstream lock(dir() / "device.lock");
  std::string pid;
  std::getline(lock, pid);
  EXPECT_EQ(pid, std::to_string(other.pid()));
}

// Once the logout has gone out, the stored refresh token is dead everywhere. A
// sign-out whose logout outlasted its lock takes the lock anew and finishes:
// the entry goes and the marker rises, so that every running application hears
// of it. Only when the lock cannot be taken anew within the wait is it "busy".
TEST_F(SigninJobs, ASignOutWhoseLogoutOutlastedTheLockStillFinishes) {
  store_record("user-1", kRefreshToken);
  api_->answer("/api/auth/logout", {200, "{}", true});
  FdCapture err;
  auto forgetting = std::async(std::launch::async, [this] { return forget_shared_record(dir()); });
  ASSERT_TRUE(api_->wait_requests(1));
  age_lock(21s);
  {
    // Another process takes the stale lock over and lets it go a moment later.
    LockHolder other(dir());
    ASSERT_TRUE(other.held());
    api_->release_held();
  }
  auto forgot = forgetting.get();
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_TRUE(*forgot);
  EXPECT_FALSE(stored());
  EXPECT_GT(read_signed_out_at(dir()), 0);
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] forget: record removed\n"}));
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));

  // The other process keeps the lock for the whole wait: nothing is changed
  // beside its hold.
  store_record("user-1", kRefreshToken);
  const auto marker = read_signed_out_at(dir());
  auto& api = fresh_api();
  api.answer("/api/auth/logout", {200, "{}", true});
  forgetting = std::async(std::launch::async, [this] { return forget_shared_record(dir()); });
  ASSERT_TRUE(api.wait_requests(1));
  age_lock(21s);
  LockHolder keeper(dir());
  ASSERT_TRUE(keeper.held());
  api.release_held();
  EXPECT_EQ(error_of(forgetting.get()), "busy");
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_EQ(read_signed_out_at(dir()), marker);
}

TEST_F(SigninJobs, ALockHeldByAnotherProcessMakesEveryJobBusy) {
  store_record("user-1", kRefreshToken);
  LockHolder other(dir());
  ASSERT_TRUE(other.held());
  FdCapture err;
  // The three wait out the lock side by side, each for the whole 3 s.
  const auto started = std::chrono::steady_clock::now();
  auto waited = [started](auto job) {
    return [started, job] {
      auto answer = job();
      return std::pair(std::move(answer), std::chrono::steady_clock::now() - started);
    };
  };
  auto mint =
      std::async(std::launch::async, waited([dir = dir()] { return mint_shared_record(dir, "tok"); }));
  auto adopt =
      std::async(std::launch::async, waited([dir = dir()] { return adopt_shared_ticket(dir, "tk"); }));
  auto forget = std::async(std::launch::async, waited([dir = dir()] { return forget_shared_record(dir); }));
  for (auto* job : {&mint, &adopt, &forget}) {
    auto [answer, took] = job->get();
    EXPECT_EQ(error_of(answer), "busy");
    EXPECT_GE(took, 3s);
  }
  auto lines = err.signin_lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[pelto-signin] adopt: busy\n", "[pelto-signin] forget: busy\n",
                                             "[pelto-signin] mint: busy\n"}));
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  // The other process's lock is left as it was.
  std::ifstream lock(dir() / "device.lock");
  std::string pid;
  std::getline(lock, pid);
  EXPECT_EQ(pid, std::to_string(other.pid()));
}

void write_marker(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::int64_t marker_of(const std::filesystem::path& dir) { return read_signed_out_at(dir); }

TEST_F(SigninJobs, ForgetSignsOutEverywhereAndRaisesTheMarker) {
  store_record("user-1", kRefreshToken);
  api_->answer("/api/auth/logout", {500, ""});  // its outcome does not matter
  const auto before = now_unix_ms();
  FdCapture err;
  auto forgot = forget_shared_record(dir());
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_TRUE(*forgot);
  ASSERT_EQ(api_->requests().size(), 1u);
  EXPECT_EQ(api_->requests()[0].path, "/api/auth/logout");
  EXPECT_EQ(api_->requests()[0].body,
            R"({"everywhere":true,"refreshToken":")" + std::string(kRefreshToken) + R"("})");
  EXPECT_FALSE(stored());
  const auto first = marker_of(dir());
  EXPECT_GE(first, before);

  // Without a record: nothing is sent, the marker still rises.
  forgot = forget_shared_record(dir());
  ASSERT_TRUE(forgot);
  EXPECT_FALSE(*forgot);
  EXPECT_EQ(api_->requests().size(), 1u);
  EXPECT_GT(marker_of(dir()), first);

  // An entry that is no valid record is deleted, but no logout goes out for it.
  store_secret(R"({"v":1,"user_id":"u","refresh_token":"short"})");
  forgot = forget_shared_record(dir());
  ASSERT_TRUE(forgot);
  EXPECT_FALSE(*forgot);
  EXPECT_EQ(api_->requests().size(), 1u);
  const auto ids = vault_ids();
  EXPECT_EQ(get_secret(ids.service, ids.user).value(), std::nullopt);
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] forget: record removed\n",
                                                          "[pelto-signin] forget: no record\n",
                                                          "[pelto-signin] forget: no record\n"}));
}

TEST_F(SigninJobs, TheNewMarkerIsAboveTheOldOneWhateverTheClockSays) {
  const std::int64_t future = now_unix_ms() + 86'400'000;
  write_marker(marker_path(), std::to_string(future) + "\n");
  ASSERT_TRUE(forget_shared_record(dir()));
  EXPECT_EQ(marker_of(dir()), future + 1);
  std::ifstream file(marker_path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), std::to_string(future + 1) + "\n");

  write_marker(marker_path(), "12a");
  const auto before = now_unix_ms();
  ASSERT_TRUE(forget_shared_record(dir()));
  EXPECT_GE(marker_of(dir()), before);
  EXPECT_LT(marker_of(dir()), future);
}

TEST_F(SigninJobs, ForgetWithNoServerStillSignsOut) {
  store_record("user-1", kRefreshToken);
  api_.reset();  // nobody listens at the API's address any more
  auto forgot = forget_shared_record(dir());
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_TRUE(*forgot);
  EXPECT_FALSE(stored());
  EXPECT_GT(marker_of(dir()), 0);
}

TEST_F(SigninJobs, AStoreThatCannotBeReadIsNoVaultAndChangesNothing) {
  ASSERT_EQ(std::system("printf 'a\\377b' | secret-tool store --label=other service ex.pelto.desktop.signin "
                        "username shared"),
            0);
  write_marker(marker_path(), "42\n");
  FdCapture err;
  EXPECT_EQ(error_of(forget_shared_record(dir())), "no-vault");
  EXPECT_EQ(err.signin_lines(), (std::vector<std::string>{"[pelto-signin] forget: no-vault\n"}));
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_EQ(marker_of(dir()), 42);
  const auto ids = vault_ids();
  EXPECT_FALSE(get_secret(ids.service, ids.user));  // still there, still unreadable
}

}  // namespace
}  // namespace pelto::signin
