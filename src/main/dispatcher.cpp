#include "dispatcher.hpp"

#include <cstring>

#include "downloads/transfer.hpp"
#include "downloads/update_install.hpp"
#include "inputs.hpp"
#include "lumvar.hpp"
#include "own_page.hpp"
#include "signin/commands.hpp"
#include "speech.hpp"
#include "startup.hpp"
#include "window_commands.hpp"

namespace pelto::app {
namespace {

void answer(shell::Invocation& call, const Status& status) {
  if (status) {
    call.responder().resolve(nullptr);
  } else {
    call.responder().reject(status.error());
  }
}

template <class T>
void answer(shell::Invocation& call, const Result<T>& result) {
  if (result) {
    call.responder().resolve(*result);
  } else {
    call.responder().reject(result.error());
  }
}

// The first input that fails rejects the call; later inputs are not read.
template <class T>
bool refused(shell::Invocation& call, const Result<T>& input) {
  if (input) return false;
  call.responder().reject(input.error());
  return true;
}

// An entry placed in a task: the invocation moves into the task, which reads the
// inputs itself and settles the call when it ends.
void spawn(shell::Invocation& call, asio::awaitable<void> (*body)(shell::Invocation)) {
  auto& tasks = call.app().tasks();
  tasks.spawn(body(std::move(call)));
}

// pelto_window_ctl: calling window; `op`; `width`; `height`.
asio::awaitable<void> window_ctl_task(shell::Invocation call) {
  const auto& payload = call.payload();
  const std::string& name = call.command();
  auto op = inputs::required_text(payload, name, "op");
  if (refused(call, op)) co_return;
  auto width = inputs::optional_number(payload, name, "width");
  if (refused(call, width)) co_return;
  auto height = inputs::optional_number(payload, name, "height");
  if (refused(call, height)) co_return;
  answer(call, window_ctl(call.window(), *op, *width, *height));
}

// pelto_open_window: application handle; `url`; `width`; `height`; `label`; `title`.
asio::awaitable<void> open_window_task(shell::Invocation call) {
  auto& app = call.app();
  const auto& payload = call.payload();
  const std::string& name = call.command();
  auto url = inputs::required_text(payload, name, "url");
  if (refused(call, url)) co_return;
  auto width = inputs::optional_number(payload, name, "width");
  if (refused(call, width)) co_return;
  auto height = inputs::optional_number(payload, name, "height");
  if (refused(call, height)) co_return;
  auto label = inputs::optional_text(payload, name, "label");
  if (refused(call, label)) co_return;
  auto title = inputs::optional_text(payload, name, "title");
  if (refused(call, title)) co_return;
  answer(call, open_window(app, *url, *width, *height, *label, *title));
}

// pelto_update_begin and pelto_lumvar_begin: download slot; `filename`; `total`.
template <class Slot>
void download_begin(shell::Invocation& call,
                    Result<std::string> (*body)(Slot&, std::string_view, std::optional<std::uint64_t>)) {
  auto slot = inputs::slot<Slot>(call.app(), call.command());
  if (refused(call, slot)) return;
  auto filename = inputs::required_text(call.payload(), call.command(), "filename");
  if (refused(call, filename)) return;
  auto total = inputs::optional_count(call.payload(), call.command(), "total");
  if (refused(call, total)) return;
  answer(call, body(**slot, *filename, *total));
}

// pelto_update_chunk: application handle; download slot; `data`.
void update_chunk(shell::Invocation& call) {
  auto& app = call.app();
  auto slot = inputs::slot<downloads::UpdateDownloadSlot>(app, call.command());
  if (refused(call, slot)) return;
  auto data = inputs::required_text_view(call.payload(), call.command(), "data");
  if (refused(call, data)) return;
  answer(call, downloads::update_chunk(app, **slot, *data));
}

// pelto_lumvar_chunk: download slot; `data`.
void lumvar_chunk(shell::Invocation& call) {
  auto slot = inputs::slot<downloads::LumvarDownloadSlot>(call.app(), call.command());
  if (refused(call, slot)) return;
  auto data = inputs::required_text_view(call.payload(), call.command(), "data");
  if (refused(call, data)) return;
  answer(call, downloads::lumvar_chunk(**slot, *data));
}

// pelto_update_install: application handle; download slot.
void update_install(shell::Invocation& call) {
  auto& app = call.app();
  auto slot = inputs::slot<downloads::UpdateDownloadSlot>(app, call.command());
  if (refused(call, slot)) return;
  answer(call, downloads::update_install(app, **slot));
}

// pelto_lumvar_cancel: download slot.
void lumvar_cancel(shell::Invocation& call) {
  auto slot = inputs::slot<downloads::LumvarDownloadSlot>(call.app(), call.command());
  if (refused(call, slot)) return;
  answer(call, downloads::lumvar_cancel(**slot));
}

// pelto_lumvar_install: download slot; `kind`. The installer runs on the
// blocking pool.
asio::awaitable<void> lumvar_install_task(shell::Invocation call) {
  auto slot = inputs::slot<downloads::LumvarDownloadSlot>(call.app(), call.command());
  if (refused(call, slot)) co_return;
  auto kind = inputs::optional_text(call.payload(), call.command(), "kind");
  if (refused(call, kind)) co_return;
  auto install = lumvar::lumvar_install(call.app().tasks(), **slot, std::move(*kind));
  auto result = co_await std::move(install);
  answer(call, result);
}

// pelto_lumvar_installed: no inputs. The listing runs on the blocking pool.
asio::awaitable<void> lumvar_installed_task(shell::Invocation call) {
  auto listing = lumvar::lumvar_installed(call.app().tasks());
  auto result = co_await std::move(listing);
  answer(call, result);
}

// The sign-in commands judge the document that sent the call; a refused caller
// gets "no" and nothing is done.
bool refused_as_not_own_page(shell::Invocation& call) {
  if (is_own_panel_page(call)) return false;
  call.responder().reject(signin::kNotOwnPage);
  return true;
}

// pelto_signin_mint: calling window; `access`, read before the own-page test.
asio::awaitable<void> signin_mint_task(shell::Invocation call) {
  auto access = inputs::required_text(call.payload(), call.command(), "access");
  if (refused(call, access)) co_return;
  if (refused_as_not_own_page(call)) co_return;
  auto minted = co_await signin::signin_mint(call.app().tasks(), std::move(*access));
  answer(call, minted);
}

// pelto_signin_share: calling window; `ticket`, read before the own-page test.
asio::awaitable<void> signin_share_task(shell::Invocation call) {
  auto ticket = inputs::required_text(call.payload(), call.command(), "ticket");
  if (refused(call, ticket)) co_return;
  if (refused_as_not_own_page(call)) co_return;
  auto adopted = co_await signin::signin_share(call.app().tasks(), std::move(*ticket));
  answer(call, adopted);
}

// pelto_signin_forget: no inputs and no own-page test.
asio::awaitable<void> signin_forget_task(shell::Invocation call) {
  auto forgot = co_await signin::run_forget_job(call.app().tasks());
  answer(call, forgot);
}

// pelto_signin_forget_here: calling window.
asio::awaitable<void> signin_forget_here_task(shell::Invocation call) {
  if (refused_as_not_own_page(call)) co_return;
  auto forgot = co_await signin::signin_forget_here(call.app().tasks(), call.window().webview(),
                                                    std::string(start_address_builtin()));
  answer(call, forgot);
}

}  // namespace

std::optional<Command> find_command(std::string_view name) noexcept {
  const char* p = name.data();
  const auto is = [p](const char* literal, std::size_t size) { return std::memcmp(p, literal, size) == 0; };
#define PELTO_MATCH(literal, command) \
  if (is(literal, sizeof(literal) - 1)) return Command::command
  switch (name.size()) {
    case 8:
      PELTO_MATCH("tts_stop", TtsStop);
      break;
    case 9:
      PELTO_MATCH("tts_speak", TtsSpeak);
      break;
    case 13:
      PELTO_MATCH("tts_available", TtsAvailable);
      break;
    case 15:
      PELTO_MATCH("pelto_gate_open", GateOpen);
      PELTO_MATCH("pelto_gate_show", GateShow);
      PELTO_MATCH("pelto_app_ready", AppReady);
      break;
    case 16:
      PELTO_MATCH("pelto_window_ctl", WindowCtl);
      break;
    case 17:
      PELTO_MATCH("pelto_open_window", OpenWindow);
      PELTO_MATCH("pelto_signin_mint", SigninMint);
      break;
    case 18:
      PELTO_MATCH("pelto_signin_share", SigninShare);
      PELTO_MATCH("pelto_signin_state", SigninState);
      PELTO_MATCH("pelto_update_begin", UpdateBegin);
      PELTO_MATCH("pelto_update_chunk", UpdateChunk);
      PELTO_MATCH("pelto_lumvar_begin", LumvarBegin);
      PELTO_MATCH("pelto_lumvar_chunk", LumvarChunk);
      break;
    case 19:
      PELTO_MATCH("pelto_signin_forget", SigninForget);
      PELTO_MATCH("pelto_lumvar_cancel", LumvarCancel);
      PELTO_MATCH("pelto_lumvar_launch", LumvarLaunch);
      break;
    case 20:
      PELTO_MATCH("pelto_update_install", UpdateInstall);
      PELTO_MATCH("pelto_lumvar_install", LumvarInstall);
      break;
    case 21:
      PELTO_MATCH("pelto_open_app_window", OpenAppWindow);
      break;
    case 22:
      PELTO_MATCH("pelto_lumvar_installed", LumvarInstalled);
      break;
    case 24:
      PELTO_MATCH("pelto_signin_forget_here", SigninForgetHere);
      break;
    default:
      break;
  }
#undef PELTO_MATCH
  return std::nullopt;
}

bool handle_invoke(shell::Invocation& call) {
  const auto command = find_command(call.command());
  if (!command) return false;
  switch (*command) {
    case Command::GateOpen:
    case Command::GateShow:
      answer(call, gate_show(call));
      return true;
    case Command::AppReady:
      answer(call, app_ready(call));
      return true;
    case Command::TtsStop:
      tts_stop();
      call.responder().resolve(nullptr);
      return true;
    case Command::TtsSpeak: {
      const auto& payload = call.payload();
      auto text = inputs::required_text(payload, call.command(), "text");
      if (refused(call, text)) return true;
      auto lang = inputs::optional_text(payload, call.command(), "lang");
      if (refused(call, lang)) return true;
      auto rate = inputs::speech_rate(payload, call.command(), "rate");
      if (refused(call, rate)) return true;
      answer(call, tts_speak(*text, *lang, *rate));
      return true;
    }
    case Command::TtsAvailable:
      call.responder().resolve(tts_available());
      return true;
    case Command::WindowCtl:
      spawn(call, window_ctl_task);
      return true;
    case Command::OpenWindow:
      spawn(call, open_window_task);
      return true;
    case Command::OpenAppWindow: {
      auto url = inputs::required_text(call.payload(), call.command(), "url");
      if (refused(call, url)) return true;
      answer(call, open_app_window(*url));
      return true;
    }
    case Command::UpdateBegin:
      download_begin<downloads::UpdateDownloadSlot>(call, downloads::update_begin);
      return true;
    case Command::UpdateChunk:
      update_chunk(call);
      return true;
    case Command::UpdateInstall:
      update_install(call);
      return true;
    case Command::LumvarBegin:
      download_begin<downloads::LumvarDownloadSlot>(call, downloads::lumvar_begin);
      return true;
    case Command::LumvarChunk:
      lumvar_chunk(call);
      return true;
    case Command::LumvarCancel:
      lumvar_cancel(call);
      return true;
    case Command::LumvarInstall:
      spawn(call, lumvar_install_task);
      return true;
    case Command::LumvarInstalled:
      spawn(call, lumvar_installed_task);
      return true;
    case Command::LumvarLaunch: {
      auto path = inputs::required_text(call.payload(), call.command(), "path");
      if (refused(call, path)) return true;
      answer(call, lumvar::lumvar_launch(*path));
      return true;
    }
    case Command::SigninMint:
      spawn(call, signin_mint_task);
      return true;
    case Command::SigninShare:
      spawn(call, signin_share_task);
      return true;
    case Command::SigninForget:
      spawn(call, signin_forget_task);
      return true;
    case Command::SigninForgetHere:
      spawn(call, signin_forget_here_task);
      return true;
    case Command::SigninState:
      if (refused_as_not_own_page(call)) return true;
      call.responder().resolve(signin::signin_state());
      return true;
  }
  return false;
}

}  // namespace pelto::app
