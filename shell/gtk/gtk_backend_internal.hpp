#pragma once
// The GTK backend's own class, for its windows; callers see only make_gtk_backend.
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "shell/backend.hpp"

namespace pelto::shell::gtk {

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override;

  Status init(BackendHost& host, const Context& context) override;
  int run() override;
  void wake() override;
  void quit(int code) override;
  Result<std::unique_ptr<NativeWindow>> create_window(WindowId id, const WindowOptions& options) override;

  BackendHost& host() { return *host_; }
  WebKitWebContext* web_context() { return web_context_; }

 private:
  // Shared with queued idle callbacks, which may outlive the backend.
  struct WakeState {
    std::atomic<bool> pending{false};
    BackendHost* host = nullptr;
  };

  BackendHost* host_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool quit_requested_ = false;
  std::shared_ptr<WakeState> wake_ = std::make_shared<WakeState>();
};

}  // namespace pelto::shell::gtk
