#pragma once
// Sign-out detection: a sign-out everywhere made since this process last acted on
// one (in another desktop application, the command-line sign-out, or this
// application's own pelto_signin_forget) clears this application's browsing data
// and returns the main window to its start address.
#include <chrono>
#include <string>

#include "shell/app.hpp"

namespace pelto::signin {

inline constexpr std::chrono::milliseconds kWatchPeriod{1500};

// Reads the marker without the lock and acts on one greater than
// LAST_SIGNED_OUT_SEEN: one log line, all browsing data cleared, then the main
// webview sent to start_address. False once the main webview is gone, or when the
// navigation was refused. Any thread: it asks only the window shell, which does
// the work on the main thread (there without waiting for the clearing).
bool check_signed_out_elsewhere(const shell::Window& main, const std::string& start_address);

// The watcher thread's body: a check every kWatchPeriod, the first one period
// after it starts, until a check answers false or the main window or the
// application is gone. It holds the window only while it checks.
void watch_signed_out(const shell::WeakWindow& main, const std::string& start_address);

// Starts an unnamed thread running watch_signed_out, never joined; false when no
// thread can be started. The thread keeps no hold on the application: its
// teardown stays with the main thread.
bool start_sign_out_watcher(const shell::Window& main, std::string start_address);
// How many watcher threads are running (counted from their start request).
int running_sign_out_watchers();

}  // namespace pelto::signin
