#pragma once
// Helpers shared by the handlers of the standard command groups. Every handler
// runs on the main thread inside Core::on_call and settles its call exactly once,
// there or, for work that it hands off the main thread, later.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../core.hpp"
#include "shell/errors.hpp"

namespace pelto::shell::detail::builtin {

// The version of this shell layer, answered by app|shell_version.
inline constexpr const char* kShellVersion = "1.0.0";

// What a page may register: listeners per document (events) or per window (app
// listeners), and the length of an event name.
inline constexpr std::size_t kMaxListeners = 1024;
inline constexpr std::size_t kMaxEventNameBytes = 256;
// Events of this scheme are the shell's own (its progress event among them).
inline constexpr std::string_view kShellEventPrefix = "pelto://";

using shell::argument_error;

// Reads the JSON arguments of one call; every error names the key and the command.
class Args {
 public:
  explicit Args(const Invocation& call) : call_(call) {}

  // The member, or null when absent, null-valued, or the payload is not an object.
  const nlohmann::json* find(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  // An event name: a string of at most kMaxEventNameBytes bytes.
  Result<std::string> event_name(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // A whole number in [min, max].
  Result<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  // An array of whole numbers 0..255.
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  const std::string& command() const { return call_.command(); }
  std::string error(std::string_view key, std::string_view what) const {
    return argument_error(call_.command(), key, what);
  }

 private:
  const Invocation& call_;
};

// Answers a call from a result: its value, or its error text.
template <class T>
void settle(Invocation& call, Result<T> result) {
  if (result) {
    call.responder().resolve(std::move(*result));
  } else {
    call.responder().reject(std::move(result.error()));
  }
}
inline void settle(Invocation& call, Status status) {
  if (status) {
    call.responder().resolve(nullptr);
  } else {
    call.responder().reject(std::move(status.error()));
  }
}

// A value of the shell's own, created on first use and kept with the app's
// managed state under a type that only the shell names.
template <class T>
std::shared_ptr<T> shared_state(Core& core) {
  if (auto value = core.state().get<T>()) return value;
  core.state().manage<T>(std::make_shared<T>());
  return core.state().get<T>();
}

// Values that the standard handlers keep per window; a window's value goes with
// the window. Main thread only.
template <class T>
class PerWindow : public std::enable_shared_from_this<PerWindow<T>> {
 public:
  T& of(Core& core, WindowRecord& record) {
    auto it = values_.find(record.id);
    if (it != values_.end()) return it->second;
    if (auto shared = core.find(record.label); shared && shared.get() == &record) {
      std::weak_ptr<PerWindow> weak = this->shared_from_this();
      const WindowId id = record.id;
      (void)core.make_window(std::move(shared)).on_event([weak, id](const WindowEvent& event) {
        if (event.kind != WindowEventKind::Destroyed) return;
        if (auto self = weak.lock()) self->values_.erase(id);
      });
    }
    return values_[record.id];
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<WindowId, T> values_;
};

// Each handler takes the group's command name (already known to be in the catalogue).
void handle_path(Core& core, std::string_view name, Invocation& call);
void handle_window(Core& core, WindowRecord& record, std::string_view name, Invocation& call);
void handle_webview(Core& core, WindowRecord& record, std::string_view name, Invocation& call);
void handle_app(Core& core, WindowRecord& record, std::string_view name, Invocation& call);
void handle_image(Core& core, WindowRecord& record, std::string_view name, Invocation& call);
void handle_resources(Core& core, WindowRecord& record, std::string_view name, Invocation& call);

}  // namespace pelto::shell::detail::builtin
