#include <fcntl.h>
#include <sys/stat.h>

#include "downloads/files.hpp"
#include "downloads/transfer.hpp"
#include "lumvar.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace pelto::lumvar {

std::vector<std::string> installer_arguments(const std::string& path) {
  const std::string lower = platform::unicode::ascii_lower(path);
  // "start" takes its first quoted argument as a window title: hence the empty one.
  std::vector<std::string> args{"/C", "start", "", "/wait"};
  if (lower.ends_with(".msi")) {
    args.insert(args.end(), {"msiexec", "/i", path, "/qn"});
  } else {
    args.insert(args.end(), {path, "/S"});
  }
  return args;
}

Result<nlohmann::json> run_lumvar_installer(const std::string& path, const std::optional<std::string>&,
                                            const downloads::FileId& file) {
  auto ran = platform::run("cmd", installer_arguments(path),
                           {platform::Stdio::Inherit, platform::Stdio::Inherit, platform::Stdio::Inherit});
  if (!ran) return fail(ran.error());
  // Only the file that was checked and run: a begin of the same name meanwhile
  // has put a new download there.
  (void)downloads::remove_download_file(path, file);
  return nlohmann::json{{"exit", ran->exit_code}};
}

namespace {

struct CheckedDownload {
  // The file is what was received: present, not empty, of the received length,
  // and of the announced total when there was one.
  bool complete = false;
  // The file that the path named at the check; none when it named nothing.
  std::optional<downloads::FileId> file;
};

CheckedDownload check_download(const downloads::PendingDownload& download) {
  CheckedDownload checked{false, downloads::download_file_id(*download.path)};
  // Non-blocking, so that a FIFO in place of the file cannot hold the task.
  auto file = downloads::open_download_file(*download.path, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!checked.file || !file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      downloads::file_id(info) != *checked.file) {
    return checked;
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  checked.complete = length != 0 && length == download.received &&
                     (download.expected_total == 0 || download.expected_total == download.received);
  return checked;
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> lumvar_install(shell::TaskRuntime& tasks,
                                                       downloads::LumvarDownloadSlot& slot,
                                                       std::optional<std::string> kind) {
  downloads::PendingDownload download;
  {
    auto pending = slot.lock();
    if (!pending) co_return fail(pending.error());
    // Taken out: the slot is empty while the installer runs. The counts stay.
    download.path = std::exchange((*pending)->path, std::nullopt);
    download.expected_total = (*pending)->expected_total;
    download.received = (*pending)->received;
  }
  if (!download.path) co_return fail(downloads::kNoDownloadInProgress);
  const CheckedDownload checked = check_download(download);
  if (!checked.complete) {
    if (checked.file) (void)downloads::remove_download_file(*download.path, *checked.file);
    co_return fail(kIncompleteDownload);
  }
  auto job = [path = *download.path, kind = std::move(kind), file = *checked.file] {
    return run_lumvar_installer(path, kind, file);
  };
  auto ran = co_await tasks.run_blocking(job);
  if (!ran) co_return fail(ran.error());
  co_return std::move(*ran);
}

}  // namespace pelto::lumvar
