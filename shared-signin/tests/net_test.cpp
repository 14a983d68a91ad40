/*
 * Checks how the sign-in API calls build their requests and how replies and failures become
 * refused, unavailable or bad_reply. The first tests call plain functions, and one runs in a child
 * process without the HTTPS library. The SigninApi tests talk to a local HTTPS server on its own
 * thread: a test sets the answer with reply(), makes a call through the fixture's client, then
 * compares the result and, where it matters, the recorded request and the time taken. The script
 * and the request log are shared between the test and the server's threads under one mutex. An
 * answer stays in force until the next reply(), so it has to be set before the call it is meant
 * for.
 */
#include "shared_signin/net.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pelto/build_config.hpp"
#include "shared_signin/context.hpp"
#include "test_support.hpp"

namespace pelto::signin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;

// ---- pure rules ----

TEST(HeaderValue, RefusesControlCharactersAndNonAscii) {
  // The NUL case needs its explicit length of 4: built from the bare literal, the view would end
  // before the NUL and the case would test plain "nul". A tab is the one control character
  // accepted; 0x7f and bytes from 0x80 up are refused.
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"abc.DEF-123_~+/=", true},
      {"with blank", true},
      {"tab\there", true},
      {"", true},
      {"line\nfeed", false},
      {"cr\r", false},
      {std::string_view("nul\0", 4), false},
      {"del\x7f", false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_header_value_text(c.text), c.valid) << c.text;
}

// The bodies are compared as exact text, so a change of spacing or key order fails here. In the
// raw string the expected ticket holds the escapes \" and \n as two characters each, for the one
// quote and one line feed passed in.
TEST(RequestBodies, AreCompactWithKeysInByteOrder) {
  EXPECT_EQ(refresh_body("r/t+="), R"({"refreshToken":"r/t+="})");
  EXPECT_EQ(ticket_body(), R"({"panel":"tiko-desktop"})");
  EXPECT_EQ(exchange_body("tk\"\n"), R"({"ticket":"tk\"\n"})");
  EXPECT_EQ(logout_body("rt"), R"({"everywhere":true,"refreshToken":"rt"})");
  // A text that no JSON string can carry is never sent.
  EXPECT_FALSE(exchange_body("\xff"));
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte, so a truncated character
  // is refused just as the impossible byte 0xFF is.
  EXPECT_FALSE(refresh_body("\xc3"));
}

// The status is judged before the body: 401 and 403 are refused and other statuses outside 2xx
// unavailable, even with an incomplete body. Within 2xx the body has to be complete and be JSON,
// so 204 with an empty body is a bad reply, and so is valid JSON whose body was marked incomplete.
TEST(ReadApiReply, MapsStatusAndBody) {
  struct Case {
    long status;
    std::string body;
    bool complete;
    // Empty means that the reply is expected to give a value.
    std::optional<ApiErrorKind> error;
  } cases[] = {
      {200, R"({"a":1})", true, std::nullopt},
      {201, "[1,2]", true, std::nullopt},
      {299, " 3 ", true, std::nullopt},
      {401, "{}", false, ApiErrorKind::refused},
      {403, "", false, ApiErrorKind::refused},
      {400, "", false, ApiErrorKind::unavailable},
      {404, "", false, ApiErrorKind::unavailable},
      {429, "", false, ApiErrorKind::unavailable},
      {500, "", false, ApiErrorKind::unavailable},
      {302, "", false, ApiErrorKind::unavailable},
      {204, "", true, ApiErrorKind::bad_reply},
      {200, "not json", true, ApiErrorKind::bad_reply},
      {200, std::string("{}\0{}", 5), true, ApiErrorKind::bad_reply},
      {200, R"({"a":1})", false, ApiErrorKind::bad_reply},
  };
  for (const auto& c : cases) {
    auto value = read_api_reply(ApiReply{c.status, c.body, c.complete});
    // The ASSERT has to come before error() is read, since a reply that was wrongly accepted holds
    // no error to compare.
    if (c.error) {
      ASSERT_FALSE(value) << c.status << " " << c.body;
      EXPECT_EQ(value.error(), *c.error) << c.status << " " << c.body;
    } else {
      EXPECT_TRUE(value) << c.status << " " << c.body;
    }
  }
  EXPECT_EQ(api_error_code(ApiErrorKind::refused), "refused");
  EXPECT_EQ(api_error_code(ApiErrorKind::unavailable), "unavailable");
  EXPECT_EQ(api_error_code(ApiErrorKind::bad_reply), "bad-reply");
}

// Built without arguments, the client takes the build's host over https, and this is the form for
// which has_fixed_settings() is true.
TEST(SigninHttpClient, HasTheFixedSettings) {
  HttpClient client = signin_http_client();
  EXPECT_TRUE(client.has_fixed_settings());
  EXPECT_EQ(client.api_base(), "https://" + std::string(pelto::build::app_host));
  EXPECT_EQ(client.head_timeout(), 8s);
  EXPECT_EQ(client.body_timeout(), 8s);
}

// Without libcurl on the machine every request is unavailable, the process goes
// on, and the cause is logged once. Run in a process of its own (the death
// test's), whose first request this is: the library is opened only once.
TEST(SigninApiWithoutLibcurl, EveryRequestIsUnavailableAndTheCauseIsLoggedOnce) {
  // The threadsafe style starts the test binary afresh for the child instead of just forking, so a
  // library already opened by an earlier test in this process isn't inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string line = "[pelto-signin] the HTTPS client cannot be loaded: ";
  // Matches the child's error output if the line occurs exactly once: a second search starting one
  // character after the first hit must find nothing. The library's name must follow, so that the
  // message tells which file was tried.
  auto logged_once = ::testing::Truly([line](const std::string& err) {
    const auto first = err.find(line);
    return first != std::string::npos && err.find(line, first + 1) == std::string::npos &&
           err.find("libpelto-no-such-curl.so.4", first) != std::string::npos;
  });
  // The child counts wrong outcomes and exits with that count, so 0 means that each check held.
  // Two rounds of four calls make eight requests against one expected log line. The explicit flush
  // is needed because _Exit does not flush stdio buffers.
  EXPECT_EXIT(
      {
        detail::set_https_library_for_tests("libpelto-no-such-curl.so.4");
        int wrong = 0;
        for (int round = 0; round < 2; ++round) {
          // A new client in each round shows that the failed load is remembered beyond a single
          // client, without being logged again.
          HttpClient client = signin_http_client("https://127.0.0.1:9");
          auto ticket = mint_ticket(client, "tok");
          auto refreshed = refresh_session(client, "0123456789abcdef");
          auto session = exchange_ticket(client, "ticket");
          logout_everywhere(client, "0123456789abcdef");
          wrong += !(!ticket && ticket.error() == ApiErrorKind::unavailable);
          wrong += !(!refreshed && refreshed.error() == ApiErrorKind::unavailable);
          wrong += !(!session && session.error() == ApiErrorKind::unavailable);
          // The client has another base address here and no library behind it, so it must not
          // claim the fixed settings.
          wrong += client.has_fixed_settings() ? 1 : 0;
        }
        std::fflush(nullptr);
        std::_Exit(wrong);
      },
      ::testing::ExitedWithCode(0), logged_once);
}

// ---- against a local HTTPS server ----

struct SeenRequest {
  std::string method, path, body, content_type, user_agent, authorization;
  // Kept apart from the text because a missing header and an empty one both read as an empty
  // string.
  bool has_authorization = false;
};

// Tells handle() how to answer. The stalls and cuts differ in whether the client has already
// received a status when things go wrong, which decides between unavailable and bad_reply.
enum class Behaviour {
  reply,
  stall_head,   // the request is read, no reply comes
  stall_body,   // the head and the start of the body, then nothing
  huge_body,    // 1 GiB of body with its length, made as it goes out
  cut_body,     // half the body of the announced length, then the connection closes
  cut_chunked,  // half the body in chunks, then the connection closes without the last chunk
  redirect,     // the status set last, pointing Location at a path that would answer well
};

// The cast comes before the shift so that it is done in size_t: 1 << 30 is 1,073,741,824 bytes.
constexpr std::size_t kHugeBody = std::size_t{1} << 30;

// How long a request took, for the figures of the deadline cases.
void report_time(const char* what, std::chrono::steady_clock::duration took) {
  std::printf("[ deadline ] %s: %.2f s\n", what, std::chrono::duration<double>(took).count());
  std::fflush(stdout);
}

// An HTTPS server on 127.0.0.1 with the test CA's certificate for "localhost". It
// answers every POST with the reply set last, or stalls as told.
class ApiServer {
 public:
  // The port is bound before the thread starts, so base() is right as soon as the constructor
  // returns. The wait for the accept loop is bounded at 5000 sleeps of 1 ms, about five seconds,
  // and is skipped if binding failed.
  ApiServer() : server_(SIGNIN_TEST_CERTS "/server.pem", SIGNIN_TEST_CERTS "/server.key") {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs, which would leave join() waiting.
    for (int i = 0; i < 5000 && port_ > 0 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  // The order matters. A handler or body provider may be sleeping on wake_ for up to 60 s, and the
  // server thread ends only after its workers do, so stopping_ is set and announced first;
  // otherwise join() could wait for that whole time.
  ~ApiServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  bool valid() const { return server_.is_valid() && port_ > 0; }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }

  // All three values change under one lock, so a request never meets the status of one script with
  // the body of another.
  void reply(int status, std::string body, Behaviour behaviour = Behaviour::reply) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    behaviour_ = behaviour;
  }

  // Returns a copy, because server threads may still append to the log. It is never cleared, so
  // counts add up over a test.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Bytes of the huge body that went out.
  std::size_t huge_sent() const { return huge_sent_; }

 private:
  // Runs on a server thread and holds the mutex until it returns. The body providers set here are
  // called later, when the lock is already free, so they must lock for themselves if they wait.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // Recorded before any behaviour is chosen, so stalled, cut and redirected requests are in the
    // log too.
    seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                     req.get_header_value("User-Agent"), req.get_header_value("Authorization"),
                     req.has_header("Authorization")});
    // Waiting gives up the mutex, so the test can still call seen() or reply() meanwhile.
    if (behaviour_ == Behaviour::stall_head) {
      // Holds the reply back until the test ends.
      wake_.wait_for(lock, 60s, [this] { return stopping_; });
      return;
    }
    // Answers with a 16-character ticket and both tokens whatever the script says, so a client
    // that repeated its POST here would come back with a success and fail the redirect test.
    if (req.path == "/elsewhere") {
      res.set_content(R"({"ticket":"0123456789abcdef","token":"t","refreshToken":"r"})", "application/json");
      return;
    }
    res.status = status_;
    if (behaviour_ == Behaviour::huge_body) {
      // Never held whole: every piece is the same block of blanks, which the
      // client must stop reading long before the end.
      res.set_content_provider(kHugeBody, "application/json",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Static, so a single 64 KiB block serves every call and request.
                                 static const std::string block(64 * 1024, ' ');
                                 const size_t n = std::min(length, block.size());
                                 if (offset == 0 && !sink.write("[", 1)) return false;
                                 // The opening bracket takes one byte of the first piece: 1 +
                                 // 65,535 = 65,536 bytes, the same as a full block. Later pieces
                                 // are a block, or whatever is left if that is less, so the total
                                 // matches the announced length.
                                 const size_t piece = offset == 0 ? std::min(n, block.size() - 1) : n;
                                 if (!sink.write(block.data(), piece)) return false;
                                 // Counted after the write succeeded, with the bracket added to
                                 // the first piece.
                                 huge_sent_ += piece + (offset == 0 ? 1 : 0);
                                 return true;
                               });
      return;
    }
    if (behaviour_ == Behaviour::cut_body || behaviour_ == Behaviour::cut_chunked) {
      // Takes its own copy of the half body, since the provider runs after this function has
      // returned. The first call sends that half; the next comes with an offset above 0 and gives
      // up.
      auto provide = [half = body_.substr(0, body_.size() / 2)](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(half.data(), half.size());
        return false;  // closes the connection
      };
      if (behaviour_ == Behaviour::cut_body) {
        // Announces the full size although half is sent, so the client can tell from the length
        // that the body is short.
        res.set_content_provider(
            body_.size(), "application/json",
            [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
      } else {
        // No length is announced here, so the missing last chunk is the client's sign that the
        // body is unfinished.
        res.set_chunked_content_provider("application/json", provide);
      }
      return;
    }
    if (behaviour_ == Behaviour::redirect) {
      res.set_header("Location", base() + "/elsewhere");
      res.set_content(body_, "application/json");
      return;
    }
    if (behaviour_ == Behaviour::stall_body) {
      // Announces 100 bytes more than it sends, so the client has reason to keep waiting. With the
      // 10 bytes of {"ticket": it expects 110.
      res.set_content_provider(body_.size() + 100, "application/json",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body_.data(), body_.size());
                                 // A lock of its own, as the one in handle() was released when
                                 // that returned; wait_for needs the mutex held to read stopping_.
                                 std::unique_lock inner(mutex_);
                                 wake_.wait_for(inner, 60s, [this] { return stopping_; });
                                 return false;
                               });
      return;
    }
    res.set_content(body_, "application/json");
  }

  httplib::SSLServer server_;
  // Stays -1 until binding succeeds; valid() takes only a positive port.
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_, as are the script and the log below; wake_ is notified after it changes.
  bool stopping_ = false;
  int status_ = 200;
  std::string body_ = "{}";
  Behaviour behaviour_ = Behaviour::reply;
  std::vector<SeenRequest> seen_;
  // Atomic rather than guarded, because the body provider adds to it without the mutex while the
  // test may read it. It adds up over all huge bodies that one server sends.
  std::atomic<std::size_t> huge_sent_{0};
};

class SigninApi : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so client() is never called on an empty
  // optional. The client is made here, not as a plain member, because its address needs the port.
  void SetUp() override {
    ASSERT_TRUE(server_.valid());
    client_.emplace(signin_http_client(server_.base(), SIGNIN_TEST_CERTS "/ca.pem"));
  }
  const HttpClient& client() { return *client_; }

  // Loopback only, whatever proxy the environment names.
  ScopedEnv no_https_proxy_{"https_proxy", std::nullopt};
  // libcurl reads these variables in lower and upper case, so both spellings are covered.
  ScopedEnv no_https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_all_proxy_{"all_proxy", std::nullopt};
  ScopedEnv no_all_proxy_upper_{"ALL_PROXY", std::nullopt};
  ApiServer server_;
  std::optional<HttpClient> client_;
};

TEST_F(SigninApi, MintTicketSendsTheBearerTokenAndTakesALongEnoughTicket) {
  server_.reply(200, R"({"ticket":"0123456789abcdef","other":1})");
  // The token's own leading blank follows the one after "Bearer", which is why two blanks are
  // expected in the header.
  auto ticket = mint_ticket(client(), " tok en ");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, "0123456789abcdef");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/sso/ticket");
  EXPECT_EQ(seen[0].body, R"({"panel":"tiko-desktop"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].user_agent, "PeltoDesktop-Signin/0.1.0");
  // Sent as given, untrimmed (the server's parser drops the trailing blank).
  EXPECT_EQ(seen[0].authorization.rfind("Bearer  tok en", 0), 0u) << seen[0].authorization;

  // In turn: 15 characters, one too few; a number instead of a string; a wrong key; an array
  // instead of an object. All come with status 200, so the body alone makes them bad replies.
  for (const char* body : {R"({"ticket":"0123456789abcde"})", R"({"ticket":1234567890123456789})",
                           R"({"tickets":"0123456789abcdef"})", R"(["0123456789abcdef"])"}) {
    server_.reply(200, body);
    auto refused = mint_ticket(client(), "tok");
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error(), ApiErrorKind::bad_reply) << body;
  }
}

TEST_F(SigninApi, StatusClassesGiveTheirKinds) {
  // The 401 and 500 rows carry a ticket that would pass with 200, which shows that a good body
  // does not rescue a failed status.
  struct Case {
    int status;
    std::string body;
    ApiErrorKind kind;
  } cases[] = {
      {401, R"({"ticket":"0123456789abcdef"})", ApiErrorKind::refused},
      {403, "", ApiErrorKind::refused},
      {400, "", ApiErrorKind::unavailable},
      {404, "", ApiErrorKind::unavailable},
      {429, "", ApiErrorKind::unavailable},
      {500, R"({"ticket":"0123456789abcdef"})", ApiErrorKind::unavailable},
      {204, "", ApiErrorKind::bad_reply},
      {200, "", ApiErrorKind::bad_reply},
      {200, "<html>", ApiErrorKind::bad_reply},
  };
  for (const auto& c : cases) {
    server_.reply(c.status, c.body);
    auto ticket = mint_ticket(client(), "tok");
    ASSERT_FALSE(ticket) << c.status;
    EXPECT_EQ(ticket.error(), c.kind) << c.status;
  }
}

TEST_F(SigninApi, AnAccessTokenThatCannotBeAHeaderSendsNothing) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal, so the token with a NUL arrives as five bytes
  // instead of ending at "nul".
  for (std::string_view token : {"line\nfeed"sv, "cr\rlf"sv, "nul\0x"sv, "bad\xC3\xA9"sv}) {
    auto ticket = mint_ticket(client(), token);
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), ApiErrorKind::unavailable);
  }
  // Nothing in the log proves that the token was turned down before any request went out, so
  // unavailable did not come from the server.
  EXPECT_TRUE(server_.seen().empty());
}

// An empty token is accepted as long as it is a string, while an empty user id is not. The ticket
// goes into the JSON body, so its slash, question mark and equals sign need no escaping.
TEST_F(SigninApi, ExchangeTicketNeedsAUserIdAndBothTokens) {
  server_.reply(200, R"({"user":{"id":"u-1","name":"x"},"token":"","refreshToken":"r"})");
  auto session = exchange_ticket(client(), "a ticket/with?odd=chars");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, "u-1");
  EXPECT_EQ(session->token, "");
  EXPECT_EQ(session->refresh_token, "r");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/sso/client-session");
  EXPECT_EQ(seen[0].body, R"({"ticket":"a ticket/with?odd=chars"})");
  EXPECT_FALSE(seen[0].has_authorization);

  // Each body breaks one requirement: an empty id, a numeric id, a user that is no object, no
  // user, no token, and a null refresh token.
  for (const char* body : {
           R"({"user":{"id":""},"token":"t","refreshToken":"r"})",
           R"({"user":{"id":7},"token":"t","refreshToken":"r"})",
           R"({"user":"u-1","token":"t","refreshToken":"r"})",
           R"({"token":"t","refreshToken":"r"})",
           R"({"user":{"id":"u"},"refreshToken":"r"})",
           R"({"user":{"id":"u"},"token":"t","refreshToken":null})",
       }) {
    server_.reply(200, body);
    auto bad = exchange_ticket(client(), "t");
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error(), ApiErrorKind::bad_reply) << body;
  }
  server_.reply(403, "");
  auto refused = exchange_ticket(client(), "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiErrorKind::refused);
}

TEST_F(SigninApi, RefreshSessionTakesBothStringsEvenEmpty) {
  server_.reply(200, R"({"token":"","refreshToken":""})");
  auto session = refresh_session(client(), "0123456789abcdef");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_token, "");
  EXPECT_EQ(session->refresh_token, "");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/refresh");
  EXPECT_EQ(seen[0].body, R"({"refreshToken":"0123456789abcdef"})");

  // A missing refreshToken is a bad reply, unlike the empty one above.
  server_.reply(200, R"({"token":"a"})");
  auto bad = refresh_session(client(), "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiErrorKind::bad_reply);
}

TEST_F(SigninApi, LogoutIsSentAndItsOutcomeDropped) {
  // The 500 is there to show that a failing reply changes nothing for the caller. The request is
  // already in the log when the call returns, so the call waits for the exchange.
  server_.reply(500, "");
  logout_everywhere(client(), "0123456789abcdef");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/auth/logout");
  EXPECT_EQ(seen[0].body, R"({"everywhere":true,"refreshToken":"0123456789abcdef"})");
}

TEST_F(SigninApi, AnUntrustedServerIsUnavailable) {
  // The system's authorities do not know the test CA.
  HttpClient untrusting = signin_http_client(server_.base());
  // The scripted reply is a good one, so the certificate is the reason for the failure.
  server_.reply(200, R"({"ticket":"0123456789abcdef"})");
  auto ticket = mint_ticket(untrusting, "tok");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), ApiErrorKind::unavailable);
}

TEST_F(SigninApi, ReplyWithoutAHeadIsUnavailableAfterTheHeadTimeout) {
  server_.reply(200, R"({"ticket":"0123456789abcdef"})", Behaviour::stall_head);
  const auto start = std::chrono::steady_clock::now();
  auto ticket = mint_ticket(client(), "tok");
  const auto took = std::chrono::steady_clock::now() - start;
  report_time("no reply after the request (head deadline 8 s), unavailable", took);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), ApiErrorKind::unavailable);
  // The lower bound shows that the client waited out its deadline instead of failing early; the
  // upper one leaves 4 s for a slow machine.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
}

// The status 200 has arrived before the silence, so the failure is a bad reply, where a missing
// head gives unavailable.
TEST_F(SigninApi, BodyThatStallsIsABadReplyAfterTheBodyTimeout) {
  server_.reply(200, R"({"ticket":)", Behaviour::stall_body);
  const auto start = std::chrono::steady_clock::now();
  auto ticket = mint_ticket(client(), "tok");
  const auto took = std::chrono::steady_clock::now() - start;
  report_time("a body that stops coming (body deadline 8 s), bad reply", took);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), ApiErrorKind::bad_reply);
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
}

TEST_F(SigninApi, AHugeBodyIsABadReplyLongBeforeItsEnd) {
  server_.reply(200, "", Behaviour::huge_body);
  const auto start = std::chrono::steady_clock::now();
  auto ticket = mint_ticket(client(), "tok");
  const auto took = std::chrono::steady_clock::now() - start;
  report_time("a 1 GiB body, bad reply", took);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), ApiErrorKind::bad_reply);
  // Staying under the 8 s body deadline shows that the amount of data ended the read, not the
  // clock. The byte check below allows a sixteenth of the body, 64 MiB, which leaves room for data
  // sitting in socket buffers.
  EXPECT_LT(took, 8s);
  // The client stopped reading: far less than the body went out.
  EXPECT_LT(server_.huge_sent(), kHugeBody / 16);
  std::printf("[ deadline ] the server sent %zu KiB of the 1 GiB before the client stopped\n",
              server_.huge_sent() / 1024);

  // Not read at all when the status says failure, nor for the logout.
  server_.reply(500, "", Behaviour::huge_body);
  // One clock covers both calls, so together they must finish within the time that a single body
  // deadline would take.
  const auto again = std::chrono::steady_clock::now();
  auto failed = exchange_ticket(client(), "t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ApiErrorKind::unavailable);
  server_.reply(200, "", Behaviour::huge_body);
  logout_everywhere(client(), "0123456789abcdef");
  const auto both = std::chrono::steady_clock::now() - again;
  report_time("a 1 GiB body with 500, and one to the logout", both);
  EXPECT_LT(both, 8s);
}

TEST_F(SigninApi, ABodyCutShortIsABadReplyAtOnce) {
  for (Behaviour cut : {Behaviour::cut_body, Behaviour::cut_chunked}) {
    const bool chunked = cut == Behaviour::cut_chunked;
    // The text is 73 bytes long, so 36 are sent. They already contain the whole ticket, and the
    // reply must still be refused.
    server_.reply(200, R"({"ticket":"0123456789abcdef","padding":"0123456789012345678901234567890"})", cut);
    const auto start = std::chrono::steady_clock::now();
    auto ticket = mint_ticket(client(), "tok");
    const auto took = std::chrono::steady_clock::now() - start;
    report_time(chunked ? "connection closed in a chunked body, bad reply"
                        : "connection closed after half the announced body, bad reply",
                took);
    ASSERT_FALSE(ticket) << chunked;
    EXPECT_EQ(ticket.error(), ApiErrorKind::bad_reply) << chunked;
    // A closed connection has to be noticed at once, not after the body deadline.
    EXPECT_LT(took, 8s) << chunked;
  }
}

TEST_F(SigninApi, ARedirectIsNotFollowedAndIsUnavailable) {
  for (int status : {301, 302, 303, 307, 308}) {
    server_.reply(status, R"({"ticket":"0123456789abcdef"})", Behaviour::redirect);
    // The log grows over the five statuses, so the count is taken anew before each call.
    const auto before = server_.seen().size();
    const auto start = std::chrono::steady_clock::now();
    auto ticket = mint_ticket(client(), "tok");
    const auto took = std::chrono::steady_clock::now() - start;
    if (status == 302) report_time("a redirect (302), unavailable", took);
    ASSERT_FALSE(ticket) << status;
    EXPECT_EQ(ticket.error(), ApiErrorKind::unavailable) << status;
    EXPECT_LT(took, 8s) << status;
    // The place it points at was never asked.
    EXPECT_EQ(server_.seen().size(), before + 1) << status;
  }
}

// A host that takes the connection and then says nothing, not even TLS: the
// connect deadline (4 s) ends the request, well before the head deadline.
TEST(SigninApiOffline, AServerThatNeverSpeaksIsUnavailableAfterTheConnectTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port is left at 0, so the kernel picks a free one; getsockname() reads it back for the
  // client's address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // the kernel completes the handshake; nobody reads
  // Goes in as the room available and comes out as the size written, so it must be set before the
  // call.
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  HttpClient client = signin_http_client("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                                         SIGNIN_TEST_CERTS "/ca.pem");
  const auto start = std::chrono::steady_clock::now();
  auto ticket = mint_ticket(client, "tok");
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  report_time("a server that never answers, not even TLS (connect deadline 4 s), unavailable", took);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), ApiErrorKind::unavailable);
  // The client's own clock for the deadline starts a moment before this one.
  EXPECT_GE(took, 3900ms);
  // Below the 8 s head deadline, so a client that had waited for that one instead would fail here.
  EXPECT_LT(took, 7s);
}

// The socket is bound to learn a port number but never listens, and it is closed before the client
// connects, so the connection is refused rather than left hanging.
TEST(SigninApiOffline, RefusedConnectionIsUnavailable) {
  // A port that was free a moment ago and has no listener now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ::close(fd);

  HttpClient client =
      signin_http_client("https://127.0.0.1:" + std::to_string(port), SIGNIN_TEST_CERTS "/ca.pem");
  auto ticket = mint_ticket(client, "tok");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), ApiErrorKind::unavailable);
  // The same client is used again after a failure, and the next call reports its own outcome.
  auto session = refresh_session(client, "r");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), ApiErrorKind::unavailable);
  logout_everywhere(client, "r");  // no failure to report
}

}  // namespace
}  // namespace pelto::signin
