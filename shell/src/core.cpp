/*
 * Runs the shell's window registry, its page command channel, its events and the main-thread queue
 * that ties them together. Work from other threads is posted to the queue, the backend is woken,
 * and the loop's wake callback drains it; a caller that needs a result blocks until the main
 * thread has produced it. A page call is judged by its sender and name, then its arguments are
 * read, and it is answered through a reply state that settles once. Window, Webview and AppHandle
 * are thin handles over a shared Core and window records. The teardown order in run() is what
 * releases threads that are still waiting.
 */
#include "core.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "arguments.hpp"
#include "pelto/embedded/page_api_js.hpp"
#include "shell/acl.hpp"
#include "shell/channel_limits.hpp"

namespace pelto::shell {
namespace detail {
namespace {

std::string dump_json(const nlohmann::json& value) {
  // Texts from pages or the system may hold invalid UTF-8; never throw on them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A page is local only when it is one of the built-in assets, which the shell
// serves at exactly their own paths: any other address under the asset scheme (a
// missing asset, a crafted path) is no page of the shell's.
acl::CallOrigin origin_of(const Context& context, std::string url) {
  // With "/index.html?x=1" after the origin, the key looked up is "/index.html": path_start sits
  // on the slash that ends the prefix, so the slash stays in the key. A path without "?" or "#"
  // gives npos, and substr then takes the rest. An address without the prefix keeps the default
  // value of local.
  acl::CallOrigin origin;
  origin.url = std::move(url);
  const std::string_view view = origin.url;
  const std::string local_prefix = std::string(kAssetOrigin) + "/";
  if (view.compare(0, local_prefix.size(), local_prefix) == 0) {
    // What the shell served is chosen by the path alone.
    const auto path_start = local_prefix.size() - 1;
    const auto path_end = view.find_first_of("?#", path_start);
    origin.local =
        context.assets.find(view.substr(path_start, path_end - path_start)) != context.assets.end();
  }
  return origin;
}

// For calls refused before an Invocation exists: the answer goes straight to the sink, with no
// ReplyState in between.
void reply_now(ReplySink& sink, bool ok, const nlohmann::json& value) { sink.send(ok, dump_json(value)); }

}  // namespace

bool MainQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(fn));
  }
  // The item is queued before the wake, so the drain that the wake causes will find it. The lock
  // is released first, because the backend's wake code should not run under the queue's mutex.
  wake_();
  return true;
}

void MainQueue::drain() {
  for (;;) {
    // Each round takes the whole queue in one swap and runs it unlocked, so an item may itself
    // post. What it posts runs in the next round of the same drain, after the rest of the current
    // batch.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
    }
    if (batch.empty()) return;
    for (auto& fn : batch) fn();
  }
}

void MainQueue::close() {
  // Declared outside the locked block so that the dropped functions are destroyed after the mutex
  // is released: their captures can run arbitrary destructors, and one that posted again would
  // lock the same mutex twice. A thread in call_on_main sees the broken promise as a future_error
  // and returns kAppEndedText.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Dropping the work breaks its promises, so that waiting threads wake up.
}

void Completion::complete(Status status) {
  {
    std::lock_guard lock(mutex_);
    // An outcome that comes after a timeout, or after the loop's end, stops here, so what a waiter
    // was told never changes.
    if (status_) return;
    status_ = std::move(status);
  }
  done_.notify_all();
}

Status Completion::wait_for(std::chrono::steady_clock::duration bound, const char* timeout_text) {
  std::unique_lock lock(mutex_);
  // The predicate covers both spurious wake-ups and an outcome that came before the wait began.
  // The timeout is stored while the lock is still held, so a complete() racing with it either wins
  // entirely or is dropped.
  if (!done_.wait_for(lock, bound, [this] { return status_.has_value(); })) status_ = fail(timeout_text);
  return *status_;
}

void ExitLine::connect(Core* core) {
  std::lock_guard lock(mutex_);
  core_ = core;
}

void ExitLine::cut() {
  std::lock_guard lock(mutex_);
  core_ = nullptr;
}

bool ExitLine::request(int code) {
  // Held across the request, so that cut() returns only once no request is
  // still using the core.
  std::lock_guard lock(mutex_);
  // This must remain a post and never become a wait for the main thread: that thread may be
  // blocked in cut() on this very mutex, and the two would wait for each other.
  return core_ != nullptr && core_->request_prompt_exit(code);
}

ReplyState::ReplyState(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}

bool ReplyState::settle(bool ok, std::string value_json) {
  // The exchange picks one winner among racing threads; the others get false and leave the sink
  // alone. The winner then moves the sink out and sends without the lock, and the sink is
  // destroyed as soon as its answer is sent.
  if (settled_.exchange(true)) return false;
  std::unique_ptr<ReplySink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = std::move(sink_);
  }
  if (sink) sink->send(ok, std::move(value_json));
  return true;
}

Core::Core(Context context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      main_thread_(std::this_thread::get_id()),
      queue_([this] { backend_->wake(); }) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor. With 0 the two
  // arguments come out as 2 and 4, with 8 cores as 4 and 8.
  const auto cores = std::max(2u, std::thread::hardware_concurrency());
  tasks_ = std::make_unique<TaskRuntime>(std::max(2u, cores / 2), std::max(4u, cores));
}

Core::~Core() = default;

Result<int> Core::run() {
  // The constructor's thread was only a first assumption; the thread that runs the loop is the one
  // that on_main_thread() must recognise from here on.
  main_thread_ = std::this_thread::get_id();
  if (auto ok = backend_->init(*this, context_); !ok) return fail(ok.error());
  running_ = true;
  exit_line_->connect(this);
  const int code = backend_->run();
  // The order matters. Cutting the line first ends prompt exit requests, closing the queue then
  // fails or drops posted work, and only after that are the open completions ended, so none of
  // them can still depend on an item waiting in the queue.
  exit_line_->cut();
  running_ = false;
  queue_.close();
  // Nothing finishes engine work any more: wake every thread still waiting for it.
  std::vector<std::weak_ptr<Completion>> open;
  {
    std::lock_guard lock(completions_mutex_);
    // Set under the same lock as the swap: a completion made concurrently is either in the list
    // taken here or sees the flag in new_completion(), and so cannot be left without an outcome.
    loop_ended_ = true;
    open.swap(completions_);
  }
  for (auto& weak : open) {
    if (auto completion = weak.lock()) completion->complete(fail(kAppEndedText));
  }
  // Native windows go while the toolkit still lives; tasks stop before the app goes.
  std::map<WindowId, std::shared_ptr<WindowRecord>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    // With the map emptied first, a destroy notice that the backend sends while the native windows
    // are released finds no record and does nothing.
    windows.swap(windows_);
  }
  for (auto& [id, record] : windows) {
    record->open = false;
    // No event comes any more; a handler that holds its own window goes too.
    record->subscribers.clear();
    record->native.reset();
  }
  // After a prompt exit the process ends as soon as this returns: a blocking job
  // that still runs (an installer that runs on as a process of its own) is not
  // waited for.
  tasks_->shutdown(prompt_exit_ ? TaskRuntime::BlockingJobs::Leave : TaskRuntime::BlockingJobs::Wait);
  return code;
}

std::shared_ptr<Completion> Core::new_completion() {
  auto completion = std::make_shared<Completion>();
  std::lock_guard lock(completions_mutex_);
  if (loop_ended_) {
    completion->complete(fail(kAppEndedText));
    return completion;
  }
  // The list holds weak references, so finished waits leave expired entries behind; they are swept
  // at each new registration to keep the list from growing.
  std::erase_if(completions_, [](const std::weak_ptr<Completion>& weak) { return weak.expired(); });
  completions_.push_back(completion);
  return completion;
}

void Core::on_loop_ready() {
  if (!setup_) return;
  auto setup = std::move(setup_);
  if (auto ok = setup(make_handle()); !ok) {
    std::fprintf(stderr, "error while running the setup step: %s\n", ok.error().c_str());
    std::fflush(stderr);
    // _Exit runs no destructors and need not flush streams, which is why the message is flushed by
    // hand before the process ends with code 1.
    std::_Exit(1);
  }
}

void Core::on_wake() { queue_.drain(); }

// The shared pointer keeps the record alive for the caller even if the window is erased from the
// map meanwhile; its native part may then be null and has to be checked.
std::shared_ptr<WindowRecord> Core::find(WindowId id) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<WindowRecord> Core::find(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [id, record] : windows_) {
    if (record->label == label) return record;
  }
  return nullptr;
}

// A snapshot in order of creation, since ids only grow. Callers walk it without holding the lock,
// so windows may come and go during the walk.
std::vector<std::shared_ptr<WindowRecord>> Core::records() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowRecord>> out;
  for (const auto& [id, record] : windows_) out.push_back(record);
  return out;
}

Result<Window> Core::create_window(const WindowOptions& options) {
  if (options.label.empty()) return fail("a window needs a label");
  if (find(options.label)) return fail("a window with the label `" + options.label + "` already exists");
  auto record = std::make_shared<WindowRecord>();
  record->label = options.label;
  {
    // The record is registered before the native window exists, so that backend callbacks arriving
    // during the creation can find it by id. Until native is set, a call from that window is
    // answered as closed. A failed creation takes the record out again, which frees the label.
    std::lock_guard lock(windows_mutex_);
    record->id = next_window_++;
    windows_.emplace(record->id, record);
  }
  auto native = backend_->create_window(record->id, options);
  if (!native) {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(record->id);
    return fail(native.error());
  }
  record->native = std::move(*native);
  return make_window(record);
}

Status Core::emit(std::optional<std::string_view> target, std::string_view event,
                  const nlohmann::json& payload) {
  return emit_text(target, event, dump_json(payload));
}

// Having nobody to deliver to is no failure: a target that matches no window, or windows without a
// listener for this event, give success. Only failed deliveries are collected, joined with "; ",
// so two failures read as "the window `a`: ...; the window `b`: ...".
Status Core::emit_text(std::optional<std::string_view> target, std::string_view event,
                       const std::string& payload_json) {
  const std::string name(event);
  // Every listening window gets the event, whatever befalls the others; the
  // answer names each one that did not.
  std::string undelivered;
  for (const auto& record : records()) {
    if (target && record->label != *target) continue;
    if (!record->native) continue;
    for (const auto& listeners : record->listened) {
      if (listeners.events.find(event) == listeners.events.end()) continue;
      if (auto delivered = record->native->deliver_event(listeners.document, name, payload_json);
          !delivered) {
        undelivered += undelivered.empty() ? "" : "; ";
        undelivered += "the window `" + record->label + "`: " + delivered.error();
      }
    }
  }
  if (!undelivered.empty()) return fail("the event `" + name + "` was not delivered to " + undelivered);
  return {};
}

// On the main thread the backend is told at once; from elsewhere the request travels through the
// queue. If the queue is already closed the loop has ended, and the dropped request changes
// nothing.
void Core::request_exit(int code) {
  if (on_main_thread()) {
    backend_->quit(code);
    return;
  }
  post([this, code] { backend_->quit(code); });
}

bool Core::request_prompt_exit(int code) {
  // Set before the post, so that run() sees it when the quit posted here ends the loop and it
  // chooses how to shut the tasks down.
  prompt_exit_ = true;
  return post([this, code] { backend_->quit(code); });
}

// Checks run from cheap to costly: window, name length, permission, and only then the arguments.
// Up to the Invocation each refusal answers through call.reply directly; after it, the reply
// belongs to the Responder.
void Core::on_call(WindowId window, IncomingCall call) {
  if (!call.reply) return;
  auto record = find(window);
  if (!record || !record->native) {
    reply_now(*call.reply, false, kWindowClosedText);
    return;
  }
  // Judged by the sending document's address and the name alone: the arguments of
  // a refused call are never read.
  if (call.command.size() > kMaxCommandBytes) {
    reply_now(*call.reply, false, "malformed command message");
    return;
  }
  const std::uint64_t document = call.document;
  auto origin = origin_of(context_, std::move(call.document_url));
  // Points into the record, so that judging can reuse the address parsed for an earlier call; the
  // local shared pointer keeps the record alive for that time.
  origin.address = &record->last_caller_address;
  if (acl::judge(context_.permissions, call.command, record->label, record->label, origin) !=
      acl::Verdict::Allowed) {
    reply_now(*call.reply, false, acl::not_allowed_text(call.command));
    return;
  }
  auto payload =
      read_arguments(call.command, call.arguments.bytes ? ArgumentKind::Base64Bytes : ArgumentKind::Json,
                     call.arguments.text);
  call.arguments = {};  // the text is no longer needed
  if (!payload) {
    reply_now(*call.reply, false, payload.error());
    return;
  }
  Invocation invocation(std::move(call.command), std::move(*payload), make_window(record), make_handle(),
                        Responder(std::make_shared<ReplyState>(std::move(call.reply))),
                        std::move(origin.url));
  // True only for names that start with the prefix. Such calls stay with the standard commands and
  // never reach the application's handler, even when no standard command takes them.
  if (invocation.command().rfind("plugin:", 0) == 0) {
    handle_standard_command(*this, *record, document, invocation);
    return;
  }
  // False from the handler means that it does not know the command. One that returns true but
  // leaves the call unanswered is covered by the Responder's destructor.
  if (!invoke_handler_ || !invoke_handler_(invocation)) {
    invocation.responder().reject(acl::not_found_text(invocation.command()));
  }
}

void Core::on_window_event(WindowId window, const WindowEvent& event) {
  auto record = find(window);
  if (!record) return;
  // Copy: a handler may subscribe or cancel while we deliver.
  auto subscribers = record->subscribers;
  // Handlers run in the order of subscription. One cancelled during this delivery still gets this
  // event, since it is in the copy; one added during it does not.
  for (auto& [id, handler] : subscribers) handler(event);
}

void Core::on_document_started(WindowId window) {
  if (auto record = find(window)) record->listened.clear();
}

void Core::on_window_destroyed(WindowId window) {
  auto record = find(window);
  if (!record) return;
  // Sent while the record is still in the map, because on_window_event looks it up by id. The
  // check for the last window comes after it, so a handler that opens another window on this event
  // keeps the application running.
  on_window_event(window, WindowEvent{WindowEventKind::Destroyed});
  record->open = false;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(window);
    last = windows_.empty();
  }
  // A handler may hold a Window, which holds this record, which holds the handler; clearing the
  // map breaks that circle.
  record->subscribers.clear();
  record->native.reset();
  if (last) backend_->quit(0);
}

}  // namespace detail

std::string_view page_api_script() {
  return {reinterpret_cast<const char*>(embedded::page_api_js.data()), embedded::page_api_js.size()};
}

// Responder

Responder::Responder(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

// The call answered by the old state would otherwise be lost when it is overwritten, so it is
// rejected first. The self check keeps a self-move from rejecting a call that is still open.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->settled()) state_->settle(false, detail::dump_json(kNoAnswerText));
    state_ = std::move(other.state_);
  }
  return *this;
}

// Ensures that a page's call does not stay pending when its responder is dropped unanswered. A
// moved-from responder has no state and does nothing; settled() merely saves building the text, as
// settle() itself decides who is first.
Responder::~Responder() {
  if (state_ && !state_->settled()) state_->settle(false, detail::dump_json(kNoAnswerText));
}

bool Responder::resolve(const nlohmann::json& value) {
  return state_ && state_->settle(true, detail::dump_json(value));
}
// The text is passed on unchecked, so the caller must supply valid JSON. As with the other
// answers, false means that the call was already settled or that this responder is empty.
bool Responder::resolve_json(std::string value_json) {
  return state_ && state_->settle(true, std::move(value_json));
}
bool Responder::reject(const nlohmann::json& error) {
  return state_ && state_->settle(false, detail::dump_json(error));
}
// An empty responder counts as settled, as there is nothing left to answer.
bool Responder::settled() const { return !state_ || state_->settled(); }

Invocation::Invocation(std::string command, Payload payload, Window window, AppHandle app,
                       Responder responder, std::string page_url)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      window_(std::move(window)),
      app_(std::move(app)),
      responder_(std::move(responder)),
      page_url_(std::move(page_url)) {}

// Window

Window::Window(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::WindowRecord> record)
    : core_(std::move(core)), record_(std::move(record)) {}

WeakWindow::WeakWindow(const Window& window) : core_(window.core_), record_(window.record_) {}

// Needs both the core and the record. A window that has closed can still be locked while something
// holds its record, so a result here does not mean that it is open.
std::optional<Window> WeakWindow::lock() const {
  auto core = core_.lock();
  auto record = record_.lock();
  if (!core || !record) return std::nullopt;
  return Window(std::move(core), std::move(record));
}

const std::string& Window::label() const { return record_->label; }
bool Window::is_open() const { return record_->open; }

namespace {

// Runs op on the main thread and blocks the caller until it is done. The check for a native window
// is made there, when op is about to run, because the window may close while the work is queued. R
// must be able to hold a failure, which is why operations that yield a plain value declare a
// Result as their return type.
template <class F>
auto on_native(detail::Core& core, const std::shared_ptr<detail::WindowRecord>& record, F op) {
  using R = std::invoke_result_t<F, NativeWindow&>;
  return core.call_on_main([record, op = std::move(op)]() mutable -> R {
    if (!record->native) return R(fail(detail::kWindowClosedText));
    return op(*record->native);
  });
}

}  // namespace

Status Window::show() {
  return on_native(*core_, record_, [](NativeWindow& w) { return w.show(); });
}
Status Window::hide() {
  return on_native(*core_, record_, [](NativeWindow& w) { return w.hide(); });
}
Status Window::close() {
  return on_native(*core_, record_, [](NativeWindow& w) { return w.close(); });
}
Status Window::set_focus() {
  return on_native(*core_, record_, [](NativeWindow& w) { return w.set_focus(); });
}
Status Window::maximize() {
  return on_native(*core_, record_, [](NativeWindow& w) { return w.maximize(); });
}
Status Window::unmaximize() {
  return on_native(*core_, record_, [](NativeWindow& w) { return w.unmaximize(); });
}
Status Window::toggle_maximize() {
  // Reading the state and changing it happen in one main-thread step, so no other queued work can
  // come between them.
  return on_native(*core_, record_,
                   [](NativeWindow& w) { return w.state().maximized ? w.unmaximize() : w.maximize(); });
}
Status Window::set_fullscreen(bool fullscreen) {
  return on_native(*core_, record_, [fullscreen](NativeWindow& w) { return w.set_fullscreen(fullscreen); });
}
Status Window::set_decorations(bool decorated) {
  return on_native(*core_, record_, [decorated](NativeWindow& w) { return w.set_decorations(decorated); });
}
Status Window::set_inner_size(LogicalSize size) {
  return on_native(*core_, record_, [size](NativeWindow& w) { return w.set_inner_size(size); });
}
Status Window::center() {
  return on_native(*core_, record_, [](NativeWindow& w) { return w.center(); });
}
Result<WindowState> Window::state() const {
  return on_native(*core_, record_, [](NativeWindow& w) -> Result<WindowState> { return w.state(); });
}

Result<Subscription> Window::on_event(std::function<void(const WindowEvent&)> handler) {
  auto record = record_;
  auto core = core_;
  return core_->call_on_main([record, core, handler = std::move(handler)]() mutable -> Result<Subscription> {
    if (!record->native) return fail(detail::kWindowClosedText);
    // Ids are not reused within a window, so a late cancel cannot remove someone else's handler.
    const int id = record->next_subscriber++;
    record->subscribers.emplace(id, std::move(handler));
    // The subscription refers to the record weakly, so holding one does not keep a closed window's
    // record alive. Cancelling after the record is gone, or after the loop has ended, quietly does
    // nothing.
    std::weak_ptr<detail::WindowRecord> weak = record;
    return Subscription([weak, core, id] {
      core->call_on_main([weak, id]() -> Status {
        if (auto r = weak.lock()) r->subscribers.erase(id);
        return {};
      });
    });
  });
}

Webview Window::webview() const { return Webview(core_, record_); }

// Webview

Webview::Webview(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::WindowRecord> record)
    : core_(std::move(core)), record_(std::move(record)) {}

const std::string& Webview::label() const { return record_->label; }

Result<std::string> Webview::url() const {
  return on_native(*core_, record_, [](NativeWindow& w) -> Result<std::string> {
    auto url = w.url();
    if (!url) return fail("the webview has no address");
    return *url;
  });
}
Status Webview::navigate(std::string_view url) {
  return on_native(*core_, record_, [url = std::string(url)](NativeWindow& w) { return w.navigate(url); });
}
Status Webview::clear_browsing_data() {
  // A success means that the data is gone, which the main thread cannot wait for.
  if (core_->on_main_thread()) return fail(detail::kMainThreadWaitText);
  auto record = record_;
  // Registered before the post. If the item is accepted but the loop ends before it runs, run()
  // completes this and the wait below returns; if the post is refused, the failure is returned
  // without waiting.
  auto completion = core_->new_completion();
  if (!core_->post([record, completion] {
        if (!record->native) {
          completion->complete(fail(detail::kWindowClosedText));
          return;
        }
        record->native->clear_browsing_data(
            [completion](Status done) { completion->complete(std::move(done)); });
      })) {
    return fail(detail::kAppEndedText);
  }
  // A timeout ends only the wait: the clearing is not cancelled, and its later outcome is dropped.
  return completion->wait_for(kClearingBound, kClearingTimedOutText);
}

// Success means only that the clearing was started; its outcome goes to done, which may be empty.
// When the window is closed, the failure is returned and done is not called.
Status Webview::start_clearing_browsing_data(std::function<void(Status)> done) {
  return on_native(*core_, record_, [done = std::move(done)](NativeWindow& w) mutable -> Status {
    w.clear_browsing_data([done = std::move(done)](Status status) {
      if (done) done(std::move(status));
    });
    return {};
  });
}

Status Webview::clear_browsing_data_then_navigate(std::string_view url) {
  auto record = record_;
  // Runs on the main thread; the navigation waits for the engine's end of the
  // clearing, so that the next page starts without the old data.
  auto sequence = [record, url = std::string(url)](const std::shared_ptr<detail::Completion>& completion) {
    if (!record->native) {
      if (completion) completion->complete(fail(detail::kWindowClosedText));
      return;
    }
    record->native->clear_browsing_data([record, url, completion](const Status&) {
      // A failed clearing is not this sequence's answer: the navigation still follows.
      Status navigated = record->native ? record->native->navigate(url) : fail(detail::kWindowClosedText);
      if (completion) completion->complete(std::move(navigated));
    });
  };
  // Waiting here would block the thread that has to run the sequence, so success means only that
  // it was started, and the result of the navigation is not reported. From other threads the
  // returned status is that of the navigation.
  if (core_->on_main_thread()) {
    if (!record->native) return fail(detail::kWindowClosedText);
    sequence(nullptr);
    return {};
  }
  auto completion = core_->new_completion();
  if (!core_->post([sequence, completion] { sequence(completion); })) return fail(detail::kAppEndedText);
  return completion->wait_for(kClearingBound, kClearingTimedOutText);
}
// fn runs on the main thread while the caller waits, and should use the reference only within that
// call.
Status Webview::with_native(std::function<void(NativeWebview&)> fn) {
  return on_native(*core_, record_, [fn = std::move(fn)](NativeWindow& w) -> Status {
    fn(w.native_webview());
    return {};
  });
}

// AppHandle

AppHandle::AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

const Context& AppHandle::context() const { return core_->context(); }

Result<Window> AppHandle::create_window(WindowOptions options) {
  auto core = core_;
  return core_->call_on_main(
      [core, options = std::move(options)]() mutable { return core->create_window(options); });
}

// Reads the map under its lock on the calling thread, with no trip to the main thread; the window
// may close before the caller uses it.
std::optional<Window> AppHandle::window(std::string_view label) const {
  if (auto record = core_->find(label)) return core_->make_window(record);
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& record : core_->records()) out.push_back(core_->make_window(record));
  return out;
}

void AppHandle::exit(int code) { core_->request_exit(code); }
LoopExit AppHandle::loop_exit() const { return LoopExit(core_->exit_line()); }
StateRegistry& AppHandle::state() const { return core_->state(); }
TaskRuntime& AppHandle::tasks() const { return core_->tasks(); }
bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }

Status AppHandle::emit(std::string_view event, const nlohmann::json& payload) {
  auto core = core_;
  return core_->call_on_main([core, event = std::string(event), payload]() -> Status {
    return core->emit(std::nullopt, event, payload);
  });
}

Status AppHandle::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  auto core = core_;
  // Turned into text here because nlohmann::json would sort the keys: {"b":1,"a":2} goes out
  // unchanged, while emit() would send {"a":2,"b":1}.
  auto text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return core_->call_on_main([core, event = std::string(event), text = std::move(text)]() -> Status {
    return core->emit_text(std::nullopt, event, text);
  });
}

Status AppHandle::emit_to(std::string_view window_label, std::string_view event,
                          const nlohmann::json& payload) {
  auto core = core_;
  return core_->call_on_main([core, label = std::string(window_label), event = std::string(event),
                              payload]() -> Status { return core->emit(label, event, payload); });
}

// LoopExit

bool LoopExit::request(int code) const { return line_ && line_->request(code); }

// Ends the process without running destructors or exit handlers; buffered output is flushed first,
// as _Exit need not do it.
void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// App

App::App(Context context, std::unique_ptr<Backend> backend)
    : core_(std::make_shared<detail::Core>(std::move(context), std::move(backend))) {}

App::~App() = default;

// Stored without a lock and read on the main thread during calls, so it has to be set before
// run(); the same holds for the setup step.
void App::set_invoke_handler(InvokeHandler handler) { core_->set_invoke_handler(std::move(handler)); }
void App::set_setup(SetupStep setup) { core_->set_setup(std::move(setup)); }
Result<int> App::run() { return core_->run(); }
// Shares ownership of the core, so a handle remains usable after the App is gone; once the loop
// has ended, its calls from other threads that need the main thread fail with kAppEndedText.
AppHandle App::handle() const { return AppHandle(core_); }

}  // namespace pelto::shell
