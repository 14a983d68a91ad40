#pragma once
// A headless backend for unit tests: windows are records, the "main thread" is the
// thread that calls App::run(), and tests drive pages and users from any thread.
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
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace pelto::shell {

class FakeNativeWebview;

struct FakeReply {
  bool ok = false;
  nlohmann::json value;
  // The value's JSON text as the page would receive it.
  std::string text;
};

// What a fake window has seen; tests read copies of it.
struct FakeWindowRecord {
  WindowId id = 0;
  WindowOptions options;
  // Whether the window's pages get the shell's page API (the context's switch).
  bool page_api = true;
  std::vector<std::string> ops;
  WindowState state;
  std::optional<std::string> url;
  // The id of the document that the page shows now, as the engine's side gives
  // it: a new one for every document, carried by the document's calls.
  std::uint64_t document = 0;
  // Events handed to the page's listeners: (name, payload as JSON text).
  std::vector<std::pair<std::string, std::string>> events;
  // Events that came tagged for another document, which the engine's side drops.
  std::vector<std::pair<std::string, std::string>> dropped_events;
  bool builtin_error_page = true;
  int navigation_handlers = 0;
  std::vector<std::string> html_shown;
  int browsing_data_cleared = 0;
  std::vector<std::string> navigations;
  bool destroyed = false;
};

class FakeBackend : public Backend {
 public:
  FakeBackend();
  ~FakeBackend() override;

  // Backend
  Status init(BackendHost& host, const Context& context) override;
  int run() override;
  void wake() override;
  void quit(int code) override;
  Result<std::unique_ptr<NativeWindow>> create_window(WindowId id, const WindowOptions& options) override;

  // Test controls; any thread but the main one (they wait for the main thread).
  bool wait_for_window(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<FakeWindowRecord> window(const std::string& label);
  std::vector<std::string> labels();
  // A call from the page the window shows now, with JSON arguments or a byte body.
  std::future<FakeReply> call(const std::string& label, const std::string& command, Payload payload);
  // A call from a document of the window at document_url (default: what the window
  // shows now), e.g. an old page still running while a navigation is under way;
  // with the id of the document (default: the current one's).
  std::future<FakeReply> call_from(const std::string& label, const std::optional<std::string>& document_url,
                                   const std::string& command, Payload payload,
                                   std::optional<std::uint64_t> document = std::nullopt);
  // A call with the argument text exactly as a page API would send it.
  std::future<FakeReply> call_text(const std::string& label, const std::string& command,
                                   ArgumentText arguments);
  // The same as call(), with the reply's value left unread: only its text is kept
  // (for a large answer, whose JSON tree would be the test's own cost).
  std::future<FakeReply> call_for_text(const std::string& label, const std::string& command, Payload payload);
  // Waits for the reply of call(); fails the test run with an empty reply on timeout.
  FakeReply call_and_wait(const std::string& label, const std::string& command, Payload payload,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The page navigated: a new document at url, and the host hears of it.
  void set_url(const std::string& label, std::optional<std::string> url);
  // The engine's side has moved on to a new document at url, and the host has not
  // heard of it yet (announce_document tells it); events still on their way for
  // the old document meet the new one.
  void switch_document(const std::string& label, std::optional<std::string> url);
  void announce_document(const std::string& label);
  // While held, a clearing of browsing data stays unfinished until
  // finish_clearing(), which ends every held one with that outcome.
  void hold_clearing(bool hold);
  // Waits until at least count clearings are held; false at the deadline.
  bool wait_held_clearings(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void finish_clearing(Status status = {});
  void user_close(const std::string& label);
  void fire(const std::string& label, WindowEventKind kind);
  void complete_navigation(const std::string& label, NavigationCompleted result);
  // The next window operation with this name fails with text (e.g. "set_inner_size",
  // "navigate", "clear_browsing_data", "deliver_event").
  void fail_next(const std::string& op, const std::string& text);
  // Runs fn on the main thread and waits.
  void run_on_main(std::function<void()> fn);

  class FakeWindow;

 private:
  friend class FakeWindow;
  friend class FakeNativeWebview;
  class PromiseSink;
  void post(std::function<void()> fn);
  // Runs fn on the main thread: now when called there or once the loop has
  // ended, else queued.
  void on_main(std::function<void()> fn);
  std::shared_ptr<FakeWindowRecord> find(const std::string& label);
  std::optional<std::string> take_failure(const std::string& op);

  std::future<FakeReply> send(const std::string& label, const std::optional<std::string>& document_url,
                              std::optional<std::uint64_t> document, const std::string& command,
                              ArgumentText arguments, bool read_value = true);
  static ArgumentText as_sent(Payload payload);

  BackendHost* host_ = nullptr;
  bool page_api_ = true;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
  bool quit_ = false;
  bool running_ = false;
  std::thread::id main_thread_;
  int exit_code_ = 0;
  std::map<std::string, std::shared_ptr<FakeWindowRecord>> windows_;  // by label, live ones
  std::uint64_t last_document_ = 0;
  std::map<std::string, std::string> failures_;
  bool hold_clearing_ = false;
  std::vector<std::function<void(Status)>> held_clearings_;
};

}  // namespace pelto::shell
