#pragma once
// The shell's standard command groups: every command of each group, which of them
// its default permission set grants, and the manifests built from that list.
// Pages invoke a standard command as "plugin:GROUP|command".
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/acl_data.hpp"

namespace pelto::shell::standard {

struct Command {
  std::string_view name;  // within its group, e.g. "inner_size"
  bool in_default_set = false;
};

struct Group {
  std::string_view name;  // e.g. "window"
  std::span<const Command> commands;
};

// The groups in the order of the "core" default set: path, event, window, webview,
// app, image, resources, menu, tray.
std::span<const Group> groups();
const Group* find_group(std::string_view name);
const Command* find_command(const Group& group, std::string_view name);

// "plugin:" GROUP "|" COMMAND
std::string command_name(std::string_view group, std::string_view command);

struct CommandRef {
  std::string_view group;
  std::string_view command;
};
// The group and command of a standard name; no value for any other name.
std::optional<CommandRef> split_command_name(std::string_view name);

// "core:GROUP" for each group (an allow and a deny permission per command, and the
// group's default set), and "core", whose default set names every group default.
acl::Manifests manifests();

}  // namespace pelto::shell::standard
