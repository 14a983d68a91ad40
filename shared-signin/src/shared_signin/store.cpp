#include "shared_signin/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/credential_store.hpp"
#include "platform/unicode.hpp"
#include "shared_signin/text.hpp"

namespace pelto::signin {
namespace fs = std::filesystem;
namespace {

std::string os_error(int error, const fs::path& path) {
  return path.string() + ": " + std::error_code(error, std::generic_category()).message();
}

// Without PELTO_SIGNIN_DIR and XDG_RUNTIME_DIR the directory sits in the shared
// temporary folder under a name that anyone can compute: it is used only when it
// is a real folder (not a link to one), the user's own, and closed to group and
// others.
Status check_shared_temp_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno, dir));
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + ": not a folder of its own");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + ": owned by another user");
  if ((st.st_mode & 077) != 0) return fail(dir.string() + ": open to other users");
  return {};
}

// mkdir -p, where every folder made here is the user's alone. A folder that the
// user configured is taken as it is.
Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return fail("the sign-in directory is empty");
  const bool shared = signin_dir_is_shared_temp(dir);
  struct stat st {};
  if (!shared && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno, current));
  }
  if (shared) return check_shared_temp_dir(dir);
  if (::stat(dir.c_str(), &st) != 0) return fail(os_error(errno, dir));
  if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR, dir));
  return {};
}

// True when every byte went out.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

bool all_bytes(std::string_view text, bool (*allowed)(unsigned char)) {
  for (unsigned char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_user_id_byte(unsigned char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_token_byte(unsigned char c) {
  switch (c) {
    case '+':
    case '-':
    case '.':
    case '/':
    case '=':
    case '_':
    case '~':
      return true;
    default:
      return is_ascii_alnum(c);
  }
}

// The record's texts never need escaping; this keeps the output valid JSON even
// for a record that was put together by hand.
void append_json_string(std::string& out, std::string_view text) {
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::size_t kMaxMarkerBytes = std::size_t{64} * 1024;

std::string pid_line() { return std::to_string(::getpid()) + "\n"; }

// Taking over a stale lock file and releasing one each look at the file and then
// delete it by its name. Run beside each other, a waiter could delete the fresh
// file of another waiter that had just taken over, or a late release the file of
// the waiter that took over from it: two holders at once. So both run one at a
// time, under an flock of the directory. Creating the file needs no such turn:
// O_EXCL already lets only one process make it. The turn lasts a few system calls
// and goes with its process, so a holder that dies leaves nothing behind. Where
// the directory cannot be locked, both run without a turn.
class DirectoryTurn {
 public:
  explicit DirectoryTurn(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // A turn is held for microseconds; one that stays taken belongs to a process
    // that was stopped inside it, which must not stop this one for ever.
    for (int tries = 0;; ++tries) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        state_ = State::mine;
        return;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK) return;  // a file system without locks: no turns
      if (tries >= kTurnTries) {
        state_ = State::taken;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~DirectoryTurn() {
    if (fd_ >= 0) ::close(fd_);  // ends the turn
  }
  DirectoryTurn(const DirectoryTurn&) = delete;
  DirectoryTurn& operator=(const DirectoryTurn&) = delete;

  // Another process keeps its turn (a stopped one): nothing may be deleted now.
  bool taken_by_another() const { return state_ == State::taken; }
  // No other process is between judging the lock file and deleting it.
  bool mine() const { return state_ == State::mine; }

 private:
  static constexpr int kTurnTries = 200;
  enum class State { unguarded, mine, taken };
  int fd_ = -1;
  State state_ = State::unguarded;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return duration_cast<milliseconds>(since_epoch).count();
}

// ---- device lock ----

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)), held_(other.held_), fd_(other.fd_) {
  other.held_ = false;
  other.fd_ = -1;
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = other.held_;
    fd_ = other.fd_;
    other.held_ = false;
    other.fd_ = -1;
  }
  return *this;
}

void DeviceLock::release() {
  const int fd = fd_;
  fd_ = -1;
  if (held_) {
    held_ = false;
    // A waiter that takes the lock over meanwhile takes its turn too. A turn kept
    // by a stopped process does not keep this lock: it is released without one.
    DirectoryTurn turn(path_.parent_path());
    // After 20 s another process may have replaced a lock that went stale: leave
    // a file that is no longer the one this guard made. The guard keeps its file
    // open, so no new file can have been given its inode number.
    struct stat mine {};
    struct stat there {};
    if (fd >= 0 && ::fstat(fd, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 && same_file(mine, there)) {
      ::unlink(path_.c_str());
    }
  }
  if (fd >= 0) ::close(fd);
}

bool DeviceLock::renew() {
  if (!held_ || fd_ < 0) return false;
  DirectoryTurn turn(path_.parent_path());
  struct stat mine {};
  struct stat there {};
  if (::fstat(fd_, &mine) != 0 || ::lstat(path_.c_str(), &there) != 0 || !same_file(mine, there))
    return false;
  const bool young =
      !is_stale_lock(std::chrono::system_clock::now() + kLockChangeMargin, to_time_point(there.st_mtim));
  // In turn, no waiter is between judging this file stale and deleting it, so a
  // file still its own is safe to renew whatever its age. Without a turn a waiter
  // may be, and only a file well within the rule is.
  if (!turn.mine() && !young) return false;
  if (::futimens(fd_, nullptr) == 0) return true;
  return young;
}

void release_device_lock(DeviceLock& lock) { lock.release(); }

bool is_stale_lock(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point written) {
  return now - written > kLockStaleAfter;
}

tl::expected<DeviceLock, LockFailure> acquire_device_lock(const fs::path& dir,
                                                          std::chrono::milliseconds wait) {
  if (auto made = make_private_dirs(dir); !made) return tl::unexpected(LockFailure{false, made.error()});
  const fs::path path = dir / kLockFileName;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // A failed write is ignored: the lock is the file's existence.
      (void)write_all(fd, pid_line());
      // Kept open for reading only: the handle names this guard's own file, and a
      // file open for writing would keep its file system from being made
      // read-only. Opened anew through the handle, it is the same file for sure.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (const int kept = ::open(self.c_str(), O_RDONLY | O_CLOEXEC); kept >= 0) {
        ::close(fd);
        fd = kept;
      }
      return DeviceLock(path, true, fd);
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EEXIST) return tl::unexpected(LockFailure{false, os_error(error, path)});

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 &&
        is_stale_lock(std::chrono::system_clock::now(), to_time_point(st.st_mtim))) {
      // Abandoned: replace it at once, in turn with the other waiters and with a
      // late release, and only when it is still the file judged stale. A stale
      // file that cannot be deleted is waited on like a fresh one, or this loop
      // would never end.
      DirectoryTurn turn(dir);
      if (!turn.taken_by_another()) {
        // Judged again in turn: another waiter may have replaced it meanwhile, and
        // the new file may even carry the old one's inode number.
        struct stat again {};
        if (::lstat(path.c_str(), &again) != 0) {
          if (errno == ENOENT) continue;  // released meanwhile: try at once
        } else if (!is_stale_lock(std::chrono::system_clock::now(), to_time_point(again.st_mtim))) {
          // taken over meanwhile: wait for it like any fresh lock
        } else if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
          continue;
        }
      }
    }
    if (std::chrono::steady_clock::now() - start >= wait) return tl::unexpected(LockFailure{true, {}});
    std::this_thread::sleep_for(kLockRetry);
  }
}

// ---- sign-out marker ----

std::optional<std::int64_t> parse_signed_out_at(std::string_view text) {
  std::string_view rest = platform::unicode::trim_white_space(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the smallest value fits.
  std::string digits = negative ? "-" + std::string(rest) : std::string(rest);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t read_signed_out_at(const fs::path& dir) {
  const fs::path path = dir / kMarkerFileName;
  // Non-blocking, so that a FIFO in the marker's place cannot stall the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxMarkerBytes) {
      ::close(fd);
      return 0;
    }
  }
  ::close(fd);
  if (!detail::utf16_length(text)) return 0;
  return parse_signed_out_at(text).value_or(0);
}

Result<std::int64_t> write_signed_out_at(const fs::path& dir) {
  if (auto made = make_private_dirs(dir); !made) return fail(made.error());
  const std::int64_t now = now_unix_ms();
  const std::int64_t old = read_signed_out_at(dir);
  std::int64_t value = now;
  if (old == std::numeric_limits<std::int64_t>::max()) {
    value = old;  // cannot rise any further
  } else if (old + 1 > now) {
    value = old + 1;
  }
  const std::string text = std::to_string(value) + "\n";

  // Written beside the marker and renamed over it, so that a reader sees the old
  // marker or the new one, never a part.
  static std::atomic<unsigned> counter{0};
  const fs::path target = dir / kMarkerFileName;
  const fs::path temp = dir / ("." + std::string(kMarkerFileName) + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter++) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error(errno, temp));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(os_error(error, temp));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(os_error(error, temp));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(os_error(error, target));
  }
  return value;
}

// ---- the record ----

bool is_token_text(std::string_view text) { return all_bytes(text, is_token_byte); }

bool is_user_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && all_bytes(text, is_user_id_byte);
}

bool is_refresh_token(std::string_view text) {
  return text.size() >= 16 && text.size() <= 4096 && is_token_text(text);
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id, std::string_view refresh_token) {
  if (!is_user_id(user_id) || !is_refresh_token(refresh_token)) return std::nullopt;
  return SharedRecord{1, std::string(user_id), std::string(refresh_token), now_unix_ms()};
}

std::string shared_record_json(const SharedRecord& record) {
  std::string out = "{\"v\":" + std::to_string(static_cast<unsigned>(record.v)) + ",\"user_id\":";
  append_json_string(out, record.user_id);
  out += ",\"refresh_token\":";
  append_json_string(out, record.refresh_token);
  out += ",\"updated_at\":" + std::to_string(record.updated_at) + "}";
  return out;
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
  using nlohmann::json;
  // Only JSON white space may surround the object; the parser would also skip a
  // byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // It also takes a NUL byte for the end of the text, dropping what follows.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

  // The parser keeps the last of two equal keys without a word, so the record's
  // members are counted as they go by.
  int seen_v = 0, seen_user = 0, seen_token = 0, seen_updated = 0;
  bool duplicate = false;
  json::parser_callback_t count_members = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      int* counter = key == "v"               ? &seen_v
                     : key == "user_id"       ? &seen_user
                     : key == "refresh_token" ? &seen_token
                     : key == "updated_at"    ? &seen_updated
                                              : nullptr;
      if (counter && ++*counter > 1) duplicate = true;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), count_members, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;

  SharedRecord record;
  auto v = value.find("v");
  auto user = value.find("user_id");
  auto token = value.find("refresh_token");
  if (v == value.end() || user == value.end() || token == value.end()) return std::nullopt;
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 255) return std::nullopt;
  if (!user->is_string() || !token->is_string()) return std::nullopt;
  record.v = static_cast<std::uint8_t>(v->get<std::uint64_t>());
  record.user_id = user->get<std::string>();
  record.refresh_token = token->get<std::string>();
  record.updated_at = 0;
  if (auto updated = value.find("updated_at"); updated != value.end()) {
    if (updated->is_number_integer() && !updated->is_number_unsigned()) {
      record.updated_at = updated->get<std::int64_t>();
    } else if (updated->is_number_unsigned() &&
               updated->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      record.updated_at = static_cast<std::int64_t>(updated->get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  if (record.v != 1 || !is_user_id(record.user_id) || !is_refresh_token(record.refresh_token))
    return std::nullopt;
  return record;
}

// ---- the credential entry ----

Result<VaultEntry> open_vault_entry(const SigninContext& context) {
  if (context.service.empty() || context.user.empty()) return fail("the credential entry has no name");
  return VaultEntry{context.service, context.user};
}

Result<std::optional<SharedRecord>> load_shared_record(const SigninContext& context) {
  auto entry = open_vault_entry(context);
  if (!entry) return fail(entry.error());
  auto secret = get_secret(entry->service, entry->user);
  if (!secret) return fail(secret.error());
  if (!*secret) return std::optional<SharedRecord>();
  return parse_shared_record(**secret);
}

Status store_shared_record(const SigninContext& context, std::string_view json) {
  auto entry = open_vault_entry(context);
  if (!entry) return fail(entry.error());
  const auto units = detail::utf16_length(json);
  if (!units) return fail("the secret is not valid UTF-8");
  if (*units > kMaxSecretUnits) return fail("the secret is longer than the credential store allows");
  return set_secret(entry->service, entry->user, "Pelto shared sign-in", json);
}

Status delete_shared_record(const SigninContext& context) {
  auto entry = open_vault_entry(context);
  if (!entry) return fail(entry.error());
  return delete_secret(entry->service, entry->user);
}

}  // namespace pelto::signin
