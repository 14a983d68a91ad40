#pragma once
// The shared sign-in at start: the hand-off that lets the main window open signed
// in, and the two command-line modes.
#include <cstdio>
#include <string>
#include <string_view>

namespace pelto::signin {

// Why the hand-off did not take place; the text is logged.
enum class StartSigninReason { NoRecord, Refused, Offline, Busy, NoVault };
std::string_view start_signin_reason_text(StartSigninReason reason);

// The main window's first address: the platform's session hand-off address when a
// stored record could be refreshed and turned into a ticket, else start_address.
// Reads the switch itself, sets LAST_SIGNED_OUT_SEEN to the marker found, writes
// one log line and never fails. Runs on the main thread before any window exists.
std::string startup_signin_handoff(const std::string& start_address);

// --pelto-signin-state: "shared sign-in: signed in" or "... signed out" on out;
// exit code 0. Takes no lock, sends nothing.
int run_state_mode(std::FILE* out);
// --pelto-signout: signs out everywhere. "shared sign-in: signed out (record
// removed|no record)" on out and 0, or "shared sign-in: sign-out failed
// (busy|no-vault)" on err and 2.
int run_signout_mode(std::FILE* out, std::FILE* err);

}  // namespace pelto::signin
