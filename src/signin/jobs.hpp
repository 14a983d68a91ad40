#pragma once
// The sign-in jobs: blocking units of work that change the shared record under the
// device lock, each writing exactly one log line. They run on the task runtime's
// blocking pool (the commands) and never on the main thread.
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace pelto::signin {

// Answer codes; the commands hand them to the page unchanged.
inline constexpr std::string_view kBadToken = "bad-token";
inline constexpr std::string_view kBadTicket = "bad-ticket";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kNoVault = "no-vault";

// The access token (sent untrimmed; only its blankness is judged trimmed) for a
// ticket, the ticket for a client session, the session as the shared record.
// True, or an answer code: "bad-token", "busy", "refused", "unavailable",
// "bad-reply", "no-vault".
Result<bool> mint_shared_record(const std::filesystem::path& dir, std::string_view access_token);

// The same from a ticket that the page holds: "bad-ticket" instead of "bad-token".
Result<bool> adopt_shared_ticket(const std::filesystem::path& dir, std::string_view ticket);

// Signs out everywhere: whether a valid record was removed, or "busy" / "no-vault".
Result<bool> forget_shared_record(const std::filesystem::path& dir);

}  // namespace pelto::signin
