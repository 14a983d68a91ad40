#pragma once
// The store side of the shared sign-in: the device lock, the sign-out marker, the
// shared record and its credential entry. The platform's other desktop applications
// read and write the same files and entry, so every name and format here is fixed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/result.hpp"
#include "shared_signin/context.hpp"

namespace pelto::signin {

inline constexpr std::string_view kLockFileName = "device.lock";
inline constexpr std::string_view kMarkerFileName = "signed-out-at";
// A lock file whose last write is more than this long ago is abandoned.
inline constexpr std::chrono::seconds kLockStaleAfter{20};
inline constexpr std::chrono::milliseconds kLockRetry{40};
// Where a holder cannot renew its lock in turn with the waiters, it renews only a
// lock file that is at least this far from being judged stale.
inline constexpr std::chrono::seconds kLockChangeMargin{5};

// Unix time in milliseconds, rounded down; 0 before 1970.
std::int64_t now_unix_ms();

// Held until released or destroyed; the lock is the file's existence.
class DeviceLock {
 public:
  // `fd` is the lock file as this guard created it, kept open (close-on-exec) until
  // the release: while it is open no other file can get its inode number, so a
  // release after the lock went stale knows whether the file is still its own.
  DeviceLock(std::filesystem::path path, bool held, int fd = -1)
      : path_(std::move(path)), held_(held), fd_(fd) {}
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock() { release(); }

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return held_; }
  // Sets the lock file's last write to now, so that no waiter judges it stale for
  // the next 20 s. A holder renews before each request and each change of the
  // shared state, so work within its deadlines never loses the lock. False when
  // the file is no longer this guard's own (another process took it over): the
  // holder changes nothing more. The renewal runs in turn with the waiters' take-
  // overs; where no turn can be had, only a file at most 15 s old is renewed. A
  // file whose time cannot be set (a read-only file system) counts as renewed
  // while it is at most 15 s old.
  bool renew();
  // Deletes the lock file if still held and still the one this guard made (a
  // failed delete is ignored). Idempotent.
  void release();

 private:
  std::filesystem::path path_;
  bool held_ = false;
  int fd_ = -1;
};

struct LockFailure {
  bool timed_out = false;
  std::string text;  // the operating system's error; empty when timed out
};

// Takes "device.lock" in `dir`, creating the directory (mode 0700) when missing.
// Retries every 40 ms until `wait` has passed on the monotonic clock, with at least
// one attempt; a stale lock file is replaced at once.
tl::expected<DeviceLock, LockFailure> acquire_device_lock(const std::filesystem::path& dir,
                                                          std::chrono::milliseconds wait);
void release_device_lock(DeviceLock& lock);

// The stale rule on a lock file's last write: strictly more than 20 s before now. A
// time in the future is never stale.
bool is_stale_lock(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point written);

// The marker's value; 0 when missing or unreadable.
std::int64_t read_signed_out_at(const std::filesystem::path& dir);
// The marker text "<value>\n" read back: trimmed, then an optional sign and digits.
std::optional<std::int64_t> parse_signed_out_at(std::string_view text);
// Writes max(now, previous + 1) whole (a temporary file renamed over the marker) and
// gives the value written. Creates the directory when missing.
Result<std::int64_t> write_signed_out_at(const std::filesystem::path& dir);

struct SharedRecord {
  std::uint8_t v = 1;
  std::string user_id;
  std::string refresh_token;
  std::int64_t updated_at = 0;

  bool operator==(const SharedRecord&) const = default;
};

bool is_token_text(std::string_view text);
bool is_user_id(std::string_view text);
bool is_refresh_token(std::string_view text);

// v = 1 and updated_at = now; nothing when either text breaks its rule.
std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token);

// {"v":1,"user_id":"…","refresh_token":"…","updated_at":N}, nothing more.
std::string shared_record_json(const SharedRecord& record);

// The stored JSON back into a record; nothing when it is not a valid record.
std::optional<SharedRecord> parse_shared_record(std::string_view json);

// The credential entry's secret may hold at most 1,280 UTF-16 code units.
inline constexpr std::size_t kMaxSecretUnits = 1280;

struct VaultEntry {
  std::string service;
  std::string user;
};

// A handle on the context's entry; touches nothing in the store.
Result<VaultEntry> open_vault_entry(const SigninContext& context);

// A record, no record (no entry, or one that is not a valid record), or a failure
// with the store's text.
Result<std::optional<SharedRecord>> load_shared_record(const SigninContext& context);
// Writes `json` as the entry's secret; refuses one over 1,280 UTF-16 code units
// without touching the entry.
Status store_shared_record(const SigninContext& context, std::string_view json);
// Deletes the entry; no entry counts as success.
Status delete_shared_record(const SigninContext& context);

}  // namespace pelto::signin
