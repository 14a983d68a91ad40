// pelto_lumvar_installed: PowerShell's output (a recording fake here) read as the
// installed programs, and the install location taken from the icon.
#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "lumvar.hpp"

namespace pelto::lumvar {
namespace {

using json = nlohmann::json;
using app::testing::FakePrograms;
using downloads::testing::DownloadFixture;
using downloads::testing::write_file;

json app(const std::string& key, const std::string& location, const std::string& icon) {
  return {{"key", key}, {"name", key + " name"}, {"version", "1.0"}, {"location", location}, {"icon", icon}};
}

TEST(ParseInstalledListing, ReadsOneObjectOrAnArray) {
  const std::string one = R"({"key":"A","name":"n","version":"1","location":"C:\\A","icon":""})";
  struct Case {
    const char* what;
    std::string output;
    json list;
  };
  const Case cases[] = {
      {"nothing", "", json::array()},
      {"an empty array", "[]\r\n", json::array()},
      {"one object", one, json::array({json::parse(one)})},
      {"an array", "[" + one + "," + one + "]", json::array({json::parse(one), json::parse(one)})},
      {"byte order marks and white space", "\xEF\xBB\xBF\xEF\xBB\xBF \r\n" + one + "\r\n\xE2\x80\x83",
       json::array({json::parse(one)})},
      {"no JSON", "Get-ItemProperty : access denied", json::array()},
      {"a number", "5", json::array()},
      {"a text", "\"pelto\"", json::array()},
      {"elements that are no objects pass", R"([1,"x",null])", json::parse(R"([1,"x",null])")},
      {"a mark inside is no white space", "\xEF\xBB\xBF" + one + "\xEF\xBB\xBF", json::array()},
      {"ill-formed bytes at an end are no white space", " \xFF" + one, json::array()},
      {"ill-formed bytes at the other end", one + "\xE2\x80 ", json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_installed_listing(c.output), c.list) << c.what;
  // Bytes that are not UTF-8 become U+FFFD.
  const auto bad = parse_installed_listing("[{\"key\":\"P\xFF\xFEx\",\"location\":\"L\"}]");
  EXPECT_EQ(bad, json::parse("[{\"key\":\"P\xEF\xBF\xBD\xEF\xBF\xBDx\",\"location\":\"L\"}]"));
}

TEST(FillInstallLocation, TakesTheIconsFolderWhenTheLocationIsEmpty) {
  struct Case {
    json location;  // null: no member
    json icon;      // null: no member
    json result;    // null: no member
  };
  const Case cases[] = {
      {"C:\\Kept", "C:\\Apps\\Tool\\tool.exe", "C:\\Kept"},
      {"", "C:\\Apps\\Tool\\tool.exe", "C:\\Apps\\Tool"},
      {"", "\"C:\\Program Files\\Tool\\tool.exe\",0", "C:\\Program Files\\Tool"},
      {"", "\"C:\\Program Files\\Tool\\tool.exe\"", "C:\\Program Files\\Tool"},
      {nullptr, "C:\\Apps\\tool.exe,1", "C:\\Apps"},
      {"", "", ""},                          // an empty icon keeps the empty location
      {"", "C:\\", ""},                      // a root has no folder
      {"", "C:\\tool.exe", "C:\\"},          // the drive's root is the folder
      {"", "tool.exe", ""},                  // a bare name: the empty folder
      {"", "C:\\Apps\\Tool\\", "C:\\Apps"},  // the last element is Tool
      {"", "C:\\Apps\\\\tool.exe", "C:\\Apps"},
      {"", "C:/Apps/Tool/tool.exe", "C:/Apps/Tool"},
      {"", "\\\\server\\share\\tool.exe", "\\\\server\\share\\"},
      {"", "\\\\server\\share", ""},
      {"", "\\\\server\\share\\.\\tool.exe", "\\\\server\\share\\"},
      {"", "\\\\server", ""},  // a server without a share is a root
      {"", "\\\\server\\", ""},
      {"", "\\tool.exe", "\\"},
      // "." is no element of its own, except at the start of a relative path.
      {"", "C:\\T\\.\\x.exe", "C:\\T"},
      {"", "C:\\T\\.\\.\\x.exe", "C:\\T"},
      {"", "C:\\.\\x.exe", "C:\\"},
      {"", "C:\\T\\.", "C:\\"},
      {"", ".\\x.exe", "."},
      {"", "C:x.exe", "C:"},
      {"", "/opt/pelto/tool", "/opt/pelto"},
      {"", 5, ""},                   // an icon that is no text
      {7, "C:\\A\\b.exe", "C:\\A"},  // a location that is no text
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    json value = {{"key", "k"}};
    if (!c.location.is_null()) value["location"] = c.location;
    if (!c.icon.is_null()) value["icon"] = c.icon;
    const json filled = fill_install_location(value);
    SCOPED_TRACE(value.dump());
    if (c.result.is_null()) {
      EXPECT_FALSE(filled.contains("location"));
    } else {
      EXPECT_EQ(filled["location"], c.result);
    }
    EXPECT_EQ(filled["key"], "k");
  }
  EXPECT_EQ(fill_install_location(json("x")), json("x"));
}

class LumvarInstalled : public DownloadFixture {};

TEST_F(LumvarInstalled, AsksPowerShellForTheUninstallEntries) {
  FakePrograms fakes;
  const std::string output = tmp_ + "/output";
  fakes.add("powershell", "cat '" + output + "'");
  write_file(output, "\xEF\xBB\xBF[" + app("PeltoChess", "", "\"C:\\Pelto\\Chess\\chess.exe\",0").dump() +
                         "," + app("PeltoGo", "D:\\Go", "").dump() + "]\r\n");
  auto reply = call("pelto_lumvar_installed");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value,
            json::array({app("PeltoChess", "C:\\Pelto\\Chess", "\"C:\\Pelto\\Chess\\chess.exe\",0"),
                         app("PeltoGo", "D:\\Go", "")}));
  ASSERT_EQ(fakes.runs("powershell").size(), 1u);
  EXPECT_EQ(fakes.runs("powershell")[0],
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command", listing_script()}));

  write_file(output, app("PeltoGo", "D:\\Go", "").dump());  // one entry: one object
  EXPECT_EQ(call("pelto_lumvar_installed").value, json::array({app("PeltoGo", "D:\\Go", "")}));
  write_file(output, "");
  EXPECT_EQ(call("pelto_lumvar_installed").value, json::array());

  // Two calls in flight are two tasks, each answered.
  write_file(output, "[]");
  auto first = fake_->call("main", "pelto_lumvar_installed", json::object());
  auto second = fake_->call("main", "pelto_lumvar_installed", std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(first.get().value, json::array());
  EXPECT_EQ(second.get().value, json::array());
}

TEST_F(LumvarInstalled, WithoutPowerShellTheListIsEmpty) {
  FakePrograms fakes;
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", fakes.dir().c_str(), 1);
  auto reply = call("pelto_lumvar_installed");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, json::array());
}

TEST(ListingScript, ReadsTheThreeRootsWithTheMakersNamesFilter) {
  const std::string& script = listing_script();
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(script.rfind("[Console]::OutputEncoding=[Text.Encoding]::UTF8; $r=@(); ", 0), 0u);
  std::size_t at = 0;
  for (const char* root : {"'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'",
                           "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'",
                           "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'"}) {
    at = script.find(root, at);
    ASSERT_NE(at, std::string::npos) << root;
  }
  EXPECT_NE(script.find("-ErrorAction SilentlyContinue"), std::string::npos);
  EXPECT_NE(script.find("-match '\xD9\xBE\xD9\x84\xD8\xAA\xD9\x88|pelto'"), std::string::npos);
  EXPECT_NE(
      script.find("key=[string]$_.PSChildName;name=[string]$_.DisplayName;version=[string]$_.DisplayVersion;"
                  "location=[string]$_.InstallLocation;icon=[string]$_.DisplayIcon"),
      std::string::npos);
  EXPECT_TRUE(script.ends_with("; ConvertTo-Json -InputObject @($r) -Compress"));
}

}  // namespace
}  // namespace pelto::lumvar
