#pragma once
// The command dispatcher: finds a command's entry by its exact name, reads its
// inputs and runs its body inline on the main thread or as a task.
#include <optional>
#include <string_view>

#include "shell/app.hpp"

namespace pelto::app {

enum class Command {
  TtsStop,
  TtsSpeak,
  TtsAvailable,
  GateOpen,
  GateShow,
  AppReady,
  WindowCtl,
  OpenWindow,
  OpenAppWindow,
  SigninMint,
  SigninShare,
  SigninState,
  SigninForget,
  SigninForgetHere,
  UpdateBegin,
  UpdateChunk,
  UpdateInstall,
  LumvarBegin,
  LumvarChunk,
  LumvarCancel,
  LumvarInstall,
  LumvarInstalled,
  LumvarLaunch,
};

// The command of that exact name; allocates nothing.
std::optional<Command> find_command(std::string_view name) noexcept;

// The shell's invoke handler. False when the name has no entry.
bool handle_invoke(shell::Invocation& call);

}  // namespace pelto::app
