#pragma once
// The window shell: an application with labelled windows and webviews, a command
// channel judged against the permission data, events to pages and a managed-state
// registry. Every method of AppHandle, Window and Webview may be called from any
// thread; window work is carried out on the main thread, and the caller waits for
// it.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"
#include "shell/context.hpp"
#include "shell/native_webview.hpp"
#include "shell/tasks.hpp"
#include "shell/types.hpp"

namespace pelto::shell {

class Backend;
class AppHandle;

namespace detail {
class Core;
struct WindowRecord;
class ReplyState;
class ExitLine;
}  // namespace detail

// Values registered once and looked up by their type.
class StateRegistry {
 public:
  // Registers a value of type T; false when one is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  bool manage(T value) {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }
  // The registered value of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// How long a thread waits for the engine to end a clearing of browsing data, and
// the error it gets when the engine has not ended it by then.
inline constexpr std::chrono::seconds kClearingBound{10};
inline constexpr const char* kClearingTimedOutText = "the browsing data was not cleared within 10 seconds";

class Webview {
 public:
  const std::string& label() const;
  // The page's current address, read from the webview itself.
  Result<std::string> url() const;
  Status navigate(std::string_view url);
  // Removes all browsing data of the application's webviews: every kind of
  // website data, cookies included, and answers once the clearing has ended: its
  // outcome, or kClearingTimedOutText after kClearingBound. The main thread must
  // not wait: there it fails at once and starts nothing (use
  // start_clearing_browsing_data).
  Status clear_browsing_data();
  // Starts the same clearing from any thread and answers whether it could start
  // (the window is open); done, when given, runs on the main thread with the
  // clearing's outcome.
  Status start_clearing_browsing_data(std::function<void(Status)> done);
  // Clears all browsing data and navigates to url once the clearing has ended,
  // whether or not it succeeded. Off the main thread it waits for both and answers
  // the navigation's result, or kClearingTimedOutText after kClearingBound (the
  // navigation then still follows the clearing if the engine ends it later); on
  // the main thread it starts the sequence and answers whether it could (the
  // window is open).
  Status clear_browsing_data_then_navigate(std::string_view url);
  // Runs fn on the main thread with the platform webview.
  Status with_native(std::function<void(NativeWebview&)> fn);

 private:
  friend class Window;
  Webview(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::WindowRecord> record);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::WindowRecord> record_;
};

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  // Ends the subscription.
  void cancel() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

class Window {
 public:
  const std::string& label() const;
  // False once the native window is gone.
  bool is_open() const;

  Status show();
  Status hide();
  // Asks the window to close.
  Status close();
  Status set_focus();
  Status maximize();
  Status unmaximize();
  Status toggle_maximize();
  Status set_fullscreen(bool fullscreen);
  Status set_decorations(bool decorated);
  Status set_inner_size(LogicalSize size);
  Status center();
  Result<WindowState> state() const;

  // The handler runs on the main thread for every later event of the window.
  Result<Subscription> on_event(std::function<void(const WindowEvent&)> handler);

  Webview webview() const;

 private:
  friend class AppHandle;
  friend class WeakWindow;
  friend class detail::Core;
  Window(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::WindowRecord> record);
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::WindowRecord> record_;
};

// An exit request for a thread that must not own the application (a timer that
// may outlive it): it holds nothing of the application, so the application's
// teardown never runs on that thread.
class LoopExit {
 public:
  // Ends the event loop with this code, and the loop's end then waits for no
  // blocking job still running: the process is to end with it. False when the
  // loop is not running (it has ended, or has not begun) and nothing was asked.
  bool request(int code) const;

 private:
  friend class AppHandle;
  explicit LoopExit(std::shared_ptr<detail::ExitLine> line) : line_(std::move(line)) {}
  std::shared_ptr<detail::ExitLine> line_;
};

// The shell's exit clean-up (the standard streams are flushed), then the end of
// the process with this code, at once, whatever still runs.
[[noreturn]] void end_process(int code);

// A window that keeps neither the application nor the window alive. A thread of
// its own that may outlive the event loop holds one between its uses, so that the
// teardown stays with the main thread, which drops the application.
class WeakWindow {
 public:
  WeakWindow() = default;
  explicit WeakWindow(const Window& window);
  // The window while it and the application are there; nothing after.
  std::optional<Window> lock() const;

 private:
  std::weak_ptr<detail::Core> core_;
  std::weak_ptr<detail::WindowRecord> record_;
};

class AppHandle {
 public:
  const Context& context() const;
  Result<Window> create_window(WindowOptions options);
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Ends the event loop with this code.
  void exit(int code);
  LoopExit loop_exit() const;
  StateRegistry& state() const;
  TaskRuntime& tasks() const;
  // Sends an event to every page of every window that listens to it.
  Status emit(std::string_view event, const nlohmann::json& payload);
  // The same, with the payload's members in the order they were added.
  Status emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);
  Status emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload);
  bool on_main_thread() const;

 private:
  friend class App;
  friend class detail::Core;
  explicit AppHandle(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

// Settles the page's call exactly once. A responder dropped unsettled rejects the
// call, so that no call is left pending.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::ReplyState> state);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Each returns false when the call was settled already.
  bool resolve(const nlohmann::json& value);
  // Resolves with a value given as its JSON text, which the caller has written and
  // vouches for: a large answer then needs no JSON tree. Any thread.
  bool resolve_json(std::string value_json);
  bool reject(const nlohmann::json& error);
  bool settled() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

// The text a call receives when its command ended without an answer.
inline constexpr const char* kNoAnswerText = "command ended without an answer";

// One call of a command from a page.
class Invocation {
 public:
  Invocation(std::string command, Payload payload, Window window, AppHandle app, Responder responder,
             std::string page_url = {});
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;

  const std::string& command() const { return command_; }
  // The address of the document that sent the call (what the call was judged by).
  // It stays the same for the life of the call, whatever the window shows later.
  const std::string& page_url() const { return page_url_; }
  const Payload& payload() const { return payload_; }
  Window& window() { return window_; }
  AppHandle& app() { return app_; }
  Responder& responder() { return responder_; }

 private:
  std::string command_;
  Payload payload_;
  Window window_;
  AppHandle app_;
  Responder responder_;
  std::string page_url_;
};

// Returns true when it took the call (and settles it, now or later); false when
// the name has no entry, and the shell then answers "Command NAME not found".
using InvokeHandler = std::function<bool(Invocation& call)>;
// Runs once on the main thread when the loop is ready; an error is fatal.
using SetupStep = std::function<Status(AppHandle app)>;

class App {
 public:
  App(Context context, std::unique_ptr<Backend> backend);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void set_invoke_handler(InvokeHandler handler);
  void set_setup(SetupStep setup);
  // Runs the event loop on the calling thread. Returns the loop's exit code (0 when
  // the last window has closed, else an exit request's code), or an error when the
  // application cannot start. A failed setup step writes its text to the error
  // stream and ends the process.
  Result<int> run();

  AppHandle handle() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace pelto::shell
