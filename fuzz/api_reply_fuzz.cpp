// The sign-in API's reply reading. Input: a first line "STATUS COMPLETE" (COMPLETE
// 1 when the body was read whole in time), then the body; without such a line the
// whole input is the complete body of a 200 reply. Checked against the reading
// that the client's contract states, on a plain JSON reading of the body
// (support/json_model.hpp) that shares nothing with the client but the input:
//   401, 403                 refused
//   other outside 200..299   unavailable
//   2xx, body cut or late    bad reply
//   2xx, body not JSON       bad reply
//   otherwise                the body's JSON value
// and each endpoint's members on that value: refresh ("token", "refreshToken"
// strings), ticket ("ticket", a string of at least 16 bytes), client session
// ("user"."id" a non-empty string, "token" and "refreshToken" strings). Where
// RFC 8259 leaves the reader a choice, the body is read as the client reads it: a
// leading byte order mark ignored, a lone surrogate escape and a number beyond a
// double refused.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json_compare.hpp"
#include "json_model.hpp"
#include "shared_signin/net.hpp"

namespace {

using nlohmann::json;
using pelto::fuzz::shown;
using pelto::signin::ApiErrorKind;
namespace model = pelto::fuzz::json_model;

constexpr model::JsonRules kReplyRules{.byte_order_mark_ignored = true,
                                       .numbers_beyond_double_refused = true};

std::string kind_name(ApiErrorKind kind) { return std::string(pelto::signin::api_error_code(kind)); }

// A member that is a string, or null.
const std::string* text_member(const model::Document& document, const model::Node& value, const char* key) {
  const model::Node* member = document.member(value, key);
  return member && member->kind == model::Kind::string ? &member->text : nullptr;
}

// `value` is what the client read (members are taken from it), `document` the
// plain reading of the same body.
void check_endpoints(const json& value, const model::Document& document, const std::string& context) {
  const model::Node& root = document.root();
  const std::string* token = text_member(document, root, "token");
  const std::string* refresh = text_member(document, root, "refreshToken");

  const auto refreshed = pelto::signin::read_refresh_reply(value);
  if (token && refresh) {
    FUZZ_CHECK(refreshed && refreshed->access_token == *token && refreshed->refresh_token == *refresh,
               context + ": refresh reply");
  } else {
    FUZZ_CHECK(!refreshed && refreshed.error() == ApiErrorKind::bad_reply,
               context + ": refresh reply accepted");
  }

  const std::string* ticket = text_member(document, root, "ticket");
  const auto minted = pelto::signin::read_ticket_reply(value);
  if (ticket && ticket->size() >= 16) {
    FUZZ_CHECK(minted && *minted == *ticket, context + ": ticket reply");
  } else {
    FUZZ_CHECK(!minted && minted.error() == ApiErrorKind::bad_reply, context + ": ticket reply accepted");
  }

  const model::Node* user = document.member(root, "user");
  const std::string* id = user ? text_member(document, *user, "id") : nullptr;
  const auto session = pelto::signin::read_client_session_reply(value);
  if (id && !id->empty() && token && refresh) {
    FUZZ_CHECK(
        session && session->user_id == *id && session->token == *token && session->refresh_token == *refresh,
        context + ": client session reply");
  } else {
    FUZZ_CHECK(!session && session.error() == ApiErrorKind::bad_reply,
               context + ": client session reply accepted");
  }
}

}  // namespace

// The endpoints on a value that is no object have nothing to take.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* body : {"\"token\"", "[{\"token\":\"t\",\"refreshToken\":\"r\"}]", "null", "7"}) {
    check_endpoints(json::parse(body), *model::read(body, kReplyRules), body);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  pelto::signin::ApiReply reply{200, std::string(input), true};
  if (const std::size_t line = input.find('\n'); line != std::string_view::npos) {
    const std::string_view head = input.substr(0, line);
    const std::size_t space = head.find(' ');
    long status = 0;
    const auto [end, error] =
        std::from_chars(head.data(), head.data() + std::min(space, head.size()), status);
    if (space != std::string_view::npos && error == std::errc() && end == head.data() + space &&
        (head.substr(space + 1) == "0" || head.substr(space + 1) == "1")) {
      reply = {status, std::string(input.substr(line + 1)), head.substr(space + 1) == "1"};
    }
  }
  const std::string context = "status " + std::to_string(reply.status) +
                              (reply.body_complete ? ", " : ", cut ") + "body " + shown(reply.body);

  const auto value = pelto::signin::read_api_reply(reply);
  const auto expect = [&](ApiErrorKind kind) {
    FUZZ_CHECK(!value && value.error() == kind, context + ": read as " +
                                                    (value ? std::string("JSON") : kind_name(value.error())) +
                                                    ", not " + kind_name(kind));
  };
  const auto body = model::read(reply.body, kReplyRules);
  if (reply.status == 401 || reply.status == 403) {
    expect(ApiErrorKind::refused);
  } else if (reply.status < 200 || reply.status > 299) {
    expect(ApiErrorKind::unavailable);
  } else if (!reply.body_complete || !body) {
    expect(ApiErrorKind::bad_reply);
  } else {
    FUZZ_CHECK(value.has_value(), context + ": refused as " + kind_name(value.error()));
    const auto difference = model::difference(*body, *value);
    FUZZ_CHECK(!difference, context + ": another value: " + *difference);
    check_endpoints(*value, *body, context);
  }
  return 0;
}
