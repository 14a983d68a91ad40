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

namespace {

// The lock renewed, or, when another process took it over meanwhile, taken anew
// within the lock wait.
bool renew_or_retake(tl::expected<DeviceLock, LockFailure>& lock, const SigninContext& context) {
  if (lock->renew()) return true;
  lock->release();  // leaves the file of the process that took it over
  lock = acquire_device_lock(context.dir, context.lock_wait);
  return lock.has_value();
}

}  // namespace

tl::expected<bool, ForgetError> sign_out_everywhere(const SigninContext& context) {
  auto lock = acquire_device_lock(context.dir, context.lock_wait);
  if (!lock) return tl::unexpected(ForgetError::Busy);
  auto loaded = load_shared_record(context);
  if (!loaded) return tl::unexpected(ForgetError::Vault);
  const bool had_record = loaded->has_value();
  // Judged before the logout: a lock lost by now sends nothing and changes nothing.
  if (!lock->renew()) return tl::unexpected(ForgetError::Busy);
  if (had_record) {
    logout_everywhere(context.client, (*loaded)->refresh_token);
    // Once the logout has gone out, the stored token is dead for every
    // application: the sign-out is finished even when the request outlasted the
    // lock, under the lock taken anew.
    if (!renew_or_retake(lock, context)) return tl::unexpected(ForgetError::Busy);
  }
  if (!delete_shared_record(context)) return tl::unexpected(ForgetError::Vault);
  // Written even without a record, so that the other applications see the
  // sign-out; a marker that cannot be written (nor its lock kept) is left as it was.
  if (renew_or_retake(lock, context)) (void)write_signed_out_at(context.dir);
  return had_record;
}

}  // namespace pelto::signin
