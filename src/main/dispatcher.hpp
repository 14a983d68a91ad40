#pragma once
// The command dispatcher: finds a command's entry in the command table
// (config/commands.hpp) by its exact name, reads the entry's inputs in order and
// runs its body inline on the main thread or as a task.
#include <string_view>

#include "config/commands.hpp"
#include "shell/app.hpp"

namespace pelto::app {

// The entry of that exact name, or null. Allocates nothing and copies no name.
const config::CommandEntry* find_command(std::string_view name) noexcept;

// The shell's invoke handler. False when the name has no entry.
bool handle_invoke(shell::Invocation& call);

}  // namespace pelto::app
