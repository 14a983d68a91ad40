// pelto_update_install: the checks of the update slot's file, the three ways of
// starting an installer (recorded by fake programs on PATH), and the exit with
// code 0 about 0.9 seconds later.
#include "downloads/update_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "download_fixture.hpp"

namespace pelto::downloads {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using app::testing::FakePrograms;
using testing::DownloadFixture;
using testing::eventually;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
using Runs = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

class UpdateInstall : public DownloadFixture {
 protected:
  // Begins a download of `name` announcing `total` and sends `data` (base64).
  std::string download(const std::string& name, std::optional<std::uint64_t> total, const std::string& data) {
    json args{{"filename", name}};
    if (total) args["total"] = *total;
    auto begun = call("pelto_update_begin", args);
    EXPECT_TRUE(begun.ok) << begun.value;
    if (!data.empty()) {
      EXPECT_TRUE(call("pelto_update_chunk", {{"data", data}}).ok);
    }
    return begun.ok ? begun.value.get<std::string>() : "";
  }
  // The installer started: the loop ends by itself with code 0.
  void expect_exit_zero() { EXPECT_EQ(wait_for_exit(std::chrono::seconds(10)), 0); }
};

TEST_F(UpdateInstall, ChecksTheFileAgainstTheSlotBeforeStartingAnything) {
  FakePrograms fakes;
  fakes.add("cmd");
  EXPECT_EQ(error("pelto_update_install"), "no download in progress");

  // An empty file, even with nothing received.
  download("setup.exe", std::nullopt, "");
  EXPECT_EQ(error("pelto_update_install"), "incomplete download");

  // A file longer than received (part of a failed write, say).
  const std::string path = download("setup.exe", std::nullopt, "QUJD");
  write_file(path, "ABCD");
  EXPECT_EQ(error("pelto_update_install"), "incomplete download");
  // A file that is gone.
  std::filesystem::remove(path);
  EXPECT_EQ(error("pelto_update_install"), "incomplete download");

  // received matches the file but not the announced total.
  download("setup.exe", 4, "QUJD");
  EXPECT_EQ(error("pelto_update_install"), "size mismatch");

  EXPECT_TRUE(fakes.runs("cmd").empty());
  // The slot still holds the download: a failed install changes nothing.
  auto slot = app_->handle().state().get<UpdateDownloadSlot>();
  EXPECT_EQ((*slot->lock())->path, path);
  EXPECT_EQ((*slot->lock())->received, 3u);
  EXPECT_EQ(read_file(path), "ABC");
}

TEST_F(UpdateInstall, StartsExeAndMsiThroughCmdAndOthersThroughXdgOpen) {
  struct Case {
    std::string name;
    std::string program;
  };
  const Case cases[] = {{"Setup.EXE", "cmd"}, {"setup.msi", "cmd"}, {"pelto.deb", "xdg-open"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes;
    fakes.add("cmd");
    fakes.add("xdg-open");
    if (&c != &cases[0]) start(testing::kStart);
    const std::string path = download(c.name, 3, "QUJD");
    auto reply = call("pelto_update_install");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, path);
    const Runs expected =
        c.program == "cmd" ? Runs{{"/C", "start", "", path, "/S", "/UPDATE", "/R"}} : Runs{{path}};
    EXPECT_TRUE(eventually([&] { return !fakes.runs(c.program).empty(); }));
    expect_exit_zero();
    EXPECT_EQ(fakes.runs(c.program), expected);
    EXPECT_TRUE(fakes.runs(c.program == "cmd" ? "xdg-open" : "cmd").empty());
    // Started, never deleted, never made executable.
    EXPECT_EQ(read_file(path), "ABC");
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST_F(UpdateInstall, TheInstallerKeepsTheInputAndWritesToTheNullDevice) {
  FakePrograms fakes;
  // What the installer's three streams are, read from its own process.
  const std::string seen = tmp_ + "/streams";
  fakes.add("cmd",
            "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
            "printf '%s\\n' \"$i\" \"$o\" \"$e\" > '" +
                seen + ".part' && mv '" + seen + ".part' '" + seen + "'");
  const std::string path = download("setup.exe", 3, "QUJD");
  // The shell's input for the moment: a file, which tells it apart from the null
  // device; its output and errors are the test's own.
  const std::string input = tmp_ + "/input";
  write_file(input, "");
  const int saved = ::dup(0);
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_GE(in, 0);
  ::dup2(in, 0);
  ::close(in);
  auto reply = call("pelto_update_install");
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(reply.ok) << reply.value;
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); })) << "the installer did not run";
  EXPECT_EQ(read_file(seen), fs::canonical(input).string() + "\n/dev/null\n/dev/null\n");
  expect_exit_zero();
  EXPECT_EQ(fakes.runs("cmd"), (Runs{{"/C", "start", "", path, "/S", "/UPDATE", "/R"}}));
}

TEST_F(UpdateInstall, APoisonedSlotStartsNothing) {
  FakePrograms fakes;
  fakes.add("cmd");
  const std::string path = download("setup.exe", 3, "QUJD");
  auto slot = app_->handle().state().get<UpdateDownloadSlot>();
  slot->poison();
  EXPECT_EQ(error("pelto_update_install"), "state poisoned");
  EXPECT_FALSE(slot->installer_started);  // set once an installer has started
  EXPECT_TRUE(fakes.runs("cmd").empty());
  EXPECT_EQ(read_file(path), "ABC");
}

TEST_F(UpdateInstall, AnAppImageRunsAsItselfAndTheApplicationExitsAfterIt) {
  const std::string mark = tmp_ + "/ran";
  const std::string script = "#!/bin/sh\necho \"started $#\" > '" + mark + "'\n";
  const std::string b64 = testing::base64(script);
  const std::string path = download("Pelto-1.2.AppImage", script.size(), b64.substr(0, 8));
  ASSERT_TRUE(call("pelto_update_chunk", {{"data", b64.substr(8)}}).ok);
  ASSERT_EQ(read_file(path), script);
  EXPECT_EQ(mode_of(path), 0600u);

  const auto before = Clock::now();
  auto reply = call("pelto_update_install");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, path);
  EXPECT_EQ(mode_of(path), 0700u);  // the owner's execute bit, nothing more
  ASSERT_TRUE(eventually([&] { return read_file(mark) == "started 0\n"; })) << read_file(mark);
  expect_exit_zero();
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(900));
}

TEST_F(UpdateInstall, ASecondInstallWhileTheExitIsPendingStartsNothing) {
  FakePrograms fakes;
  fakes.add("cmd");
  const std::string path = download("setup.exe", std::nullopt, "QUJD");
  ASSERT_TRUE(call("pelto_update_install").ok);
  EXPECT_EQ(error("pelto_update_install"), "installer already started");
  expect_exit_zero();
  EXPECT_EQ(fakes.runs("cmd").size(), 1u);
}

TEST_F(UpdateInstall, AnInstallerThatCannotStartLeavesTheShellRunning) {
  FakePrograms fakes;  // an empty folder of programs: no "cmd", no "xdg-open"
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", fakes.dir().c_str(), 1);
  const std::string path = download("setup.exe", 3, "QUJD");
  EXPECT_EQ(error("pelto_update_install"),
            "Failed to start installer: No such file or directory (os error 2)");
  download("setup.deb", 3, "QUJD");
  EXPECT_EQ(error("pelto_update_install"),
            "Failed to start installer: No such file or directory (os error 2)");
  ::setenv("PATH", saved.c_str(), 1);

  // An AppImage that cannot be run fails the same way: here it is no program at
  // all. It is left as it was, without the execute bit it had for its start.
  const std::string image = download("x.AppImage", 3, "QUJD");
  EXPECT_EQ(error("pelto_update_install"), "Failed to start installer: Exec format error (os error 8)");
  EXPECT_EQ(mode_of(image), 0600u);

  // No exit was set off: the slot and the files are as they were, and a later
  // install may still start.
  EXPECT_FALSE(app_->handle().state().get<UpdateDownloadSlot>()->installer_started);
  EXPECT_EQ(read_file(path), "ABC");
  EXPECT_TRUE(call("pelto_update_begin", {{"filename", "again.exe"}}).ok);
}

TEST_F(UpdateInstall, WhenTheLoopIsAlreadyGoneTheExitEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const shell::LoopExit exit = app_->handle().loop_exit();
        stop();  // the loop and the application are gone before the delay is over
        // Left in the buffer unless the exit's clean-up flushes it.
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        std::fputs("written before the exit\n", stderr);
        exit_after_installer_start(exit);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "written before the exit");
}

TEST(UpdateInstallerStart, PicksTheWayByTheNamesEndingInAnyCase) {
  EXPECT_EQ(update_installer_start("/t/pelto-update/a.ExE").program, "cmd");
  EXPECT_EQ(update_installer_start("/t/pelto-update/a.MSI").program, "cmd");
  const auto image = update_installer_start("/t/pelto-update/a.APPIMAGE");
  EXPECT_EQ(image.program, "/t/pelto-update/a.APPIMAGE");
  EXPECT_TRUE(image.args.empty());
  EXPECT_TRUE(image.is_file_itself);
  EXPECT_EQ(update_installer_start("/t/pelto-update/a.deb").program, "xdg-open");
  EXPECT_EQ(update_installer_start("/t/pelto-update/\xD8\xB1\xC3\x89.Msi").program, "cmd");
  EXPECT_EQ(update_installer_start("/t/pelto-update/").program, "xdg-open");  // no file name
}

}  // namespace
}  // namespace pelto::downloads
