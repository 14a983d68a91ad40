#include "signin/startup.hpp"

#include <tl/expected.hpp>

#include "shared_signin/net.hpp"
#include "shared_signin/signout.hpp"
#include "shared_signin/store.hpp"
#include "shared_signin/url.hpp"
#include "signin/common.hpp"

namespace pelto::signin {
namespace {

using Reason = StartSigninReason;

tl::unexpected<Reason> because(Reason reason) { return tl::unexpected(reason); }

// A refusal means the record is no good anywhere: it goes for every application,
// unless another process has taken the lock over meanwhile.
Reason after_request_failure(const SigninContext& context, DeviceLock& lock, ApiErrorKind kind) {
  if (kind != ApiErrorKind::refused) return Reason::Offline;
  if (!lock.renew()) return Reason::Busy;
  (void)delete_shared_record(context);
  return Reason::Refused;
}

// Under the device lock, renewed before each request and each change: the record
// refreshed, its new refresh token stored, and a ticket for the new access token
// in the hand-off address.
tl::expected<std::string, Reason> handoff_address(const SigninContext& context,
                                                  const std::string& start_address) {
  auto lock = acquire_device_lock(context.dir, context.lock_wait);
  if (!lock) return because(Reason::Busy);
  auto loaded = load_shared_record(context);
  if (!loaded) return because(Reason::NoVault);
  if (!*loaded) return because(Reason::NoRecord);
  const SharedRecord& record = **loaded;

  if (!lock->renew()) return because(Reason::Busy);
  auto refreshed = refresh_session(context.client, record.refresh_token);
  if (!refreshed) return because(after_request_failure(context, *lock, refreshed.error()));
  // Rotated before any ticket is asked for: the old refresh token is spent now.
  auto rotated = new_shared_record(record.user_id, refreshed->refresh_token);
  if (!rotated) return because(Reason::NoVault);
  if (!lock->renew()) return because(Reason::Busy);
  if (!store_shared_record(context, shared_record_json(*rotated))) return because(Reason::NoVault);

  if (!lock->renew()) return because(Reason::Busy);
  auto ticket = mint_ticket(context.client, refreshed->access_token);
  if (!ticket) return because(after_request_failure(context, *lock, ticket.error()));
  return handoff_url(context.client.api_base(), *ticket, sanitize_next_path(start_address));
}

}  // namespace

std::string_view start_signin_reason_text(StartSigninReason reason) {
  switch (reason) {
    case Reason::NoRecord:
      return "no-record";
    case Reason::Refused:
      return "refused";
    case Reason::Offline:
      return "offline";
    case Reason::Busy:
      return "busy";
    case Reason::NoVault:
      return "no-vault";
  }
  return "no-vault";
}

std::string startup_signin_handoff(const std::string& start_address) {
  if (!shared_signin_enabled()) {
    log_line("start: off");
    return start_address;
  }
  const SigninContext context = operation_context(signin_dir());
  // Sign-outs from before this start are not this process's to act on.
  LAST_SIGNED_OUT_SEEN.exchange(read_signed_out_at(context.dir));
  auto address = handoff_address(context, start_address);
  if (!address) {
    log_line("start: own sign-in (" + std::string(start_signin_reason_text(address.error())) + ")");
    return start_address;
  }
  log_line("start: shared session \u2192 ticket hand-off");
  return std::move(*address);
}

int run_state_mode(std::FILE* out) {
  const SigninContext context = operation_context(signin_dir());
  auto loaded = load_shared_record(context);
  const bool signed_in = loaded && loaded->has_value();
  std::fprintf(out, "shared sign-in: %s\n", signed_in ? "signed in" : "signed out");
  std::fflush(out);
  return 0;
}

int run_signout_mode(std::FILE* out, std::FILE* err) {
  const SigninContext context = operation_context(signin_dir());
  auto outcome = sign_out_everywhere(context);
  if (!outcome) {
    std::fprintf(err, "shared sign-in: sign-out failed (%s)\n",
                 std::string(forget_error_code(outcome.error())).c_str());
    std::fflush(err);
    return 2;
  }
  std::fprintf(out, "shared sign-in: signed out (%s)\n", *outcome ? "record removed" : "no record");
  std::fflush(out);
  return 0;
}

}  // namespace pelto::signin
