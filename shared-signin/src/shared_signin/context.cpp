/*
 * Works out the sign-in directory from the environment and bundles it with the vault names, the
 * lock wait and an HTTP client into a SigninContext. The environment is read anew on every call,
 * so signin_dir and signin_dir_is_shared_temp agree only while those variables stay unchanged.
 */
#include "shared_signin/context.hpp"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pelto::signin {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

VaultIds vault_ids() { return {"ex.pelto.desktop.signin", "shared"}; }

std::string signin_dir_name(std::string_view home_bytes) {
  // The low 32 bits of FNV-1a-64; the other desktop applications use the same name.
  std::uint32_t h = 0x84222325u;
  // Unsigned arithmetic wraps modulo 2^32, which keeps just the low half of the 64-bit hash. With
  // no bytes the loop is skipped and the name is pelto-signin-84222325.
  for (unsigned char b : home_bytes) h = (h ^ b) * 0x1B3u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  return std::string("pelto-signin-") + hex;
}

std::filesystem::path signin_dir() {
  // Taken as raw bytes: the value need not be valid Unicode.
  if (const char* dir = non_empty_env("PELTO_SIGNIN_DIR")) return std::filesystem::path(dir);
  std::filesystem::path base;
  if (const char* runtime = non_empty_env("XDG_RUNTIME_DIR")) {
    base = runtime;
  } else {
    base = g_get_tmp_dir();
  }
  std::string_view home;
  if (const char* value = std::getenv("HOME")) {
    // A HOME that is not valid UTF-8 is hashed like an unset one, as the empty text.
    if (g_utf8_validate(value, -1, nullptr)) home = value;
  }
  return base / signin_dir_name(home);
}

bool signin_dir_is_shared_temp(const std::filesystem::path& dir) {
  if (non_empty_env("PELTO_SIGNIN_DIR") || non_empty_env("XDG_RUNTIME_DIR")) return false;
  return dir == signin_dir();
}

SigninContext make_signin_context() { return make_signin_context(signin_dir()); }

SigninContext make_signin_context(std::filesystem::path dir, std::string api_base, std::string ca_bundle,
                                  std::chrono::milliseconds lock_wait) {
  VaultIds ids = vault_ids();
  return SigninContext{std::move(ids.service), std::move(ids.user), std::move(dir), lock_wait,
                       signin_http_client(std::move(api_base), std::move(ca_bundle))};
}

}  // namespace pelto::signin
