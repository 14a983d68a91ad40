// Downloads in the real window: a page of the main window streams an update of a
// few MiB in 2 MiB chunks, hears the progress event after each, and hands the
// file to the shell, which starts it (an AppImage: here a small script) and
// exits with code 0.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "harness.hpp"

namespace pelto::e2e {
namespace {

namespace fs = std::filesystem;

using Downloads = E2eTest;

const char* kPanelPath = "/app/amber-tide-relay";
constexpr std::size_t kChunk = 2 * 1024 * 1024;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page: downloads the installer from its own host, streams it in 2 MiB
// chunks (base64 built from 32 KiB slices), then waits for the progress event of
// the last chunk, reports, and asks for the install.
const char* kStreamingJs = R"JS(
var S = window.__PELTO_SHELL__;
var CHUNK = 2 * 1024 * 1024;
var events = [];
function b64(bytes) {
  var text = '';
  for (var i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}
function until(pred, ms) {
  return new Promise(function (resolve) {
    var end = Date.now() + ms;
    (function poll() { if (pred() || Date.now() > end) resolve(); else setTimeout(poll, 20); })();
  });
}
S.listen('pelto://update-progress', function (e) {
  events.push({payload: e.payload, keys: Object.keys(e.payload).join(',')});
}).then(function () {
  return fetch('/files/Pelto-Update.AppImage');
}).then(function (response) {
  return response.arrayBuffer();
}).then(function (buffer) {
  var bytes = new Uint8Array(buffer);
  return S.invoke('pelto_update_begin', {filename: 'Pelto-Update.AppImage', total: bytes.length})
    .then(function (path) {
      var answers = [];
      var offset = 0;
      function next() {
        if (offset >= bytes.length) return Promise.resolve();
        var part = bytes.subarray(offset, offset + CHUNK);
        offset += part.length;
        return S.invoke('pelto_update_chunk', {data: b64(part)}).then(function (n) {
          answers.push(n);
          return next();
        });
      }
      return next().then(function () { return {path: path, answers: answers, size: bytes.length}; });
    });
}).then(function (streamed) {
  return until(function () {
    var last = events[events.length - 1];
    return last && last.payload.received === streamed.size;
  }, 10000).then(function () {
    report({kind: 'streamed', path: streamed.path, answers: streamed.answers, size: streamed.size,
            events: events});
    return S.invoke('pelto_update_install');
  });
}).then(function (path) {
  report({kind: 'installed', ok: true, value: path});
}, function (e) {
  report({kind: 'installed', ok: false, value: String(e)});
});
)JS";

TEST_F(Downloads, APageStreamsAnUpdateAndTheShellStartsItAndExits) {
  const char* root = std::getenv("PELTO_E2E_ROOT");
  ASSERT_NE(root, nullptr);
  // A temporary folder of the test's own, empty: a mark left by an earlier run
  // in this sandbox would pass for this run's.
  const fs::path tmp = fs::path(root) / "tmp-downloads";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path mark = tmp / "appimage-ran";

  // A script that leaves a mark, padded to 5 MiB with random bytes after its exit.
  std::string installer = "#!/bin/sh\necho \"ran $#\" > '" + mark.string() + "'\nexit 0\n";
  std::mt19937 random(5);
  while (installer.size() < 5 * 1024 * 1024) installer += static_cast<char>(random());
  server_->page("app.pelto.test", "/files/Pelto-Update.AppImage", installer, "application/octet-stream");
  server_->page(
      "app.pelto.test", kPanelPath,
      "<!doctype html><html><head>" + report_script(kStreamingJs) + "</head><body>update</body></html>");

  auto& app = launch({}, {{"TMPDIR", tmp.string()}});
  auto streamed =
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "streamed"; }, 60s);
  ASSERT_TRUE(streamed) << "the page never finished streaming";
  const fs::path path = tmp / "pelto-update" / "Pelto-Update.AppImage";
  EXPECT_EQ((*streamed)["path"], path.string());
  const auto size = installer.size();
  EXPECT_EQ((*streamed)["answers"], nlohmann::json({kChunk, 2 * kChunk, size}));
  // One event per chunk, its members in their order.
  const auto& events = (*streamed)["events"];
  ASSERT_EQ(events.size(), 3u) << events.dump();
  const std::uint64_t received[] = {kChunk, 2 * kChunk, size};
  const int percent[] = {40, 80, 100};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["payload"],
              nlohmann::json({{"received", received[i]}, {"total", size}, {"percent", percent[i]}}));
    EXPECT_EQ(events[i]["keys"], "received,total,percent");
  }

  auto installed =
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "installed"; }, 30s);
  ASSERT_TRUE(installed) << "the install never answered";
  EXPECT_EQ((*installed)["ok"], true) << installed->dump();
  EXPECT_EQ((*installed)["value"], path.string());

  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_TRUE(eventually([&] { return read_file(mark) == "ran 0\n"; })) << read_file(mark);
  EXPECT_EQ(read_file(path), installer);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace pelto::e2e
