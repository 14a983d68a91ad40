#pragma once
// The update installer: checks the update slot's file, starts it without waiting,
// and ends the application 0.9 seconds later.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/slots.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "shell/app.hpp"

namespace pelto::downloads {

inline constexpr const char* kIncompleteDownload = "incomplete download";
inline constexpr const char* kSizeMismatch = "size mismatch";
inline constexpr const char* kFailedToStartInstaller = "Failed to start installer: ";
inline constexpr const char* kInstallerAlreadyStarted = "installer already started";
inline constexpr std::chrono::nanoseconds kExitDelay{900'000'000};

struct InstallerStart {
  std::string program;
  std::vector<std::string> args;
  // The program is the file itself, which needs its execute bit.
  bool is_file_itself = false;
};

// How the installer at path is started, by its name's ending (ASCII case
// ignored): ".exe"/".msi" through "cmd", ".appimage" the file itself, anything
// else through "xdg-open".
InstallerStart update_installer_start(const std::string& path);

// pelto_update_install: the installer's path once its process has started.
Result<std::string> update_install(shell::AppHandle& app, UpdateDownloadSlot& slot);

// The body of the thread that ends the application after an installer start:
// 0.9 seconds later the process ends with code 0, whatever still runs.
void exit_after_installer_start(const shell::LoopExit& exit);

}  // namespace pelto::downloads
