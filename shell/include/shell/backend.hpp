#pragma once
// What a backend (GTK/WebKit, or the headless fake) provides to the shell core,
// and what the core offers back. Everything here runs on the main thread unless
// it says otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/context.hpp"
#include "shell/native_webview.hpp"
#include "shell/types.hpp"

namespace pelto::shell {

using WindowId = std::uint64_t;

// The answer channel of one page call: whether it succeeded, and the value (or
// the error) as a JSON text. send is called at most once, from any thread; the
// sink hands the answer to the page on the main thread itself, so that what a
// large answer costs to prepare is spent on the thread that built it.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(bool ok, std::string value_json) = 0;
};

// A call's argument text as the page API sent it: a JSON text, or the base64 text
// of a byte body. The text may live in the backend's own message buffer (owner
// keeps it alive), so that a large argument is not copied on its way in.
struct ArgumentText {
  bool bytes = false;
  std::string_view text;
  std::shared_ptr<const void> owner;

  static ArgumentText json(std::string text) { return own(false, std::move(text)); }
  static ArgumentText base64(std::string text) { return own(true, std::move(text)); }

 private:
  static ArgumentText own(bool bytes, std::string text) {
    auto stored = std::make_shared<const std::string>(std::move(text));
    return ArgumentText{bytes, std::string_view(*stored), stored};
  }
};

// A call from a page's invoke function. Only the shell's page API of a window's
// top document can send one: the backend never delivers anything else.
struct IncomingCall {
  // The address of the document that sent the call, as the engine knows it: the
  // committed address of that document (and same-document changes after it),
  // never the webview's address of the moment (a navigation that has started but
  // not committed leaves the old page running).
  std::string document_url;
  // The id that the engine's side gave that document (never 0 from a real page):
  // the events for the listeners that the document registers carry it back, and
  // reach no other document.
  std::uint64_t document = 0;
  std::string command;
  ArgumentText arguments;
  std::unique_ptr<ReplySink> reply;
};

// The shell's page API as a factory text: a function expression that takes the
// backend's native post function and returns the page's event delivery function
// (see page_api.js). Backends install it in every top document.
std::string_view page_api_script();

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The loop is running: the setup step may run.
  virtual void on_loop_ready() = 0;
  // Runs the work queued for the main thread.
  virtual void on_wake() = 0;
  virtual void on_call(WindowId window, IncomingCall call) = 0;
  virtual void on_window_event(WindowId window, const WindowEvent& event) = 0;
  // A new document has started in the window's top frame. The engine's side
  // switched to it a little earlier: what was sent since then for the listeners of
  // the document before is dropped there (see deliver_event).
  virtual void on_document_started(WindowId window) = 0;
  // The native window is gone (closed by the user or by close()).
  virtual void on_window_destroyed(WindowId window) = 0;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status close() = 0;
  virtual Status set_focus() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;
  virtual Status set_decorations(bool decorated) = 0;
  virtual Status set_inner_size(LogicalSize size) = 0;
  virtual Status center() = 0;
  virtual WindowState state() = 0;

  // The top frame's current address.
  virtual std::optional<std::string> url() = 0;
  virtual Status navigate(const std::string& url) = 0;
  // Starts removing every kind of website data that the webview's data manager
  // keeps (cookies, local and session storage, IndexedDB, caches, service-worker
  // registrations). done runs once on the main thread when the clearing has
  // finished or failed, possibly before this returns.
  virtual void clear_browsing_data(std::function<void(Status)> done) = 0;
  // Hands an event to the listeners of the top document's page API, when that
  // document is still the one with this id (IncomingCall::document); the engine's
  // side drops it otherwise.
  virtual Status deliver_event(std::uint64_t document, const std::string& event,
                               const std::string& payload_json) = 0;
  virtual NativeWebview& native_webview() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Prepares the toolkit; an error means the application cannot start.
  virtual Status init(BackendHost& host, const Context& context) = 0;
  // Runs the loop on the calling thread until quit(); calls host.on_loop_ready()
  // once the loop runs.
  virtual int run() = 0;
  // Any thread: makes the main thread call host.on_wake() soon.
  virtual void wake() = 0;
  virtual void quit(int code) = 0;
  // Creates the window and its webview. When context.page_api_in_every_page is
  // set, the top document of every page gets the shell's page API before any of
  // its scripts, and before options.init_scripts.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(WindowId id, const WindowOptions& options) = 0;
};

}  // namespace pelto::shell
