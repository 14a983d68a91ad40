#pragma once
// What a backend (GTK/WebKit, or the headless fake) provides to the shell core,
// and what the core offers back. Everything here runs on the main thread unless
// it says otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "shell/context.hpp"
#include "shell/native_webview.hpp"
#include "shell/types.hpp"

namespace pelto::shell {

using WindowId = std::uint64_t;

// The answer channel of one page call: given one JSON envelope text,
// {"ok":true,"value":...} or {"ok":false,"value":...}.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(const std::string& envelope) = 0;
};

// A message from a page's invoke function, as the backend decoded it.
struct IncomingCall {
  std::string key;
  // The address of the document that sent the call, as the engine knows it: the
  // committed address of that document, never the webview's address of the moment
  // (a navigation that has started but not committed leaves the old page running).
  std::string document_url;
  std::string command;
  Payload payload;
  std::unique_ptr<ReplySink> reply;
};

// The shell's page API for one window: the script that defines the page global
// and the window's invoke key inside it.
struct PageApi {
  std::string script;
  std::string key;
};

// Name of the script message handler the page API posts to.
inline constexpr const char* kMessageHandlerName = "pelto_ipc";

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The loop is running: the setup step may run.
  virtual void on_loop_ready() = 0;
  // Runs the work queued for the main thread.
  virtual void on_wake() = 0;
  virtual void on_call(WindowId window, IncomingCall call) = 0;
  virtual void on_window_event(WindowId window, const WindowEvent& event) = 0;
  // A new document has started in the window's top frame.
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
  virtual Status evaluate_script(const std::string& script) = 0;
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
  // Creates the window and its webview. page_api.script is the shell's page script
  // for this window (holding page_api.key); it runs in the top frame before
  // options.init_scripts.
  virtual Result<std::unique_ptr<NativeWindow>> create_window(WindowId id, const WindowOptions& options,
                                                              const PageApi& page_api) = 0;
};

}  // namespace pelto::shell
