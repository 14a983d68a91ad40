#pragma once
// Signing out everywhere: the record's refresh token is signed out with the
// platform, the credential entry goes, and the sign-out marker rises so that every
// running desktop application of the platform on this machine notices.
#include <string_view>
#include <tl/expected.hpp>

#include "shared_signin/context.hpp"

namespace pelto::signin {

enum class ForgetError {
  Busy,   // the device lock was not taken within the lock wait
  Vault,  // the credential store could not be read, or its entry not deleted
};

// "busy" or "no-vault".
std::string_view forget_error_code(ForgetError error);

// Under the device lock: loads the record, sends the logout request for a valid
// one (its outcome does not matter), deletes the entry and writes the marker (a
// failed write is ignored). A lock lost before the logout is "busy" with nothing
// sent; one lost while the logout was out is taken anew to finish the sign-out,
// and is "busy" only when that cannot be done within the lock wait. Answers
// whether a valid record was loaded. Writes no log line.
tl::expected<bool, ForgetError> sign_out_everywhere(const SigninContext& context);

}  // namespace pelto::signin
