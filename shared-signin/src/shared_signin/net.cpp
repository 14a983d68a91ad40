/*
 * Sends the sign-in API's POST requests over libcurl and turns the replies into typed values or
 * one of three error kinds. A request function builds its JSON body, post runs the transfer on a
 * copy of the client's prototype handle, read_api_reply judges the status and parses the body, and
 * a reader picks out the members; logout stops after post. The table of libcurl functions is
 * filled once and shared by the whole process, while a prototype belongs to one client and is
 * built at its first use.
 */
#include "shared_signin/net.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "pelto/build_config.hpp"
#include "shared_signin/text.hpp"

namespace pelto::signin {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs inside the head deadline, not before it: a connection made after 3.5 s leaves 4.5 s of the
// 8 s for the reply's head.
constexpr std::chrono::milliseconds kConnectTimeout{4000};
constexpr std::chrono::milliseconds kHeadTimeout{8000};
constexpr std::chrono::milliseconds kBodyTimeout{8000};
// The library's own default: one total limit and nothing else.
constexpr std::chrono::milliseconds kDefaultTotalTimeout{30000};
// How often a running transfer looks at its deadlines.
constexpr int kPollMs = 25;
// No reply of the sign-in API comes near this; a larger body is a bad reply.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "[pelto-signin] fatal: %s\n", what);
  std::abort();
}

// libcurl is opened at the first request rather than linked: linked, it and the TLS,
// LDAP, SSH and RTMP libraries that come with it are loaded and relocated at every
// start, about 1.5 MiB of the idle process, for requests that most starts never send.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_duphandle) easy_duphandle;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_cleanup) multi_cleanup;
};

// The library's ABI has been 4 since 2006, through every 7.x and 8.x release.
static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8);

std::string& curl_library_name() {
  static std::string name = "libcurl.so.4";
  return name;
}

// Looks up one symbol and stores it with the type of the table's field. On failure the field is
// null and why names the symbol; the && chain in load_curl stops there, so why tells the first one
// missing.
template <class Function>
bool resolve(void* library, const char* name, Function& function, std::string& why) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (!function) why = curl_library_name() + " has no " + name;
  return function != nullptr;
}

std::optional<Curl> load_curl(std::string& why) {
  // RTLD_NOW makes unresolved references fail here, where the error can be reported, instead of at
  // a later call into the library.
  void* library = dlopen(curl_library_name().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    why = error ? error : curl_library_name();
    return std::nullopt;
  }
  Curl c{};
  const bool resolved = resolve(library, "curl_global_init", c.global_init, why) &&
                        resolve(library, "curl_easy_init", c.easy_init, why) &&
                        resolve(library, "curl_easy_setopt", c.easy_setopt, why) &&
                        resolve(library, "curl_easy_getinfo", c.easy_getinfo, why) &&
                        resolve(library, "curl_easy_reset", c.easy_reset, why) &&
                        resolve(library, "curl_easy_duphandle", c.easy_duphandle, why) &&
                        resolve(library, "curl_easy_cleanup", c.easy_cleanup, why) &&
                        resolve(library, "curl_slist_append", c.slist_append, why) &&
                        resolve(library, "curl_slist_free_all", c.slist_free_all, why) &&
                        resolve(library, "curl_multi_init", c.multi_init, why) &&
                        resolve(library, "curl_multi_add_handle", c.multi_add_handle, why) &&
                        resolve(library, "curl_multi_remove_handle", c.multi_remove_handle, why) &&
                        resolve(library, "curl_multi_perform", c.multi_perform, why) &&
                        resolve(library, "curl_multi_info_read", c.multi_info_read, why) &&
                        resolve(library, "curl_multi_poll", c.multi_poll, why) &&
                        resolve(library, "curl_multi_cleanup", c.multi_cleanup, why);
  if (!resolved) {
    dlclose(library);
    return std::nullopt;
  }
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    why = "the HTTPS client cannot be initialised";
    return std::nullopt;  // kept open: a failed start may have left handlers behind
  }
  return c;
}

// Opened, resolved and initialised once. Where that fails (no libcurl on the
// machine, one too old), the cause is logged once and every request is
// unavailable: a page's mint or the start-up hand-off must not end the shell.
const Curl* curl() {
  // A function-local static is initialised once even when several threads arrive together, and an
  // empty result is kept too: a failed load is not tried again.
  static const std::optional<Curl> loaded = [] {
    std::string why;
    auto c = load_curl(why);
    if (!c) {
      std::fprintf(stderr, "[pelto-signin] the HTTPS client cannot be loaded: %s\n", why.c_str());
      std::fflush(stderr);
    }
    return c;
  }();
  return loaded ? &*loaded : nullptr;
}

// Only ever made through a loaded library, so it is there to free them.
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl()->multi_cleanup(multi); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl()->slist_free_all(list); }
};

// State that the two callbacks write and post reads. It lives on post's stack, and the callbacks
// run inside libcurl's calls on the same thread, so no lock is needed. status and body_start mean
// something only once head_done is true.
struct Transfer {
  CURL* easy = nullptr;
  Clock::time_point start;
  Clock::time_point body_start;
  bool head_done = false;
  long status = 0;
  bool want_body = true;
  std::string body;
  bool body_too_big = false;
};

// libcurl calls this once per header line, the blank line that ends a header block included. An
// interim reply such as 100 has its own blank line and is passed over: with 100 followed by 200,
// only the second blank line sets head_done and starts the body's clock.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->head_done) return length;  // trailers
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl()->easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      // Recorded before the return of 0 below, which makes libcurl fail the transfer with a write
      // error. post goes by head_done and not by that result, so a 404 still arrives as status
      // 404.
      transfer->head_done = true;
      transfer->status = code;
      transfer->body_start = Clock::now();
      // Only a wanted 2xx body is read; ending the transfer here leaves the rest unread.
      if (code > 299 || !transfer->want_body) return 0;
    }
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Checked before appending, over the sum of all chunks, so the stored body never exceeds the
  // limit: 1048576 bytes pass, one more ends the transfer and the reply counts as incomplete.
  if (transfer->body.size() + length > kMaxBodyBytes) {
    transfer->body_too_big = true;
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

// Each step runs only while the earlier ones succeeded; after a failure build resets the handle.
// libcurl copies these strings, so the handle does not depend on the caller's.
bool set_fixed_settings(const Curl& c, CURL* easy, const std::string& user_agent,
                        const std::string& ca_bundle) {
  bool ok = c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok &&
       c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count())) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK;
  // Behind a tunnelling proxy, the proxy's own 200 to CONNECT would otherwise reach on_header and
  // be taken for the head of the API's reply.
  ok = ok && c.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  if (!ca_bundle.empty()) ok = ok && c.easy_setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str()) == CURLE_OK;
  return ok;
}

void set_default_settings(const Curl& c, CURL* easy, const std::string& ca_bundle) {
  // Best effort: these are the client's defaults, which serve whatever fails here.
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  c.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kDefaultTotalTimeout.count()));
  c.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!ca_bundle.empty()) c.easy_setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str());
}

// Sends a POST of `body` to the API and waits for the reply's head and, for a 2xx
// reply, its body, each within its own deadline.
ApiResult<ApiReply> post(const HttpClient& client, std::string_view path, const std::string& body,
                         const std::string* authorization, bool want_body = true) {
  std::unique_ptr<void, CurlHandleDeleter> handle(client.new_transfer());
  CURL* easy = static_cast<CURL*>(handle.get());
  if (!easy) return tl::unexpected(ApiErrorKind::unavailable);  // no library, among others
  const Curl& c = *curl();

  curl_slist* list = c.slist_append(nullptr, "Content-Type: application/json");
  // headers owns the first node. Later appends extend the same list and return that node, and a
  // failed append returns null without freeing anything, so the list is released on every path.
  std::unique_ptr<curl_slist, CurlListDeleter> headers(list);
  // No "Expect: 100-continue" round trip before the body.
  if (list) list = c.slist_append(list, "Expect:");
  std::string authorization_line;
  if (list && authorization) {
    authorization_line = "Authorization: " + *authorization;
    list = c.slist_append(list, authorization_line.c_str());
  }
  if (!list) return tl::unexpected(ApiErrorKind::unavailable);

  Transfer transfer;
  transfer.easy = easy;
  transfer.want_body = want_body;
  const std::string url = client.api_base() + std::string(path);
  bool ok = c.easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK;
  ok = ok &&
       c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
  // libcurl keeps this pointer and does not copy the bytes, so body must outlive the transfer. The
  // size is set separately, so the length does not hang on a terminating NUL.
  ok = ok && c.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  ok = ok && c.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (!ok) return tl::unexpected(ApiErrorKind::unavailable);

  // The multi interface runs the transfer in small steps, which lets the loop below apply separate
  // deadlines to head and body; a single easy_perform would block until the end.
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(c.multi_init());
  if (!multi || c.multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return tl::unexpected(ApiErrorKind::unavailable);
  }

  transfer.start = Clock::now();
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (c.multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    // Results are collected before the deadlines are looked at, so a transfer that completes in
    // this round counts as finished even when its time has just run out.
    while (CURLMsg* message = c.multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    const auto now = Clock::now();
    if (!transfer.head_done && now - transfer.start >= client.head_timeout()) break;
    // By the fixed settings, a head that arrives after 3 s lets the body run until 11 s after the
    // start. Breaking here keeps the status but leaves finished false, which read_api_reply turns
    // into bad_reply.
    if (transfer.head_done && now - transfer.body_start >= client.body_timeout()) break;
    // Returns on socket activity or after 25 ms at the latest, so the deadlines are checked again
    // even when the server is silent.
    if (c.multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr) != CURLM_OK) break;
  }
  c.multi_remove_handle(multi.get(), easy);

  if (!transfer.head_done) return tl::unexpected(ApiErrorKind::unavailable);
  ApiReply reply;
  reply.status = transfer.status;
  if (transfer.status >= 200 && transfer.status <= 299) {
    // finished alone is not enough: a connection cut in mid-body also ends with a message, but its
    // result is an error.
    reply.body_complete = finished && result == CURLE_OK && !transfer.body_too_big;
    reply.body = std::move(transfer.body);
  }
  return reply;
}

// Gives null both for a value that is not an object and for an absent key. The pointer leads into
// value and is good only as long as value lives, so the readers below return copies.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* string_member(const json& value, const char* key) {
  const json* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool is_utf8(std::string_view text) { return detail::utf16_length(text).has_value(); }

}  // namespace

std::string_view api_error_code(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::refused:
      return "refused";
    case ApiErrorKind::unavailable:
      return "unavailable";
    case ApiErrorKind::bad_reply:
      return "bad-reply";
  }
  return "unavailable";
}

std::string default_api_base() { return "https://" + std::string(pelto::build::app_host); }

void CurlHandleDeleter::operator()(void* handle) const {
  if (handle) curl()->easy_cleanup(static_cast<CURL*>(handle));
}

// A duplicate carries the settings but no open connection. Null means no library or a failed copy;
// post answers both with unavailable.
void* HttpClient::new_transfer() const {
  build();
  if (!prototype_) return nullptr;
  return curl()->easy_duphandle(prototype_.get());
}

// Const because the getters call it. The mutable members it fills are not locked, which is why a
// client stays with one thread. Without libcurl it leaves the timeouts at 0 and runs again on the
// next call, where curl gives its remembered result.
void HttpClient::build() const {
  if (prototype_) return;
  const Curl* c = curl();
  if (!c) return;  // no client at all: every request is unavailable
  CURL* easy = c->easy_init();
  if (!easy) fatal("the HTTPS client cannot be built");
  prototype_.reset(easy);
  if (set_fixed_settings(*c, easy, user_agent_, ca_bundle_)) {
    head_timeout_ = kHeadTimeout;
    body_timeout_ = kBodyTimeout;
    fixed_settings_ = true;
  } else {
    // Clears whichever fixed settings took hold before the failure, so the default client is not a
    // mixture; it carries neither the 4 s connect limit nor the User-Agent.
    c->easy_reset(easy);
    set_default_settings(*c, easy, ca_bundle_);
    head_timeout_ = kDefaultTotalTimeout;
    body_timeout_ = kDefaultTotalTimeout;
    fixed_settings_ = false;
  }
}

namespace detail {
void set_https_library_for_tests(std::string file_name) { curl_library_name() = std::move(file_name); }
}  // namespace detail

HttpClient signin_http_client(std::string api_base, std::string ca_bundle) {
  HttpClient client;
  client.api_base_ = std::move(api_base);
  client.user_agent_ = std::string(kUserAgent);
  client.ca_bundle_ = std::move(ca_bundle);
  return client;
}

bool is_header_value_text(std::string_view text) {
  for (unsigned char c : text) {
    // A line feed in a token would end the Authorization line early and turn the rest into header
    // lines of its own. 0x7E passes, while DEL at 0x7F and every byte above it do not; an empty
    // text passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

ApiResult<json> read_api_reply(const ApiReply& reply) {
  // Tested before the general range check, which would make 401 and 403 unavailable. A 302 is
  // unavailable as well, since post does not ask libcurl to follow redirects.
  if (reply.status == 401 || reply.status == 403) return tl::unexpected(ApiErrorKind::refused);
  if (reply.status < 200 || reply.status > 299) return tl::unexpected(ApiErrorKind::unavailable);
  if (!reply.body_complete) return tl::unexpected(ApiErrorKind::bad_reply);
  // The parser takes a NUL byte for the end of the body, dropping what follows.
  if (reply.body.find('\0') != std::string::npos) return tl::unexpected(ApiErrorKind::bad_reply);
  // With exceptions off, a syntax error gives a discarded value instead of a throw; an empty body
  // is one such case.
  json value = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return tl::unexpected(ApiErrorKind::bad_reply);
  return value;
}

ApiResult<RefreshedSession> read_refresh_reply(const json& value) {
  const std::string* token = string_member(value, "token");
  const std::string* refresh = string_member(value, "refreshToken");
  if (!token || !refresh) return tl::unexpected(ApiErrorKind::bad_reply);
  return RefreshedSession{*token, *refresh};
}

ApiResult<std::string> read_ticket_reply(const json& value) {
  const std::string* ticket = string_member(value, "ticket");
  if (!ticket || ticket->size() < 16) return tl::unexpected(ApiErrorKind::bad_reply);
  return *ticket;
}

ApiResult<ClientSession> read_client_session_reply(const json& value) {
  const json* user = member(value, "user");
  const std::string* id = user ? string_member(*user, "id") : nullptr;
  const std::string* token = string_member(value, "token");
  const std::string* refresh = string_member(value, "refreshToken");
  if (!id || id->empty() || !token || !refresh) return tl::unexpected(ApiErrorKind::bad_reply);
  return ClientSession{*id, *token, *refresh};
}

std::optional<std::string> refresh_body(std::string_view refresh_token) {
  // dump throws on a string that is not UTF-8, so the text is checked before it goes into the
  // JSON.
  if (!is_utf8(refresh_token)) return std::nullopt;
  return json{{"refreshToken", std::string(refresh_token)}}.dump();
}

std::string ticket_body() { return json{{"panel", "tiko-desktop"}}.dump(); }

std::optional<std::string> exchange_body(std::string_view ticket) {
  if (!is_utf8(ticket)) return std::nullopt;
  return json{{"ticket", std::string(ticket)}}.dump();
}

std::optional<std::string> logout_body(std::string_view refresh_token) {
  if (!is_utf8(refresh_token)) return std::nullopt;
  // nlohmann's objects keep their keys sorted, which is the byte order asked for.
  return json{{"everywhere", true}, {"refreshToken", std::string(refresh_token)}}.dump();
}

ApiResult<RefreshedSession> refresh_session(const HttpClient& client, std::string_view refresh_token) {
  auto body = refresh_body(refresh_token);
  if (!body) return tl::unexpected(ApiErrorKind::unavailable);
  auto reply = post(client, "/api/auth/refresh", *body, nullptr);
  if (!reply) return tl::unexpected(reply.error());
  auto value = read_api_reply(*reply);
  if (!value) return tl::unexpected(value.error());
  return read_refresh_reply(*value);
}

ApiResult<std::string> mint_ticket(const HttpClient& client, std::string_view access_token) {
  if (!is_header_value_text(access_token)) return tl::unexpected(ApiErrorKind::unavailable);
  const std::string authorization = "Bearer " + std::string(access_token);
  // The temporary from ticket_body lives until the end of this full statement, which covers the
  // whole transfer; post gives libcurl a pointer into it.
  auto reply = post(client, "/api/sso/ticket", ticket_body(), &authorization);
  if (!reply) return tl::unexpected(reply.error());
  auto value = read_api_reply(*reply);
  if (!value) return tl::unexpected(value.error());
  return read_ticket_reply(*value);
}

ApiResult<ClientSession> exchange_ticket(const HttpClient& client, std::string_view ticket) {
  auto body = exchange_body(ticket);
  if (!body) return tl::unexpected(ApiErrorKind::unavailable);
  auto reply = post(client, "/api/sso/client-session", *body, nullptr);
  if (!reply) return tl::unexpected(reply.error());
  auto value = read_api_reply(*reply);
  if (!value) return tl::unexpected(value.error());
  return read_client_session_reply(*value);
}

// With want_body false, on_header ends even a 2xx transfer at its head. The call still blocks
// until that head arrives, the transfer fails or the head deadline passes, but it does not wait
// for a body.
void logout_everywhere(const HttpClient& client, std::string_view refresh_token) {
  auto body = logout_body(refresh_token);
  if (!body) return;
  // The outcome does not matter to the caller: it goes on either way.
  (void)post(client, "/api/auth/logout", *body, nullptr, /*want_body=*/false);
}

}  // namespace pelto::signin
