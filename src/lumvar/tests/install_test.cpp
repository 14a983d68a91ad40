// pelto_lumvar_install: the download leaves the catalogue slot, is checked, and
// its installer runs through a recording "cmd" on PATH; the file goes once the
// installer has run or when the download proves incomplete.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "download_fixture.hpp"
#include "lumvar.hpp"

namespace pelto::lumvar {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using app::testing::FakePrograms;
using downloads::testing::base64;
using downloads::testing::DownloadFixture;
using downloads::testing::eventually;
using downloads::testing::write_file;
using Runs = std::vector<std::vector<std::string>>;

class LumvarInstall : public DownloadFixture {
 protected:
  // Begins a catalogue download of `name` announcing `total` and sends `bytes`.
  std::string download(const std::string& name, std::optional<std::uint64_t> total,
                       const std::string& bytes) {
    json args{{"filename", name}};
    if (total) args["total"] = *total;
    auto begun = call("pelto_lumvar_begin", args);
    EXPECT_TRUE(begun.ok) << begun.value;
    if (!bytes.empty()) {
      EXPECT_TRUE(call("pelto_lumvar_chunk", {{"data", base64(bytes)}}).ok);
    }
    return begun.ok ? begun.value.get<std::string>() : "";
  }
  downloads::PendingDownload slot() {
    auto pending = app_->handle().state().get<downloads::LumvarDownloadSlot>()->lock();
    return **pending;
  }
};

TEST_F(LumvarInstall, RunsAnMsiThroughMsiexecAndAnythingElseWithS) {
  FakePrograms fakes;
  fakes.add("cmd");
  struct Case {
    std::string name;
    json kind;  // null: not given
    bool msi;
  };
  const Case cases[] = {
      {"Tool.MSI", nullptr, true}, {"tool.msi", "exe", true},   {"tool.exe", nullptr, false},
      {"tool.EXE", "msi", false},  {"tool.AppImage", 7, false}, {"tool.deb", "", false},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = download(c.name, 3, "abc");
    json args = json::object();
    if (!c.kind.is_null()) args["kind"] = c.kind;
    auto reply = call("pelto_lumvar_install", args);
    if (c.kind.is_number()) {
      // Any text or none: the kind changes nothing, but it must be a text.
      EXPECT_FALSE(reply.ok);
      EXPECT_NE(reply.value.get<std::string>().find("`kind`"), std::string::npos);
      EXPECT_TRUE(call("pelto_lumvar_cancel").ok);
      continue;
    }
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, json({{"exit", 0}}));
    ++runs;
    ASSERT_EQ(fakes.runs("cmd").size(), runs);
    const Runs::value_type want =
        c.msi ? Runs::value_type{"/C", "start", "", "/wait", "msiexec", "/i", path, "/qn"}
              : Runs::value_type{"/C", "start", "", "/wait", path, "/S"};
    EXPECT_EQ(fakes.runs("cmd").back(), want);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(slot().path);
  }
}

TEST_F(LumvarInstall, AFailingInstallerAnswersItsCodeAndItsFileGoesAllTheSame) {
  FakePrograms fakes;
  fakes.add("cmd", "exit 2");
  const std::string path = download("tool.exe", std::nullopt, "abc");
  auto reply = call("pelto_lumvar_install", {{"kind", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, json({{"exit", 2}}));
  EXPECT_FALSE(fs::exists(path));
  // The slot has no path; its counts stay until the next begin or cancel.
  EXPECT_FALSE(slot().path);
  EXPECT_EQ(slot().received, 3u);
  EXPECT_EQ(error("pelto_lumvar_install"), "no download in progress");
}

TEST_F(LumvarInstall, AnIncompleteDownloadIsDeletedAndNothingRuns) {
  FakePrograms fakes;
  fakes.add("cmd");
  EXPECT_EQ(error("pelto_lumvar_install"), "no download in progress");

  struct Case {
    const char* what;
    std::optional<std::uint64_t> total;
    std::string sent;
    std::function<void(const std::string&)> after;
  };
  const Case cases[] = {
      {"one byte more than received", std::nullopt, "abc",
       [](const std::string& p) { write_file(p, "abcd"); }},
      {"empty", std::nullopt, "", nullptr},
      {"received short of the total", 4, "abc", nullptr},
      {"gone", 3, "abc", [](const std::string& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = download("tool.exe", c.total, c.sent);
    if (c.after) c.after(path);
    EXPECT_EQ(error("pelto_lumvar_install"), "incomplete download");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(slot().path);
    EXPECT_EQ(error("pelto_lumvar_install"), "no download in progress");
  }
  EXPECT_TRUE(fakes.runs("cmd").empty());
}

TEST_F(LumvarInstall, WithoutCmdTheStartErrorIsTheAnswerAndTheFileStays) {
  FakePrograms fakes;  // an empty folder of programs
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", fakes.dir().c_str(), 1);
  const std::string path = download("tool.msi", 3, "abc");
  const std::string answer = error("pelto_lumvar_install");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(answer, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(path));
  // No longer the slot's: a cancel leaves it.
  EXPECT_FALSE(slot().path);
  EXPECT_TRUE(call("pelto_lumvar_cancel").ok);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(LumvarInstall, TheSlotIsFreeWhileTheInstallerRuns) {
  FakePrograms fakes;
  const std::string go = tmp_ + "/go";
  // The installer waits until the test lets it end.
  fakes.add("cmd", "while [ ! -e '" + go + "' ]; do sleep 0.01; done\nexit 0");
  const std::string path = download("tool.exe", 3, "abc");
  auto install = fake_->call("main", "pelto_lumvar_install", json::object());
  ASSERT_TRUE(eventually([&] { return !fakes.runs("cmd").empty(); }));
  // The main thread answers meanwhile, and sees an empty slot.
  EXPECT_EQ(error("pelto_lumvar_chunk", {{"data", "QUJD"}}), "no download in progress");
  EXPECT_EQ(call("pelto_lumvar_begin", {{"filename", "other.exe"}}).value, lumvar_dir() + "/other.exe");
  EXPECT_EQ(install.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  write_file(go, "");
  ASSERT_EQ(install.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(install.get().value, json({{"exit", 0}}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(lumvar_dir() + "/other.exe"));  // the new download is untouched
  EXPECT_EQ(slot().path, lumvar_dir() + "/other.exe");
}

TEST_F(LumvarInstall, ABeginOfTheSameNameWhileTheInstallerRunsLosesNeitherFile) {
  FakePrograms fakes;
  const std::string opened = tmp_ + "/opened";
  const std::string go = tmp_ + "/go";
  const std::string seen = tmp_ + "/seen";
  // The installer ($5) holds its file open while it runs, as a running program
  // does, and reads it to its end when the test lets it.
  fakes.add("cmd", "exec 3< \"$5\"\n: > '" + opened + "'\nwhile [ ! -e '" + go +
                       "' ]; do sleep 0.01; done\ncat <&3 > '" + seen + "'\nexit 0");
  const std::string path = download("tool.exe", 6, "abcdef");
  auto install = fake_->call("main", "pelto_lumvar_install", json::object());
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));

  // A new download of the same name: the same path, an empty file, received 0.
  EXPECT_EQ(download("tool.exe", 3, ""), path);
  EXPECT_EQ(downloads::testing::read_file(path), "");
  EXPECT_EQ(call("pelto_lumvar_chunk", {{"data", base64("XYZ")}}).value, 3);

  write_file(go, "");
  ASSERT_EQ(install.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(install.get().value, json({{"exit", 0}}));
  EXPECT_EQ(downloads::testing::read_file(seen), "abcdef") << "the running installer lost its data";
  // The install deleted only its own file: the new download stays, and installs.
  EXPECT_EQ(downloads::testing::read_file(path), "XYZ");
  EXPECT_EQ(slot().path, path);
  EXPECT_EQ(slot().received, 3u);
  fakes.add("cmd");
  EXPECT_EQ(call("pelto_lumvar_install").value, json({{"exit", 0}}));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LumvarInstall, APoisonedSlotKeepsItsFile) {
  const std::string path = download("tool.exe", 3, "abc");
  app_->handle().state().get<downloads::LumvarDownloadSlot>()->poison();
  EXPECT_EQ(error("pelto_lumvar_install"), "state poisoned");
  EXPECT_TRUE(fs::exists(path));
}

TEST(InstallerArguments, DependOnTheEndingOnly) {
  EXPECT_EQ(installer_arguments("/t/x.Msi"),
            (std::vector<std::string>{"/C", "start", "", "/wait", "msiexec", "/i", "/t/x.Msi", "/qn"}));
  EXPECT_EQ(
      installer_arguments("/t/\xC3\x89.MSI"),
      (std::vector<std::string>{"/C", "start", "", "/wait", "msiexec", "/i", "/t/\xC3\x89.MSI", "/qn"}));
  EXPECT_EQ(installer_arguments("/t/x.msi.exe"),
            (std::vector<std::string>{"/C", "start", "", "/wait", "/t/x.msi.exe", "/S"}));
}

}  // namespace
}  // namespace pelto::lumvar
