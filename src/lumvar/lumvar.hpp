#pragma once
// The app catalogue's commands: run the installer that a page streamed into the
// catalogue slot, list the platform's installed programs, and start one of them.
// The programs they start ("cmd", "powershell", "explorer.exe") are Windows'
// own; where they are missing, each command's start failure is its answer.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/files.hpp"
#include "downloads/slots.hpp"
#include "platform/result.hpp"
#include "shell/tasks.hpp"

namespace pelto::lumvar {

inline constexpr const char* kIncompleteDownload = "incomplete download";
inline constexpr const char* kNotAPeltoProgram = "not a Pelto program";
inline constexpr const char* kNotInstalled = "not installed";
inline constexpr const char* kNoProgramInFolder = "no program in this folder";

// The arguments of "cmd" for the installer at path: a silent install that "cmd"
// waits for.
std::vector<std::string> installer_arguments(const std::string& path);

// Runs the installer to its end and deletes it (while path still names `file`,
// the file that was checked): {"exit": code}, or the start error's text (the
// file then stays). The kind is not used.
Result<nlohmann::json> run_lumvar_installer(const std::string& path, const std::optional<std::string>& kind,
                                            const downloads::FileId& file);

// pelto_lumvar_install: takes the download out of the slot, checks it, and runs
// the installer on the blocking pool.
asio::awaitable<Result<nlohmann::json>> lumvar_install(shell::TaskRuntime& tasks,
                                                       downloads::LumvarDownloadSlot& slot,
                                                       std::optional<std::string> kind);

// The PowerShell statements that write the platform's uninstall entries as one
// compact JSON array.
const std::string& listing_script();

// The list that PowerShell's output gives: the UTF-8 text (bad sequences
// replaced), without leading byte order marks and surrounding white space, read
// as one object or an array. Anything else gives an empty list.
nlohmann::json parse_installed_listing(std::string_view output);

// The folder of a Windows path: the path without its last element (split at
// "\" and "/", "." elements skipped; "C:\", "\\server\share\" and "\\server"
// are roots); none when the path is empty or a root.
std::optional<std::string> windows_parent(std::string_view path);

// "location" from "icon" where it is missing or empty.
nlohmann::json fill_install_location(nlohmann::json value);

// The platform's installed programs; an empty list on any failure.
nlohmann::json list_installed_apps();

// pelto_lumvar_installed: the listing on the blocking pool.
asio::awaitable<Result<nlohmann::json>> lumvar_installed(shell::TaskRuntime& tasks);

// Full Unicode lower-casing (invalid UTF-8 read as U+FFFD).
std::string lower_unicode(std::string_view text);

// The next entry of the listing whose name, lower-cased, ends with ".exe" and does
// not begin with "unins"; none at the listing's end.
std::optional<std::filesystem::path> next_program_in_folder(std::filesystem::directory_iterator& listing);

// pelto_lumvar_launch: hands a program of the platform, or the first program of
// its folder, to "explorer.exe".
Status lumvar_launch(std::string_view path);

}  // namespace pelto::lumvar
