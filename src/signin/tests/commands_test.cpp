// The sign-in commands through the real dispatcher on the headless window shell,
// against a real Secret Service and a local sign-in API.
#include "signin/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "app_fixture.hpp"
#include "setup.hpp"
#include "shared_signin/store.hpp"
#include "signin/common.hpp"
#include "signin/detection.hpp"
#include "startup.hpp"
#include "support.hpp"

namespace pelto::signin {
namespace {

using json = nlohmann::json;
using testing::ApiReply;
using testing::FdCapture;
using testing::kRefreshToken;
using testing::kTicket;
using testing::LockHolder;
using testing::ScopedEnv;

const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";
const std::string kSession =
    R"({"user":{"id":"user-2"},"token":"access","refreshToken":"refresh-new-0123456789"})";

// The main window on a panel address and an extra window that the capability
// admits, without the setup step's hand-off and watcher.
class SigninCommands : public app::testing::AppFixture, public testing::SigninWorld {
 protected:
  void SetUp() override {
    setup_world();
    open_main(kStart);
  }
  void TearDown() override {
    stop();
    teardown_world();
  }
  void open_main(const std::string& address) {
    start_with([address](shell::AppHandle app) -> Status {
      auto main = app.create_window(app::main_window_options("t", shell::PageAddress::external(address),
                                                             app::main_init_script(address, "")));
      if (!main) return fail(main.error());
      auto extra = app.create_window(shell::WindowOptions{
          .label = "pelto-arena-1", .title = "t", .address = shell::PageAddress::external(address)});
      return extra ? Status() : fail(extra.error());
    });
    ASSERT_TRUE(fake_->wait_for_window("pelto-arena-1"));
  }
  shell::FakeReply invoke(const std::string& label, const std::string& command, json args = json::object()) {
    return call(label, command, std::move(args));
  }
  shell::Window main_window() { return *app_->handle().window("main"); }
};

shell::FakeReply ok(json value) { return {true, std::move(value)}; }
shell::FakeReply err(const std::string& text) { return {false, text}; }
void expect_reply(const shell::FakeReply& got, const shell::FakeReply& want) {
  EXPECT_EQ(got.ok, want.ok) << got.value;
  EXPECT_EQ(got.value, want.value);
}

TEST_F(SigninCommands, InputsAreReadBeforeTheOwnPageTestAndStrangersGetNo) {
  // An extra window on the panel's own address is not the own page.
  expect_reply(invoke("pelto-arena-1", "pelto_signin_mint"),
               err("invalid args `access` for command `pelto_signin_mint`: the key is missing"));
  expect_reply(
      invoke("pelto-arena-1", "pelto_signin_mint", {{"access", 5}}),
      err("invalid args `access` for command `pelto_signin_mint`: expected a string, found a number"));
  expect_reply(invoke("pelto-arena-1", "pelto_signin_share", {{"ticket", nullptr}}),
               err("invalid args `ticket` for command `pelto_signin_share`: expected a string, found null"));
  for (const char* command :
       {"pelto_signin_mint", "pelto_signin_share", "pelto_signin_state", "pelto_signin_forget_here"}) {
    SCOPED_TRACE(command);
    expect_reply(invoke("pelto-arena-1", command, {{"access", "tok"}, {"ticket", "tk"}}), err("no"));
  }
  // The main window on another host of the platform.
  fake_->set_url("main", "https://www.pelto.test/app/amber-tide-relay");
  expect_reply(invoke("main", "pelto_signin_mint", {{"access", "tok"}}), err("no"));
  expect_reply(invoke("main", "pelto_signin_state"), err("no"));
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 0);
}

TEST_F(SigninCommands, MintAndShareAnswerTheirJobs) {
  api_->answer("/api/sso/ticket", {200, R"({"ticket":")" + std::string(kTicket) + R"("})"});
  api_->answer("/api/sso/client-session", {200, kSession});
  expect_reply(invoke("main", "pelto_signin_mint", {{"access", "tok"}}), ok(true));
  EXPECT_EQ(stored()->user_id, "user-2");
  expect_reply(invoke("main", "pelto_signin_state"), ok({{"signed_in", true}}));

  fresh_api().answer("/api/sso/client-session", {401, ""});
  expect_reply(invoke("main", "pelto_signin_share", {{"ticket", "tk"}}), err("refused"));
  fresh_api().answer("/api/sso/ticket", {500, ""});
  expect_reply(invoke("main", "pelto_signin_mint", {{"access", "tok"}}), err("unavailable"));
  expect_reply(invoke("main", "pelto_signin_mint", {{"access", " "}}), err("bad-token"));
  EXPECT_EQ(stored()->user_id, "user-2");
}

TEST_F(SigninCommands, StateTellsWhetherAValidRecordIsStored) {
  expect_reply(invoke("main", "pelto_signin_state"), ok({{"signed_in", false}}));
  store_secret(R"({"v":1,"user_id":"u","refresh_token":"has blanks in it"})");
  expect_reply(invoke("main", "pelto_signin_state"), ok({{"signed_in", false}}));
  store_record("user-1", kRefreshToken);
  expect_reply(invoke("main", "pelto_signin_state"), ok({{"signed_in", true}}));
  EXPECT_FALSE(std::filesystem::exists(dir()));  // read without the lock
}

TEST_F(SigninCommands, WithTheSwitchOffNothingIsTouchedButForgetHereStillClears) {
  store_record("user-1", kRefreshToken);
  ScopedEnv off("PELTO_SHARED_SIGNIN", " 0 ");
  FdCapture log;
  expect_reply(invoke("main", "pelto_signin_mint", {{"access", "tok"}}), ok(false));
  expect_reply(invoke("main", "pelto_signin_share", {{"ticket", "tk"}}), ok(false));
  expect_reply(invoke("pelto-arena-1", "pelto_signin_forget"), ok(false));
  expect_reply(invoke("main", "pelto_signin_state"), ok({{"signed_in", false}}));
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_FALSE(std::filesystem::exists(dir()));

  fake_->set_url("main", "https://app.pelto.test/elsewhere");
  expect_reply(invoke("main", "pelto_signin_forget_here"), ok(false));
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 1);
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{kStart}));
  EXPECT_EQ(log.signin_lines(),
            (std::vector<std::string>{"[pelto-signin] forget: this app clears its cookies now\n"}));
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
}

TEST_F(SigninCommands, ForgetFromAnyWindowLeavesTheSignOutForTheCheckToNotice) {
  store_record("user-1", kRefreshToken);
  expect_reply(invoke("pelto-arena-1", "pelto_signin_forget"), ok(true));
  EXPECT_EQ(api_->paths(), (std::vector<std::string>{"/api/auth/logout"}));
  EXPECT_FALSE(stored());
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), 0);
  expect_reply(invoke("pelto-arena-1", "pelto_signin_forget"), ok(false));

  // The next check acts on it as on a sign-out made elsewhere.
  EXPECT_TRUE(check_signed_out_elsewhere(main_window(), kStart));
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), read_signed_out_at(dir()));
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{kStart}));
}

TEST_F(SigninCommands, ForgetHereClearsThenSendsTheCallerToTheBuiltInStart) {
  // Opened on a start address from the command line; forget here goes to the built-in one.
  stop();
  open_main("https://app.pelto.test/app/amber-tide-relay?from=command-line");
  store_record("user-1", kRefreshToken);
  fake_->hold_clearing(true);
  FdCapture log;
  auto reply = fake_->call("main", "pelto_signin_forget_here", json::object());
  ASSERT_TRUE(fake_->wait_held_clearings(1));
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
  fake_->finish_clearing();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  expect_reply(reply.get(), ok(true));
  EXPECT_EQ(fake_->window("main")->navigations,
            (std::vector<std::string>{std::string(app::start_address_builtin())}));
  EXPECT_EQ(fake_->window("pelto-arena-1")->browsing_data_cleared, 0);
  EXPECT_EQ(log.signin_lines(),
            (std::vector<std::string>{"[pelto-signin] forget: record removed\n",
                                      "[pelto-signin] forget: this app clears its cookies now\n"}));
  // Its own sign-out is no news to the check.
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), read_signed_out_at(dir()));
  EXPECT_TRUE(check_signed_out_elsewhere(main_window(), kStart));
  EXPECT_EQ(fake_->window("main")->navigations.size(), 1u);
}

TEST_F(SigninCommands, AForgetHereWhoseClearingNeverEndsFailsAfterTheBound) {
  store_record("user-1", kRefreshToken);
  fake_->hold_clearing(true);  // never finished
  auto reply = fake_->call("main", "pelto_signin_forget_here", json::object());
  ASSERT_TRUE(fake_->wait_held_clearings(1));
  ASSERT_EQ(reply.wait_for(shell::kClearingBound + std::chrono::seconds(10)), std::future_status::ready);
  expect_reply(reply.get(), err("the browsing data was not cleared within 10 seconds"));
  // The sign-out everywhere itself took place.
  EXPECT_FALSE(stored());
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), read_signed_out_at(dir()));
}

// A command body on a loop of the test's own, against a task runtime that has
// been shut down: its blocking pool takes the job and drops it unrun, and the
// job ends without a result when the runtime goes.
Result<bool> answer_with_a_lost_job(
    const std::function<asio::awaitable<Result<bool>>(shell::TaskRuntime&)>& body) {
  asio::io_context loop;
  auto tasks = std::make_unique<shell::TaskRuntime>(1, 1);
  tasks->shutdown();
  std::optional<Result<bool>> answer;
  asio::co_spawn(loop, body(*tasks), [&answer](const std::exception_ptr& thrown, Result<bool> result) {
    answer = thrown ? fail("the body threw") : std::move(result);
  });
  loop.poll();  // up to the wait for the job
  EXPECT_FALSE(answer) << "answered before its job ended";
  tasks.reset();
  loop.restart();
  loop.run();
  return answer.value_or(fail("no answer"));
}

TEST_F(SigninCommands, EachTaskCommandAnswersWorkerForAJobThatEndsWithoutAResult) {
  store_record("user-1", kRefreshToken);
  FdCapture log;
  auto caller = main_window().webview();
  const std::pair<const char*, std::function<asio::awaitable<Result<bool>>(shell::TaskRuntime&)>> bodies[] = {
      {"mint", [](shell::TaskRuntime& tasks) { return signin_mint(tasks, "tok"); }},
      {"share", [](shell::TaskRuntime& tasks) { return signin_share(tasks, "tk"); }},
      {"forget", [](shell::TaskRuntime& tasks) { return run_forget_job(tasks); }},
      {"forget here",
       [caller](shell::TaskRuntime& tasks) { return signin_forget_here(tasks, caller, kStart); }},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(answer_with_a_lost_job(body)), "worker");
  }
  // No job ran, and forget here did nothing after its lost job.
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(stored()->user_id, "user-1");
  EXPECT_TRUE(log.signin_lines().empty());
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), 0);
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 0);
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
}

TEST_F(SigninCommands, AForgetHereThatFailsDoesNothingElse) {
  store_record("user-1", kRefreshToken);
  LockHolder other(dir());
  ASSERT_TRUE(other.held());
  expect_reply(invoke("main", "pelto_signin_forget_here"), err("busy"));
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 0);
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), 0);
  EXPECT_EQ(stored()->user_id, "user-1");
}

}  // namespace
}  // namespace pelto::signin
