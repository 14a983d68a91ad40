/*
 * Holds the fixed tables of the shell's standard commands and answers from them which groups and
 * commands exist, how a full command name is put together or taken apart, and which permissions
 * the names give rise to. A call's name goes through split_command_name, then find_group, then
 * find_command, each step using the result of the one before. manifests() walks the same tables,
 * so one entry gives a command both its lookup and its permissions. The tables are constexpr, so
 * nothing needs setting up first.
 */
#include "shell/standard_catalog.hpp"

#include <algorithm>
#include <array>

namespace pelto::shell::standard {
namespace {

// Entries without it, such as window's set_title, are still found by find_command and still get
// permissions, but the group's default set leaves them out.
constexpr bool D = true;  // in the group's default set

// The size must follow the list in each of these tables. One entry too many does not compile, but
// one too few does: the last element is then a command with an empty name, for which manifests()
// would add permissions too.
constexpr std::array<Command, 8> kPath{{
    {"resolve_directory", D},
    {"resolve", D},
    {"normalize", D},
    {"join", D},
    {"dirname", D},
    {"extname", D},
    {"basename", D},
    {"is_absolute", D},
}};

constexpr std::array<Command, 4> kEvent{{
    {"listen", D},
    {"unlisten", D},
    {"emit", D},
    {"emit_to", D},
}};

// Pages may read a window's state; every change goes through the app's own
// window command instead.
constexpr std::array<Command, 78> kWindow{{
    {"get_all_windows", D},
    {"scale_factor", D},
    {"inner_position", D},
    {"outer_position", D},
    {"inner_size", D},
    {"outer_size", D},
    {"is_fullscreen", D},
    {"is_minimized", D},
    {"is_maximized", D},
    {"is_focused", D},
    {"is_decorated", D},
    {"is_resizable", D},
    {"is_maximizable", D},
    {"is_minimizable", D},
    {"is_closable", D},
    {"is_visible", D},
    {"is_enabled", D},
    {"is_always_on_top", D},
    {"title", D},
    {"current_monitor", D},
    {"primary_monitor", D},
    {"monitor_from_point", D},
    {"available_monitors", D},
    {"cursor_position", D},
    {"theme", D},
    {"activity_name", D},
    {"scene_identifier", D},
    {"internal_toggle_maximize", D},
    {"create"},
    {"center"},
    {"request_user_attention"},
    {"set_enabled"},
    {"set_resizable"},
    {"set_maximizable"},
    {"set_minimizable"},
    {"set_closable"},
    {"set_title"},
    {"maximize"},
    {"unmaximize"},
    {"minimize"},
    {"unminimize"},
    {"show"},
    {"hide"},
    {"close"},
    {"destroy"},
    {"set_decorations"},
    {"set_shadow"},
    {"set_effects"},
    {"set_always_on_top"},
    {"set_always_on_bottom"},
    {"set_visible_on_all_workspaces"},
    {"set_content_protected"},
    {"set_size"},
    {"set_min_size"},
    {"set_max_size"},
    {"set_size_constraints"},
    {"set_position"},
    {"set_fullscreen"},
    {"set_simple_fullscreen"},
    {"set_focus"},
    {"set_focusable"},
    {"set_skip_taskbar"},
    {"set_cursor_grab"},
    {"set_cursor_visible"},
    {"set_cursor_icon"},
    {"set_cursor_position"},
    {"set_ignore_cursor_events"},
    {"start_dragging"},
    {"start_resize_dragging"},
    {"set_progress_bar"},
    {"set_badge_count"},
    {"set_overlay_icon"},
    {"set_badge_label"},
    {"set_icon"},
    {"set_title_bar_style"},
    {"set_theme"},
    {"set_background_color"},
    {"toggle_maximize"},
}};

// internal_toggle_devtools is in the default set although run_webview answers it with an error of
// its own.
constexpr std::array<Command, 18> kWebview{{
    {"get_all_webviews", D},
    {"webview_position", D},
    {"webview_size", D},
    {"internal_toggle_devtools", D},
    {"create_webview"},
    {"create_webview_window"},
    {"webview_close"},
    {"webview_show"},
    {"webview_hide"},
    {"set_webview_size"},
    {"set_webview_position"},
    {"set_webview_focus"},
    {"set_webview_auto_resize"},
    {"set_webview_zoom"},
    {"set_webview_background_color"},
    {"reparent"},
    {"clear_all_browsing_data"},
    {"print"},
}};

constexpr std::array<Command, 15> kApp{{
    {"version", D},
    {"name", D},
    {"shell_version", D},
    {"identifier", D},
    {"bundle_type", D},
    {"register_listener", D},
    {"remove_listener", D},
    {"supports_multiple_windows", D},
    {"app_show"},
    {"app_hide"},
    {"default_window_icon"},
    {"set_app_theme"},
    {"set_dock_visibility"},
    {"fetch_data_store_identifiers"},
    {"remove_data_store"},
}};

constexpr std::array<Command, 5> kImage{{
    {"new", D},
    {"from_bytes", D},
    {"from_path", D},
    {"rgba", D},
    {"size", D},
}};

// Names are unique only within a group: this close is in the default set, while the window group's
// close is not.
constexpr std::array<Command, 1> kResources{{
    {"close", D},
}};

// Listing these names lets a call pass find_command and reach handle_menu, which rejects each with
// its own text instead of "not found".
constexpr std::array<Command, 22> kMenu{{
    {"new", D},
    {"create_default", D},
    {"append", D},
    {"prepend", D},
    {"insert", D},
    {"remove", D},
    {"remove_at", D},
    {"items", D},
    {"get", D},
    {"popup", D},
    {"set_as_app_menu", D},
    {"set_as_window_menu", D},
    {"set_as_windows_menu", D},
    {"set_as_help_menu", D},
    {"text", D},
    {"set_text", D},
    {"is_enabled", D},
    {"set_enabled", D},
    {"set_accelerator", D},
    {"is_checked", D},
    {"set_checked", D},
    {"set_icon", D},
}};

// Listed here, yet present() in standard_commands.cpp leaves the group out, so a tray call is
// answered as an unknown plugin. manifests() still builds core:tray from this table.
constexpr std::array<Command, 12> kTray{{
    {"new", D},
    {"get_by_id", D},
    {"remove_by_id", D},
    {"set_icon", D},
    {"set_menu", D},
    {"set_tooltip", D},
    {"set_title", D},
    {"set_visible", D},
    {"set_temp_dir_path", D},
    {"set_icon_as_template", D},
    {"set_show_menu_on_left_click", D},
    {"rect", D},
}};

// A table takes effect only through its row here. A new group also needs its name in present() and
// a branch in handle_standard_command, where a group without one falls to handle_menu.
constexpr std::array<Group, 9> kGroups{{
    {"path", kPath},
    {"event", kEvent},
    {"window", kWindow},
    {"webview", kWebview},
    {"app", kApp},
    {"image", kImage},
    {"resources", kResources},
    {"menu", kMenu},
    {"tray", kTray},
}};

// Shared by command_name and split_command_name, so that each undoes the other.
constexpr std::string_view kPrefix = "plugin:";

}  // namespace

std::span<const Group> groups() { return kGroups; }

// Exact and case-sensitive: "WINDOW" gives nullptr. The pointer leads into the constexpr table, so
// it stays valid and the caller must not free it.
const Group* find_group(std::string_view name) {
  const auto it =
      std::find_if(kGroups.begin(), kGroups.end(), [&](const Group& g) { return g.name == name; });
  return it == kGroups.end() ? nullptr : &*it;
}

// Searches the given group alone, so set_icon may stand in window, menu and tray without a clash.
const Command* find_command(const Group& group, std::string_view name) {
  const auto it = std::find_if(group.commands.begin(), group.commands.end(),
                               [&](const Command& c) { return c.name == name; });
  return it == group.commands.end() ? nullptr : &*it;
}

// "window" and "title" give "plugin:window|title". The parts are not checked; a "|" inside the
// group would make split_command_name cut at the wrong place.
std::string command_name(std::string_view group, std::string_view command) {
  std::string out(kPrefix);
  out += group;
  out += '|';
  out += command;
  return out;
}

std::optional<CommandRef> split_command_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  // The first bar divides: "plugin:window|title|x" gives the group "window" and the command
  // "title|x", which find_command then does not find.
  const std::size_t bar = name.find('|');
  // Refuses a name with no bar ("plugin:window"), no group ("plugin:|title") or no command
  // ("plugin:window|"), so both parts of a returned reference are non-empty.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return CommandRef{name.substr(0, bar), name.substr(bar + 1)};
}

// Builds one manifest per group under "core:<group>", plus "core", whose default set gathers the
// groups' defaults. Each call makes a fresh copy that the caller owns.
acl::Manifests manifests() {
  acl::Manifests out;
  acl::Manifest core;
  core.default_set = acl::PermissionSet{"default", {}};
  for (const Group& group : kGroups) {
    const std::string key = "core:" + std::string(group.name);
    acl::Manifest manifest;
    manifest.default_set = acl::PermissionSet{"default", {}};
    for (const Command& command : group.commands) {
      // Runs for every command, in the default set or not. For webview that is 18 commands, of
      // which 4 also enter the default set below.
      acl::add_command_permissions(manifest, command.name, command_name(group.name, command.name));
      if (command.in_default_set)
        manifest.default_set->permissions.push_back(acl::allow_identifier(command.name));
    }
    // For window this adds "core:window:default", so granting core's default reaches each group's
    // default set by name and copies no command into it.
    core.default_set->permissions.push_back(key + ":default");
    out.emplace(key, std::move(manifest));
  }
  // Comes after the loop because each group adds a line to core's default set, and the move gives
  // that set away.
  out.emplace("core", std::move(core));
  return out;
}

}  // namespace pelto::shell::standard
