// Sign-out detection on the headless window shell: the check, the watcher thread,
// and how the setup step attaches them (and the hand-off) to the main window.
#include "signin/detection.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

#include "app_fixture.hpp"
#include "setup.hpp"
#include "shared_signin/store.hpp"
#include "signin/common.hpp"
#include "support.hpp"

namespace pelto::signin {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;
using testing::kRefreshToken;
using testing::kTicket;
using testing::on_thread;
using testing::ScopedEnv;

const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11&x=1";
const std::string kDetected =
    "[pelto-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n";

class Detection : public app::testing::AppFixture, public testing::SigninWorld {
 protected:
  void SetUp() override { setup_world(); }
  void TearDown() override {
    stop();
    // A watcher ends at its next check once the application is gone.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running_sign_out_watchers() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running_sign_out_watchers(), 0);
    teardown_world();
  }
  // Just the main window, at the start address.
  void open_main() {
    start_with([](shell::AppHandle app) -> Status {
      auto main = app.create_window(app::main_window_options("t", shell::PageAddress::external(kStart),
                                                             app::main_init_script(kStart, "")));
      return main ? Status() : fail(main.error());
    });
    ASSERT_TRUE(fake_->wait_for_window("main"));
  }
  shell::Window main_window() { return *app_->handle().window("main"); }
  std::int64_t sign_out_elsewhere() {
    auto written = write_signed_out_at(dir());
    EXPECT_TRUE(written);
    return written.value_or(0);
  }
  bool navigated(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto main = fake_->window("main");
      if (main && main->navigations.size() >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(Detection, ACheckActsOnceOnEachGreaterMarker) {
  open_main();
  auto main = main_window();
  FdCapture log;
  EXPECT_TRUE(check_signed_out_elsewhere(main, kStart));
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 0);

  const auto marker = sign_out_elsewhere();
  EXPECT_TRUE(check_signed_out_elsewhere(main, kStart));
  EXPECT_EQ(LAST_SIGNED_OUT_SEEN.load(), marker);
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 1);
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{kStart}));
  EXPECT_EQ(log.signin_lines(), (std::vector<std::string>{kDetected}));

  // Nothing new, then a marker that went away (it reads as 0): no sign-out.
  EXPECT_TRUE(check_signed_out_elsewhere(main, kStart));
  std::filesystem::remove(marker_path());
  EXPECT_TRUE(check_signed_out_elsewhere(main, kStart));
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 1);
  EXPECT_EQ(log.signin_lines().size(), 1u);

  sign_out_elsewhere();
  EXPECT_TRUE(check_signed_out_elsewhere(main, kStart));
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 2);
}

TEST_F(Detection, ACheckOffTheMainThreadNavigatesOnlyAfterTheClearingEnded) {
  open_main();
  auto main = main_window();
  sign_out_elsewhere();
  fake_->hold_clearing(true);
  auto checked = on_thread([main] { return check_signed_out_elsewhere(main, kStart); });
  EXPECT_TRUE(fake_->wait_held_clearings(1));
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
  fake_->finish_clearing(fail("the disk is full"));  // a failed clearing is not reported
  ASSERT_EQ(checked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(checked.get());
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{kStart}));
}

TEST_F(Detection, ACheckWhoseClearingNeverEndsAnswersThatTheWindowIsStillThere) {
  open_main();
  auto main = main_window();
  sign_out_elsewhere();
  fake_->hold_clearing(true);  // never finished
  auto checked = on_thread([main] { return check_signed_out_elsewhere(main, kStart); });
  ASSERT_TRUE(fake_->wait_held_clearings(1));
  ASSERT_EQ(checked.wait_for(shell::kClearingBound + 10s), std::future_status::ready);
  EXPECT_TRUE(checked.get()) << "the watcher would stop for good";
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
}

TEST_F(Detection, ACheckAnswersFalseOnceTheMainWindowIsGoneOrTheNavigationRefused) {
  open_main();
  auto main = main_window();
  sign_out_elsewhere();
  fake_->fail_next("navigate", "refused");
  EXPECT_FALSE(check_signed_out_elsewhere(main, kStart));
  ASSERT_TRUE(app_->handle().create_window(shell::WindowOptions{
      .label = "pelto-arena-1", .title = "t", .address = shell::PageAddress::external(kStart)}));
  fake_->user_close("main");
  EXPECT_FALSE(check_signed_out_elsewhere(main, kStart));
  sign_out_elsewhere();
  EXPECT_FALSE(check_signed_out_elsewhere(main, kStart));
}

TEST_F(Detection, TheWatcherChecksAfterEachPeriodUntilTheMainWindowGoes) {
  open_main();
  // Another window keeps the application running after the main one has closed.
  ASSERT_TRUE(app_->handle().create_window(shell::WindowOptions{
      .label = "pelto-arena-1", .title = "t", .address = shell::PageAddress::external(kStart)}));
  sign_out_elsewhere();
  const auto started = std::chrono::steady_clock::now();
  auto watching = on_thread([main = shell::WeakWindow(main_window())] { watch_signed_out(main, kStart); });
  ASSERT_TRUE(navigated(1));
  // The first check waits one period.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kWatchPeriod);
  sign_out_elsewhere();
  ASSERT_TRUE(navigated(2));
  EXPECT_EQ(watching.wait_for(0s), std::future_status::timeout);
  fake_->user_close("main");
  EXPECT_EQ(watching.wait_for(10s), std::future_status::ready);
}

// Each check reads the marker: the kernel reports every opening of it, and
// nothing else opens it while the watcher runs here.
class MarkerReads {
 public:
  explicit MarkerReads(const std::filesystem::path& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~MarkerReads() {
    if (fd_ >= 0) ::close(fd_);
  }
  MarkerReads(const MarkerReads&) = delete;
  MarkerReads& operator=(const MarkerReads&) = delete;
  bool valid() const { return fd_ >= 0 && watch_ >= 0; }
  // Waits for the next opening of the marker; when it was seen, or none at the
  // deadline.
  std::optional<std::chrono::steady_clock::time_point> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pending_ > 0) {
        --pending_;
        return std::chrono::steady_clock::now();
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::strcmp(event->name, "signed-out-at") == 0) ++pending_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
  int pending_ = 0;
};

// The n-th check comes at the earliest n times 1.5 s after the watcher starts,
// however fast the checks are: a lower bound on each, so load cannot break it.
TEST_F(Detection, TheWatcherChecksNoMoreOftenThanEveryOneAndAHalfSeconds) {
  open_main();
  // Another window keeps the application running after the main one has closed.
  ASSERT_TRUE(app_->handle().create_window(shell::WindowOptions{
      .label = "pelto-arena-1", .title = "t", .address = shell::PageAddress::external(kStart)}));
  // A marker that is no news: every check only reads it.
  LAST_SIGNED_OUT_SEEN = sign_out_elsewhere();
  MarkerReads reads(dir());
  ASSERT_TRUE(reads.valid());
  const auto started = std::chrono::steady_clock::now();
  auto watching = on_thread([main = shell::WeakWindow(main_window())] { watch_signed_out(main, kStart); });
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto seen = reads.next();
    ASSERT_TRUE(seen) << "no check";
    EXPECT_GE(*seen - started, n * 1500ms);
  }
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 0);
  fake_->user_close("main");
  EXPECT_EQ(watching.wait_for(10s), std::future_status::ready);
}

TEST_F(Detection, TheWatcherEndsWhenItsNavigationIsRefused) {
  open_main();
  sign_out_elsewhere();
  fake_->fail_next("navigate", "refused");
  auto watching = on_thread([main = shell::WeakWindow(main_window())] { watch_signed_out(main, kStart); });
  EXPECT_EQ(watching.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fake_->window("main"));  // the window itself stays
}

// The watcher is never joined and may outlive the event loop. It holds no part of
// the application while it waits, so that the application goes with its owner,
// on the owner's thread, and not later on the watcher's.
TEST_F(Detection, TheWatcherLeavesTheApplicationsTeardownToItsOwner) {
  open_main();
  // Goes with the application's managed state, on the thread that tears it down.
  struct TornDown {
    std::shared_ptr<std::promise<std::thread::id>> on;
    ~TornDown() { on->set_value(std::this_thread::get_id()); }
  };
  auto torn_down = std::make_shared<std::promise<std::thread::id>>();
  auto torn_down_on = torn_down->get_future();
  auto probe = std::make_shared<TornDown>();
  probe->on = torn_down;
  ASSERT_TRUE(app_->handle().state().manage(std::move(probe)));
  ASSERT_TRUE(start_sign_out_watcher(main_window(), kStart));
  stop();  // within the watcher's first period: it is waiting
  ASSERT_EQ(torn_down_on.wait_for(0s), std::future_status::ready) << "the watcher keeps the application";
  EXPECT_EQ(torn_down_on.get(), std::this_thread::get_id());
}

TEST_F(Detection, TheSetupStepAttachesTheWatcherAndTheFocusCheck) {
  start(kStart);
  ASSERT_EQ(running_sign_out_watchers(), 1);
  // With no focus change, the watcher finds the sign-out; its navigation is
  // refused, which ends it.
  sign_out_elsewhere();
  fake_->fail_next("navigate", "refused");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running_sign_out_watchers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running_sign_out_watchers(), 0);
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 1);

  // Now only the focus hook checks: at once, on the main thread, which goes on
  // while the clearing runs.
  sign_out_elsewhere();
  fake_->hold_clearing(true);
  fake_->fire("main", shell::WindowEventKind::Focused);
  EXPECT_TRUE(fake_->wait_held_clearings(1));
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
  fake_->finish_clearing();
  fake_->hold_clearing(false);
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{kStart}));
  // Losing the focus checks nothing; a gain with nothing new does nothing.
  sign_out_elsewhere();
  fake_->fire("main", shell::WindowEventKind::Unfocused);
  fake_->fire("main", shell::WindowEventKind::Resized);
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 2);
  fake_->fire("main", shell::WindowEventKind::Focused);
  fake_->fire("main", shell::WindowEventKind::Focused);
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 3);
}

TEST_F(Detection, WithTheSwitchOffTheSetupStepAttachesNeither) {
  ScopedEnv off("PELTO_SHARED_SIGNIN", "0");
  FdCapture log;
  start(kStart);
  EXPECT_EQ(running_sign_out_watchers(), 0);
  sign_out_elsewhere();
  fake_->fire("main", shell::WindowEventKind::Focused);
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 0);
  EXPECT_EQ(log.signin_lines(), (std::vector<std::string>{"[pelto-signin] start: off\n"}));
  // The window and its offline page hook are there all the same.
  EXPECT_EQ(fake_->window("main")->navigation_handlers, 1);
}

TEST_F(Detection, WithARecordTheMainWindowOpensTheHandOffAddressFirst) {
  store_record("user-1", kRefreshToken);
  api_->answer("/api/auth/refresh", {200, R"({"token":"access-1","refreshToken":"refresh-rotated-0123"})"});
  api_->answer("/api/sso/ticket", {200, R"({"ticket":")" + std::string(kTicket) + R"("})"});
  start(kStart);
  auto main = fake_->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.address.value,
            api_->base() + "/api/sso/session?ticket=" + std::string(kTicket) +
                "&next=%2Fapp%2Famber-tide-relay%3Fstandalone%3D1%26sv%3D1.0.0.11%26x%3D1");
  // The page's globals, the offline page and the checks keep the start address.
  ASSERT_EQ(main->options.init_scripts.size(), 1u);
  EXPECT_EQ(main->options.init_scripts[0].rfind("window.__PL_PANEL_URL=\"" + kStart + "\";", 0), 0u);
  EXPECT_EQ(main->navigation_handlers, 1);
  sign_out_elsewhere();
  fake_->fire("main", shell::WindowEventKind::Focused);
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{kStart}));
}

}  // namespace
}  // namespace pelto::signin
