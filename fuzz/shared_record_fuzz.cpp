// The stored record's parser, against the stored format read from a plain JSON
// reading (support/json_model.hpp) that shares nothing with the parser but the
// input: both must give the same record or none. A record that parses serialises
// to the one canonical form, which parses back to the same record (so a canonical
// input comes back byte for byte).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json_model.hpp"
#include "shared_signin/store.hpp"

namespace {

using pelto::fuzz::shown;
namespace model = pelto::fuzz::json_model;
using pelto::signin::SharedRecord;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool reference_user_id(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text)
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool reference_refresh_token(const std::string& text) {
  if (text.size() < 16 || text.size() > 4096) return false;
  for (const char c : text)
    if (!ascii_alnum(c) && std::string_view("+-./=_~").find(c) == std::string_view::npos) return false;
  return true;
}

std::string canonical(const SharedRecord& record) {
  return "{\"v\":1,\"user_id\":\"" + record.user_id + "\",\"refresh_token\":\"" + record.refresh_token +
         "\",\"updated_at\":" + std::to_string(record.updated_at) + "}";
}

// The record as the stored format states it, read from the plain JSON reading:
// an object (JSON white space around it, nothing else: no byte order mark) with
// "v", "user_id" and "refresh_token" once each and "updated_at" at most once;
// other members are skipped. "v" is 1 written as an integer; the texts keep their
// rules; "updated_at" is an integer within the signed 64-bit range, 0 when it is
// missing. A lone surrogate escape makes the text no JSON, as for the format's
// other readers.
std::optional<SharedRecord> reference_record(std::string_view text) {
  constexpr model::JsonRules kStoredRules{.numbers_beyond_double_refused = true};
  const auto document = model::read(text, kStoredRules);
  if (!document || document->root().kind != model::Kind::object) return std::nullopt;
  const model::Node& object = document->root();
  const auto only = [&](std::string_view name, bool required) -> std::optional<const model::Node*> {
    const auto count = std::count(object.names.begin(), object.names.end(), name);
    if (count > 1 || (required && count == 0)) return std::nullopt;
    return document->member(object, name);
  };
  const auto v = only("v", true);
  const auto user_id = only("user_id", true);
  const auto refresh_token = only("refresh_token", true);
  const auto updated_at = only("updated_at", false);
  if (!v || !user_id || !refresh_token || !updated_at) return std::nullopt;
  if ((*v)->kind != model::Kind::number || model::integer_value((*v)->text) != model::Integer{false, 1})
    return std::nullopt;
  if ((*user_id)->kind != model::Kind::string || (*refresh_token)->kind != model::Kind::string)
    return std::nullopt;
  SharedRecord record{1, (*user_id)->text, (*refresh_token)->text, 0};
  if (const model::Node* time = *updated_at) {
    if (time->kind != model::Kind::number) return std::nullopt;
    const auto value = model::integer_value(time->text);
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
    if (!value || value->magnitude > kMaxPositive + (value->negative ? 1 : 0)) return std::nullopt;
    record.updated_at = value->negative ? static_cast<std::int64_t>(0 - value->magnitude)
                                        : static_cast<std::int64_t>(value->magnitude);
  }
  if (!reference_user_id(record.user_id) || !reference_refresh_token(record.refresh_token))
    return std::nullopt;
  return record;
}

std::string shown_record(const std::optional<SharedRecord>& record) {
  return record ? canonical(*record) : std::string("nothing");
}

void check_round_trip(const SharedRecord& record) {
  const std::string stored = pelto::signin::shared_record_json(record);
  FUZZ_CHECK(stored == canonical(record),
             "stored form " + shown(stored) + ", canonical " + shown(canonical(record)));
  const auto back = pelto::signin::parse_shared_record(stored);
  FUZZ_CHECK(back == record, shown(stored) + " parses back as " + shown_record(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto parsed = pelto::signin::parse_shared_record(input);
  const auto expected = reference_record(input);
  FUZZ_CHECK(parsed == expected, shown(input) + " parses as " + shown_record(parsed) +
                                     ", the reference reads " + shown_record(expected));
  if (parsed) {
    check_round_trip(*parsed);
    if (input == canonical(*parsed)) {
      FUZZ_CHECK(pelto::signin::shared_record_json(*parsed) == input,
                 "canonical input not kept: " + shown(input));
    }
  }

  // The input's first two lines as a new record's texts.
  const std::size_t first = input.find('\n');
  if (first != std::string_view::npos) {
    const std::string_view user = input.substr(0, first);
    const std::string_view rest = input.substr(first + 1);
    const std::string_view token = rest.substr(0, rest.find('\n'));
    const auto made = pelto::signin::new_shared_record(user, token);
    FUZZ_CHECK(made.has_value() ==
                   (reference_user_id(std::string(user)) && reference_refresh_token(std::string(token))),
               "new record from " + shown(user) + " and " + shown(token));
    if (made) check_round_trip(*made);
  }
  return 0;
}
