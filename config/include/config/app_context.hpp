#pragma once
// The built-in configuration: every value the application is assembled from is a
// constant of the program; nothing is read at run time.
#include <array>
#include <span>
#include <string_view>

#include "platform/result.hpp"
#include "shell/context.hpp"

namespace pelto::config {

inline constexpr std::string_view kProductName = "Pelto-amber-tide-relay";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "io.pelto.desktop.amber-tide-relay";
// The package information's code name.
inline constexpr std::string_view kCodeName = "pelto_amber_tide_relay";

// Used only when the installer is built; the program reads none of them.
inline constexpr std::string_view kFrontendDist = "../dist-stub";
inline constexpr std::array<std::string_view, 5> kPackagingIcons = {"32x32.png", "128x128.png",
                                                                    "128x128@2x.png", "icon.png", "icon.ico"};

// The application's own command names that the capability permits, sorted: the
// commands of config/commands.hpp and the names permitted without an entry.
std::span<const std::string_view> app_command_names();

// "__app-acl__": an allow and a deny permission for each command name.
shell::acl::Manifest app_manifest();

// The one capability: local pages and the platform's https pages, in the windows
// "main", "pelto-arena-*" and "private-*".
shell::acl::Capability capability();

// The 16 x 16 default window icon as raw RGBA pixels, rows from the top.
shell::Icon default_window_icon();

// A Semantic Versioning 2.0.0 version text.
Result<shell::SemVer> parse_semver(std::string_view text);

// Builds the configuration; fails only when a built-in value is malformed.
Result<shell::Context> build_app_context();

// The configuration of this process. A malformed built-in value ends the process
// at once with a diagnostic: the application cannot start without it.
shell::Context generate_app_context();

}  // namespace pelto::config
