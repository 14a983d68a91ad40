// The command bodies, for the inputs target: each notes what the dispatcher gave
// it and answers at once. Their declarations are the product's own headers, so a
// body whose inputs change no longer links here.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/transfer.hpp"
#include "downloads/update_install.hpp"
#include "handed.hpp"
#include "lumvar.hpp"
#include "own_page.hpp"
#include "signin/commands.hpp"
#include "speech.hpp"
#include "startup.hpp"
#include "window_commands.hpp"

namespace pelto::fuzz::handed {

// One instance, built on the first call, serves the bodies in all the namespaces below.
// Record::body replaces the name but appends the inputs, so a reader must clear() or take()
// between calls; two bodies run without that leave the second one's name over the inputs of both.
Record& record() {
  static Record instance;
  return instance;
}

namespace {

// None keeps an input that was not given apart from an empty string or a zero: an absent width is
// None{}, a width of 0 is the double 0. Both arms name Given because the conditional operator
// needs a common type.
Given optional(const std::optional<std::string>& value) { return value ? Given(*value) : Given(None{}); }
Given optional(std::optional<double> value) { return value ? Given(*value) : Given(None{}); }
Given optional(std::optional<std::uint64_t> value) { return value ? Given(*value) : Given(None{}); }

}  // namespace
}  // namespace pelto::fuzz::handed

namespace pelto::app {

using fuzz::handed::Application;
using fuzz::handed::optional;
using fuzz::handed::record;
using fuzz::handed::Slot;
// The calling window as the record notes it (the product's own CallingWindow is
// what the bodies are handed).
using Noted = fuzz::handed::CallingWindow;

// The dispatcher hands it to signin_forget_here, whose stand-in here ignores it.
std::string_view start_address_builtin() { return "https://start.invalid/"; }

// Uses add, not body, so the name stays empty until a command body runs. That body's inputs then
// follow the window: a signin_mint after this test leaves the label first and the access string
// second. The constant true means this test never reports a foreign page.
bool is_own_panel_page(const CallingWindow& caller) {
  record().add(Noted{caller.window.label()});
  return true;
}

Status gate_show(const CallingWindow& caller) {
  record().body("gate_show", {Noted{caller.window.label()}});
  return {};
}

Status app_ready(const CallingWindow& caller) {
  record().body("app_ready", {Noted{caller.window.label()}});
  return {};
}

// An empty input list still sets the name, which tells this call from one where no body ran.
void tts_stop() { record().body("tts_stop", {}); }

bool tts_available() {
  record().body("tts_available", {});
  return true;
}

// The text is copied because a string_view owns nothing and the record outlives the call. The rate
// is held as a float, so it compares unequal to a Given holding the same number as a double.
Status tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate) {
  record().body("tts_speak", {std::string(text), optional(lang), rate});
  return {};
}

Status window_ctl(shell::Window& window, std::string_view op, std::optional<double> width,
                  std::optional<double> height) {
  record().body("window_ctl", {Noted{window.label()}, std::string(op), optional(width), optional(height)});
  return {};
}

// The order of the entries is what identifies them. With only a url given, the record is
// Application, the url, then four None. The handle itself is not kept, only a tag in its place.
Status open_window(shell::AppHandle&, std::string_view url, std::optional<double> width,
                   std::optional<double> height, const std::optional<std::string>& label,
                   const std::optional<std::string>& title) {
  record().body("open_window", {Application{}, std::string(url), optional(width), optional(height),
                                optional(label), optional(title)});
  return {};
}

Status open_app_window(std::string_view url) {
  record().body("open_app_window", {std::string(url)});
  return {};
}

}  // namespace pelto::app

namespace pelto::downloads {

using fuzz::handed::Application;
using fuzz::handed::optional;
using fuzz::handed::record;
using fuzz::handed::Slot;

// The slot's tag is fixed by the parameter's type, not read from the object, which stays
// untouched. The path returned is a constant; nothing is created there.
Result<std::string> update_begin(UpdateDownloadSlot&, std::string_view filename,
                                 std::optional<std::uint64_t> total) {
  record().body("update_begin", {Slot{"update"}, std::string(filename), optional(total)});
  return std::string("/tmp/update");
}

// Answers 0 whatever the length of data, so the result is no running byte count.
Result<std::uint64_t> update_chunk(shell::AppHandle&, UpdateDownloadSlot&, std::string_view data) {
  record().body("update_chunk", {Application{}, Slot{"update"}, std::string(data)});
  return std::uint64_t{0};
}

Result<std::string> update_install(shell::AppHandle&, UpdateDownloadSlot&) {
  record().body("update_install", {Application{}, Slot{"update"}});
  return std::string("/tmp/update");
}

Result<std::string> lumvar_begin(LumvarDownloadSlot&, std::string_view filename,
                                 std::optional<std::uint64_t> total) {
  record().body("lumvar_begin", {Slot{"lumvar"}, std::string(filename), optional(total)});
  return std::string("/tmp/lumvar");
}

Result<std::uint64_t> lumvar_chunk(LumvarDownloadSlot&, std::string_view data) {
  record().body("lumvar_chunk", {Slot{"lumvar"}, std::string(data)});
  return std::uint64_t{0};
}

Status lumvar_cancel(LumvarDownloadSlot&) {
  record().body("lumvar_cancel", {Slot{"lumvar"}});
  return {};
}

}  // namespace pelto::downloads

namespace pelto::lumvar {

using fuzz::handed::optional;
using fuzz::handed::record;
using fuzz::handed::Slot;

// An asio awaitable starts suspended, so nothing is recorded until the caller awaits or spawns it.
// The nested braces make the object {"exit": 0}.
asio::awaitable<Result<nlohmann::json>> lumvar_install(shell::TaskRuntime&, downloads::LumvarDownloadSlot&,
                                                       std::optional<std::string> kind) {
  record().body("lumvar_install", {Slot{"lumvar"}, optional(kind)});
  co_return nlohmann::json{{"exit", 0}};
}

// An explicit empty array, since a default-made json value would be null.
asio::awaitable<Result<nlohmann::json>> lumvar_installed(shell::TaskRuntime&) {
  record().body("lumvar_installed", {});
  co_return nlohmann::json::array();
}

Status lumvar_launch(std::string_view path) {
  record().body("lumvar_launch", {std::string(path)});
  return {};
}

}  // namespace pelto::lumvar

namespace pelto::signin {

using fuzz::handed::record;

// The string is a by-value parameter living in the coroutine frame, so it is still valid when the
// body finally runs and can be moved out.
asio::awaitable<Result<bool>> signin_mint(shell::TaskRuntime&, std::string access) {
  record().body("signin_mint", {std::move(access)});
  co_return true;
}

asio::awaitable<Result<bool>> signin_share(shell::TaskRuntime&, std::string ticket) {
  record().body("signin_share", {std::move(ticket)});
  co_return true;
}

asio::awaitable<Result<bool>> run_forget_job(shell::TaskRuntime&) {
  record().body("run_forget_job", {});
  co_return true;
}

// Notes neither the webview nor the string, so the only inputs recorded with this name are those
// added before it, such as the window from is_own_panel_page.
asio::awaitable<Result<bool>> signin_forget_here(shell::TaskRuntime&, shell::Webview, std::string) {
  record().body("signin_forget_here", {});
  co_return true;
}

// Not a coroutine, unlike its neighbours: the call is recorded at once. The answer is always the
// object {"signed_in": false}.
nlohmann::json signin_state() {
  record().body("signin_state", {});
  return {{"signed_in", false}};
}

}  // namespace pelto::signin
