#pragma once
// The argument of every sign-in operation. Each job, command and start-up step
// builds a fresh one; a context is never cached or shared between threads.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "shared_signin/net.hpp"

namespace pelto::signin {

inline constexpr std::chrono::milliseconds kLockWait{3000};

struct SigninContext {
  std::string service;
  std::string user;
  std::filesystem::path dir;
  std::chrono::milliseconds lock_wait{kLockWait};
  HttpClient client;
};

struct VaultIds {
  std::string service;
  std::string user;
};

// ("ex.pelto.desktop.signin", "shared").
VaultIds vault_ids();

// The sign-in directory: $PELTO_SIGNIN_DIR itself when set and not empty, else
// "pelto-signin-<hash of $HOME>" under $XDG_RUNTIME_DIR or the temporary folder.
// Reads the environment, never fails, creates nothing.
std::filesystem::path signin_dir();

// True when `dir` is the sign-in directory in the shared temporary folder: neither
// PELTO_SIGNIN_DIR nor XDG_RUNTIME_DIR is set, and `dir` is what signin_dir gives.
// Anyone can compute that name, so it is used only when it is safe (see store).
bool signin_dir_is_shared_temp(const std::filesystem::path& dir);

// "pelto-signin-" and the 32-bit hash of the bytes of HOME (none when unset).
std::string signin_dir_name(std::string_view home_bytes);

// The product's context: the environment's directory, a 3 s lock wait and the
// build's API base.
SigninContext make_signin_context();
// An explicit context, for tests and for callers that were handed the directory.
SigninContext make_signin_context(std::filesystem::path dir, std::string api_base = default_api_base(),
                                  std::string ca_bundle = {},
                                  std::chrono::milliseconds lock_wait = kLockWait);

}  // namespace pelto::signin
