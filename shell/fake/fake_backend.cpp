/*
 * Plays the part of a window toolkit in memory: each window is a shared record, and a queue
 * drained by run() stands for the main loop. A page call is posted to that loop, handed to the
 * host, and answered through a sink whose reply returns to the main thread before the caller's
 * future is fulfilled. The controls find a record by label and mostly act by blocking until the
 * loop has run their step, so they need a running loop and a thread other than its own. One mutex
 * guards the state shared between threads, and one condition variable serves the loop and the
 * waiters. init() must come before run().
 */
#include "shell/fake_backend.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pelto::shell {
namespace {

// Native windows of this backend, by id, for the controls (main thread only).
std::map<WindowId, FakeBackend::FakeWindow*>& natives() {
  // Each thread has its own map, so a lookup finds a window only on the thread that created it.
  // Entries are raw pointers, removed by the window's destructor, which must therefore run on that
  // same thread.
  static thread_local std::map<WindowId, FakeBackend::FakeWindow*> map;
  return map;
}

}  // namespace

// The webview side of a fake window.
class FakeNativeWebview : public NativeWebview {
 public:
  FakeNativeWebview(FakeBackend& backend, std::shared_ptr<FakeWindowRecord> record)
      : backend_(backend), record_(std::move(record)) {}
  void set_builtin_error_page_enabled(bool enabled) override {
    std::lock_guard lock(backend_.mutex_);
    record_->builtin_error_page = enabled;
  }
  // The handler list itself is touched without the lock; only its size is copied into the record
  // under the lock, where other threads can read it.
  void add_navigation_completed(NavigationHandler handler) override {
    handlers_.push_back(std::move(handler));
    std::lock_guard lock(backend_.mutex_);
    record_->navigation_handlers = static_cast<int>(handlers_.size());
  }
  // The address changes but the document number does not: a call sent afterwards reports
  // about:blank under the same number as before.
  Status navigate_to_string(const std::string& html) override {
    std::lock_guard lock(backend_.mutex_);
    record_->html_shown.push_back(html);
    record_->url = "about:blank";
    return {};
  }
  void* platform_handle() override { return nullptr; }

  void completed(const NavigationCompleted& result) {
    // Iterating over a copy lets a handler register another one without invalidating the loop; the
    // new one is first called at the next completion. No lock is held while handlers run.
    auto handlers = handlers_;
    for (auto& handler : handlers) handler(*this, result);
  }

 private:
  FakeBackend& backend_;
  std::shared_ptr<FakeWindowRecord> record_;
  std::vector<NavigationHandler> handlers_;
};

class FakeBackend::FakeWindow : public NativeWindow {
 public:
  // The record is copied into record_ first and moved into webview_ last. This relies on record_
  // being declared before webview_.
  FakeWindow(FakeBackend& backend, std::shared_ptr<FakeWindowRecord> record)
      : backend_(backend), record_(record), webview_(backend, std::move(record)) {}
  ~FakeWindow() override {
    natives().erase(record_->id);
    std::lock_guard lock(backend_.mutex_);
    record_->destroyed = true;
    auto it = backend_.windows_.find(record_->options.label);
    // A later window with the same label may have replaced the entry, so it is erased only while
    // it still refers to this window's record.
    if (it != backend_.windows_.end() && it->second == record_) backend_.windows_.erase(it);
  }

  Status show() override {
    return op("show", [](WindowState& s) { s.visible = true; });
  }
  Status hide() override {
    return op("hide", [](WindowState& s) { s.visible = false; });
  }
  Status close() override {
    auto result = op("close", [](WindowState&) {});
    if (result) {
      // Like a real toolkit, the window goes away after the call returns.
      const auto id = record_->id;
      // Captures the backend and the id, not the window, which may be gone when the item runs. A
      // failed close posts nothing; two successful ones post two notices.
      backend_.post([&backend = backend_, id] { backend.host_->on_window_destroyed(id); });
    }
    return result;
  }
  Status set_focus() override {
    return op("set_focus", [](WindowState& s) { s.focused = true; });
  }
  Status maximize() override {
    return op("maximize", [](WindowState& s) { s.maximized = true; });
  }
  Status unmaximize() override {
    return op("unmaximize", [](WindowState& s) { s.maximized = false; });
  }
  Status set_fullscreen(bool fullscreen) override {
    return op(fullscreen ? "set_fullscreen true" : "set_fullscreen false",
              [fullscreen](WindowState& s) { s.fullscreen = fullscreen; });
  }
  Status set_decorations(bool decorated) override {
    return op(decorated ? "set_decorations true" : "set_decorations false",
              [decorated](WindowState& s) { s.decorated = decorated; });
  }
  Status set_inner_size(LogicalSize size) override {
    char text[96];
    // With %g, a size of 1280.5 by 720 is recorded as "set_inner_size 1280.5x720", without
    // trailing zeros.
    std::snprintf(text, sizeof text, "set_inner_size %gx%g", size.width, size.height);
    return op(text, [size](WindowState& s) { s.inner_size = size; });
  }
  Status center() override {
    return op("center", [](WindowState&) {});
  }
  WindowState state() override {
    std::lock_guard lock(backend_.mutex_);
    return record_->state;
  }
  std::optional<std::string> url() override {
    std::lock_guard lock(backend_.mutex_);
    return record_->url;
  }
  // Recorded in navigations, not in ops. The document number stays the same and no completion is
  // reported; switch_document() and complete_navigation() do those parts separately.
  Status navigate(const std::string& url) override {
    if (auto failure = backend_.take_failure("navigate")) return fail(*failure);
    std::lock_guard lock(backend_.mutex_);
    record_->navigations.push_back(url);
    record_->url = url;
    return {};
  }
  void clear_browsing_data(std::function<void(Status)> done) override {
    // The counter is raised inside op(), so under the lock, and not at all when a failure was
    // planned; done then gets that failure before this method returns.
    auto started = op("clear_browsing_data", [this](WindowState&) { ++record_->browsing_data_cleared; });
    if (!started) {
      done(started);
      return;
    }
    // While clearing is held, done is stored until finish_clearing(), and waiters are woken to
    // count it. The lock is released before done is called, because done is the caller's code and
    // may enter the backend again.
    std::unique_lock lock(backend_.mutex_);
    if (backend_.hold_clearing_) {
      backend_.held_clearings_.push_back(std::move(done));
      lock.unlock();
      backend_.cv_.notify_all();
      return;
    }
    lock.unlock();
    done({});
  }
  Status deliver_event(std::uint64_t document, const std::string& event,
                       const std::string& payload_json) override {
    if (auto failure = backend_.take_failure("deliver_event")) return fail(*failure);
    std::lock_guard lock(backend_.mutex_);
    // An event for a document the window has left still counts as delivered but is filed apart:
    // with the record at document 5, an event for 4 goes to dropped_events.
    auto& seen = document == record_->document ? record_->events : record_->dropped_events;
    seen.emplace_back(event, payload_json);
    return {};
  }
  NativeWebview& native_webview() override { return webview_; }

  FakeNativeWebview& fake_webview() { return webview_; }

 private:
  // Failures are looked up by the name up to the first space, while the full text is recorded:
  // "set_fullscreen true" is logged whole but fails under "set_fullscreen". A name without a space
  // is used entire. A failed operation is neither recorded nor applied. As apply runs under the
  // lock, it must not take the lock itself.
  template <class F>
  Status op(const std::string& name, F apply) {
    const auto space = name.find(' ');
    if (auto failure = backend_.take_failure(name.substr(0, space))) return fail(*failure);
    std::lock_guard lock(backend_.mutex_);
    record_->ops.push_back(name);
    apply(record_->state);
    return {};
  }

  FakeBackend& backend_;
  std::shared_ptr<FakeWindowRecord> record_;
  FakeNativeWebview webview_;
};

namespace {

// A reply on its way to the page: given to it on the main thread, or, should
// the loop have ended first, when it is dropped.
class Delivery {
 public:
  Delivery(std::shared_ptr<std::promise<FakeReply>> promise, FakeReply reply)
      : promise_(std::move(promise)), reply_(std::move(reply)) {}
  ~Delivery() { now(); }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  void now() {
    // The destructor calls this again after a normal delivery; without the flag the promise would
    // be set twice, which throws.
    if (std::exchange(done_, true)) return;
    promise_->set_value(std::move(reply_));
  }

 private:
  std::shared_ptr<std::promise<FakeReply>> promise_;
  FakeReply reply_;
  bool done_ = false;
};

}  // namespace

// Sent from any thread, as the window shell's sinks are; like them it readies
// the reply on the sending thread and hands it to the page on the main thread.
class FakeBackend::PromiseSink : public ReplySink {
 public:
  PromiseSink(FakeBackend& backend, std::shared_ptr<std::promise<FakeReply>> promise, bool read_value)
      : backend_(backend), promise_(std::move(promise)), read_value_(read_value) {}
  // A call that is dropped unanswered still resolves its future with an error reply, instead of
  // leaving the waiter with a broken promise.
  ~PromiseSink() override {
    if (!sent_) promise_->set_value(FakeReply{false, "reply dropped", R"("reply dropped")"});
  }
  PromiseSink(const PromiseSink&) = delete;
  PromiseSink& operator=(const PromiseSink&) = delete;

  void send(bool ok, std::string value_json) override {
    // The exchange is atomic, so if two threads answer at once exactly one gets through and the
    // other throws.
    if (sent_.exchange(true)) throw std::logic_error("a call was answered twice");
    FakeReply reply{ok, nullptr, std::move(value_json)};
    // Parsing happens on the sending thread, so a text that is not valid JSON throws out of
    // send(). Without read_value the value stays null and only the text is filled in.
    if (read_value_) reply.value = nlohmann::json::parse(reply.text);
    // std::function needs a copyable callable and Delivery is not copyable, hence the shared
    // pointer. If the queued item is discarded, releasing the last reference delivers the reply.
    auto delivery = std::make_shared<Delivery>(promise_, std::move(reply));
    backend_.on_main([delivery] { delivery->now(); });
  }

 private:
  FakeBackend& backend_;
  std::shared_ptr<std::promise<FakeReply>> promise_;
  bool read_value_;
  std::atomic<bool> sent_{false};
};

FakeBackend::FakeBackend() = default;
FakeBackend::~FakeBackend() = default;

// Only the host's address is kept, so the host must outlive its use by the loop and the controls;
// the page API flag is copied.
Status FakeBackend::init(BackendHost& host, const Context& context) {
  host_ = &host;
  page_api_ = context.page_api_in_every_page;
  return {};
}

void FakeBackend::on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Queues only for a loop that can still take the item. On the main thread, before run() or
    // after quit(), fn runs at once on the calling thread, so replies do not wait for a loop that
    // is not there.
    if (std::this_thread::get_id() != main_thread_ && running_ && !quit_) {
      queue_.push_back(std::move(fn));
      // A moved-from std::function has an unspecified state; clearing it makes emptiness a
      // reliable sign that the work was queued.
      fn = nullptr;
    }
  }
  if (fn) {
    fn();
  } else {
    cv_.notify_all();
  }
}

int FakeBackend::run() {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
  }
  // Goes to the back of the queue, so items posted before run() are handled before the host hears
  // that the loop is ready.
  post([this] { host_->on_loop_ready(); });
  for (;;) {
    std::function<void()> item;
    bool drain = false;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return quit_ || wake_pending_ || !queue_.empty(); });
      // Quitting takes precedence over queued work: whatever is left is discarded below without
      // being run.
      if (quit_) break;
      // Queued items come before a pending wake, so on_wake() is called only once the queue is
      // empty. The flag is cleared before that call, so a wake() made during it causes another
      // round.
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
      } else {
        wake_pending_ = false;
        drain = true;
      }
    }
    if (item) item();
    if (drain) host_->on_wake();
  }
  // Declared outside the locked block so that the discarded items are destroyed after the mutex is
  // released. Their destructors may resolve promises, such as the "reply dropped" of an unanswered
  // call.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    dropped.swap(queue_);
  }
  return exit_code_;
}

void FakeBackend::wake() {
  {
    std::lock_guard lock(mutex_);
    // A flag, not a count: several wakes before the loop gets to them lead to a single on_wake().
    wake_pending_ = true;
  }
  cv_.notify_all();
}

void FakeBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: quit(3) followed by quit(0) makes run() return 3.
    if (!quit_) exit_code_ = code;
    quit_ = true;
  }
  cv_.notify_all();
}

// Unlike on_main(), this queues even when called on the main thread, so the work runs in a later
// turn of the loop.
void FakeBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

Result<std::unique_ptr<NativeWindow>> FakeBackend::create_window(WindowId id, const WindowOptions& options) {
  if (auto failure = take_failure("create_window")) return fail(*failure);
  auto record = std::make_shared<FakeWindowRecord>();
  record->id = id;
  record->options = options;
  record->page_api = page_api_;
  record->state.title = options.title;
  record->state.visible = options.visible;
  record->state.maximized = options.maximized;
  record->state.focused = options.focus;
  if (options.inner_size) record->state.inner_size = *options.inner_size;
  record->url = options.address.to_load_url();
  auto window = std::make_unique<FakeWindow>(*this, record);
  // Must happen on the main thread, since the map belongs to the calling thread and
  // complete_navigation() looks there.
  natives()[id] = window.get();
  {
    std::lock_guard lock(mutex_);
    // The counter is shared by all windows, so no two documents of this backend have the same
    // number, even across windows.
    record->document = ++last_document_;
    windows_[options.label] = record;
  }
  cv_.notify_all();
  return std::unique_ptr<NativeWindow>(std::move(window));
}

// The record stays valid after its window is gone because ownership is shared, but its changing
// fields still have to be read under the lock.
std::shared_ptr<FakeWindowRecord> FakeBackend::find(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// A planned failure is used up by the first operation that asks for it; the next one succeeds.
std::optional<std::string> FakeBackend::take_failure(const std::string& op) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  auto text = it->second;
  failures_.erase(it);
  return text;
}

// The key is the bare operation name; "set_fullscreen true" would never match. Planning a second
// failure for the same name before the first is used replaces it.
void FakeBackend::fail_next(const std::string& op, const std::string& text) {
  std::lock_guard lock(mutex_);
  failures_[op] = text;
}

bool FakeBackend::wait_for_window(const std::string& label, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return windows_.count(label) > 0; });
}

std::optional<FakeWindowRecord> FakeBackend::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy made under the lock: a snapshot that does not follow later changes.
  return *it->second;
}

std::vector<std::string> FakeBackend::labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [label, record] : windows_) out.push_back(label);
  return out;
}

void FakeBackend::run_on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing locals by reference works because this function does not return until the item has
  // run. Called on the main thread it would wait for itself forever.
  post([&] {
    fn();
    done.set_value();
  });
  future.wait();
}

std::future<FakeReply> FakeBackend::call(const std::string& label, const std::string& command,
                                         Payload payload) {
  return call_from(label, std::nullopt, command, std::move(payload));
}

std::future<FakeReply> FakeBackend::call_from(const std::string& label,
                                              const std::optional<std::string>& document_url,
                                              const std::string& command, Payload payload,
                                              std::optional<std::uint64_t> document) {
  return send(label, document_url, document, command, as_sent(std::move(payload)));
}

std::future<FakeReply> FakeBackend::call_for_text(const std::string& label, const std::string& command,
                                                  Payload payload) {
  return send(label, std::nullopt, std::nullopt, command, as_sent(std::move(payload)), false);
}

// As the page API sends them: a JSON text, or a byte body as base64.
ArgumentText FakeBackend::as_sent(Payload payload) {
  ArgumentText arguments;
  if (const auto* json = std::get_if<nlohmann::json>(&payload)) {
    arguments = ArgumentText::json(json->dump());
  } else {
    const auto& bytes = std::get<std::vector<std::uint8_t>>(payload);
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every three bytes become four characters, with "=" for missing bytes: 4D 61 gives "TWE=", 4D
    // alone gives "TQ==". An empty body gives an empty text.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) |
                              (i + 1 < bytes.size() ? std::uint32_t(bytes[i + 1]) << 8 : 0) |
                              (i + 2 < bytes.size() ? std::uint32_t(bytes[i + 2]) : 0);
      text += alphabet[(n >> 18) & 63];
      text += alphabet[(n >> 12) & 63];
      text += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
      text += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    arguments = ArgumentText::base64(std::move(text));
  }
  return arguments;
}

std::future<FakeReply> FakeBackend::call_text(const std::string& label, const std::string& command,
                                              ArgumentText arguments) {
  return send(label, std::nullopt, std::nullopt, command, std::move(arguments));
}

std::future<FakeReply> FakeBackend::send(const std::string& label,
                                         const std::optional<std::string>& document_url,
                                         std::optional<std::uint64_t> document, const std::string& command,
                                         ArgumentText arguments, bool read_value) {
  auto promise = std::make_shared<std::promise<FakeReply>>();
  auto future = promise->get_future();
  auto record = find(label);
  if (!record) {
    promise->set_value(FakeReply{false, "no such window"});
    return future;
  }
  IncomingCall incoming;
  {
    std::lock_guard lock(mutex_);
    // A window whose pages have no page API sends nothing.
    if (!record->page_api) {
      promise->set_value(FakeReply{false, "no page API"});
      return future;
    }
    // Address and document number are fixed at sending time. If the window switches documents
    // before the loop reaches the call, the host still sees the old pair.
    incoming.document_url = document_url ? *document_url : record->url.value_or("");
    incoming.document = document.value_or(record->document);
  }
  incoming.command = command;
  incoming.arguments = std::move(arguments);
  incoming.reply = std::make_unique<PromiseSink>(*this, promise, read_value);
  const auto id = record->id;
  // IncomingCall holds its sink by unique_ptr and cannot be copied, while std::function requires a
  // copyable callable; the shared pointer bridges the two.
  post([this, id, incoming = std::make_shared<IncomingCall>(std::move(incoming))]() mutable {
    host_->on_call(id, std::move(*incoming));
  });
  return future;
}

FakeReply FakeBackend::call_and_wait(const std::string& label, const std::string& command, Payload payload,
                                     std::chrono::milliseconds timeout) {
  auto future = call(label, command, std::move(payload));
  // Giving up does not cancel the call, which may still be handled later. On the main thread this
  // would always time out, as the loop could not reach the call.
  if (future.wait_for(timeout) != std::future_status::ready) return FakeReply{false, "timed out"};
  return future.get();
}

void FakeBackend::set_url(const std::string& label, std::optional<std::string> url) {
  switch_document(label, std::move(url));
  announce_document(label);
}

// Changes address and number without telling the host, so a caller can act in the gap before
// announce_document(). Running on the main thread keeps the switch from falling in the middle of
// another loop item.
void FakeBackend::switch_document(const std::string& label, std::optional<std::string> url) {
  auto record = find(label);
  if (!record) return;
  run_on_main([&] {
    std::lock_guard lock(mutex_);
    record->url = std::move(url);
    record->document = ++last_document_;
  });
}

void FakeBackend::announce_document(const std::string& label) {
  auto record = find(label);
  if (!record) return;
  run_on_main([&] { host_->on_document_started(record->id); });
}

// Affects later clearings only; turning it off does not release those already held, which wait for
// finish_clearing().
void FakeBackend::hold_clearing(bool hold) {
  std::lock_guard lock(mutex_);
  hold_clearing_ = hold;
}

bool FakeBackend::wait_held_clearings(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return held_clearings_.size() >= count; });
}

void FakeBackend::finish_clearing(Status status) {
  run_on_main([&] {
    std::vector<std::function<void(Status)>> held;
    {
      std::lock_guard lock(mutex_);
      // The list is taken out before the callbacks run without the lock, so a clearing that one of
      // them starts is held for the next finish_clearing() instead of changing the list being
      // walked.
      held.swap(held_clearings_);
    }
    for (auto& done : held) done(status);
  });
}

// Tells the host directly, so no "close" is recorded and a failure planned for it stays unused.
// The record is marked destroyed only when the window object is deleted.
void FakeBackend::user_close(const std::string& label) {
  auto record = find(label);
  if (!record) return;
  run_on_main([&] { host_->on_window_destroyed(record->id); });
}

// Only the host is informed; the recorded window state is left as it was.
void FakeBackend::fire(const std::string& label, WindowEventKind kind) {
  auto record = find(label);
  if (!record) return;
  run_on_main([&] { host_->on_window_event(record->id, WindowEvent{kind}); });
}

void FakeBackend::complete_navigation(const std::string& label, NavigationCompleted result) {
  auto record = find(label);
  if (!record) return;
  run_on_main([&] {
    // Looked up on the main thread, where the map is filled. The window may have been destroyed
    // since its record was found, in which case nothing is reported.
    auto it = natives().find(record->id);
    if (it != natives().end()) it->second->fake_webview().completed(result);
  });
}

}  // namespace pelto::shell
