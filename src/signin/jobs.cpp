#include "signin/jobs.hpp"

#include <string>

#include "platform/unicode.hpp"
#include "shared_signin/net.hpp"
#include "shared_signin/signout.hpp"
#include "shared_signin/store.hpp"
#include "signin/common.hpp"

namespace pelto::signin {
namespace {

tl::unexpected<std::string> code(std::string_view text) { return fail(std::string(text)); }

bool is_blank(std::string_view text) { return platform::unicode::trim_white_space(text).empty(); }

// The ticket exchanged, and the client session stored as the shared record,
// replacing whatever is stored. The lock is renewed before the request and before
// the store; one that another process has taken over meanwhile changes nothing.
Result<bool> exchange_and_store(const SigninContext& context, DeviceLock& lock, std::string_view ticket) {
  if (!lock.renew()) return code(kBusy);
  auto session = exchange_ticket(context.client, ticket);
  if (!session) return code(api_error_code(session.error()));
  auto record = new_shared_record(session->user_id, session->refresh_token);
  if (!record) return code(kNoVault);
  if (!lock.renew()) return code(kBusy);
  if (!store_shared_record(context, shared_record_json(*record))) return code(kNoVault);
  return true;
}

// The job's one line, written once the lock is released.
Result<bool> logged(std::string_view job, Result<bool> outcome) {
  if (outcome) {
    log_line(std::string(job) + ": shared record written");
  } else {
    log_line(std::string(job) + ": " + outcome.error());
  }
  return outcome;
}

}  // namespace

Result<bool> mint_shared_record(const std::filesystem::path& dir, std::string_view access_token) {
  const SigninContext context = operation_context(dir);
  auto outcome = [&]() -> Result<bool> {
    if (is_blank(access_token)) return code(kBadToken);
    // Held across both requests; released on every way out of this scope.
    auto lock = acquire_device_lock(context.dir, context.lock_wait);
    if (!lock) return code(kBusy);
    if (!lock->renew()) return code(kBusy);
    auto ticket = mint_ticket(context.client, access_token);
    if (!ticket) return code(api_error_code(ticket.error()));
    return exchange_and_store(context, *lock, *ticket);
  }();
  return logged("mint", std::move(outcome));
}

Result<bool> adopt_shared_ticket(const std::filesystem::path& dir, std::string_view ticket) {
  const SigninContext context = operation_context(dir);
  auto outcome = [&]() -> Result<bool> {
    if (is_blank(ticket)) return code(kBadTicket);
    auto lock = acquire_device_lock(context.dir, context.lock_wait);
    if (!lock) return code(kBusy);
    return exchange_and_store(context, *lock, ticket);
  }();
  return logged("adopt", std::move(outcome));
}

Result<bool> forget_shared_record(const std::filesystem::path& dir) {
  const SigninContext context = operation_context(dir);
  auto outcome = sign_out_everywhere(context);
  if (!outcome) {
    const std::string_view error = forget_error_code(outcome.error());
    log_line("forget: " + std::string(error));
    return code(error);
  }
  log_line(*outcome ? "forget: record removed" : "forget: no record");
  return *outcome;
}

}  // namespace pelto::signin
