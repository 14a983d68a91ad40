/*
 * Checks two pure mappings with tables of cases: a load failure's domain, code, text and
 * certificate flags to a status number, and an HTTP status to an optional one. Each row goes
 * straight into the function under test, so no web view, network or main loop is needed. The rows
 * share no state and their order does not matter. WebKit is included for the error domains and
 * codes that the rows name.
 */
#include "web_error.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace pelto::shell::gtk {
namespace {

struct Case {
  const char* name;
  // A row may give 0 here when its certificate flags are set, since the flags are judged before
  // the domain is looked at.
  GQuark domain;
  int code;
  // Never null, as it is passed on as a std::string_view; empty where the text plays no part. It
  // decides the status only where domain and code leave it open: G_IO_ERROR_FAILED with "Could not
  // resolve host" gives 13 through the letters "resolv".
  const char* message;
  // Plain unsigned, so that a row can hold several flags joined with |; the loop casts it back to
  // the flags type.
  unsigned tls;
  // Written as a bare number rather than a web_error constant, so that a changed constant fails
  // here.
  int status;
};

TEST(WebErrorStatus, MapsFailuresToStatusNumbers) {
  const auto none = 0u;
  // Filled at run time, not constexpr: the GLib and WebKit domains are quarks that come from
  // function calls.
  const Case cases[] = {
      // as WebKitGTK 2.50 reports them (observed in the end-to-end sandbox)
      {"refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED,
       "Could not connect to app.pelto.test: Connection refused", none, 12},
      {"unresolved", G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE,
       "Error resolving “nohost.invalid”: Temporary failure in name resolution", none, 13},
      {"not found", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Name or service not known", none, 13},
      {"timeout", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Socket I/O timed out", none, 7},
      {"reset", G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "Connection reset by peer", none, 10},
      {"unreachable", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "Network is unreachable", none, 6},
      // stop_loading and a load superseded by a newer one
      {"cancelled", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "Load request cancelled", none, 14},
      // a peer that accepts and never completes the TLS handshake
      {"hung handshake", G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled", none, 7},
      {"superseded", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
       "Frame load was interrupted", none, 14},
      {"an address the webview will not show", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI,
       "Cannot show URI", none, 14},
      {"a scheme the engine does not load", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL,
       "Unsupported URI scheme", none, 14},
      {"other policy", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FAILED, "Policy failed", none, 0},
      // soup failures that come through only as text
      {"transport refused", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, "Connection refused", none,
       12},
      {"transport timeout", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, "Connection timed out",
       none, 7},
      {"io failed resolve", G_IO_ERROR, G_IO_ERROR_FAILED, "Could not resolve host", none, 13},
      {"io failed aborted", G_IO_ERROR, G_IO_ERROR_FAILED, "Software caused connection abort", none, 9},
      {"transport other", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, "Something odd", none, 0},
      // the words in any case of their letters
      {"capitals", G_IO_ERROR, G_IO_ERROR_FAILED, "CONNECTION REFUSED", none, 12},
      {"mixed case", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, "Name Or Service Not Known", none,
       13},
      {"unknown domain", g_quark_from_static_string("x-other"), 3, "", none, 0},
      // certificate failures by their flags, whatever the error says
      {"bad identity", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "", G_TLS_CERTIFICATE_BAD_IDENTITY, 1},
      {"expired", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, "", G_TLS_CERTIFICATE_EXPIRED, 2},
      {"revoked", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, "", G_TLS_CERTIFICATE_REVOKED, 4},
      {"unknown ca", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, "", G_TLS_CERTIFICATE_UNKNOWN_CA, 5},
      {"identity beats ca", 0, 0, "", G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY, 1},
      {"generic", 0, 0, "", G_TLS_CERTIFICATE_GENERIC_ERROR, 5},
      {"tls error without flags", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "", none, 5},
      {"reset in handshake", G_TLS_ERROR, G_TLS_ERROR_NOT_TLS,
       "Peer failed to perform TLS handshake: Error sending data: Connection reset by peer", none, 10},
      {"other handshake failure", G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, "TLS handshake failed", none, 0},
  };
  for (const auto& c : cases) {
    // The row's name is printed on a failure, and the remaining rows still run.
    EXPECT_EQ(web_error_status(c.domain, c.code, c.message, GTlsCertificateFlags(c.tls)), c.status) << c.name;
  }
}

TEST(HttpErrorStatus, AnErrorReplyIsAFailedNavigation) {
  const struct {
    unsigned http;
    // Empty and 0 are different results: 399 must give no status at all, while 400 must give 0, a
    // failure of unknown kind. Comparing the optionals keeps the two apart.
    std::optional<int> status;
  } cases[] = {
      // not an error reply: the navigation succeeded
      {0, std::nullopt},
      {200, std::nullopt},
      {204, std::nullopt},
      {302, std::nullopt},
      {399, std::nullopt},
      // the two with a status of their own
      {401, 17},
      {407, 18},
      // every other client or server error is unknown
      {400, 0},
      {403, 0},
      {404, 0},
      {408, 0},
      {429, 0},
      {500, 0},
      {502, 0},
      {503, 0},
      {599, 0},
      {999, 0},
  };
  // These rows have no name, so the HTTP status itself tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(http_error_status(c.http), c.status) << c.http;
}

}  // namespace
}  // namespace pelto::shell::gtk
