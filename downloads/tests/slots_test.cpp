// The begin, chunk and cancel commands through the dispatcher, on files of a
// temporary folder of the test's own, and the folders that must not be used.
#include "downloads/slots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "download_fixture.hpp"
#include "downloads/files.hpp"

namespace pelto::downloads {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::DownloadFixture;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

const std::string kProgress = "pelto://update-progress";

class Slots : public DownloadFixture {
 protected:
  // The progress payloads that reached the main window's page, in order.
  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    const auto main = fake_->window("main");
    for (const auto& [event, payload] : main->events) {
      if (event == kProgress) out.push_back(payload);
    }
    return out;
  }
  void listen_to_progress() {
    ASSERT_TRUE(
        AppFixture::call("main", "plugin:event|listen", json{{"event", kProgress}, {"handler", 1}}).ok);
  }
};

TEST_F(Slots, TheSetupStepRegistersTwoDistinctEmptySlots) {
  auto update = app_->handle().state().get<UpdateDownloadSlot>();
  auto lumvar = app_->handle().state().get<LumvarDownloadSlot>();
  ASSERT_TRUE(update);
  ASSERT_TRUE(lumvar);
  EXPECT_NE(static_cast<DownloadSlot*>(update.get()), static_cast<DownloadSlot*>(lumvar.get()));
  for (DownloadSlot* slot :
       {static_cast<DownloadSlot*>(update.get()), static_cast<DownloadSlot*>(lumvar.get())}) {
    auto pending = slot->lock();
    ASSERT_TRUE(pending);
    EXPECT_FALSE((*pending)->path);
    EXPECT_EQ((*pending)->expected_total, 0u);
    EXPECT_EQ((*pending)->received, 0u);
  }
}

TEST_F(Slots, AChunkNeedsABeginButBadBase64IsRefusedFirst) {
  for (const char* chunk : {"pelto_update_chunk", "pelto_lumvar_chunk"}) {
    EXPECT_EQ(error(chunk, {{"data", "QUJD"}}), "no download in progress") << chunk;
    EXPECT_EQ(error(chunk, {{"data", "QU*D"}}), "bad base64") << chunk;
    EXPECT_NE(error(chunk, json::object()).find("`data`"), std::string::npos) << chunk;
  }
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(Slots, BeginCreatesAnEmptyPrivateFileAndChunksAppendToIt) {
  listen_to_progress();
  auto begun = call("pelto_update_begin", {{"filename", "C:\\Downloads\\My Setup (2).EXE"}, {"total", 9}});
  ASSERT_TRUE(begun.ok) << begun.value;
  const std::string path = update_dir() + "/MySetup2.EXE";
  EXPECT_EQ(begun.value, path);
  EXPECT_EQ(mode_of(update_dir()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "");

  EXPECT_EQ(call("pelto_update_chunk", {{"data", "QUJD"}}).value, 3);
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "REVG\r\nR0g="}}).value, 8);
  // Nothing to append: received stays, and the event still goes out.
  for (const char* empty : {"", " \n", "=QUJD"})
    EXPECT_EQ(call("pelto_update_chunk", {{"data", empty}}).value, 8);
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "SUpL"}}).value, 11);  // past the total
  EXPECT_EQ(read_file(path), "ABCDEFGHIJK");
  EXPECT_EQ(progress_events(), (std::vector<std::string>{
                                   R"({"received":3,"total":9,"percent":33})",
                                   R"({"received":8,"total":9,"percent":89})",
                                   R"({"received":8,"total":9,"percent":89})",
                                   R"({"received":8,"total":9,"percent":89})",
                                   R"({"received":8,"total":9,"percent":89})",
                                   R"({"received":11,"total":9,"percent":100})",
                               }));
}

TEST_F(Slots, WithoutATotalEveryEventSaysMinusOneAndTheCatalogueSendsNone) {
  listen_to_progress();
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "a.deb"}, {"total", nullptr}}).ok);
  ASSERT_TRUE(call("pelto_update_chunk", {{"data", "QQ=="}}).ok);
  ASSERT_TRUE(call("pelto_lumvar_begin", {{"filename", "b.msi"}}).ok);
  EXPECT_EQ(call("pelto_lumvar_chunk", {{"data", "QUJD"}}).value, 3);
  EXPECT_EQ(progress_events(), std::vector<std::string>{R"({"received":1,"total":0,"percent":-1})"});
  EXPECT_EQ(read_file(lumvar_dir() + "/b.msi"), "ABC");
  EXPECT_EQ(read_file(update_dir() + "/a.deb"), "A");
}

TEST_F(Slots, BeginRefusesBadNamesAndTotalsWithoutTouchingAnything) {
  EXPECT_EQ(error("pelto_update_begin", {{"filename", "setup.zip"}}), "unsupported installer kind");
  EXPECT_EQ(error("pelto_lumvar_begin", {{"filename", "dir/"}}), "bad installer name");
  for (const json& total : {json(-1), json(1.5), json("9")}) {
    EXPECT_NE(error("pelto_update_begin", {{"filename", "a.exe"}, {"total", total}}).find("`total`"),
              std::string::npos)
        << total;
  }
  EXPECT_NE(error("pelto_update_begin", {{"total", 1}}).find("`filename`"), std::string::npos);
  EXPECT_FALSE(fs::exists(update_dir()));
  EXPECT_FALSE(fs::exists(lumvar_dir()));
}

TEST_F(Slots, ASecondBeginReplacesTheDownloadAndLeavesTheFirstFile) {
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "one.exe"}, {"total", 3}}).ok);
  ASSERT_TRUE(call("pelto_update_chunk", {{"data", "QUJD"}}).ok);
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "two.exe"}}).ok);
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "REVG"}}).value, 3);  // counted afresh
  EXPECT_EQ(read_file(update_dir() + "/one.exe"), "ABC");
  EXPECT_EQ(read_file(update_dir() + "/two.exe"), "DEF");

  // The same name again: the same path, emptied, received 0.
  auto again = call("pelto_update_begin", {{"filename", "two.exe"}});
  EXPECT_EQ(again.value, update_dir() + "/two.exe");
  EXPECT_EQ(read_file(update_dir() + "/two.exe"), "");
  EXPECT_EQ(call("pelto_update_chunk", {{"data", "R0g="}}).value, 2);
}

TEST_F(Slots, AFileDeletedBySomeoneElseIsNeverRecreated) {
  ASSERT_TRUE(call("pelto_lumvar_begin", {{"filename", "app.exe"}}).ok);
  ASSERT_TRUE(call("pelto_lumvar_chunk", {{"data", "QUJD"}}).ok);
  fs::remove(lumvar_dir() + "/app.exe");
  EXPECT_EQ(error("pelto_lumvar_chunk", {{"data", "REVG"}}), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(lumvar_dir() + "/app.exe"));
  // received did not move: the same file appears again only through a begin.
  auto slot = app_->handle().state().get<LumvarDownloadSlot>();
  EXPECT_EQ((*slot->lock())->received, 3u);
}

TEST_F(Slots, CancelEmptiesTheCatalogueSlotAndDeletesItsFile) {
  auto empty = call("pelto_lumvar_cancel");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, json(nullptr));

  ASSERT_TRUE(call("pelto_lumvar_begin", {{"filename", "app.exe"}, {"total", 3}}).ok);
  ASSERT_TRUE(call("pelto_lumvar_chunk", {{"data", "QUJD"}}).ok);
  EXPECT_TRUE(call("pelto_lumvar_cancel").ok);
  EXPECT_FALSE(fs::exists(lumvar_dir() + "/app.exe"));
  EXPECT_EQ(error("pelto_lumvar_chunk", {{"data", "QUJD"}}), "no download in progress");
  auto slot = app_->handle().state().get<LumvarDownloadSlot>();
  EXPECT_EQ((*slot->lock())->expected_total, 0u);
  EXPECT_EQ((*slot->lock())->received, 0u);

  // A file that someone else deleted first: still null.
  ASSERT_TRUE(call("pelto_lumvar_begin", {{"filename", "app.exe"}}).ok);
  fs::remove(lumvar_dir() + "/app.exe");
  EXPECT_TRUE(call("pelto_lumvar_cancel").ok);
}

TEST_F(Slots, AnUnusableLockIsStatePoisoned) {
  app_->handle().state().get<LumvarDownloadSlot>()->poison();
  EXPECT_EQ(error("pelto_lumvar_begin", {{"filename", "app.exe"}}), "state poisoned");
  EXPECT_TRUE(fs::exists(lumvar_dir() + "/app.exe"));  // created before the lock
  EXPECT_EQ(error("pelto_lumvar_chunk", {{"data", "QUJD"}}), "state poisoned");
  EXPECT_EQ(error("pelto_lumvar_chunk", {{"data", "*"}}), "bad base64");  // decoded before the lock
  EXPECT_EQ(error("pelto_lumvar_cancel"), "state poisoned");
  // The other slot is its own.
  EXPECT_TRUE(call("pelto_update_begin", {{"filename", "app.exe"}}).ok);
}

// A folder that another local user could have prepared in a shared /tmp.
class UnsafeFolders : public DownloadFixture {};

TEST_F(UnsafeFolders, BeginRefusesAFolderThatIsALinkNotAFolderOrWritableByOthers) {
  const std::string elsewhere = tmp_ + "/elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"a link to a private folder",
       [&](const std::string& f) { fs::create_directory_symlink(elsewhere, f); }, "it is a symbolic link"},
      {"a dangling link", [&](const std::string& f) { fs::create_symlink(tmp_ + "/nothing", f); },
       "it is a symbolic link"},
      {"a file", [&](const std::string& f) { write_file(f, "x"); }, "it is not a folder"},
      {"group-writable",
       [&](const std::string& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
       },
       "other users may write to it"},
      {"world-writable and sticky",
       [&](const std::string& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
       },
       "other users may write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [command, folder] :
         {std::pair{"pelto_update_begin", update_dir()}, std::pair{"pelto_lumvar_begin", lumvar_dir()}}) {
      c.prepare(folder);
      EXPECT_EQ(error(command, {{"filename", "setup.exe"}}),
                "unsafe download folder " + folder + ": " + c.reason);
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // A private folder of the user's is used as it is.
  fs::create_directory(update_dir());
  fs::permissions(update_dir(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  EXPECT_TRUE(call("pelto_update_begin", {{"filename", "setup.exe"}}).ok);
}

TEST_F(UnsafeFolders, AFolderOfAnotherUserIsRefused) {
  const std::string folder = tmp_ + "/pelto-update";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(check_download_folder(folder, info, ::geteuid()));
  EXPECT_EQ(error_of(check_download_folder(folder, info, ::geteuid() + 1)),
            "unsafe download folder " + folder + ": it belongs to another user");
}

TEST_F(UnsafeFolders, AChunkChecksTheFolderAgainAndNeverFollowsALink) {
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "setup.exe"}}).ok);
  // The folder swapped for a link to a folder holding a file of the same name.
  const std::string elsewhere = tmp_ + "/elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  write_file(elsewhere + "/setup.exe", "theirs");
  fs::rename(update_dir(), tmp_ + "/moved");
  fs::create_directory_symlink(elsewhere, update_dir());
  EXPECT_EQ(error("pelto_update_chunk", {{"data", "QUJD"}}),
            "unsafe download folder " + update_dir() + ": it is a symbolic link");
  EXPECT_EQ(read_file(elsewhere + "/setup.exe"), "theirs");

  // The pending file itself swapped for a link.
  fs::remove(update_dir());
  fs::rename(tmp_ + "/moved", update_dir());
  fs::remove(update_dir() + "/setup.exe");
  fs::create_symlink(elsewhere + "/setup.exe", update_dir() + "/setup.exe");
  EXPECT_EQ(error("pelto_update_chunk", {{"data", "QUJD"}}),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(elsewhere + "/setup.exe"), "theirs");
  // And a begin never truncates through it.
  EXPECT_EQ(error("pelto_update_begin", {{"filename", "setup.exe"}}),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(elsewhere + "/setup.exe"), "theirs");
}

TEST_F(UnsafeFolders, AnOldFileLosesItsExecuteBitWhenItIsReused) {
  fs::create_directory(update_dir());
  fs::permissions(update_dir(), fs::perms::owner_all, fs::perm_options::replace);
  write_file(update_dir() + "/x.AppImage", "old");
  fs::permissions(update_dir() + "/x.AppImage", fs::perms::owner_all | fs::perms::others_read,
                  fs::perm_options::replace);
  ASSERT_TRUE(call("pelto_update_begin", {{"filename", "x.AppImage"}}).ok);
  EXPECT_EQ(mode_of(update_dir() + "/x.AppImage"), 0600u);
  EXPECT_EQ(read_file(update_dir() + "/x.AppImage"), "");
}

}  // namespace
}  // namespace pelto::downloads
