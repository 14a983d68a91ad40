#include "web_error.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

#include "platform/unicode.hpp"

namespace pelto::shell::gtk {
namespace {

// Whether text holds the lower-case word in any case of its ASCII letters.
bool contains(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return platform::unicode::ascii_lower(a) == b; });
  return it != text.end();
}

int io_error_status(int code) {
  switch (code) {
    case G_IO_ERROR_CANCELLED:
      // WebKit reports its own cancellations (stop, a newer load) as
      // WEBKIT_NETWORK_ERROR_CANCELLED. GIO's CANCELLED reaches the page only
      // when the network stack gave up on a peer that never answered (a TLS
      // handshake that hangs ends so after about ten seconds): a timeout, not a
      // superseded load, or a host that hangs would never get the offline page.
      return web_error::kTimeout;
    case G_IO_ERROR_CONNECTION_REFUSED:
      return web_error::kCannotConnect;
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return web_error::kServerUnreachable;
    case G_IO_ERROR_TIMED_OUT:
      return web_error::kTimeout;
    case G_IO_ERROR_CONNECTION_CLOSED:  // also BROKEN_PIPE; ECONNRESET arrives as this
      return web_error::kConnectionReset;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return web_error::kHostNameNotResolved;
    default:
      return web_error::kUnknown;
  }
}

// libsoup hands some socket failures through with only the system's text (the
// code is then G_IO_ERROR_FAILED or WebKit's TRANSPORT), so the text decides.
int status_from_text(std::string_view message) {
  if (contains(message, "refused")) return web_error::kCannotConnect;
  if (contains(message, "resolv") || contains(message, "name or service not known") ||
      contains(message, "no address associated"))
    return web_error::kHostNameNotResolved;
  if (contains(message, "timed out") || contains(message, "timeout")) return web_error::kTimeout;
  if (contains(message, "reset")) return web_error::kConnectionReset;
  if (contains(message, "abort")) return web_error::kConnectionAborted;
  if (contains(message, "unreachable")) return web_error::kServerUnreachable;
  return web_error::kUnknown;
}

}  // namespace

int tls_error_status(GTlsCertificateFlags flags) {
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return web_error::kCertificateCommonNameIsIncorrect;
  if (flags & G_TLS_CERTIFICATE_EXPIRED) return web_error::kCertificateExpired;
  if (flags & G_TLS_CERTIFICATE_REVOKED) return web_error::kCertificateRevoked;
  return web_error::kCertificateIsInvalid;
}

int web_error_status(GQuark domain, int code, std::string_view message, GTlsCertificateFlags tls_flags) {
  if (tls_flags != 0) return tls_error_status(tls_flags);
  if (domain == WEBKIT_NETWORK_ERROR) {
    if (code == WEBKIT_NETWORK_ERROR_CANCELLED) return web_error::kOperationCanceled;
    // A link to a scheme the engine does not load (mailto:, tel:, an app's own):
    // the page that held the link stays; nothing failed to reach the host.
    if (code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) return web_error::kOperationCanceled;
    return status_from_text(message);
  }
  if (domain == WEBKIT_POLICY_ERROR) {
    // The load was superseded (a newer navigation, or a download took it over).
    if (code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
      return web_error::kOperationCanceled;
    // An address the webview will not show; the current page stays.
    if (code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) return web_error::kOperationCanceled;
    return web_error::kUnknown;
  }
  if (domain == G_RESOLVER_ERROR) return web_error::kHostNameNotResolved;
  if (domain == G_IO_ERROR) {
    const int status = io_error_status(code);
    return status != web_error::kUnknown ? status : status_from_text(message);
  }
  if (domain == G_TLS_ERROR) {
    if (code == G_TLS_ERROR_BAD_CERTIFICATE) return web_error::kCertificateIsInvalid;
    // A peer that drops the connection during the handshake arrives as a TLS
    // error (NOT_TLS) whose text names the socket failure.
    return status_from_text(message);
  }
  return status_from_text(message);
}

std::optional<int> http_error_status(unsigned http_status) {
  if (http_status < 400) return std::nullopt;
  if (http_status == 401) return web_error::kValidAuthenticationCredentialsRequired;
  if (http_status == 407) return web_error::kValidProxyAuthenticationRequired;
  return web_error::kUnknown;
}

}  // namespace pelto::shell::gtk
