#pragma once
// The sign-in commands' bodies. The dispatcher reads each command's inputs and
// makes the own-page test ("no") before it hands over; a body answers a boolean or
// an object, or fails with an answer code or "worker" (a job lost by the pool).
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/app.hpp"

namespace pelto::signin {

// The answer to a caller that is not the application's own page.
inline constexpr std::string_view kNotOwnPage = "no";

// pelto_signin_mint: false when the switch is off, else the mint job's answer.
asio::awaitable<Result<bool>> signin_mint(shell::TaskRuntime& tasks, std::string access);
// pelto_signin_share: the same with the adopt job.
asio::awaitable<Result<bool>> signin_share(shell::TaskRuntime& tasks, std::string ticket);
// pelto_signin_forget: false when the switch is off (nothing touched), else the
// forget job's answer.
asio::awaitable<Result<bool>> run_forget_job(shell::TaskRuntime& tasks);
// pelto_signin_forget_here: run_forget_job; unless that failed, this process takes
// the new marker as seen, and the caller's webview is cleared and then sent to
// builtin_start (the built-in start address, never one from the command line). A
// clearing that the engine has not ended within shell::kClearingBound fails the
// command with shell::kClearingTimedOutText.
asio::awaitable<Result<bool>> signin_forget_here(shell::TaskRuntime& tasks, shell::Webview caller,
                                                 std::string builtin_start);
// pelto_signin_state, inline on the main thread: {"signed_in": bool}, read without
// the lock; false when the switch is off or the store fails.
nlohmann::json signin_state();

}  // namespace pelto::signin
