#include "dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "downloads/transfer.hpp"
#include "downloads/update_install.hpp"
#include "inputs.hpp"
#include "lumvar.hpp"
#include "own_page.hpp"
#include "signin/commands.hpp"
#include "speech.hpp"
#include "startup.hpp"
#include "window_commands.hpp"

namespace pelto::app {
namespace {

using config::InputKind;
using config::kCommands;
using config::Placement;

// ---------------------------------------------------------------------------
// Name lookup, derived from the table when the program is built: a branch on the
// name's length, then fixed-length compares with the names of that length.

constexpr std::size_t kNoEntry = kCommands.size();

template <std::size_t length>
constexpr std::size_t count_of_length() {
  std::size_t count = 0;
  for (const auto& command : kCommands) count += command.name.size() == length ? 1 : 0;
  return count;
}

// The entries whose names are `length` bytes long.
template <std::size_t length>
constexpr auto entries_of_length() {
  std::array<std::size_t, count_of_length<length>()> entries{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name.size() == length) entries[n++] = i;
  }
  return entries;
}

template <std::size_t length>
std::size_t find_of_length(const char* name) noexcept {
  static constexpr auto kEntries = entries_of_length<length>();
  for (const std::size_t index : kEntries) {
    if (std::memcmp(name, kCommands[index].name.data(), length) == 0) return index;
  }
  return kNoEntry;
}

constexpr std::size_t kLongest = [] {
  std::size_t longest = 0;
  for (const auto& command : kCommands) longest = std::max(longest, command.name.size());
  return longest;
}();

// One branch per length up to the longest name's; a length without names finds
// nothing.
template <std::size_t... length>
std::size_t find_entry(std::string_view name, std::index_sequence<length...>) noexcept {
  std::size_t found = kNoEntry;
  (void)((name.size() == length && (found = find_of_length<length>(name.data()), true)) || ...);
  return found;
}

std::size_t find_entry(std::string_view name) noexcept {
  return find_entry(name, std::make_index_sequence<kLongest + 1>());
}

// ---------------------------------------------------------------------------
// Reading an entry's inputs and answering the call.

// The value of one input, read from the call. The texts are read in place: they
// stay valid while the call lives, and the call outlives its body.
template <InputKind kind>
auto read(shell::Invocation& call, std::string_view key) {
  const shell::Payload& payload = call.payload();
  const std::string& command = call.command();
  if constexpr (kind == InputKind::RequiredText) {
    return inputs::required_text_view(payload, command, key);
  } else if constexpr (kind == InputKind::OptionalText) {
    return inputs::optional_text(payload, command, key);
  } else if constexpr (kind == InputKind::OptionalNumber) {
    return inputs::optional_number(payload, command, key);
  } else if constexpr (kind == InputKind::OptionalCount) {
    return inputs::optional_count(payload, command, key);
  } else if constexpr (kind == InputKind::SpeechRate) {
    return inputs::speech_rate(payload, command, key);
  } else if constexpr (kind == InputKind::CallingWindow) {
    return Result<CallingWindow>(CallingWindow{call.window(), call.page_url()});
  } else if constexpr (kind == InputKind::AppHandle) {
    return Result<shell::AppHandle*>(&call.app());
  } else if constexpr (kind == InputKind::UpdateSlot) {
    return inputs::slot<downloads::UpdateDownloadSlot>(call.app(), command);
  } else {
    static_assert(kind == InputKind::LumvarSlot);
    return inputs::slot<downloads::LumvarDownloadSlot>(call.app(), command);
  }
}

template <InputKind kind>
using Held = typename decltype(read<kind>(std::declval<shell::Invocation&>(), {}))::value_type;

// What a body receives for a held value: the value itself, or what it points to.
template <class T>
T&& hand(T& held) {
  return std::move(held);
}
template <class T>
T& hand(std::shared_ptr<T>& held) {
  return *held;
}
template <class T>
T& hand(T*& held) {
  return *held;
}

// The inputs of entry `index`, read in the entry's order.
template <std::size_t index, class = std::make_index_sequence<kCommands[index].inputs.size()>>
struct Reading;

template <std::size_t index, std::size_t... i>
struct Reading<index, std::index_sequence<i...>> {
  static constexpr const config::Inputs& kInputs = kCommands[index].inputs;

  // The types of the values a body receives, in order.
  using Values = std::tuple<std::remove_cvref_t<decltype(hand(std::declval<Held<kInputs[i].kind>&>()))>...>;

  // The first input that fails rejects the call; later inputs are not read.
  bool read_all(shell::Invocation& call) { return (read_one<i>(call) && ...); }

  template <class Body, class... Lead>
  decltype(auto) run(Body body, Lead&... lead) {
    return body(lead..., hand(*std::get<i>(held))...);
  }

 private:
  template <std::size_t n>
  bool read_one(shell::Invocation& call) {
    auto value = read<kInputs[n].kind>(call, kInputs[n].key);
    if (!value) {
      call.responder().reject(value.error());
      return false;
    }
    std::get<n>(held).emplace(std::move(*value));
    return true;
  }

  std::tuple<std::optional<Held<kInputs[i].kind>>...> held;
};

template <class T>
void answer(shell::Invocation& call, const Result<T>& result) {
  if (!result) {
    call.responder().reject(result.error());
  } else if constexpr (std::is_void_v<T>) {
    call.responder().resolve(nullptr);
  } else {
    call.responder().resolve(*result);
  }
}

// A body that cannot fail.
void answer(shell::Invocation& call, const nlohmann::json& value) { call.responder().resolve(value); }

// Runs a body that does not wait for a blocking job and answers with its result
// (null for a body without one).
template <class Run>
void answer_with(shell::Invocation& call, Run&& run) {
  if constexpr (std::is_void_v<decltype(run())>) {
    run();
    call.responder().resolve(nullptr);
  } else {
    answer(call, run());
  }
}

// ---------------------------------------------------------------------------
// A body bound to its entry. Its parameters are the entry's inputs in order,
// preceded by the task runtime for an entry that hands work to a blocking job;
// such a body is a coroutine that the task awaits.

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <class T, class Tuple>
struct Prepend;
template <class T, class... U>
struct Prepend<T, std::tuple<U...>> {
  using type = std::tuple<T, U...>;
};

template <std::size_t index, auto body>
struct Bound {
  static constexpr Placement kPlacement = kCommands[index].placement;
  static constexpr bool kBlocking = kPlacement == Placement::BlockingJob;
  using In = Reading<index>;
  using Sig = Signature<decltype(body)>;
  using Expected =
      std::conditional_t<kBlocking, typename Prepend<shell::TaskRuntime, typename In::Values>::type,
                         typename In::Values>;

  static_assert(std::is_same_v<typename Sig::Params, Expected>,
                "the body's parameters must be its entry's inputs in order (after the task runtime for a "
                "blocking job)");
  static_assert(
      IsAwaitable<typename Sig::Return>::value == kBlocking,
      "a body awaits (returns asio::awaitable) exactly when its entry hands work to a blocking job");

  static void run(shell::Invocation& call) {
    if constexpr (kPlacement == Placement::MainThread) {
      In in;
      if (!in.read_all(call)) return;
      answer_with(call, [&] { return in.run(body); });
    } else {
      // The invocation moves into the task, which reads the inputs itself.
      auto& tasks = call.app().tasks();
      tasks.spawn(task(std::move(call)));
    }
  }

  static asio::awaitable<void> task(shell::Invocation call) {
    In in;
    if (!in.read_all(call)) co_return;
    if constexpr (kBlocking) {
      auto job = in.run(body, call.app().tasks());
      auto result = co_await std::move(job);
      answer(call, result);
    } else {
      answer_with(call, [&] { return in.run(body); });
    }
  }
};

// ---------------------------------------------------------------------------
// Bodies of their own for the commands whose work is not one function of exactly
// their inputs.

Status window_ctl_body(const CallingWindow& caller, std::string_view op, std::optional<double> width,
                       std::optional<double> height) {
  return window_ctl(caller.window, op, width, height);
}

Status open_app_window_body(std::string_view url) { return open_app_window(url); }

// The sign-in commands judge the document that sent the call, after reading the
// other inputs; a refused caller gets "no" and nothing is done.
Result<nlohmann::json> signin_state_body(const CallingWindow& caller) {
  if (!is_own_panel_page(caller)) return fail(std::string(signin::kNotOwnPage));
  return signin::signin_state();
}

asio::awaitable<Result<bool>> signin_mint_body(shell::TaskRuntime& tasks, CallingWindow caller,
                                               std::string_view access) {
  if (!is_own_panel_page(caller)) co_return fail(std::string(signin::kNotOwnPage));
  auto job = signin::signin_mint(tasks, std::string(access));
  co_return co_await std::move(job);
}

asio::awaitable<Result<bool>> signin_share_body(shell::TaskRuntime& tasks, CallingWindow caller,
                                                std::string_view ticket) {
  if (!is_own_panel_page(caller)) co_return fail(std::string(signin::kNotOwnPage));
  auto job = signin::signin_share(tasks, std::string(ticket));
  co_return co_await std::move(job);
}

asio::awaitable<Result<bool>> signin_forget_here_body(shell::TaskRuntime& tasks, CallingWindow caller) {
  if (!is_own_panel_page(caller)) co_return fail(std::string(signin::kNotOwnPage));
  auto job = signin::signin_forget_here(tasks, caller.window.webview(), std::string(start_address_builtin()));
  co_return co_await std::move(job);
}

// ---------------------------------------------------------------------------
// Every entry of the command table bound to its body, by name. The build fails for
// an entry without a body, a body without an entry, and a body whose parameters
// are not its entry's inputs.

using Run = void (*)(shell::Invocation&);

struct Binding {
  std::size_t entry;
  Run run;
};

// The entry of that name; a name that the table lacks fails the build.
consteval std::size_t entry(std::string_view name) {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name == name) return i;
  }
  throw "the command table has no entry of that name";
}

template <std::size_t index, auto body>
constexpr Binding bind() {
  return {index, &Bound<index, body>::run};
}

constexpr Binding kBodies[] = {
    bind<entry("tts_stop"), tts_stop>(),
    bind<entry("tts_speak"), tts_speak>(),
    bind<entry("tts_available"), tts_available>(),
    bind<entry("pelto_gate_open"), gate_show>(),
    bind<entry("pelto_gate_show"), gate_show>(),
    bind<entry("pelto_app_ready"), app_ready>(),
    bind<entry("pelto_window_ctl"), window_ctl_body>(),
    bind<entry("pelto_open_window"), open_window>(),
    bind<entry("pelto_open_app_window"), open_app_window_body>(),
    bind<entry("pelto_signin_mint"), signin_mint_body>(),
    bind<entry("pelto_signin_share"), signin_share_body>(),
    bind<entry("pelto_signin_state"), signin_state_body>(),
    bind<entry("pelto_signin_forget"), signin::run_forget_job>(),
    bind<entry("pelto_signin_forget_here"), signin_forget_here_body>(),
    bind<entry("pelto_update_begin"), downloads::update_begin>(),
    bind<entry("pelto_update_chunk"), downloads::update_chunk>(),
    bind<entry("pelto_update_install"), downloads::update_install>(),
    bind<entry("pelto_lumvar_begin"), downloads::lumvar_begin>(),
    bind<entry("pelto_lumvar_chunk"), downloads::lumvar_chunk>(),
    bind<entry("pelto_lumvar_cancel"), downloads::lumvar_cancel>(),
    bind<entry("pelto_lumvar_install"), lumvar::lumvar_install>(),
    bind<entry("pelto_lumvar_installed"), lumvar::lumvar_installed>(),
    bind<entry("pelto_lumvar_launch"), lumvar::lumvar_launch>(),
};

constexpr bool each_entry_bound_once() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (std::count_if(std::begin(kBodies), std::end(kBodies),
                      [i](const Binding& b) { return b.entry == i; }) != 1)
      return false;
  }
  return true;
}
static_assert(each_entry_bound_once(), "every entry of the command table needs exactly one body in kBodies");

// The bodies in the table's order.
constexpr auto kRuns = [] {
  std::array<Run, kCommands.size()> runs{};
  for (const Binding& binding : kBodies) runs[binding.entry] = binding.run;
  return runs;
}();

}  // namespace

const config::CommandEntry* find_command(std::string_view name) noexcept {
  const std::size_t index = find_entry(name);
  return index == kNoEntry ? nullptr : &kCommands[index];
}

bool handle_invoke(shell::Invocation& call) {
  const std::size_t index = find_entry(call.command());
  if (index == kNoEntry) return false;
  kRuns[index](call);
  return true;
}

}  // namespace pelto::app
