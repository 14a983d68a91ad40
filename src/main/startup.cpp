#include "startup.hpp"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "config/app_context.hpp"
#include "dispatcher.hpp"
#include "platform/credential_store.hpp"
#include "platform/system.hpp"
#include "setup.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "signin/common.hpp"
#include "signin/startup.hpp"

namespace pelto::app {

Mode decide_mode(const std::vector<std::string>& args) {
  bool signout = false;
  for (const auto& arg : args) {
    if (arg == kSignoutFlag) signout = true;
  }
  for (const auto& arg : args) {
    if (arg == kSigninStateFlag) return Mode::SigninState;
  }
  return signout ? Mode::Signout : Mode::Normal;
}

Status apply_environment_defaults() {
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (std::getenv(name) != nullptr) continue;  // present, even empty: left alone
    if (::setenv(name, "1", 0) != 0)
      return fail(std::string("cannot set ") + name + ": " + std::strerror(errno));
  }
  return {};
}

std::string app_title_for_ui_language() {
  return std::string(platform::ui_primary_language() == "fa" ? kPersianTitle : kEnglishTitle);
}

void trace_startup_step(std::string_view step) {
  static const bool on = std::getenv("PELTO_SHELL_TRACE_STARTUP") != nullptr;
  if (!on) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "[pelto-startup] %.*s %lld\n", static_cast<int>(step.size()), step.data(),
               static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  std::fflush(stderr);
}

namespace {

struct ConfigThread {
  std::optional<shell::Context> value;
  std::string failure;
};

void* build_config(void* arg) {
  auto* out = static_cast<ConfigThread*>(arg);
  try {
    out->value = config::generate_app_context();
  } catch (const std::exception& e) {
    out->failure = e.what();
  }
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
shell::Context configuration_or_exit() {
  ConfigThread result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_config, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(1);
  }
  pthread_setname_np(thread, "pelto-config");
  pthread_join(thread, nullptr);
  if (!result.value) {
    std::fprintf(stderr, "cannot build the configuration: %s\n", result.failure.c_str());
    std::exit(1);
  }
  return std::move(*result.value);
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
  trace_startup_step("main");
  shell::Context config = configuration_or_exit();
  trace_startup_step("configuration");
  // The program name and window class take the identifier (the application id).
  platform::set_application_id(config.identity.identifier);

  switch (decide_mode(args)) {
    case Mode::SigninState:
      return signin::run_state_mode(stdout);
    case Mode::Signout:
      return signin::run_signout_mode(stdout, stderr);
    case Mode::Normal:
      break;
  }
  // Written while no other thread runs: setenv may free the array that getenv
  // reads on another thread.
  if (auto ok = apply_environment_defaults(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  // The start-up hand-off reads the credential store before the main window
  // exists; connecting to it meanwhile keeps that connection off the window's time.
  // Without a thread for it, the hand-off's first read connects by itself.
  if (signin::shared_signin_enabled()) (void)prepare_credential_store();
  std::string start_address = choose_start_address(args);
  std::string title = app_title_for_ui_language();

  shell::App app(std::move(config), shell::make_gtk_backend());
  app.set_invoke_handler(handle_invoke);
  app.set_setup(
      [title = std::move(title), start_address = std::move(start_address)](shell::AppHandle handle) mutable {
        return setup_app(std::move(handle), std::move(title), start_address);
      });
  auto code = app.run();
  if (!code) {
    std::fprintf(stderr, "error while running pelto desktop shell: %s\n", code.error().c_str());
    return 1;
  }
  // Nothing of the program runs after the loop. The sign-out watcher is never
  // joined and may still hold the application: ending here, before the
  // application is torn down, leaves that thread nothing to tear down itself.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that the sanitizer build makes at exit; what the
  // application still holds is reachable and not reported.
  __lsan_do_leak_check();
#endif
  std::_Exit(*code);
}

}  // namespace pelto::app
