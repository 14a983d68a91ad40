// The downloads when the machine fails them: the temporary folder on a full or
// read-only file system, and the download file deleted or replaced between two
// chunks. Each command answers the system's text, received never counts a byte
// that did not reach the file whole, the install check refuses what is not
// whole, and the next download works once the fault is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "download_fixture.hpp"
#include "downloads/slots.hpp"
#include "fault_support.hpp"

namespace pelto::downloads {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::testing::FakePrograms;
using faults::file_text;
using faults::SmallFs;
using testing::base64;

constexpr const char* kNoSpace = "No space left on device (os error 28)";
constexpr const char* kReadOnly = "Read-only file system (os error 30)";

// The application's temporary folder ($TMPDIR) on a small file system of its own.
class DownloadFaults : public testing::DownloadFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(faults::in_fault_session());
    DownloadFixture::SetUp();
    small_ = std::make_unique<SmallFs>(tmp_, 64 * 1024, 16);
    ASSERT_TRUE(small_->mounted());
  }
  void TearDown() override {
    small_.reset();
    DownloadFixture::TearDown();
  }

  PendingDownload update_slot() { return **app_->handle().state().get<UpdateDownloadSlot>()->lock(); }
  PendingDownload lumvar_slot() { return **app_->handle().state().get<LumvarDownloadSlot>()->lock(); }
  std::uint64_t length_of(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }

  std::unique_ptr<SmallFs> small_;
};

TEST_F(DownloadFaults, AFullFolderFailsTheChunkAndTheInstallRefusesWhatItLeft) {
  FakePrograms fakes;
  fakes.add("cmd");
  ASSERT_TRUE(call("pelto_lumvar_begin", {{"filename", "app.exe"}}).ok);
  ASSERT_EQ(call("pelto_lumvar_chunk", {{"data", "QUJD"}}).value, 3);
  ASSERT_TRUE(small_->fill());

  // What is left of the file's last page takes some of the chunk, then the
  // write fails: received stays at 3 while the file grows past it.
  const std::string big(10000, 'x');
  EXPECT_EQ(error("pelto_lumvar_chunk", {{"data", base64(big)}}), kNoSpace);
  EXPECT_EQ(lumvar_slot().received, 3u);
  const std::string path = lumvar_dir() + "/app.exe";
  EXPECT_GT(length_of(path), 3u);
  EXPECT_EQ(file_text(path).substr(0, 3), "ABC");
  const std::uint64_t left = length_of(path);
  RecordProperty("file_length_after_failed_chunk", std::to_string(left));
  // With room again, later chunks go after those bytes: the file stays longer
  // than received, so the install refuses it and deletes it; nothing is run.
  small_->free();
  EXPECT_EQ(call("pelto_lumvar_chunk", {{"data", "REVG"}}).value, 6);
  EXPECT_EQ(length_of(path), left + 3);
  EXPECT_EQ(error("pelto_lumvar_install"), "incomplete download");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fakes.runs("cmd").empty());

  // The update: a begin still makes its empty file, the first chunk fails.
  ASSERT_TRUE(small_->fill());
  auto begun = call("pelto_update_begin", {{"filename", "setup.exe"}, {"total", 3}});
  ASSERT_TRUE(begun.ok) << begun.value;
  EXPECT_EQ(error("pelto_update_chunk", {{"data", "QUJD"}}), kNoSpace);
  EXPECT_EQ(update_slot().received, 0u);
  EXPECT_EQ(length_of(update_dir() + "/setup.exe"), 0u);
  EXPECT_EQ(error("pelto_update_install"), "incomplete download");
  EXPECT_TRUE(fakes.runs("cmd").empty());

  // Room again: the update's chunks go on from where they stood, and a new
  // catalogue download is whole and installs.
  small_->free();
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "QUJD"}}).value, 3);
  EXPECT_EQ(file_text(update_dir() + "/setup.exe"), "ABC");
  ASSERT_TRUE(call("pelto_lumvar_begin", {{"filename", "app.exe"}, {"total", 3}}).ok);
  EXPECT_EQ(call("pelto_lumvar_chunk", {{"data", "QUJD"}}).value, 3);
  auto installed = call("pelto_lumvar_install");
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value, json({{"exit", 0}}));
  EXPECT_EQ(fakes.runs("cmd").size(), 1u);

  // The update's file grown past received: its install refuses it as well, and
  // a new begin gives a download that installs.
  ASSERT_TRUE(small_->fill());
  EXPECT_EQ(error("pelto_update_chunk", {{"data", base64(big)}}), kNoSpace);
  EXPECT_EQ(update_slot().received, 3u);
  EXPECT_GT(length_of(update_dir() + "/setup.exe"), 3u);
  small_->free();
  EXPECT_EQ(error("pelto_update_install"), "incomplete download");
  EXPECT_EQ(fakes.runs("cmd").size(), 1u);
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "setup.exe"}, {"total", 3}}).ok);
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "QUJD"}}).value, 3);
  auto started = call("pelto_update_install");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(wait_for_exit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(fakes.runs("cmd").size(), 2u);
}

TEST_F(DownloadFaults, NoRoomForAFileFailsTheBeginAndKeepsTheDownloadBeforeIt) {
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "one.exe"}}).ok);
  ASSERT_EQ(call("pelto_update_chunk", {{"data", "QUJD"}}).value, 3);
  ASSERT_TRUE(small_->use_up_files());

  // Neither a new file nor the catalogue's folder can be made.
  EXPECT_EQ(error("pelto_update_begin", {{"filename", "two.exe"}}), kNoSpace);
  EXPECT_EQ(error("pelto_lumvar_begin", {{"filename", "two.exe"}}), kNoSpace);
  EXPECT_FALSE(fs::exists(update_dir() + "/two.exe"));
  EXPECT_FALSE(fs::exists(lumvar_dir()));
  // The download in progress is untouched and goes on.
  EXPECT_EQ(update_slot().path, update_dir() + "/one.exe");
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "REVG"}}).value, 6);
  EXPECT_EQ(file_text(update_dir() + "/one.exe"), "ABCDEF");

  small_->free();
  auto begun = call("pelto_lumvar_begin", {{"filename", "two.exe"}});
  ASSERT_TRUE(begun.ok) << begun.value;
  EXPECT_EQ(call("pelto_lumvar_chunk", {{"data", "QUJD"}}).value, 3);
  EXPECT_TRUE(call("pelto_update_begin", {{"filename", "two.exe"}}).ok);
}

TEST_F(DownloadFaults, AReadOnlyFolderFailsBeginAndChunkAndTheDownloadGoesOnAfterwards) {
  FakePrograms fakes;
  fakes.add("cmd");
  ASSERT_TRUE(call("pelto_lumvar_begin", {{"filename", "app.exe"}, {"total", 6}}).ok);
  ASSERT_EQ(call("pelto_lumvar_chunk", {{"data", "QUJD"}}).value, 3);
  ASSERT_TRUE(small_->set_read_only(true));

  EXPECT_EQ(error("pelto_lumvar_chunk", {{"data", "REVG"}}), kReadOnly);
  EXPECT_EQ(lumvar_slot().received, 3u);
  EXPECT_EQ(file_text(lumvar_dir() + "/app.exe"), "ABC");
  // A begin in the folder that exists, and one whose folder is still to be made.
  EXPECT_EQ(error("pelto_lumvar_begin", {{"filename", "other.exe"}}), kReadOnly);
  EXPECT_EQ(error("pelto_update_begin", {{"filename", "setup.exe"}}), kReadOnly);
  EXPECT_FALSE(fs::exists(update_dir()));
  EXPECT_EQ(lumvar_slot().path, lumvar_dir() + "/app.exe");
  EXPECT_EQ(lumvar_slot().received, 3u);

  ASSERT_TRUE(small_->set_read_only(false));
  EXPECT_EQ(call("pelto_lumvar_chunk", {{"data", "REVG"}}).value, 6);
  EXPECT_EQ(file_text(lumvar_dir() + "/app.exe"), "ABCDEF");
  auto installed = call("pelto_lumvar_install");
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value, json({{"exit", 0}}));
  EXPECT_TRUE(call("pelto_update_begin", {{"filename", "setup.exe"}}).ok);
}

TEST_F(DownloadFaults, AnAppImageUpdateOnAReadOnlyFolderCannotBeMadeRunnable) {
  const std::string script = "#!/bin/sh\nexit 0\n";
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "Pelto.AppImage"}}).ok);
  ASSERT_TRUE(call("pelto_update_chunk", {{"data", base64(script)}}).ok);
  ASSERT_TRUE(small_->set_read_only(true));
  EXPECT_EQ(error("pelto_update_install"), std::string("Failed to start installer: ") + kReadOnly);
  EXPECT_EQ(testing::mode_of(update_dir() + "/Pelto.AppImage"), 0600u);
  ASSERT_TRUE(small_->set_read_only(false));
  EXPECT_EQ(file_text(update_dir() + "/Pelto.AppImage"), script);
}

// The download file changed by someone else between two chunks.
struct Swap {
  const char* what;
  // Makes the change; what it gives back keeps it standing (an open reader).
  std::function<std::shared_ptr<void>(const std::string& file, const std::string& elsewhere)> make;
  std::string chunk_error;
  std::string begin_error;  // a begin of the same name while the change stands; "" when it works
};

void PrintTo(const Swap& swap, std::ostream* out) { *out << swap.what; }

class FileSwapped : public testing::DownloadFixture, public ::testing::WithParamInterface<Swap> {};

TEST_P(FileSwapped, TheChunkFailsWithTheSystemsTextAndNeverWritesElsewhere) {
  const Swap& swap = GetParam();
  const std::string elsewhere = tmp_ + "/elsewhere";
  fs::create_directory(elsewhere);
  testing::write_file(elsewhere + "/target.exe", "theirs");
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "setup.exe"}}).ok);
  ASSERT_EQ(call("pelto_update_chunk", {{"data", "QUJD"}}).value, 3);
  const std::string file = update_dir() + "/setup.exe";
  fs::remove(file);
  auto standing = swap.make(file, elsewhere + "/target.exe");
  const auto swapped = fs::symlink_status(file).type();

  // A chunk that would wait on a reader of a FIFO for ever must not be sent to
  // the main thread of the shell: it answers within the call's deadline.
  auto reply = call("pelto_update_chunk", {{"data", "REVG"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, swap.chunk_error);
  const PendingDownload pending = **app_->handle().state().get<UpdateDownloadSlot>()->lock();
  EXPECT_EQ(pending.path, file);
  EXPECT_EQ(pending.received, 3u);
  // Nothing was made or written in its place or through it.
  EXPECT_EQ(fs::symlink_status(file).type(), swapped);
  EXPECT_EQ(file_text(elsewhere + "/target.exe"), "theirs");
  EXPECT_EQ(faults::names_in(elsewhere), std::vector<std::string>{"target.exe"});
  EXPECT_EQ(error("pelto_update_install"), "incomplete download");

  const std::string begin = error("pelto_update_begin", {{"filename", "setup.exe"}});
  EXPECT_EQ(begin, swap.begin_error);
  EXPECT_EQ(file_text(elsewhere + "/target.exe"), "theirs");
  EXPECT_EQ(faults::names_in(elsewhere), std::vector<std::string>{"target.exe"});
  // The change undone: a begin works and the download is whole again.
  standing.reset();
  std::error_code ec;
  fs::remove_all(file, ec);
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "setup.exe"}}).ok);
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "QUJD"}}).value, 3);
  EXPECT_EQ(file_text(file), "ABC");
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, FileSwapped,
    ::testing::Values(Swap{"deleted", [](const std::string&, const std::string&) { return nullptr; },
                           "No such file or directory (os error 2)", ""},
                      Swap{"its folder deleted",
                           [](const std::string& file, const std::string&) {
                             fs::remove_all(fs::path(file).parent_path());
                             return nullptr;
                           },
                           "No such file or directory (os error 2)", ""},
                      Swap{"a link to another file",
                           [](const std::string& file, const std::string& target) {
                             fs::create_symlink(target, file);
                             return nullptr;
                           },
                           "Too many levels of symbolic links (os error 40)",
                           "Too many levels of symbolic links (os error 40)"},
                      Swap{"a dangling link",
                           [](const std::string& file, const std::string& target) {
                             fs::create_symlink(target + ".new", file);
                             return nullptr;
                           },
                           "Too many levels of symbolic links (os error 40)",
                           "Too many levels of symbolic links (os error 40)"},
                      Swap{"a folder",
                           [](const std::string& file, const std::string&) {
                             fs::create_directory(file);
                             return nullptr;
                           },
                           "Is a directory (os error 21)", "Is a directory (os error 21)"},
                      Swap{"a fifo",
                           [](const std::string& file, const std::string&) {
                             ::mkfifo(file.c_str(), 0600);
                             return nullptr;
                           },
                           "No such device or address (os error 6)",
                           "No such device or address (os error 6)"},
                      Swap{"a fifo with a reader",
                           [](const std::string& file, const std::string&) -> std::shared_ptr<void> {
                             ::mkfifo(file.c_str(), 0600);
                             const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                             return std::shared_ptr<void>(nullptr, [reader](void*) { ::close(reader); });
                           },
                           "Invalid argument (os error 22)", "Invalid argument (os error 22)"}),
    [](const ::testing::TestParamInfo<Swap>& info) { return faults::case_name(info.param.what); });

}  // namespace
}  // namespace pelto::downloads
