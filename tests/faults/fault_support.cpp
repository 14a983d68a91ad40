/*
 * Makes the machine fail on demand and cleans up afterwards: processes, mounts and bus connections
 * are held by objects whose destructors release them. Constructors cannot report failure, so
 * SmallFs and StoreCallWatch store it, and a test asks mounted() or valid() before going on.
 * KeyringDaemon::start() has to succeed first, because the bus name it records is what
 * StoreCallWatch needs to recognise calls to that daemon. Those calls arrive on a GDBus thread and
 * are handed to the test's thread under a mutex. SmallFs mounts nothing unless in_fault_session()
 * agrees.
 */
#include "fault_support.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

// Handed to the spawned daemon, which needs the session's variables to find the same bus as the
// test.
extern char** environ;

namespace pelto::faults {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// Has to stay the same from one start to the next: the keyring made with it outlives the daemon,
// and a later daemon must unlock it again.
constexpr const char* kKeyringPassword = "pelto-faults-keyring";

std::string errno_text(int error) { return std::strerror(error); }

// Polls `done` until it holds; false at the deadline.
template <class F>
bool poll_until(F done, std::chrono::milliseconds timeout) {
  // The condition is tested before the clock, so it runs at least once even with a zero timeout. A
  // condition that blocks, such as a bus call, can carry the wait past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each call returns a reference of its own, which the caller must drop, or null when there is no
// bus.
GDBusConnection* session_bus() {
  // The process's shared connection, the one libsecret uses too.
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// The unique name that owns `name` on the session bus; "" when nobody does.
std::string owner_of(const char* name) {
  GDBusConnection* bus = session_bus();
  if (!bus) return "";
  // The bus answers with an error when the name has no owner, which arrives here as a null reply
  // and becomes "". The call waits at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return "";
  const gchar* owner = nullptr;
  // "&s" lends a pointer into the reply, so the text is copied before the reply is released.
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(reply);
  return out;
}

// Gives -1 on failure, which cannot equal the pid of a running child, so a failed lookup never
// passes for a match.
pid_t pid_of_bus_name(const std::string& name) {
  GDBusConnection* bus = session_bus();
  if (!bus) return -1;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

}  // namespace

::testing::AssertionResult in_fault_session() {
  if (::geteuid() != 0)
    return ::testing::AssertionFailure() << "not root: run inside tests/faults/fault-session.sh";
  const char* outer = std::getenv("PELTO_FAULTS_OUTER_MNTNS");
  if (!outer || !*outer || !std::getenv("PELTO_FAULTS_ROOT")) {
    return ::testing::AssertionFailure()
           << "not in a fault session: run inside tests/faults/fault-session.sh";
  }
  std::error_code ec;
  // The link's text names the namespace, in the form "mnt:[number]". Equal text means the same
  // namespace, where a mount would reach the machine; an unreadable link counts as a refusal too.
  const fs::path own = fs::read_symlink("/proc/self/ns/mnt", ec);
  if (ec || own.string() == outer) {
    return ::testing::AssertionFailure() << "the mount namespace is the machine's own";
  }
  return ::testing::AssertionSuccess();
}

fs::path session_root() {
  const char* root = std::getenv("PELTO_FAULTS_ROOT");
  return root ? fs::path(root) : fs::path();
}

// ---- the credential store's daemon ----

KeyringDaemon::~KeyringDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

::testing::AssertionResult KeyringDaemon::start() {
  if (pid_ > 0) return ::testing::AssertionFailure() << "the daemon runs already";
  // Checked before spawning, since a name already taken would keep the new daemon from owning it.
  if (!owner_of(kSecretsName).empty()) {
    return ::testing::AssertionFailure() << "another process owns " << kSecretsName;
  }
  int password[2];
  // Close-on-exec keeps the child from inheriting the write end. If it held that end, it would
  // never see the end of its own standard input.
  if (::pipe2(password, O_CLOEXEC) != 0)
    return ::testing::AssertionFailure() << "pipe: " << errno_text(errno);
  const std::string log = (session_root() / "keyring.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it survives the exec.
  posix_spawn_file_actions_adddup2(&actions, password[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that errors go to the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // --unlock reads the password from the standard input: it creates the login
  // keyring with it the first time and unlocks it every later time.
  std::string program = "gnome-keyring-daemon";
  std::string foreground = "--foreground", unlock = "--unlock", components = "--components=secrets";
  // argv takes writable char pointers, hence the named strings, which must live until the spawn
  // returns.
  char* argv[] = {program.data(), foreground.data(), unlock.data(), components.data(), nullptr};
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, so the message below is built from
  // `spawned`.
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(password[0]);
  if (spawned != 0) {
    ::close(password[1]);
    return ::testing::AssertionFailure() << "gnome-keyring-daemon: " << errno_text(spawned);
  }
  // Stored before anything else can fail: from here on the destructor kills and reaps the child on
  // every early return.
  pid_ = pid;
  const std::string_view secret(kKeyringPassword);
  const bool sent = ::write(password[1], secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  ::close(password[1]);
  if (!sent) return ::testing::AssertionFailure() << "the password did not reach the daemon";

  bool exited = false;
  const bool up = poll_until(
      [&] {
        int status = 0;
        // Notices a daemon that dies during start, so the wait ends at once and not after 20 s.
        // This call also reaps it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited = true;
          return true;
        }
        const std::string owner = owner_of(kSecretsName);
        // The name alone is not enough: its owner must be the process spawned here, or the test
        // would freeze and kill one daemon while talking to another.
        if (owner.empty() || pid_of_bus_name(owner) != pid_) return false;
        bus_name_ = owner;
        return true;
      },
      20s);
  if (exited) {
    // The child is already reaped and its pid may be reused, so it must not be signalled again.
    pid_ = -1;
    return ::testing::AssertionFailure() << "gnome-keyring-daemon ended at start; see " << log;
  }
  if (!up) return ::testing::AssertionFailure() << "gnome-keyring-daemon took no bus name; see " << log;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult KeyringDaemon::kill() {
  if (pid_ <= 0) return ::testing::AssertionFailure() << "no daemon runs";
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Cleared before the wait below, so even when that wait fails the destructor does not signal a
  // reaped pid. SIGKILL also ends a frozen daemon.
  pid_ = -1;
  frozen_ = false;
  // The bus drops the name when it sees the connection close, which can be after the process is
  // gone. Without this wait, a start() right after could find the name still owned.
  if (!poll_until([] { return owner_of(kSecretsName).empty(); }, 10s)) {
    return ::testing::AssertionFailure() << kSecretsName << " is still owned after the kill";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult KeyringDaemon::freeze() {
  if (pid_ <= 0) return ::testing::AssertionFailure() << "no daemon runs";
  if (::kill(pid_, SIGSTOP) != 0) return ::testing::AssertionFailure() << "SIGSTOP: " << errno_text(errno);
  int status = 0;
  // SIGSTOP takes effect asynchronously; WUNTRACED makes waitpid return once the process has
  // really stopped. A process that ended instead fails the WIFSTOPPED test.
  if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
    return ::testing::AssertionFailure() << "the daemon did not stop";
  }
  frozen_ = true;
  return ::testing::AssertionSuccess();
}

// ---- calls that reach the daemon ----

namespace {

// GDBus runs filters on its worker thread. Returning the message passes it on; returning null
// means the filter has consumed it and must release it.
GDBusMessage* watch_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  // Both strings belong to the message, so they are used before it is released.
  static_cast<StoreCallWatch*>(self)->saw_call(g_dbus_message_get_destination(message),
                                               g_dbus_message_get_member(message));
  // A monitor only watches: a call that it sees is neither dispatched nor answered.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

StoreCallWatch::StoreCallWatch(const std::string& daemon_bus_name) : daemon_(daemon_bus_name) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return;
  }
  // A private connection, because one that becomes a monitor may no longer send messages; doing
  // this to the shared connection would break the other bus calls of the process.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection_) {
    g_clear_error(&error);
    return;
  }
  // Installed before BecomeMonitor, so that no call routed right after the switch is missed.
  filter_ = g_dbus_connection_add_filter(connection_, watch_message, this, nullptr);
  GVariantBuilder rules;
  g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
  // Clients may address the daemon by its unique name or by the well-known one, so there is a rule
  // for each.
  const std::string by_unique = "type='method_call',destination='" + daemon_ + "'";
  const std::string by_name = std::string("type='method_call',destination='") + kSecretsName + "'";
  g_variant_builder_add(&rules, "s", by_unique.c_str());
  g_variant_builder_add(&rules, "s", by_name.c_str());
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                g_variant_new("(asu)", &rules, 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Undone completely, leaving the connection null: valid() is then false and the destructor has
  // nothing to release.
  if (!reply) {
    g_clear_error(&error);
    g_dbus_connection_remove_filter(connection_, filter_);
    g_object_unref(connection_);
    connection_ = nullptr;
    return;
  }
  g_variant_unref(reply);
}

StoreCallWatch::~StoreCallWatch() {
  if (!connection_) return;
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void StoreCallWatch::saw_call(const char* destination, const char* member) {
  // The filter sees every incoming method call, so the destination is checked again. With a daemon
  // at ":1.7", a call to ":1.7" or to the well-known name is kept and one to ":1.8" is dropped.
  if (!destination || (daemon_ != destination && std::strcmp(destination, kSecretsName) != 0)) return;
  std::lock_guard lock(mutex_);
  calls_.emplace_back(member ? member : "");
  changed_.notify_all();
}

bool StoreCallWatch::wait_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The count runs from the watch's construction, not from the previous wait: after two recorded
  // calls, waiting for 2 returns at once and waiting for 3 needs one more.
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<std::string> StoreCallWatch::calls() const {
  // Returns a copy made under the lock, since the worker thread may append at any moment.
  std::lock_guard lock(mutex_);
  return calls_;
}

// ---- a small file system ----

SmallFs::SmallFs(fs::path at, std::size_t bytes, std::size_t inodes) : at_(std::move(at)) {
  if (auto session = in_fault_session(); !session) {
    error_ = session.message();
    return;
  }
  // For 64 * 1024 bytes and 16 inodes this gives "size=65536,nr_inodes=16,mode=0700".
  const std::string options =
      "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes) + ",mode=0700";
  if (::mount("pelto-faults", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = "mount tmpfs on " + at_.string() + ": " + errno_text(errno);
    return;
  }
  mounted_ = true;
}

SmallFs::~SmallFs() {
  if (!mounted_) return;
  // A plain unmount fails while a file on it is still open. The detach then takes the mount out of
  // the tree at once and lets it end with its last user.
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

::testing::AssertionResult SmallFs::mounted() const {
  if (mounted_) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error_;
}

::testing::AssertionResult SmallFs::fill() {
  const fs::path filler = at_ / ".filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ::testing::AssertionFailure() << filler << ": " << errno_text(errno);
  // Large pieces first, then single bytes into what is left of the last page.
  static const std::vector<char> block(64 * 1024, 'f');
  // A short write counts as progress and repeats the same size; ENOSPC moves on to the next. With
  // 4096-byte pages and one page of 65536 bytes in use, the first write takes 61440, and then all
  // three sizes meet ENOSPC.
  for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSPC) break;
      if (n < 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        return ::testing::AssertionFailure() << filler << ": " << errno_text(error);
      }
    }
  }
  ::close(fd);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SmallFs::use_up_files() {
  for (;;) {
    const fs::path file = at_ / (".file-" + std::to_string(fillers_));
    // O_EXCL turns a name that already exists into an error, so fillers_ counts just the files
    // made here and free() deletes no others.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Running out is the goal, so ENOSPC is the success; any other error is a failure.
    if (fd < 0 && errno == ENOSPC) return ::testing::AssertionSuccess();
    if (fd < 0) return ::testing::AssertionFailure() << file << ": " << errno_text(errno);
    ::close(fd);
    ++fillers_;
  }
}

void SmallFs::free() {
  // Errors are ignored, since either kind of filler may be absent. The mount must be writable when
  // this is called, because the count is reset whatever the removals did.
  std::error_code ec;
  fs::remove(at_ / ".filler", ec);
  for (std::size_t i = 0; i < fillers_; ++i) fs::remove(at_ / (".file-" + std::to_string(i)), ec);
  fillers_ = 0;
}

::testing::AssertionResult SmallFs::set_read_only(bool read_only) {
  // A remount replaces the flags, so nosuid and nodev are given again. The size and inode limits
  // are not named and stay as they were, as do the files. Turning read-only fails while a file is
  // open for writing.
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  if (::mount("pelto-faults", at_.c_str(), "tmpfs", flags, nullptr) != 0) {
    return ::testing::AssertionFailure() << "remount " << at_ << ": " << errno_text(errno);
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list. Directory order is unspecified, hence the
  // sort before tests compare.
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open leaves the stream at its end at once, so a missing file and an empty one both
  // give "".
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string case_name(const char* what) {
  std::string name;
  bool upper = true;
  for (const char* p = what; *p; ++p) {
    // The cast matters because isalnum is undefined for negative char values. Dropped characters
    // just mark the next letter for upper case: "a fifo with a reader" becomes "AFifoWithAReader".
    // Descriptions differing just in punctuation would collide, and test names must be unique.
    if (!std::isalnum(static_cast<unsigned char>(*p))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return name;
}

}  // namespace pelto::faults
