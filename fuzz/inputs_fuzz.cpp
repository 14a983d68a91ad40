// Every command's inputs as a page sends them. Input: the argument text of a call.
// The text goes the whole way a page's call goes on the headless backend: the
// channel's judgement and argument reader, the dispatcher's entry, the reading of
// the command's inputs; only the bodies are the target's own (support/
// command_bodies.cpp), which note what they were handed. For every command of the
// table below the outcome is compared with a model that reads the same text
// through a plain JSON reading (support/json_model.hpp) and the table's input
// kinds, written here as data:
//   required text   a string; anything else (null and no member included) fails
//   optional text   a string, or null / no member for none
//   optional number any number as the nearest double, or null / no member for none
//   optional count  a number written as an integer from 0 to 2^64 - 1, or null /
//                   no member for none; a fraction or an exponent fails
//   speech rate     any number narrowed to a 32-bit float, beyond its range the
//                   largest one (the body clamps the rate anyway), or 1
// A payload that is not an object has no members. The inputs are read in the
// table's order and the first failure rejects the call with the shell's argument
// error, which names the key and the command; no body runs then. Otherwise the
// body gets exactly the model's values. A name without an entry is not found.
// Byte bodies and missing download slots, which no text varies, are checked once
// at the start.
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "check.hpp"
#include "config/app_context.hpp"
#include "dispatcher.hpp"
#include "downloads/slots.hpp"
#include "handed.hpp"
#include "json_model.hpp"
#include "pelto/build_config.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/fake_backend.hpp"

namespace {

using pelto::fuzz::shown;
namespace handed = pelto::fuzz::handed;
namespace model = pelto::fuzz::json_model;

// ---- the model ----

enum class In {
  window,
  application,
  update_slot,
  lumvar_slot,
  required_text,
  optional_text,
  optional_number,
  optional_count,
  speech_rate,
};

struct Input {
  In kind;
  std::string_view key = {};
};

struct Entry {
  std::string_view command;
  std::string_view body;  // empty: no entry
  std::vector<Input> inputs;
};

const std::vector<Entry>& table() {
  using enum In;
  static const std::vector<Entry> entries = {
      {"tts_stop", "tts_stop", {}},
      {"tts_speak", "tts_speak", {{required_text, "text"}, {optional_text, "lang"}, {speech_rate, "rate"}}},
      {"tts_available", "tts_available", {}},
      {"pelto_gate_open", "gate_show", {{window}}},
      {"pelto_gate_show", "gate_show", {{window}}},
      {"pelto_app_ready", "app_ready", {{window}}},
      {"pelto_window_ctl",
       "window_ctl",
       {{window}, {required_text, "op"}, {optional_number, "width"}, {optional_number, "height"}}},
      {"pelto_open_window",
       "open_window",
       {{application},
        {required_text, "url"},
        {optional_number, "width"},
        {optional_number, "height"},
        {optional_text, "label"},
        {optional_text, "title"}}},
      {"pelto_open_app_window", "open_app_window", {{required_text, "url"}}},
      {"pelto_signin_mint", "signin_mint", {{window}, {required_text, "access"}}},
      {"pelto_signin_share", "signin_share", {{window}, {required_text, "ticket"}}},
      {"pelto_signin_state", "signin_state", {{window}}},
      {"pelto_signin_forget", "run_forget_job", {}},
      {"pelto_signin_forget_here", "signin_forget_here", {{window}}},
      {"pelto_update_begin",
       "update_begin",
       {{update_slot}, {required_text, "filename"}, {optional_count, "total"}}},
      {"pelto_update_chunk", "update_chunk", {{application}, {update_slot}, {required_text, "data"}}},
      {"pelto_update_install", "update_install", {{application}, {update_slot}}},
      {"pelto_lumvar_begin",
       "lumvar_begin",
       {{lumvar_slot}, {required_text, "filename"}, {optional_count, "total"}}},
      {"pelto_lumvar_chunk", "lumvar_chunk", {{lumvar_slot}, {required_text, "data"}}},
      {"pelto_lumvar_cancel", "lumvar_cancel", {{lumvar_slot}}},
      {"pelto_lumvar_install", "lumvar_install", {{lumvar_slot}, {optional_text, "kind"}}},
      {"pelto_lumvar_installed", "lumvar_installed", {}},
      {"pelto_lumvar_launch", "lumvar_launch", {{required_text, "path"}}},
      // Permitted by the capability, answered by no entry.
      {"tiko_devtools", "", {}},
      {"tiko_private_window", "", {}},
      {"tiko_set_options", "", {}},
  };
  return entries;
}

// The channel's reading of a call's text (see the arguments target).
constexpr model::JsonRules kChannelRules{.byte_order_mark_ignored = true,
                                         .lone_surrogate_as_replacement = true,
                                         .max_depth = 128,
                                         .numbers_beyond_double_refused = true};

// What a call must come to.
struct Outcome {
  enum class Kind { not_found, not_json, refused, missing_state, answered } kind = Kind::answered;
  std::string key;     // refused: the input that failed
  std::string reason;  // refused: a word the refusal must hold
  handed::Handed handed;
};

// The payload of a call: the plain reading of its text, or a byte body.
struct Payload {
  const model::Document* document = nullptr;  // null for a byte body
  bool slots_registered = true;
};

// One input of the JSON kinds: its value, or the reason it fails.
struct Read {
  std::optional<handed::Given> value;
  std::string reason;
};

Read read_input(const Payload& payload, const Input& input) {
  if (!payload.document) return {std::nullopt, "byte body"};
  const model::Node* member = payload.document->member(payload.document->root(), input.key);
  const bool none = !member || member->kind == model::Kind::null;
  const auto missing = [member] { return Read{std::nullopt, member ? "expected" : "missing"}; };
  const auto wrong_type = [] { return Read{std::nullopt, "expected"}; };
  switch (input.kind) {
    case In::required_text:
      if (none) return missing();
      if (member->kind != model::Kind::string) return wrong_type();
      return {member->text, {}};
    case In::optional_text:
      if (none) return {handed::None{}, {}};
      if (member->kind != model::Kind::string) return wrong_type();
      return {member->text, {}};
    case In::optional_number:
      if (none) return {handed::None{}, {}};
      if (member->kind != model::Kind::number) return wrong_type();
      return {model::double_value(member->text), {}};
    case In::optional_count: {
      if (none) return {handed::None{}, {}};
      if (member->kind != model::Kind::number) return wrong_type();
      const auto integer = model::integer_value(member->text);
      if (!integer || integer->negative) return wrong_type();
      return {integer->magnitude, {}};
    }
    case In::speech_rate: {
      if (none) return {1.0f, {}};
      if (member->kind != model::Kind::number) return wrong_type();
      const double rate = model::double_value(member->text);
      if (rate > FLT_MAX) return {FLT_MAX, {}};
      if (rate < -FLT_MAX) return {-FLT_MAX, {}};
      return {static_cast<float>(rate), {}};
    }
    default:
      return {std::nullopt, "not a JSON input"};
  }
}

Outcome expected_outcome(const Entry& entry, const Payload& payload) {
  Outcome out;
  if (entry.body.empty()) {
    out.kind = Outcome::Kind::not_found;
    return out;
  }
  for (const Input& input : entry.inputs) {
    switch (input.kind) {
      case In::window:
        out.handed.inputs.emplace_back(handed::CallingWindow{"main"});
        continue;
      case In::application:
        out.handed.inputs.emplace_back(handed::Application{});
        continue;
      case In::update_slot:
      case In::lumvar_slot:
        if (!payload.slots_registered) {
          out.kind = Outcome::Kind::missing_state;
          return out;
        }
        out.handed.inputs.emplace_back(handed::Slot{input.kind == In::update_slot ? "update" : "lumvar"});
        continue;
      default:
        break;
    }
    Read read = read_input(payload, input);
    if (!read.value) {
      out.kind = Outcome::Kind::refused;
      out.key = input.key;
      out.reason = read.reason;
      out.handed = {};
      return out;
    }
    out.handed.inputs.push_back(std::move(*read.value));
  }
  out.handed.body = entry.body;
  return out;
}

// ---- the application on the headless backend ----

class Harness {
 public:
  explicit Harness(bool with_slots) {
    auto backend = std::make_unique<pelto::shell::FakeBackend>();
    fake_ = backend.get();
    auto context = pelto::config::build_app_context();
    FUZZ_CHECK(context.has_value(), "no configuration");
    app_ = std::make_unique<pelto::shell::App>(std::move(*context), std::move(backend));
    app_->set_invoke_handler(pelto::app::handle_invoke);
    app_->set_setup([with_slots](pelto::shell::AppHandle app) -> pelto::Status {
      if (with_slots) {
        app.state().manage(std::make_shared<pelto::downloads::UpdateDownloadSlot>());
        app.state().manage(std::make_shared<pelto::downloads::LumvarDownloadSlot>());
      }
      pelto::shell::WindowOptions options;
      options.label = "main";
      options.title = "main";
      options.address =
          pelto::shell::PageAddress::external("https://" + std::string(pelto::build::app_host) + "/app/x");
      auto window = app.create_window(std::move(options));
      if (!window) return pelto::fail(window.error());
      return {};
    });
    thread_ = std::thread([this] { (void)app_->run(); });
    FUZZ_CHECK(fake_->wait_for_window("main"), "the window \"main\" did not open");
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() {
    app_->handle().exit(0);
    thread_.join();
  }

  pelto::shell::FakeReply call(const std::string& command, pelto::shell::ArgumentText arguments) {
    auto reply = fake_->call_text("main", command, std::move(arguments));
    FUZZ_CHECK(reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready,
               "no answer to " + command);
    return reply.get();
  }

 private:
  pelto::shell::FakeBackend* fake_ = nullptr;
  std::unique_ptr<pelto::shell::App> app_;
  std::thread thread_;
};

std::string shown_given(const handed::Given& given) {
  struct Show {
    std::string operator()(const handed::None&) const { return "none"; }
    std::string operator()(const std::string& text) const { return "text " + shown(text.substr(0, 80)); }
    std::string operator()(double v) const { return "number " + std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return "count " + std::to_string(v); }
    std::string operator()(float v) const { return "rate " + std::to_string(v); }
    std::string operator()(const handed::CallingWindow& w) const { return "window " + w.label; }
    std::string operator()(const handed::Application&) const { return "application"; }
    std::string operator()(const handed::Slot& s) const { return "slot " + s.type; }
  };
  return std::visit(Show{}, given);
}

std::string shown_handed(const handed::Handed& h) {
  std::string out = h.body.empty() ? std::string("no body") : h.body;
  for (const auto& given : h.inputs) out += ", " + shown_given(given);
  return out;
}

// Numbers by their bits: -0 is not 0, and the rate's float is not a double.
bool same_given(const handed::Given& a, const handed::Given& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<double>(&a))
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  if (const auto* x = std::get_if<float>(&a))
    return std::bit_cast<std::uint32_t>(*x) == std::bit_cast<std::uint32_t>(std::get<float>(b));
  return a == b;
}

bool same_handed(const handed::Handed& a, const handed::Handed& b) {
  if (a.body != b.body || a.inputs.size() != b.inputs.size()) return false;
  for (std::size_t i = 0; i < a.inputs.size(); ++i) {
    if (!same_given(a.inputs[i], b.inputs[i])) return false;
  }
  return true;
}

void check_call(Harness& harness, const Entry& entry, pelto::shell::ArgumentText arguments,
                const Payload& payload, bool channel_refuses, const std::string& shown_input) {
  const std::string command(entry.command);
  const std::string context = command + " with " + shown_input;
  handed::record().clear();
  const auto reply = harness.call(command, std::move(arguments));
  const handed::Handed got = handed::record().take();
  const std::string text = reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();

  // The channel reads the arguments before any entry is looked for.
  Outcome expected;
  if (channel_refuses) {
    expected.kind = Outcome::Kind::not_json;
  } else if (entry.body.empty()) {
    expected.kind = Outcome::Kind::not_found;
  } else {
    expected = expected_outcome(entry, payload);
  }
  switch (expected.kind) {
    case Outcome::Kind::not_found:
      FUZZ_CHECK(!reply.ok && text == "Command " + command + " not found", context + ": answered " + text);
      break;
    case Outcome::Kind::not_json:
      FUZZ_CHECK(!reply.ok && text.starts_with("Command " + command + ": "),
                 context + ": the channel let through what is no JSON: " + text);
      break;
    case Outcome::Kind::missing_state:
      FUZZ_CHECK(!reply.ok && text == "state not managed for field `slot` on command `" + command + "`",
                 context + ": without slots answered " + text);
      break;
    case Outcome::Kind::refused: {
      const std::string prefix = "invalid args `" + expected.key + "` for command `" + command + "`: ";
      FUZZ_CHECK(!reply.ok && text.starts_with(prefix) && text.find(expected.reason) != std::string::npos,
                 context + ": expected the argument error for " + shown(expected.key) + " (" +
                     expected.reason + "), answered " + (reply.ok ? "success " : "") + shown(text));
      break;
    }
    case Outcome::Kind::answered:
      FUZZ_CHECK(reply.ok, context + ": refused with " + shown(text) + ", the model reads " +
                               shown_handed(expected.handed));
      break;
  }
  FUZZ_CHECK(same_handed(got, expected.kind == Outcome::Kind::answered ? expected.handed : handed::Handed{}),
             context + ": the body was handed " + shown_handed(got) + ", the model reads " +
                 (expected.kind == Outcome::Kind::answered ? shown_handed(expected.handed) : "no body"));
}

Harness* harness = nullptr;

}  // namespace

// What no text varies: a byte body fails the first JSON input and is taken by a
// command without one; without registered slots a slot input fails.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  {
    Harness without_slots(false);
    static const model::Document kEmpty = *model::read("{}", kChannelRules);
    for (const Entry& entry : table()) {
      check_call(without_slots, entry, pelto::shell::ArgumentText::json("{}"), {&kEmpty, false}, false, "{}");
    }
  }
  harness = new Harness(true);  // lives as long as the process
  for (const Entry& entry : table()) {
    check_call(*harness, entry, pelto::shell::ArgumentText::base64("AAEC"), {nullptr, true}, false,
               "the byte body AAEC");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto document = model::read(text, kChannelRules);
  const Payload payload{document ? &*document : nullptr, true};
  const std::string shown_input = shown(std::string_view(text).substr(0, 300));
  for (const Entry& entry : table()) {
    check_call(*harness, entry, pelto::shell::ArgumentText::json(text), payload, !document, shown_input);
  }
  return 0;
}
