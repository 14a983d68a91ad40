#pragma once
// The backend-independent heart of the shell: windows by label, the command
// channel, events and the main-thread queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace pelto::shell::detail {

inline constexpr const char* kAppEndedText = "the application has ended";
inline constexpr const char* kWindowClosedText = "the window is closed";
inline constexpr const char* kMainThreadWaitText =
    "the main thread cannot wait for the clearing of browsing data";

// The listeners that the shell admitted for one document of a window: event names
// with their listener counts, under the id that the engine's side gave the
// document. An event goes out tagged with that id and reaches that document alone.
struct DocumentListeners {
  std::uint64_t document = 0;
  std::map<std::string, int, std::less<>> events;
};

struct WindowRecord {
  WindowId id = 0;
  std::string label;
  // The parsed address of the document that sent the window's last call, with what
  // the address patterns said of it: the next call of that document is judged
  // without parsing again (main thread only).
  acl::ParsedAddress last_caller_address;
  // Main thread only.
  std::unique_ptr<NativeWindow> native;
  std::atomic<bool> open{true};
  std::map<int, std::function<void(const WindowEvent&)>> subscribers;
  int next_subscriber = 1;
  // The listeners admitted for the window's documents (main thread only). One
  // document as a rule; but when the window moves to another web process, a call
  // of the document that it left may still come in after the shell heard of the
  // new one, and that document has an entry of its own, which takes nothing from
  // the new one's. All go when the shell hears that a new document started.
  std::vector<DocumentListeners> listened;
};

// Work for the main thread, queued from any thread.
class MainQueue {
 public:
  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  // False once the queue is closed; fn is then dropped.
  bool post(std::function<void()> fn);
  void drain();
  // Drops what is queued; later posts fail.
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// The outcome of main-thread work that finishes later than the call that started
// it (an engine's asynchronous operation), for a thread that waits for it. The
// first outcome counts; the core ends every one still open when the loop ends.
class Completion {
 public:
  void complete(Status status);
  // The outcome, or, once bound has passed without one, fail(timeout_text), which
  // then counts as the outcome (the engine's later one is dropped).
  Status wait_for(std::chrono::steady_clock::duration bound, const char* timeout_text);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Status> status_;
};

// The way from a LoopExit to the running loop. Connected while the loop runs;
// once cut, no request reaches the core, which may then go.
class ExitLine {
 public:
  void connect(Core* core);
  void cut();
  bool request(int code);

 private:
  std::mutex mutex_;
  Core* core_ = nullptr;  // under mutex_
};

// A call's answer channel, settled once from any thread. The answer goes to the
// sink on the settling thread, which hands it to the page on the main thread.
class ReplyState {
 public:
  explicit ReplyState(std::unique_ptr<ReplySink> sink);
  // value_json: a JSON text.
  bool settle(bool ok, std::string value_json);
  bool settled() const { return settled_.load(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<ReplySink> sink_;
  std::atomic<bool> settled_{false};
};

class Core : public BackendHost, public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, std::unique_ptr<Backend> backend);
  ~Core() override;

  const Context& context() const { return context_; }
  StateRegistry& state() { return state_; }
  TaskRuntime& tasks() { return *tasks_; }
  Backend& backend() { return *backend_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void set_setup(SetupStep setup) { setup_ = std::move(setup); }
  Result<int> run();

  bool post(std::function<void()> fn) { return queue_.post(std::move(fn)); }

  // A completion that a waiting thread can rely on: once the loop has ended it is
  // completed with kAppEndedText, since the engine will never finish it then.
  std::shared_ptr<Completion> new_completion();

  // Runs fn on the main thread and waits for its result.
  template <class F>
  auto call_on_main(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) {
      return R(fail(kAppEndedText));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return R(fail(kAppEndedText));
    }
  }

  // Main thread only.
  Result<Window> create_window(const WindowOptions& options);
  std::shared_ptr<WindowRecord> find(std::string_view label) const;
  std::vector<std::shared_ptr<WindowRecord>> records() const;
  Status emit(std::optional<std::string_view> target, std::string_view event, const nlohmann::json& payload);
  // payload_json: a JSON text.
  Status emit_text(std::optional<std::string_view> target, std::string_view event,
                   const std::string& payload_json);
  void request_exit(int code);
  // As request_exit, and the loop's end then leaves the blocking jobs that still
  // run; false when the main thread's queue is closed.
  bool request_prompt_exit(int code);
  const std::shared_ptr<ExitLine>& exit_line() const { return exit_line_; }

  Window make_window(std::shared_ptr<WindowRecord> record) {
    return Window(shared_from_this(), std::move(record));
  }
  AppHandle make_handle() { return AppHandle(shared_from_this()); }

  // BackendHost
  void on_loop_ready() override;
  void on_wake() override;
  void on_call(WindowId window, IncomingCall call) override;
  void on_window_event(WindowId window, const WindowEvent& event) override;
  void on_document_started(WindowId window) override;
  void on_window_destroyed(WindowId window) override;

 private:
  std::shared_ptr<WindowRecord> find(WindowId id) const;

  Context context_;
  std::unique_ptr<Backend> backend_;
  std::thread::id main_thread_;
  MainQueue queue_;
  StateRegistry state_;
  std::unique_ptr<TaskRuntime> tasks_;
  InvokeHandler invoke_handler_;
  SetupStep setup_;
  std::mutex completions_mutex_;
  std::vector<std::weak_ptr<Completion>> completions_;
  bool loop_ended_ = false;  // under completions_mutex_
  std::shared_ptr<ExitLine> exit_line_ = std::make_shared<ExitLine>();
  std::atomic<bool> prompt_exit_{false};
  mutable std::mutex windows_mutex_;
  std::map<WindowId, std::shared_ptr<WindowRecord>> windows_;
  WindowId next_window_ = 1;
  bool running_ = false;
};

// The standard command groups of the shell; true when the call was taken.
// document: the id of the document that sent the call (IncomingCall::document).
bool handle_standard_command(Core& core, WindowRecord& record, std::uint64_t document, Invocation& call);

}  // namespace pelto::shell::detail
