#include "downloads/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace pelto::downloads {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string download_folder(std::string_view name) {
  std::error_code ec;
  fs::path base = platform::temp_dir();
  if (auto absolute = fs::absolute(base, ec); !ec) base = absolute;
  return (base / name).string();
}

namespace {

Status unsafe(const std::string& folder, std::string_view why) {
  return fail("unsafe download folder " + folder + ": " + std::string(why));
}

}  // namespace

Status check_download_folder(const std::string& folder, const struct stat& info, uid_t owner) {
  if (S_ISLNK(info.st_mode)) return unsafe(folder, "it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return unsafe(folder, "it is not a folder");
  if (info.st_uid != owner) return unsafe(folder, "it belongs to another user");
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return unsafe(folder, "other users may write to it");
  return {};
}

Result<UniqueFd> open_download_folder(const std::string& folder, CreateFolder create) {
  if (create == CreateFolder::Yes) {
    const fs::path parent = fs::path(folder).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return fail(platform::os_error_text(ec.value()));
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::os_error_text(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail(platform::os_error_text(errno));
  if (auto fit = check_download_folder(folder, info, ::geteuid()); !fit) return fail(fit.error());
  // The folder may have been swapped since the lstat: check what was opened.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(unsafe(folder, "it was replaced").error());
    return fail(platform::os_error_text(errno));
  }
  if (::fstat(fd.get(), &info) != 0) return fail(platform::os_error_text(errno));
  if (auto fit = check_download_folder(folder, info, ::geteuid()); !fit) return fail(fit.error());
  return fd;
}

namespace {

// A FIFO (or a device) where the download file should be: opened without
// blocking, so that a FIFO without a reader fails at once instead of holding
// the main thread, and refused when it opened all the same.
Status check_regular_file(const UniqueFd& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(platform::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(platform::os_error_text(EINVAL));
  return {};
}

// Orders the replacement of a name (a begin) and the deletion of a file by its
// identity (an install that has ended), which run on different threads: no
// deletion ever finds the old file and then removes the new one.
std::mutex& names_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<UniqueFd> create_download_file(const UniqueFd& folder, const std::string& name) {
  std::lock_guard lock(names_mutex());
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
      ::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(platform::os_error_text(errno));
  }
  // Anything else in the way (a link, a FIFO, a folder) fails the open below.
  UniqueFd fd(::openat(folder.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(platform::os_error_text(errno));
  if (auto regular = check_regular_file(fd); !regular) return fail(regular.error());
  // The owner's data only, whatever the umask took away.
  (void)::fchmod(fd.get(), 0600);
  return fd;
}

namespace {

// The checked folder of path, and the file's name in it.
Result<std::pair<UniqueFd, std::string>> folder_of(const std::string& path) {
  const fs::path file(path);
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(platform::os_error_text(ENOENT));
  auto folder = open_download_folder(file.parent_path().string(), CreateFolder::No);
  if (!folder) return fail(folder.error());
  return std::pair<UniqueFd, std::string>(std::move(*folder), name);
}

}  // namespace

Result<UniqueFd> open_download_file(const std::string& path, int flags) {
  auto folder = folder_of(path);
  if (!folder) return fail(folder.error());
  UniqueFd fd(::openat(folder->first.get(), folder->second.c_str(),
                       (flags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(platform::os_error_text(errno));
  if (auto regular = check_regular_file(fd); !regular) return fail(regular.error());
  return fd;
}

Status write_all(const UniqueFd& file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

bool remove_download_file(const std::string& path) {
  auto folder = folder_of(path);
  if (!folder) return false;
  return ::unlinkat(folder->first.get(), folder->second.c_str(), 0) == 0;
}

std::optional<FileId> download_file_id(const std::string& path) {
  auto folder = folder_of(path);
  if (!folder) return std::nullopt;
  struct stat info {};
  if (::fstatat(folder->first.get(), folder->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return file_id(info);
}

bool remove_download_file(const std::string& path, const FileId& file) {
  auto folder = folder_of(path);
  if (!folder) return false;
  std::lock_guard lock(names_mutex());
  struct stat info {};
  if (::fstatat(folder->first.get(), folder->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      file_id(info) != file) {
    return false;
  }
  return ::unlinkat(folder->first.get(), folder->second.c_str(), 0) == 0;
}

}  // namespace pelto::downloads
