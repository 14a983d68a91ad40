#include "downloads/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "downloads/files.hpp"
#include "downloads/transfer.hpp"
#include "platform/unicode.hpp"

namespace pelto::downloads {

InstallerStart update_installer_start(const std::string& path) {
  const std::string name = platform::unicode::ascii_lower(std::filesystem::path(path).filename().string());
  if (name.ends_with(".exe") || name.ends_with(".msi")) {
    // "start" takes its first quoted argument as a window title: hence the empty one.
    return {"cmd", {"/C", "start", "", path, "/S", "/UPDATE", "/R"}, false};
  }
  if (name.ends_with(".appimage")) return {path, {}, true};
  return {"xdg-open", {path}, false};
}

Result<std::string> update_install(shell::AppHandle& app, UpdateDownloadSlot& slot) {
  if (slot.installer_started.load()) return fail(kInstallerAlreadyStarted);
  PendingDownload download;
  {
    auto pending = slot.lock();
    if (!pending) return fail(pending.error());
    if (!(*pending)->path) return fail(kNoDownloadInProgress);
    download = **pending;
  }
  const std::string& path = *download.path;
  // Non-blocking, so that a FIFO in place of the file cannot hold the main thread.
  auto file = open_download_file(path, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
      static_cast<std::uint64_t>(info.st_size) != download.received) {
    return fail(kIncompleteDownload);
  }
  if (download.expected_total != 0 && download.expected_total != download.received)
    return fail(kSizeMismatch);

  const InstallerStart start = update_installer_start(path);
  // A downloaded file has no execute bit; only an AppImage, run as itself, gets
  // the owner's, right before its start, and loses it again when it cannot start.
  const auto mode = static_cast<mode_t>(info.st_mode & 07777);
  if (start.is_file_itself && ::fchmod(file->get(), 0700) != 0) {
    return fail(kFailedToStartInstaller + platform::os_error_text(errno));
  }
  if (auto started =
          platform::spawn_detached(start.program, start.args,
                                   {platform::Stdio::Inherit, platform::Stdio::Null, platform::Stdio::Null});
      !started) {
    if (start.is_file_itself) (void)::fchmod(file->get(), mode);
    return fail(kFailedToStartInstaller + started.error());
  }
  file->reset();
  slot.installer_started.store(true);
  try {
    std::thread(exit_after_installer_start, app.loop_exit()).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return path;
}

void exit_after_installer_start(const shell::LoopExit& exit) {
  std::this_thread::sleep_for(kExitDelay);
  // Posted to the event loop, whose end then waits for nothing that still runs.
  // A loop that has already ended cannot be asked: the process ends here.
  if (!exit.request(0)) shell::end_process(0);
}

}  // namespace pelto::downloads
