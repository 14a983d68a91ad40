#include "shared_signin/signout.hpp"

#include "shared_signin/net.hpp"
#include "shared_signin/store.hpp"

namespace pelto::signin {

std::string_view forget_error_code(ForgetError error) {
  switch (error) {
    case ForgetError::Busy:
      return "busy";
    case ForgetError::Vault:
      return "no-vault";
  }
  return "no-vault";
}

tl::expected<bool, ForgetError> sign_out_everywhere(const SigninContext& context) {
  auto lock = acquire_device_lock(context.dir, context.lock_wait);
  if (!lock) return tl::unexpected(ForgetError::Busy);
  auto loaded = load_shared_record(context);
  if (!loaded) return tl::unexpected(ForgetError::Vault);
  const bool had_record = loaded->has_value();
  if (had_record) logout_everywhere(context.client, (*loaded)->refresh_token);
  // The logout request has gone out even when the entry then stays. A request
  // slow enough to outlast the lock leaves the rest to the next holder.
  if (!lock->still_held()) return tl::unexpected(ForgetError::Busy);
  if (!delete_shared_record(context)) return tl::unexpected(ForgetError::Vault);
  // Written even without a record, so that the other applications see the sign-out.
  (void)write_signed_out_at(context.dir);
  return had_record;
}

}  // namespace pelto::signin
