// pelto_lumvar_launch: the name test first, then the path, and one argument to a
// recording "explorer.exe" on PATH.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "download_fixture.hpp"
#include "lumvar.hpp"

namespace pelto::lumvar {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using app::testing::FakePrograms;
using downloads::testing::DownloadFixture;
using downloads::testing::eventually;
using downloads::testing::write_file;
using Runs = std::vector<std::vector<std::string>>;

TEST(LowerUnicode, LowersFullyAndKeepsOtherScripts) {
  EXPECT_EQ(lower_unicode("C:\\PELTO\\App.EXE"), "c:\\pelto\\app.exe");
  EXPECT_EQ(lower_unicode("ÀPP\xD9\xBE\xD9\x84\xD8\xAA\xD9\x88"), "àpp\xD9\xBE\xD9\x84\xD8\xAA\xD9\x88");
  EXPECT_EQ(lower_unicode("\xC4\xB0"), "i\xCC\x87");                 // İ lowers to i and a combining dot
  EXPECT_EQ(lower_unicode("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ
  EXPECT_EQ(lower_unicode("a\xFF"), "a\xEF\xBF\xBD");
}

class LumvarLaunch : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    fakes_.add("explorer.exe");
    // tmp_ holds the maker's name ("pelto-downloads-test-..."); other_ does not.
    char pattern[] = "/tmp/lumvar-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    other_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(other_, ec);
    DownloadFixture::TearDown();
  }
  std::string launch(const std::string& path) { return error("pelto_lumvar_launch", {{"path", path}}); }
  // The explorer.exe runs so far, once `count` have been recorded.
  Runs explorer_runs(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return fakes_.runs("explorer.exe").size() >= count; }));
    return fakes_.runs("explorer.exe");
  }

  FakePrograms fakes_;
  std::string other_;
};

TEST_F(LumvarLaunch, AFolderStartsItsFirstProgramButNoUninstaller) {
  const std::string folder = tmp_ + "/Pelto Chess";
  fs::create_directories(folder);
  for (const char* name : {"uninstall.exe", "Unins000.exe", "app.exe", "App.exe", "readme.txt", "zz.EXE"}) {
    write_file(folder + "/" + name, "");
  }
  EXPECT_EQ(launch(folder), "");
  EXPECT_EQ(explorer_runs(1), (Runs{{folder + "/App.exe"}}));
  // Quotes around the path are dropped, and a trailing separator changes nothing.
  EXPECT_EQ(launch("\"\"" + folder + "/\""), "");
  EXPECT_EQ(explorer_runs(2).back(), (std::vector<std::string>{folder + "/App.exe"}));
}

TEST_F(LumvarLaunch, AFileIsHandedOverAsItIs) {
  const std::string document = tmp_ + "/notes; rm -rf ~ $(x).txt";
  write_file(document, "");
  EXPECT_EQ(launch(document), "");
  EXPECT_EQ(explorer_runs(1), (Runs{{document}}));
  // The maker's name in any case, or in Persian script.
  const std::string persian = other_ + "/\xD9\xBE\xD9\x84\xD8\xAA\xD9\x88.exe";
  const std::string upper = other_ + "/PELTO.exe";
  write_file(persian, "");
  write_file(upper, "");
  // Each started program is waited for before the next: two started at once may
  // write their records in either order.
  EXPECT_EQ(launch(persian), "");
  EXPECT_EQ(explorer_runs(2).back(), (std::vector<std::string>{persian}));
  EXPECT_EQ(launch(upper), "");
  EXPECT_EQ(explorer_runs(3), (Runs{{document}, {persian}, {upper}}));
}

TEST_F(LumvarLaunch, TheNameTestComesBeforeAnythingElse) {
  write_file(other_ + "/tool.exe", "");
  EXPECT_EQ(launch(other_ + "/tool.exe"), "not a Pelto program");  // it exists
  EXPECT_EQ(launch(other_ + "/missing.exe"), "not a Pelto program");
  EXPECT_EQ(launch(""), "not a Pelto program");
  EXPECT_EQ(launch(tmp_ + "/missing.exe"), "not installed");
  fs::create_symlink(tmp_ + "/nowhere", tmp_ + "/dangling-pelto.exe");
  EXPECT_EQ(launch(tmp_ + "/dangling-pelto.exe"), "not installed");
  EXPECT_NE(error("pelto_lumvar_launch", json::object()).find("`path`"), std::string::npos);

  const std::string empty_folder = tmp_ + "/PeltoEmpty";
  fs::create_directories(empty_folder + "/sub");
  write_file(empty_folder + "/unins001.exe", "");
  write_file(empty_folder + "/setup.msi", "");
  EXPECT_EQ(launch(empty_folder), "no program in this folder");
  EXPECT_TRUE(fakes_.runs("explorer.exe").empty());
}

TEST_F(LumvarLaunch, APathThatHoldsANulIsNotInstalled) {
  // The maker's name only after the NUL, or before it: the system would see
  // neither the whole name nor the whole path.
  write_file(other_ + "/tool.sh", "");
  write_file(other_ + "/app.exe", "");
  write_file(tmp_ + "/app.exe", "");
  using namespace std::string_literals;
  for (const std::string& path : {other_ + "/tool.sh\0pelto"s, other_ + "\0pelto"s, other_ + "/\0pelto"s,
                                  tmp_ + "/app.exe\0"s, tmp_ + "\0/x"s}) {
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(launch(path), "not installed");
  }
  EXPECT_EQ(launch(other_ + "/tool.sh\0x"s), "not a Pelto program");
  EXPECT_TRUE(fakes_.runs("explorer.exe").empty());
}

// Whether the calling thread (only it) passes over file permissions, as root
// does; false when its capabilities cannot be changed.
bool pass_over_permissions(bool pass) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    auto& set = data[cap / 32];
    const auto bit = 1u << (cap % 32);
    set.effective = pass ? set.effective | (set.permitted & bit) : set.effective & ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(LumvarLaunch, AFolderThatCannotBeListedAnswersTheListingsError) {
  const std::string folder = tmp_ + "/Pelto Locked";
  fs::create_directories(folder);
  write_file(folder + "/app.exe", "");
  fs::permissions(folder, fs::perms::none);
  // The command runs on the main thread: there even root is held to the folder's
  // permissions while it tries.
  bool held = false;
  fake_->run_on_main([&held] { held = pass_over_permissions(false); });
  ASSERT_TRUE(held);
  const std::string answer = launch(folder);
  fake_->run_on_main([] { (void)pass_over_permissions(true); });
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(answer, "Permission denied (os error 13)");
  EXPECT_TRUE(fakes_.runs("explorer.exe").empty());
}

TEST_F(LumvarLaunch, WithoutExplorerTheStartErrorIsTheAnswer) {
  write_file(tmp_ + "/app.exe", "");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  FakePrograms empty;
  ::setenv("PATH", empty.dir().c_str(), 1);
  const std::string answer = launch(tmp_ + "/app.exe");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(answer, "No such file or directory (os error 2)");
}

TEST(NextProgramInFolder, YieldsExeNamesThatAreNoUninstallers) {
  char pattern[] = "/tmp/lumvar-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // A folder named like a program counts too: only the name is looked at.
  fs::create_directory(folder + "/Tool.EXE");
  for (const char* name : {"UNINS000.EXE", "unins.exe", "x.exe.txt", "\xC3\x80PP.EXE", "uninstaller.exe"}) {
    write_file(folder + "/" + name, "");
  }
  fs::directory_iterator listing(folder);
  std::vector<std::string> names;
  while (auto program = next_program_in_folder(listing)) names.push_back(program->filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Tool.EXE", "\xC3\x80PP.EXE"}));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace pelto::lumvar
