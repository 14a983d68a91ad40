/*
 * Backs the sign-in tests with process-wide changes that are undone afterwards. A fixture points
 * the API target at a local fake and starts from a deleted shared record, and teardown deletes the
 * record again and restores the default target. The capture and lock helpers work through their
 * lifetimes: construction redirects a descriptor, starts a child or opens a file, and destruction
 * reverses it. The two time helpers rewrite timestamps of the lock file, so it must already exist
 * when they run.
 */
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/credential_store.hpp"
#include "shared_signin/net.hpp"
#include "signin/common.hpp"

extern char** environ;

namespace pelto::signin::testing {

namespace {

// Takes over the file: closing it also deletes a tmpfile, so the caller must not use the pointer
// again.
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace

ModeRun run_mode(int (*mode)(std::FILE* out, std::FILE* err)) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ModeRun run;
  run.code = mode(out, err);
  run.out = contents(out);
  run.err = contents(err);
  return run;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  char pattern[] = "/tmp/pelto-signin-capture.XXXXXX";
  const int file = ::mkstemp(pattern);
  if (file < 0) return;
  path_ = pattern;
  // Text buffered before the capture must reach the old target, so it is flushed before the
  // descriptor is switched.
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  ::dup2(file, fd_);
  ::close(file);
}

FdCapture::~FdCapture() {
  // Flushed while the descriptor still points at the capture file; later, buffered text would
  // spill into the restored stream.
  std::fflush(nullptr);
  if (saved_ >= 0) {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string FdCapture::text() const {
  std::fflush(nullptr);
  std::ifstream in(path_, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> FdCapture::signin_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) {
    // getline strips the line feed, so it is put back; an unfinished last line gains one too.
    if (line.rfind("[pelto-signin] ", 0) == 0) lines.push_back(line + "\n");
  }
  return lines;
}

LockHolder::LockHolder(const std::filesystem::path& dir) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 lose the close-on-exec flag, so the child keeps just these two pipe
  // ends.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string program = SIGNIN_LOCK_HOLDER;
  std::string where = dir.string();
  char* argv[] = {program.data(), where.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  stdin_ = to_child[1];
  // The child says "held" once the lock file is its own.
  char buffer[8] = {};
  std::size_t got = 0;
  // A pipe may deliver the word in pieces: after "he", got is 2 and the next read asks for 3
  // bytes. The parent's write end is already closed, so a child that exits early gives end of file
  // instead of a hang.
  while (pid_ > 0 && got < 5) {
    const ssize_t n = ::read(from_child[0], buffer + got, 5 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(from_child[0]);
  held_ = got == 5 && std::string(buffer, 5) == "held\n";
}

LockHolder::~LockHolder() {
  if (stdin_ >= 0) ::close(stdin_);  // the child releases the lock and ends
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void SigninWorld::setup_world() {
  LAST_SIGNED_OUT_SEEN = 0;
  fresh_api();
  ASSERT_TRUE(delete_shared_record(context()));
}

void SigninWorld::teardown_world() {
  (void)delete_shared_record(context());
  set_api_target({default_api_base(), {}});
}

ApiFake& SigninWorld::fresh_api() {
  // The old fake is destroyed before its successor starts, so references from earlier calls
  // dangle.
  api_.reset();
  api_ = std::make_unique<ApiFake>();
  EXPECT_TRUE(api_->valid());
  set_api_target({api_->base(), SIGNIN_TEST_CERTS "/ca.pem"});
  return *api_;
}

LockWitness::LockWitness(const std::filesystem::path& dir) : path_(dir / "device.lock") {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

LockWitness::~LockWitness() {
  if (fd_ >= 0) ::close(fd_);
}

bool LockWitness::same() const {
  struct stat kept {};
  struct stat there {};
  // A link count of zero means the kept file was deleted. Inode numbers are unique only within one
  // device, so both are compared.
  return fd_ >= 0 && ::fstat(fd_, &kept) == 0 && kept.st_nlink > 0 && ::lstat(path_.c_str(), &there) == 0 &&
         kept.st_dev == there.st_dev && kept.st_ino == there.st_ino;
}

void SigninWorld::age_lock(std::chrono::seconds age) const {
  const auto when = std::chrono::system_clock::now().time_since_epoch() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when).count();
  struct timespec times[2];
  // With the clock at 1000.25 s and an age of 90 s, this gives 910 s and 250,000,000 ns.
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / "device.lock").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void SigninWorld::pass_lock_time(std::chrono::seconds by) const {
  struct stat st {};
  ASSERT_EQ(::lstat((dir() / "device.lock").c_str(), &st), 0);
  struct timespec times[2];
  times[0] = times[1] = st.st_mtim;
  // Counts from the stored write time, not from now, so repeated calls add up: 100.5 s moved by 30
  // becomes 70.5, then 40.5.
  times[0].tv_sec = times[1].tv_sec = st.st_mtim.tv_sec - by.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / "device.lock").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

SigninContext SigninWorld::context() const { return operation_context(dir()); }

void SigninWorld::store_record(const std::string& user_id, const std::string& refresh_token) {
  auto record = new_shared_record(user_id, refresh_token);
  // Returns before the dereference below when no record could be made.
  ASSERT_TRUE(record) << user_id << " " << refresh_token;
  ASSERT_TRUE(store_shared_record(context(), shared_record_json(*record)));
}

void SigninWorld::store_secret(const std::string& secret) {
  const auto ids = vault_ids();
  ASSERT_TRUE(set_secret(ids.service, ids.user, "test", secret));
}

std::optional<SharedRecord> SigninWorld::stored() {
  auto loaded = load_shared_record(context());
  EXPECT_TRUE(loaded) << loaded.error();
  return loaded ? *loaded : std::nullopt;
}

}  // namespace pelto::signin::testing
