#pragma once
// Maps a WebKitGTK load failure to the web error status numbers that the app's
// navigation hooks use (0 unknown, 12 cannot connect, 13 host name not resolved,
// 14 operation cancelled, ...). Pure: no display needed.
#include <gio/gio.h>

#include <optional>
#include <string_view>

namespace pelto::shell::gtk {

namespace web_error {
inline constexpr int kUnknown = 0;
inline constexpr int kCertificateCommonNameIsIncorrect = 1;
inline constexpr int kCertificateExpired = 2;
inline constexpr int kCertificateRevoked = 4;
inline constexpr int kCertificateIsInvalid = 5;
inline constexpr int kServerUnreachable = 6;
inline constexpr int kTimeout = 7;
inline constexpr int kConnectionAborted = 9;
inline constexpr int kConnectionReset = 10;
inline constexpr int kCannotConnect = 12;
inline constexpr int kHostNameNotResolved = 13;
inline constexpr int kOperationCanceled = 14;
inline constexpr int kValidAuthenticationCredentialsRequired = 17;
inline constexpr int kValidProxyAuthenticationRequired = 18;
}  // namespace web_error

// The status of a certificate failure, by its flags (the first flag that names a
// specific fault wins).
int tls_error_status(GTlsCertificateFlags flags);

// The status of a failed load: the error's domain and code, its message for the
// errors that carry their cause only as text, and the certificate flags when the
// failure was a TLS one (0 otherwise).
int web_error_status(GQuark domain, int code, std::string_view message, GTlsCertificateFlags tls_flags);

// A main document that the server answered with an HTTP error (400 and above)
// is a failed navigation: 17 for 401, 18 for 407, 0 (unknown) for any other.
// None for a status below 400 (the navigation succeeded).
std::optional<int> http_error_status(unsigned http_status);

}  // namespace pelto::shell::gtk
