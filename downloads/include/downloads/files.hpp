#pragma once
// The download folders and their files. The folders lie in a temporary folder
// that other local users may share, so a folder is used only when it is a real
// folder of this user that nobody else may write to; files are opened without
// following a symbolic link, so what was checked is what gets written and run.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace pelto::downloads {

inline constexpr std::string_view kUpdateFolder = "pelto-update";
inline constexpr std::string_view kLumvarFolder = "pelto-lumvar";

// An open file descriptor, closed at destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// The folder `name` in the user's temporary folder, as a full path.
std::string download_folder(std::string_view name);

// Why a folder found at `folder` (by lstat) may not hold downloads of the user
// `owner`: a symbolic link, not a folder, someone else's, or writable by group
// or others. Nothing when it is fit.
Status check_download_folder(const std::string& folder, const struct stat& info, uid_t owner);

enum class CreateFolder { No, Yes };

// The checked download folder, opened. With CreateFolder::Yes a missing folder
// is made 0700, with any missing parents.
Result<UniqueFd> open_download_folder(const std::string& folder, CreateFolder create);

// Which file a path named: its device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

inline FileId file_id(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// Creates `name` in the opened folder as an empty file: 0600, never through a
// symbolic link, never into anything but a regular file. A regular file of that
// name is replaced by a new one, not emptied: a process that still reads it (an
// installer that runs) keeps all of it.
Result<UniqueFd> create_download_file(const UniqueFd& folder, const std::string& name);

// Opens the download file at `path` (flags as for open, e.g. O_WRONLY | O_APPEND)
// after checking its folder. Never creates it, never follows a symbolic link,
// never blocks on a FIFO, and opens nothing but a regular file.
Result<UniqueFd> open_download_file(const std::string& path, int flags);

// Writes all of bytes, or fails with the system's text.
Status write_all(const UniqueFd& file, std::span<const std::uint8_t> bytes);

// Deletes the download file at `path` when its folder passes the check; false
// when nothing was deleted.
bool remove_download_file(const std::string& path);

// Which file `path` names now, the entry itself (a link is not followed); none
// when there is none or its folder fails the check.
std::optional<FileId> download_file_id(const std::string& path);

// Deletes `path` only while it still names `file`: a file made since under the
// same name (a new download) stays.
bool remove_download_file(const std::string& path, const FileId& file);

}  // namespace pelto::downloads
