// The stored record's parser. A record that parses serialises to the one canonical
// form, which parses back to the same record (so a canonical input comes back byte
// for byte), and the parser accepts exactly what a second reading of the same JSON
// (event by event, counting the members itself) accepts.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "shared_signin/store.hpp"

namespace {

using nlohmann::json;
using pelto::fuzz::shown;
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

// Reads the members of the top-level object from the parser's events.
class RecordEvents : public nlohmann::json_sax<json> {
 public:
  enum class Kind { none, unsigned_number, signed_number, other_number, text, other };
  struct Member {
    int count = 0;
    Kind kind = Kind::none;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    std::string text;
  };
  Member v, user_id, refresh_token, updated_at;
  bool top_is_object = false;

  bool null() override { return value(Kind::other); }
  bool boolean(bool) override { return value(Kind::other); }
  bool number_integer(number_integer_t n) override {
    if (Member* m = pending()) m->signed_value = n;
    return value(Kind::signed_number);
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (Member* m = pending()) m->unsigned_value = n;
    return value(Kind::unsigned_number);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other_number); }
  bool string(string_t& s) override {
    if (Member* m = pending()) m->text = s;
    return value(Kind::text);
  }
  bool binary(binary_t&) override { return value(Kind::other); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    value(Kind::other);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::other);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = nullptr;
    if (depth_ != 1) return true;
    key_ = k == "v"               ? &v
           : k == "user_id"       ? &user_id
           : k == "refresh_token" ? &refresh_token
           : k == "updated_at"    ? &updated_at
                                  : nullptr;
    if (key_) ++key_->count;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    return false;
  }
  bool failed = false;

 private:
  Member* pending() { return depth_ == 1 ? key_ : nullptr; }
  bool value(Kind kind) {
    if (Member* m = pending()) m->kind = kind;
    if (depth_ == 1) key_ = nullptr;
    return true;
  }
  int depth_ = 0;
  Member* key_ = nullptr;
};

std::optional<SharedRecord> reference_record(std::string_view text) {
  // Only JSON white space may stand around the object: no byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  RecordEvents events;
  const bool ok = json::sax_parse(text.begin(), text.end(), &events, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok || events.failed || !events.top_is_object) return std::nullopt;
  using Kind = RecordEvents::Kind;
  const auto once = [](const RecordEvents::Member& m) { return m.count == 1; };
  if (!once(events.v) || !once(events.user_id) || !once(events.refresh_token) || events.updated_at.count > 1)
    return std::nullopt;
  if (events.v.kind != Kind::unsigned_number || events.v.unsigned_value != 1) return std::nullopt;
  if (events.user_id.kind != Kind::text || events.refresh_token.kind != Kind::text) return std::nullopt;
  SharedRecord record{1, events.user_id.text, events.refresh_token.text, 0};
  if (events.updated_at.count == 1) {
    if (events.updated_at.kind == Kind::signed_number) {
      record.updated_at = events.updated_at.signed_value;
    } else if (events.updated_at.kind == Kind::unsigned_number &&
               events.updated_at.unsigned_value <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      record.updated_at = static_cast<std::int64_t>(events.updated_at.unsigned_value);
    } else {
      return std::nullopt;
    }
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
