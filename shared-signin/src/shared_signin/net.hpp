#pragma once
// The client of the platform's sign-in API: one blocking HTTPS client with fixed
// settings and the requests that the shared sign-in sends.
//
// A client is used by the thread that built it; requests run one after another and
// none is retried.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace pelto::signin {

enum class ApiErrorKind {
  refused,      // 401 or 403
  unavailable,  // not sent, no head in time, or any other non-2xx status
  bad_reply,    // 2xx, but the body is late, not JSON, or lacks a needed member
};

// "refused", "unavailable" or "bad-reply": the answer code that the callers give.
std::string_view api_error_code(ApiErrorKind kind);

template <class T>
using ApiResult = tl::expected<T, ApiErrorKind>;

struct ClientSession {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

struct RefreshedSession {
  std::string access_token;
  std::string refresh_token;
};

// "https://" and the build's application host: the origin of every request.
std::string default_api_base();

struct CurlHandleDeleter {
  void operator()(void* handle) const;
};

// The handle and its settings are made at the first use, not when the client is:
// a context whose requests are never sent (a start without a stored record)
// costs neither the TLS library's start nor its memory.
class HttpClient {
 public:
  const std::string& api_base() const { return api_base_; }
  // Deadlines of a request: until the reply's head, counted from the start, and for
  // a 2xx reply until the end of the body, counted from the start of the body.
  std::chrono::milliseconds head_timeout() const {
    build();
    return head_timeout_;
  }
  std::chrono::milliseconds body_timeout() const {
    build();
    return body_timeout_;
  }
  // False when the fixed settings could not be applied and the defaults serve, or
  // when libcurl cannot be loaded (the deadlines are then 0: nothing is sent).
  bool has_fixed_settings() const {
    build();
    return fixed_settings_;
  }

  // A fresh transfer handle carrying the client's settings (a CURL*).
  void* new_transfer() const;

 private:
  friend HttpClient signin_http_client(std::string api_base, std::string ca_bundle);
  void build() const;
  mutable std::unique_ptr<void, CurlHandleDeleter> prototype_;
  std::string api_base_;
  std::string user_agent_;
  std::string ca_bundle_;
  mutable std::chrono::milliseconds head_timeout_{};
  mutable std::chrono::milliseconds body_timeout_{};
  mutable bool fixed_settings_ = false;
};

inline constexpr std::string_view kUserAgent = "PeltoDesktop-Signin/0.1.0";

// The sign-in client: 4 s to connect, 8 s until the reply's head, 8 s more for a
// 2xx body, the User-Agent above. When those settings cannot be applied, a client
// with the library's defaults (30 s in all) serves instead; when not even that can
// be built the process stops. When libcurl itself cannot be loaded (at the first
// request), every request is unavailable and the cause is logged once.
// `ca_bundle`, when not empty, replaces the system's trusted authorities; only
// tests set it.
HttpClient signin_http_client(std::string api_base = default_api_base(), std::string ca_bundle = {});

namespace detail {
// The file name under which libcurl is opened ("libcurl.so.4"). Only tests set it,
// before the process's first request.
void set_https_library_for_tests(std::string file_name);
}  // namespace detail

// What came back from the API: the status, and for a 2xx reply the body and whether
// it was read completely within its deadline.
struct ApiReply {
  long status = 0;
  std::string body;
  bool body_complete = false;
};

ApiResult<nlohmann::json> read_api_reply(const ApiReply& reply);

// The members that each endpoint needs from its reply's JSON value: bad_reply when
// one is missing or of another type, a ticket is shorter than 16 bytes, or the
// user id is empty. A value that is not an object has no members.
ApiResult<RefreshedSession> read_refresh_reply(const nlohmann::json& value);
ApiResult<std::string> read_ticket_reply(const nlohmann::json& value);
ApiResult<ClientSession> read_client_session_reply(const nlohmann::json& value);

// True when every byte may stand in an HTTP header value: visible ASCII, blank and
// horizontal tab. Control characters (a line feed among them) and non-ASCII are not.
bool is_header_value_text(std::string_view text);

// The request bodies: compact JSON, keys in byte order. Nothing when a text is not
// UTF-8, which no JSON string can carry; such a request is never sent.
std::optional<std::string> refresh_body(std::string_view refresh_token);
std::string ticket_body();
std::optional<std::string> exchange_body(std::string_view ticket);
std::optional<std::string> logout_body(std::string_view refresh_token);

// "/api/auth/refresh": the access token and the new refresh token.
ApiResult<RefreshedSession> refresh_session(const HttpClient& client, std::string_view refresh_token);
// "/api/sso/ticket" with the access token as Bearer credential, untrimmed. A token
// that cannot stand in a header sends nothing and gives unavailable.
ApiResult<std::string> mint_ticket(const HttpClient& client, std::string_view access_token);
// "/api/sso/client-session": the ticket, as given, for a client session.
ApiResult<ClientSession> exchange_ticket(const HttpClient& client, std::string_view ticket);
// "/api/auth/logout" everywhere; its outcome is dropped.
void logout_everywhere(const HttpClient& client, std::string_view refresh_token);

}  // namespace pelto::signin
