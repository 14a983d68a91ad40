#include "signin/detection.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/url.hpp"
#include "shared_signin/store.hpp"
#include "signin/common.hpp"

namespace pelto::signin {
namespace {

std::atomic<int> g_running_watchers{0};

// Whether the main webview still answers. An open window whose page has no
// address yet is not gone.
bool still_there(const shell::Window& main) { return main.webview().url().has_value() || main.is_open(); }

}  // namespace

bool check_signed_out_elsewhere(const shell::Window& main, const std::string& start_address) {
  const std::int64_t marker = read_signed_out_at(signin_dir());
  // Two separate steps: a focus check and the watcher may both act on one marker,
  // which only repeats the same clearing.
  if (marker <= LAST_SIGNED_OUT_SEEN.load()) return still_there(main);
  LAST_SIGNED_OUT_SEEN.exchange(marker);
  log_line("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
  auto webview = main.webview();
  auto start = Url::parse(start_address);
  if (!start) {
    (void)webview.start_clearing_browsing_data(nullptr);
    return still_there(main);
  }
  auto sent = webview.clear_browsing_data_then_navigate(start->serialize());
  // A clearing that the engine has not ended in time refused nothing: the window
  // goes to the start once it ends, and the watcher goes on meanwhile.
  if (!sent && sent.error() == shell::kClearingTimedOutText) return still_there(main);
  return sent.has_value();
}

void watch_signed_out(const shell::WeakWindow& main, const std::string& start_address) {
  for (;;) {
    std::this_thread::sleep_for(kWatchPeriod);
    auto window = main.lock();
    if (!window || !check_signed_out_elsewhere(*window, start_address)) return;
  }
}

bool start_sign_out_watcher(const shell::Window& main, std::string start_address) {
  ++g_running_watchers;
  try {
    std::thread([window = shell::WeakWindow(main), start_address = std::move(start_address)] {
      watch_signed_out(window, start_address);
      --g_running_watchers;
    }).detach();
  } catch (const std::system_error&) {
    --g_running_watchers;
    return false;
  }
  return true;
}

int running_sign_out_watchers() { return g_running_watchers.load(); }

}  // namespace pelto::signin
