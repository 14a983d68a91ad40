/*
 * Drives the shared sign-in code from outside, mostly by acting on real files in a temporary
 * directory and then reading back their text, mode or last-write time. The environment selects a
 * directory, and that directory holds both the device lock file and the sign-out marker. The lock
 * tests set a file's age instead of waiting, and use threads and forked processes to bring about
 * contention and take-overs. The record tests need no directory: they check which texts are
 * accepted and the exact JSON. The credential entry tests run without reaching a Secret Service.
 */
#include "shared_signin/store.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "shared_signin/context.hpp"
#include "test_support.hpp"

namespace pelto::signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// A missing file reads as an empty string instead of throwing, so a comparison with the expected
// text fails and the test goes on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Rewrites the file in place and makes its last-write time current, so a test that needs an old
// file has to call set_mtime_from_now after this, not before.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Masks off the file type but keeps the set-id and sticky bits with the permissions, so comparing
// with 0600 checks all twelve bits. stat follows a link, so the mode is the target's.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets a file's last-write time to `offset` from now.
void set_mtime_from_now(const fs::path& path, std::chrono::nanoseconds offset) {
  // A negative offset makes the file old and a positive one dates it in the future: -21s gives a
  // file last written 21 seconds ago.
  const auto when = std::chrono::system_clock::now().time_since_epoch() + offset;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // A failed ASSERT leaves this helper but not the test that called it. With AT_SYMLINK_NOFOLLOW a
  // link would have its own time set, not its target's.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// ---- directory ----

TEST(SigninDir, NameIsTheLow32BitsOfFnv1a64OfHome) {
  // The hash of no bytes is the 64-bit FNV-1a starting value, cbf29ce484222325, and its low half
  // is the 84222325 expected here. The same suffix stands for an unset HOME in the next test.
  EXPECT_EQ(signin_dir_name(""), "pelto-signin-84222325");
  EXPECT_EQ(signin_dir_name("/home/a"), "pelto-signin-7b2b27c1");
  // Zero-padded to eight digits whatever the hash.
  for (std::string_view home : {"/root", "/home/someone", "x"}) {
    // The prefix has 13 characters, so each name has 21. Without padding, a hash with leading
    // zeros would give a shorter one.
    EXPECT_EQ(signin_dir_name(home).size(), std::string("pelto-signin-").size() + 8) << home;
  }
}

// The order of choice is PELTO_SIGNIN_DIR, then XDG_RUNTIME_DIR, then the temporary folder, and an
// empty value falls through like a missing one. The first is used whole, while the other two get
// the name derived from HOME appended.
TEST(SigninDir, FollowsTheEnvironment) {
  const std::string tmp = g_get_tmp_dir();
  struct Case {
    std::optional<std::string> signin_dir, runtime_dir, home;
    std::string expected;
  } cases[] = {
      {"/custom/dir", "/run/user/1", "/home/a", "/custom/dir"},
      {"", "/run/user/1", "/home/a", "/run/user/1/pelto-signin-7b2b27c1"},
      {std::nullopt, "/run/user/1", std::nullopt, "/run/user/1/pelto-signin-84222325"},
      {std::nullopt, "", "/home/a", tmp + "/pelto-signin-7b2b27c1"},
      {std::nullopt, std::nullopt, "/home/a", tmp + "/pelto-signin-7b2b27c1"},
      // A HOME that is not UTF-8 counts as no HOME.
      {std::nullopt, "/run/user/1", "/home/\xff", "/run/user/1/pelto-signin-84222325"},
      // PELTO_SIGNIN_DIR is taken byte for byte.
      {"/dir/\xff", std::nullopt, std::nullopt, "/dir/\xff"},
  };
  for (const auto& c : cases) {
    // The guards live for one iteration, so a variable set for one case does not reach the next.
    ScopedEnv a("PELTO_SIGNIN_DIR", c.signin_dir);
    ScopedEnv b("XDG_RUNTIME_DIR", c.runtime_dir);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(signin_dir().string(), c.expected);
  }
}

TEST(SigninContext, ProductContextHasTheFixedIdentityWaitAndBase) {
  ScopedEnv a("PELTO_SIGNIN_DIR", "/some/where");
  SigninContext context = make_signin_context();
  EXPECT_EQ(context.service, "ex.pelto.desktop.signin");
  EXPECT_EQ(context.user, "shared");
  EXPECT_EQ(context.dir, fs::path("/some/where"));
  EXPECT_EQ(context.lock_wait, 3s);
  EXPECT_EQ(context.client.api_base(), default_api_base());
  EXPECT_TRUE(context.client.has_fixed_settings());
  // The two limits add up to 16 s, which is 4 s short of the 20 s after which a lock file counts
  // as stale. Raising either one eats into that margin for a holder that makes a request under the
  // lock.
  EXPECT_EQ(context.client.head_timeout(), 8s);
  EXPECT_EQ(context.client.body_timeout(), 8s);
}

// ---- the device lock ----

TEST(DeviceLock, StaleRuleIsStrictlyMoreThanTwentySeconds) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(is_stale_lock(now, now));
  EXPECT_FALSE(is_stale_lock(now, now - 20s));
  // Exactly 20 s is still fresh; 100 ns more tips it over. A rule that rounded to whole seconds
  // would fail here.
  EXPECT_TRUE(is_stale_lock(now, now - 20s - 100ns));
  EXPECT_TRUE(is_stale_lock(now, now - 1h));
  // A file dated an hour ahead has a negative age and so is not stale, however long ago it was
  // really written.
  EXPECT_FALSE(is_stale_lock(now, now + 1h));
}

TEST(DeviceLock, TakingWritesThePidIntoAPrivateFileInANewPrivateDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  // A wait of 0 ms still makes one attempt. Neither directory exists yet, so taking the lock has
  // to create both levels, and the parent must come out as private as the last one.
  auto lock = acquire_device_lock(dir, 0ms);
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), dir / "device.lock");
  EXPECT_EQ(read_file(dir / "device.lock"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode_of(dir / "device.lock"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
}

TEST(DeviceLock, IsExclusiveAndReleasedOnEveryPath) {
  TempDir tmp;
  {
    auto first = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_TRUE(first);
    // The same process is refused as well: what counts is the lock file, not who asks.
    auto second = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().timed_out);
    // A timeout has no text. Other failures carry a message and leave timed_out false, so callers
    // tell the two apart by the flag.
    EXPECT_TRUE(second.error().text.empty());

    // A moved guard hands the lock on; the moved-from one releases nothing.
    DeviceLock moved = std::move(*first);
    // Assigning an error destroys the moved-from guard. If that guard still owned the lock, its
    // destructor would delete the file and the next check would fail.
    first = tl::unexpected(LockFailure{});
    EXPECT_TRUE(fs::exists(tmp.path() / "device.lock"));
    release_device_lock(moved);
    EXPECT_FALSE(moved.held());
    EXPECT_FALSE(fs::exists(tmp.path() / "device.lock"));
    release_device_lock(moved);  // a second release does nothing

    // Succeeding with no wait shows that the release really freed the lock. This guard is then
    // left to its destructor, the one path not yet tried.
    auto third = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_TRUE(third);
  }  // released by the guard going out of scope
  EXPECT_FALSE(fs::exists(tmp.path() / "device.lock"));
}

TEST(DeviceLock, ReleaseLeavesAFileThatIsNoLongerItsOwn) {
  TempDir tmp;
  auto lock = acquire_device_lock(tmp.path(), 0ms);
  ASSERT_TRUE(lock);
  // Another process found it stale and took the lock anew.
  fs::remove(tmp.path() / "device.lock");
  // The old file is removed first so that this is a new file under the same name, as after a
  // take-over, and not new text in the file that the guard created.
  write_file(tmp.path() / "device.lock", "99999\n");
  lock->release();
  EXPECT_EQ(read_file(tmp.path() / "device.lock"), "99999\n");
}

TEST(DeviceLock, ALockWhoseProcessIdCouldNotBeWrittenIsStillReleased) {
  TempDir tmp;
  const auto dir = tmp.path() / "signin";
  // The limit set below holds for the whole process, and an unprivileged process cannot raise a
  // hard limit again, so the attempt is made in a child and its result comes back as the exit
  // code.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No byte may be written: the file is created empty.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none {
      0, 0
    };
    ::setrlimit(RLIMIT_FSIZE, &none);
    int code = 0;
    {
      auto lock = acquire_device_lock(dir, std::chrono::milliseconds(0));
      // _exit skips destructors here and at the end of the child. An ordinary return would run the
      // child's copy of the TempDir guard and go on through the test program a second time.
      if (!lock) ::_exit(10);
      std::error_code ec;
      if (std::filesystem::file_size(dir / "device.lock", ec) != 0 || ec) code = 11;
    }
    // Looked at after the inner scope has ended, so the guard has already released. A release that
    // recognised its file by the process id in it would find no text and leave the file behind.
    if (std::filesystem::exists(dir / "device.lock")) code = 12;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not taken, 11: not empty, 12: left behind";
}

TEST(DeviceLock, StaleFileIsReplacedAtOnce) {
  TempDir tmp;
  // Process 1 exists, yet its file is replaced below: a living process id does not protect a lock
  // that is past its age.
  write_file(tmp.path() / "device.lock", "1\n");
  set_mtime_from_now(tmp.path() / "device.lock", -21s);
  // No waiting is allowed, so the take-over has to happen within the first attempt.
  auto lock = acquire_device_lock(tmp.path(), 0ms);
  ASSERT_TRUE(lock) << lock.error().text;
  EXPECT_EQ(read_file(tmp.path() / "device.lock"), std::to_string(::getpid()) + "\n");
}

TEST(DeviceLock, FreshOrFutureFileTimesOutAfterTheWait) {
  // The first file is 19 s old and reaches about 19.3 s by the end of the 300 ms wait, still under
  // the 20 s rule. A longer wait here would let it turn stale and be taken over.
  for (auto offset : {std::chrono::nanoseconds(-19s), std::chrono::nanoseconds(1h)}) {
    TempDir tmp;
    write_file(tmp.path() / "device.lock", "1\n");
    set_mtime_from_now(tmp.path() / "device.lock", offset);
    const auto start = std::chrono::steady_clock::now();
    auto lock = acquire_device_lock(tmp.path(), 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().timed_out);
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(read_file(tmp.path() / "device.lock"), "1\n");
  }
}

TEST(DeviceLock, StaleFileThatCannotBeDeletedIsWaitedOnNotSpunOn) {
  TempDir tmp;
  // A directory in the lock's place: it exists, is old, and unlink() refuses it.
  fs::create_directory(tmp.path() / "device.lock");
  set_mtime_from_now(tmp.path() / "device.lock", -1h);
  // The file stays stale throughout, so a loop that went straight back to the take-over after a
  // failed delete would not reach its deadline. The call must still end as a timeout.
  auto lock = acquire_device_lock(tmp.path(), 100ms);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().timed_out);
}

// The sign-in directory in the shared temporary folder (no PELTO_SIGNIN_DIR, no
// XDG_RUNTIME_DIR), under a HOME of this test's own so that its name is too.
class SharedTempDir : public ::testing::Test {
 protected:
  // The directory lies in the shared temporary folder, outside elsewhere_, so it needs its own
  // removal. Where a test made a link at that name, remove_all deletes the link and not what it
  // points to.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Both writers of the directory take it or refuse it; one that refuses
  // leaves nothing in it.
  // A folder at the directory's name with exactly this mode (the umask aside).
  void make_dir(mode_t mode) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // mkdir filters its mode through the umask and chmod does not: with a umask of 022, asking
    // mkdir for 0777 would give 0755.
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
  }

  // Tries both writers on dir_ and expects the same verdict from each. On success the marker file
  // stays in the directory.
  void expect_taken(bool taken, const std::string& what) {
    auto lock = acquire_device_lock(dir_, 0ms);
    EXPECT_EQ(bool(lock), taken) << what << (lock ? "" : ": " + lock.error().text);
    if (lock) lock->release();
    auto marker = write_signed_out_at(dir_);
    EXPECT_EQ(bool(marker), taken) << what << (marker ? "" : ": " + marker.error());
    // A refused directory is an error at once, not a lock that someone else holds, and its message
    // has to name the directory.
    if (!taken && !lock) {
      EXPECT_FALSE(lock.error().timed_out) << what;
      EXPECT_NE(lock.error().text.find(dir_.string()), std::string::npos) << lock.error().text;
    }
  }

  // The order of these members matters, as they are initialised from top to bottom: home_ needs
  // the path of elsewhere_, and dir_ calls signin_dir(), which reads the environment that the
  // three guards have just set.
  TempDir elsewhere_;
  ScopedEnv signin_{"PELTO_SIGNIN_DIR", std::nullopt};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv home_{"HOME", (elsewhere_.path() / "home").string()};
  fs::path dir_ = signin_dir();
};

TEST_F(SharedTempDir, IsTheOnlyCaseThatIsChecked) {
  EXPECT_EQ(dir_.parent_path(), fs::path(g_get_tmp_dir()));
  EXPECT_TRUE(signin_dir_is_shared_temp(dir_));
  EXPECT_FALSE(signin_dir_is_shared_temp(elsewhere_.path()));
  {
    // The path is the same as before and only the environment differs: once the user names the
    // directory, it no longer counts as the shared one, even though it lies in the temporary
    // folder.
    ScopedEnv configured("PELTO_SIGNIN_DIR", dir_.string());
    EXPECT_FALSE(signin_dir_is_shared_temp(dir_));
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", elsewhere_.path().string());
    EXPECT_FALSE(signin_dir_is_shared_temp(dir_));
    EXPECT_FALSE(signin_dir_is_shared_temp(signin_dir()));
  }
  // Empty values count as unset.
  ScopedEnv empty_signin("PELTO_SIGNIN_DIR", "");
  ScopedEnv empty_runtime("XDG_RUNTIME_DIR", "");
  EXPECT_TRUE(signin_dir_is_shared_temp(dir_));
}

TEST_F(SharedTempDir, IsMadePrivateWhenMissing) {
  // symlink_status looks at the name itself, so a dangling link would count as present here.
  ASSERT_FALSE(fs::exists(fs::symlink_status(dir_)));
  expect_taken(true, "missing");
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(SharedTempDir, IsUsedOnlyWhenARealPrivateFolderOfTheUser) {
  const fs::path target = elsewhere_.path() / "target";
  const struct Case {
    const char* what;
    std::function<void()> make;
    bool taken;
  } cases[] = {
      {"private", [&] { make_dir(0700); }, true},
      {"open to all", [&] { make_dir(0777); }, false},
      {"open to the group", [&] { make_dir(0750); }, false},
      {"others may enter", [&] { make_dir(0701); }, false},
      {"a link to a private folder",
       [&] {
         // The target has the mode that passes in the first case, so it is the link itself that
         // gets refused.
         ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
         fs::create_directory_symlink(target, dir_);
       },
       false},
      {"a link to nothing", [&] { fs::create_directory_symlink(elsewhere_.path() / "none", dir_); }, false},
      {"a file", [&] { write_file(dir_, "x"); }, false},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Starts each case from nothing, since the one before leaves its folder, link or file behind.
    // Removing the link spares its target, so the target is removed separately.
    fs::remove_all(dir_, ignored);
    fs::remove_all(target, ignored);
    c.make();
    expect_taken(c.taken, c.what);
    // is_directory follows links and is false for a plain file or a dangling link, which have no
    // contents to look at.
    if (!c.taken && fs::is_directory(dir_)) {
      EXPECT_TRUE(fs::is_empty(dir_)) << c.what;
    }
    // The target exists in the link case alone. It must be empty, or a writer went through the
    // link before refusing.
    if (fs::exists(target)) {
      EXPECT_TRUE(fs::is_empty(target)) << c.what;
    }
  }
}

// Registered to run as root (the build's root cases, "*AsRoot"); elsewhere it
// fails, since it cannot show anything.
class SharedTempDirAsRoot : public SharedTempDir {};

TEST_F(SharedTempDirAsRoot, OneOfAnotherUserIsNotUsed) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to give a folder away";
  make_dir(0700);
  // A group of -1 leaves the group as it is, and the mode stays 0700, so the owner is the one
  // thing that differs from the accepted private folder.
  ASSERT_EQ(::chown(dir_.c_str(), 12345, static_cast<gid_t>(-1)), 0);
  expect_taken(false, "another user's");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A folder that the user named (PELTO_SIGNIN_DIR, or one under XDG_RUNTIME_DIR)
// is taken as it is, also through a link or open to others.
TEST(DeviceLock, AConfiguredDirectoryIsTakenAsItIs) {
  TempDir tmp;
  const fs::path target = tmp.path() / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(target, link);
  const fs::path open = tmp.path() / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // Both kinds are refused in the shared temporary folder; here the user's own choice of directory
  // lifts that check for the lock and for the marker.
  for (const fs::path& dir : {link, open}) {
    ScopedEnv configured("PELTO_SIGNIN_DIR", dir.string());
    auto lock = acquire_device_lock(signin_dir(), 0ms);
    EXPECT_TRUE(lock) << dir << ": " << (lock ? "" : lock.error().text);
    EXPECT_TRUE(write_signed_out_at(signin_dir())) << dir;
  }
  // The marker written by way of the link has to arrive in the folder behind it.
  EXPECT_TRUE(fs::exists(target / "signed-out-at"));
  // Under XDG_RUNTIME_DIR, an open folder of that name is the user's business.
  ScopedEnv none("PELTO_SIGNIN_DIR", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", open.string());
  // PELTO_SIGNIN_DIR is unset again, so signin_dir() now gives a name inside the open folder. The
  // chmod after this undoes what the umask took away.
  ASSERT_EQ(::mkdir(signin_dir().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(signin_dir().c_str(), 0777), 0);
  // The guard is a temporary, so the lock is released again by the end of this statement.
  EXPECT_TRUE(acquire_device_lock(signin_dir(), 0ms));
  EXPECT_TRUE(write_signed_out_at(signin_dir()));
}

TEST(DeviceLock, DirectoryThatCannotBeMadeFailsAtOnceWithTheErrorText) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  const auto start = std::chrono::steady_clock::now();
  // A regular file stands where a parent directory is needed, so no amount of waiting can help.
  // The 3 s wait must not be used up, which the 1 s bound below checks.
  auto lock = acquire_device_lock(tmp.path() / "file" / "dir", 3s);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().timed_out);
  EXPECT_NE(lock.error().text.find("Not a directory"), std::string::npos) << lock.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The child holds the lock until the parent lets go of it, then the parent's own
// wait succeeds.
TEST(DeviceLock, ProcessesWaitForEachOther) {
  TempDir tmp;
  // held carries the child's result to the parent, and go carries the parent's permission to
  // release back to the child.
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquire_device_lock(tmp.path(), 2s);
    char byte = lock ? 'y' : 'n';
    if (::write(held[1], &byte, 1) != 1) ::_exit(3);
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);
    // Keeps the lock for 200 ms after the signal, so that the parent's 3 s attempt normally starts
    // while it is still held and has to wait.
    std::this_thread::sleep_for(200ms);
    // Has to be explicit, because _exit runs no destructor and the file would stay behind.
    if (lock) lock->release();
    ::_exit(lock ? 0 : 2);
  }
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(read_file(tmp.path() / "device.lock"), std::to_string(child) + "\n");
  // The child cannot release before it reads from go, so this attempt is certain to meet a held
  // lock.
  auto refused = acquire_device_lock(tmp.path(), 0ms);
  EXPECT_FALSE(refused);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  auto lock = acquire_device_lock(tmp.path(), 3s);
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().text);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
}

// Several processes increment one counter under the lock: no increment is lost.
TEST(DeviceLock, GivesMutualExclusionBetweenProcesses) {
  TempDir tmp;
  const fs::path counter = tmp.path() / "counter";
  write_file(counter, "0");
  constexpr int kChildren = 3, kRounds = 10;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int round = 0; round < kRounds; ++round) {
        // The guard belongs to the loop body, so the lock is given up after every round and the
        // other children can get in between.
        auto lock = acquire_device_lock(tmp.path(), 10s);
        if (!lock) ::_exit(2);
        int value = std::stoi(read_file(counter));
        // Widens the gap between reading and writing. Without exclusion two children would both
        // read, say, 4 and both write 5, and the final count would fall short of 3 × 10 = 30.
        std::this_thread::sleep_for(1ms);
        write_file(counter, std::to_string(value + 1));
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_file(counter), std::to_string(kChildren * kRounds));
  EXPECT_FALSE(fs::exists(tmp.path() / "device.lock"));
}

// How long ago the file was last written, by the system clock.
std::chrono::nanoseconds age_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  const auto written = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::now().time_since_epoch() - written;
}

TEST(DeviceLock, RenewMakesItsOwnFileFreshWhateverItsAge) {
  TempDir tmp;
  const fs::path file = tmp.path() / "device.lock";
  auto lock = acquire_device_lock(tmp.path(), 0ms);
  ASSERT_TRUE(lock);
  // As a holder may find it before its next request or change: just taken, 16 s
  // into a request (8 s to its head, 8 more for its body), stale but not taken
  // over, and written in the future (a clock that went back).
  for (auto age : {0s, 16s, 3600s, -3600s}) {
    SCOPED_TRACE(age.count());
    // The sign turns an age into an offset: 16s becomes 16 seconds ago, and -3600s becomes an hour
    // ahead.
    set_mtime_from_now(file, -age);
    EXPECT_TRUE(lock->renew());
    // The absolute value matters for the future case: an untouched file there has an age of about
    // -3600 s, which would pass a plain less-than.
    EXPECT_LT(std::chrono::abs(age_of(file)), 1s);
    EXPECT_FALSE(acquire_device_lock(tmp.path(), 0ms));  // no waiter takes it over now
  }
  // Taken over: the file is another's, and stays as it is.
  fs::remove(file);
  write_file(file, "1\n");
  set_mtime_from_now(file, -5s);
  EXPECT_FALSE(lock->renew());
  // The replacement was dated 5 s back, so an age still above 4 s shows that the refused renewal
  // did not touch it.
  EXPECT_GT(age_of(file), 4s);
  lock->release();
  // A released guard has nothing to renew, even though a file of that name exists.
  EXPECT_FALSE(lock->renew());
  EXPECT_TRUE(fs::exists(file));
}

// The directory's turn kept by another (a process stopped in its own take-over):
// a waiter may be between judging the file and deleting it, so only a file well
// within the 20-second rule is renewed.
TEST(DeviceLock, WithoutATurnOnlyAYoungFileIsRenewed) {
  TempDir tmp;
  const fs::path file = tmp.path() / "device.lock";
  auto lock = acquire_device_lock(tmp.path(), 0ms);
  ASSERT_TRUE(lock);
  // A flock belongs to the open file description, so this separate descriptor shuts out the
  // guard's own attempt even within one process, and can play the other process.
  const int turn = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(turn, 0);
  ASSERT_EQ(::flock(turn, LOCK_EX), 0);
  set_mtime_from_now(file, -14s);
  EXPECT_TRUE(lock->renew());
  EXPECT_LT(age_of(file), 1s);
  // At 14 s the file was renewed and at 16 s it is not, so the limit lies in between. That leaves
  // at least 4 s before a waiter could judge the file stale.
  set_mtime_from_now(file, -16s);
  EXPECT_FALSE(lock->renew());
  EXPECT_GT(age_of(file), 15s);
  ::close(turn);
  // Closing the descriptor dropped the flock, so the same file of about 16 s that was just refused
  // is now renewed.
  EXPECT_TRUE(lock->renew());  // in turn again
  EXPECT_LT(age_of(file), 1s);
}

// Waiters that all find the same stale lock at once: one of them takes it over.
// Each judges the file stale, then deletes it; a waiter whose judgement came
// before another's take-over must not delete the fresh file that the other has
// just made. The race is narrow, so it is run for many rounds.
TEST(DeviceLock, AStaleLockIsTakenOverByOneWaiterOnly) {
  TempDir tmp;
  constexpr int kWaiters = 16, kRounds = 300;
  // Bad rounds are counted rather than ending the test at the first, so the final message shows
  // how often the race was lost.
  int rounds_with_two = 0;
  for (int round = 0; round < kRounds; ++round) {
    write_file(tmp.path() / "device.lock", "1\n");
    set_mtime_from_now(tmp.path() / "device.lock", -21s);
    std::barrier start(kWaiters), done(kWaiters);
    std::atomic<int> holders{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        // Lets the threads go together, so that as many as possible judge the same stale file at
        // once.
        start.arrive_and_wait();
        auto lock = acquire_device_lock(tmp.path(), 0ms);
        if (lock) ++holders;
        // Losers have to arrive here too: the barrier waits for all kWaiters, so a thread that
        // left early would hang the rest.
        done.arrive_and_wait();  // every winner holds until all have tried
      });
    }
    for (auto& waiter : waiters) waiter.join();
    ASSERT_GE(holders.load(), 1) << "round " << round;
    if (holders.load() > 1) ++rounds_with_two;
    // After the join all guards are gone, so a leftover file would mean that a winner did not
    // delete its own.
    ASSERT_FALSE(fs::exists(tmp.path() / "device.lock")) << "round " << round;
  }
  EXPECT_EQ(rounds_with_two, 0) << "of " << kRounds << " rounds";
}

// A holder that outlasted the 20 seconds releases while waiters take its lock
// over: its release must not delete the file of the waiter that took over, or a
// second waiter takes the lock beside the first.
TEST(DeviceLock, ALateReleaseLeavesTheLockOfTheWaiterThatTookItOver) {
  TempDir tmp;
  constexpr int kWaiters = 15, kRounds = 300;
  int rounds_with_two = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto late = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_TRUE(late) << late.error().text;
    set_mtime_from_now(tmp.path() / "device.lock", -21s);
    // One place more than there are waiters, for the thread that releases.
    std::barrier start(kWaiters + 1), done(kWaiters + 1);
    std::atomic<int> holders{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Either order is allowed. If this comes first, it deletes its own file and a waiter makes a
      // new one; if a waiter comes first, this must leave the new file alone. Both ways end with
      // one holder.
      late->release();
      done.arrive_and_wait();
    });
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto lock = acquire_device_lock(tmp.path(), 0ms);
        if (lock) ++holders;
        done.arrive_and_wait();
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_GE(holders.load(), 1) << "round " << round;
    if (holders.load() > 1) ++rounds_with_two;
    ASSERT_FALSE(fs::exists(tmp.path() / "device.lock")) << "round " << round;
  }
  EXPECT_EQ(rounds_with_two, 0) << "of " << kRounds << " rounds";
}

// ---- the sign-out marker ----

TEST(SignedOutMarker, ParsesItsTextOrGivesNothing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {" 42\n", 42},
      {"+7", 7},
      {"-3", -3},
      {"1700000000000\n", 1700000000000},
      {"\xC2\xA0"
       "5\xE3\x80\x80",
       5},  // Unicode white space at both ends
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"+-3", std::nullopt},
      {"--3", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signed_out_at(c.text), c.value) << c.text;
}

TEST(SignedOutMarker, ReadGivesZeroForAnythingUnreadable) {
  TempDir tmp;
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0);  // no file
  write_file(tmp.path() / "signed-out-at", "42\n");
  EXPECT_EQ(read_signed_out_at(tmp.path()), 42);
  // The literal is split because a hex escape takes in every hex digit that follows, so the 2
  // would become part of it.
  write_file(tmp.path() / "signed-out-at",
             "4\xff"
             "2\n");  // not UTF-8
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0);
  write_file(tmp.path() / "signed-out-at", "");
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0);
  fs::remove(tmp.path() / "signed-out-at");
  // A directory can be opened for reading but not read, so this gets past a check that covers the
  // open alone.
  fs::create_directory(tmp.path() / "signed-out-at");  // a read error
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0);
}

TEST(SignedOutMarker, ReadDoesNotWaitOnAFifo) {
  TempDir tmp;
  // An ordinary open of a FIFO for reading blocks until a writer comes, and none does here, so a
  // reader that waited would hang the test.
  ASSERT_EQ(::mkfifo((tmp.path() / "signed-out-at").c_str(), 0600), 0);
  EXPECT_EQ(read_signed_out_at(tmp.path()), 0);
}

TEST(SignedOutMarker, WriterStoresAValueThatAlwaysRises) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "dir";
  // Taken before the write, and the clock is read again after it, so the stored time must lie
  // between the two.
  const std::int64_t before = now_unix_ms();
  auto first = write_signed_out_at(dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_GE(*first, before);
  EXPECT_LE(*first, now_unix_ms());
  EXPECT_EQ(read_file(dir / "signed-out-at"), std::to_string(*first) + "\n");
  EXPECT_EQ(mode_of(dir / "signed-out-at"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // A marker ahead of the clock: the next one is one above it.
  const std::int64_t ahead = now_unix_ms() + 3'600'000;
  write_file(dir / "signed-out-at", std::to_string(ahead) + "\n");
  auto second = write_signed_out_at(dir);
  ASSERT_TRUE(second);
  // The clock alone would give a value an hour lower than the one stored. Counting on from the
  // stored value keeps the marker rising when the clock has gone back.
  EXPECT_EQ(*second, ahead + 1);
  EXPECT_EQ(read_signed_out_at(dir), ahead + 1);

  // At the largest value it stays there instead of wrapping round.
  write_file(dir / "signed-out-at", "9223372036854775807\n");
  auto third = write_signed_out_at(dir);
  ASSERT_TRUE(third);
  // The one case where a write does not raise the value: adding one to the largest signed 64-bit
  // number would overflow.
  EXPECT_EQ(*third, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_file(dir / "signed-out-at"), "9223372036854775807\n");

  // Nothing but the marker is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
  // A temporary file left over from any of the three writes would raise the count.
  EXPECT_EQ(files, 1);
}

TEST(SignedOutMarker, WriterFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  EXPECT_FALSE(write_signed_out_at(tmp.path() / "file" / "dir"));
}

// ---- the record ----

TEST(SharedRecord, ChecksItsTexts) {
  const std::string token16(16, 'a');
  struct Case {
    std::string user_id, refresh_token;
    bool valid;
  } cases[] = {
      {"u", token16, true},
      {std::string(64, 'u'), token16, true},
      {"Az09_-", token16, true},
      {"", token16, false},
      {std::string(65, 'u'), token16, false},
      {"a.b", token16, false},
      {"a b", token16, false},
      {"\xC3\xA9", token16, false},
      {"u", std::string(15, 'a'), false},
      {"u", std::string(4096, 'a'), true},
      {"u", std::string(4097, 'a'), false},
      {"u", "azAZ09+-./=_~xyz", true},
      {"u", "aaaaaaaa aaaaaaaa", false},
      {"u", "aaaaaaaaaaaaaaaa\n", false},
      {"u", "aaaaaaaaaaaaaaa\"", false},
      {"u", "aaaaaaaaaaaaaaa\\", false},
  };
  for (const auto& c : cases) {
    const std::int64_t before = now_unix_ms();
    auto record = new_shared_record(c.user_id, c.refresh_token);
    EXPECT_EQ(record.has_value(), c.valid) << c.user_id << " / " << c.refresh_token;
    if (record) {
      EXPECT_EQ(record->v, 1);
      EXPECT_EQ(record->user_id, c.user_id);
      EXPECT_EQ(record->refresh_token, c.refresh_token);
      EXPECT_GE(record->updated_at, before);
    }
  }
  // This looks at the characters and not at the length, so an empty text passes here although
  // new_shared_record refuses a token under 16 characters.
  EXPECT_TRUE(is_token_text(""));
  EXPECT_TRUE(is_token_text("+-./=_~aZ9"));
  EXPECT_FALSE(is_token_text("a,b"));
}

TEST(SharedRecord, StoredJsonIsExact) {
  SharedRecord record{1, "user_1-A", "abc+/=._~-0123456789", 1700000000123};
  // Compared as text, so the order of the members and the absence of spaces are part of what is
  // fixed.
  EXPECT_EQ(
      shared_record_json(record),
      R"({"v":1,"user_id":"user_1-A","refresh_token":"abc+/=._~-0123456789","updated_at":1700000000123})");
  record.updated_at = -5;
  EXPECT_EQ(shared_record_json(record),
            R"({"v":1,"user_id":"user_1-A","refresh_token":"abc+/=._~-0123456789","updated_at":-5})");
  auto fresh = new_shared_record("u", "0123456789abcdef");
  ASSERT_TRUE(fresh);
  // Reading back what was written must give an equal record, the time included.
  EXPECT_EQ(parse_shared_record(shared_record_json(*fresh)), fresh);
}

// A missing updated_at reads as 0, but one that is present must be a whole number within 64 bits.
// Unknown members are skipped whatever they hold, while a known one given twice is refused even
// when both values agree. Nothing but white space may stand around the object.
TEST(SharedRecord, ParsesStoredSecretsStrictly) {
  const std::string uid = "\"user_id\":\"u-1\"";
  const std::string tok = "\"refresh_token\":\"0123456789abcdef\"";
  struct Case {
    std::string text;
    std::optional<std::int64_t> updated_at;  // no value: no record
  } cases[] = {
      {"{\"v\":1," + uid + "," + tok + ",\"updated_at\":7}", 7},
      {" \t\r\n{ \"updated_at\" : -7 , " + tok + " , " + uid + " , \"v\" : 1 }\n ", -7},
      {"{\"v\":1," + uid + "," + tok + "}", 0},
      {"{\"v\":1," + uid + "," + tok + ",\"extra\":{\"v\":2,\"v\":3},\"more\":[1]}", 0},
      {"{\"v\":1," + uid + "," + tok + ",\"updated_at\":9223372036854775807}", 9223372036854775807},
      {"{\"v\":1,\"user_id\":\"u\\u002d1\"," + tok + "}", 0},  // an escape that decodes to a valid id
      {"{\"v\":2," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":0," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":256," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":-1," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":1.0," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":\"1\"," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":1,\"v\":1," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":1," + uid + "," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + ",\"updated_at\":1,\"updated_at\":1}", std::nullopt},
      {"{" + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":1," + tok + "}", std::nullopt},
      {"{\"v\":1," + uid + "}", std::nullopt},
      {"{\"v\":1,\"user_id\":\"" + std::string(65, 'u') + "\"," + tok + "}", std::nullopt},
      {"{\"v\":1,\"user_id\":\"u.1\"," + tok + "}", std::nullopt},
      {"{\"v\":1,\"user_id\":7," + tok + "}", std::nullopt},
      {"{\"v\":1," + uid + ",\"refresh_token\":\"0123456789abcde\"}", std::nullopt},
      {"{\"v\":1," + uid + ",\"refresh_token\":\"01234567 89abcdef\"}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + ",\"updated_at\":\"7\"}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + ",\"updated_at\":null}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + ",\"updated_at\":1.5}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + ",\"updated_at\":9223372036854775808}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + "}x", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + "}{}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok + "}" + std::string(1, '\0') + "x", std::nullopt},
      {"\xEF\xBB\xBF{\"v\":1," + uid + "," + tok + "}", std::nullopt},
      {"{\"v\":1," + uid + "," + tok, std::nullopt},
      {"[1]", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = parse_shared_record(c.text);
    // Ends the test on a mismatch, so the expected time read below is sure to hold a value.
    ASSERT_EQ(record.has_value(), c.updated_at.has_value()) << c.text;
    if (record) {
      EXPECT_EQ(record->updated_at, *c.updated_at) << c.text;
      EXPECT_EQ(record->user_id, "u-1");
      EXPECT_EQ(record->refresh_token, "0123456789abcdef");
    }
  }
}

// ---- the credential entry, with no Secret Service to reach ----

TEST(CredentialEntry, WithoutASecretServiceEveryOperationFails) {
  TempDir tmp;
  // Points D-Bus at a socket that does not exist, so the test does not touch the real keyring of
  // the user who runs it.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  SigninContext context = make_signin_context(tmp.path());
  auto record = new_shared_record("u", "0123456789abcdef");
  ASSERT_TRUE(record);

  // An unreachable service is an error with a message, distinct from finding that no record is
  // stored.
  auto loaded = load_shared_record(context);
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().empty());
  auto stored = store_shared_record(context, shared_record_json(*record));
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
  auto deleted = delete_shared_record(context);
  ASSERT_FALSE(deleted);
  EXPECT_FALSE(deleted.error().empty());
  // Nothing is written anywhere in its place.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(CredentialEntry, OpeningNeedsANameButTouchesNothing) {
  TempDir tmp;
  SigninContext context = make_signin_context(tmp.path());
  // No bus address is set here: opening is expected to succeed with just the service and user
  // names filled in.
  auto entry = open_vault_entry(context);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service, "ex.pelto.desktop.signin");
  EXPECT_EQ(entry->user, "shared");
  // An empty service name is the one thing changed, so it alone is the reason for the refusal.
  context.service.clear();
  EXPECT_FALSE(open_vault_entry(context));
}

}  // namespace
}  // namespace pelto::signin
