// The catalogue in the real window: a catalogue page on the application host
// talks to the install bridge through window messages. The bridge downloads a
// program from a host of the platform with the page's own cookie, streams it
// into the catalogue folder and has the shell run its installer (a recording
// "cmd" here); the page hears every state and progress message. Failed and
// cancelled downloads leave no file behind, and the listing and the launch
// answer through the bridge too.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>

#include "harness.hpp"

namespace pelto::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* kCatalogueAddress = "https://app.pelto.test/app/lumvar-desktop";
const char* kAppOrigin = "https://app.pelto.test";
const char* kFileHost = "www.pelto.test";
const char* kPass = "lumvar_pass=7f3c9a";
const char* kEnd = "--end";
constexpr std::size_t kMiB = 1024 * 1024;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// What one test gives the program: a temporary folder of its own (TMPDIR, so
// that the test can look into the catalogue folder) and a folder of recording
// fakes first on its search path. Each fake appends its arguments to
// NAME.log, one a line, then an end marker; the given body runs afterwards.
class World {
 public:
  explicit World(const std::string& name) {
    const char* root = std::getenv("PELTO_E2E_ROOT");
    base_ = (root ? fs::path(root) : fs::temp_directory_path()) / ("catalogue-" + name);
    fs::remove_all(base_);
    fs::create_directories(tmp());
    fs::create_directories(tools());
    // The shell uses no download folder that others could write to.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(tmp(), fs::perms::owner_all, fs::perm_options::replace);
  }

  fs::path tmp() const { return base_ / "tmp"; }
  fs::path tools() const { return base_ / "tools"; }
  fs::path folder() const { return tmp() / "pelto-lumvar"; }

  void fake(const std::string& name, const std::string& body) {
    const fs::path log = tools() / (name + ".log");
    const fs::path path = tools() / name;
    std::ofstream(path) << "#!/bin/sh\nrec=''\nfor a in \"$@\"; do rec=\"$rec$a\n\"; done\n"
                        << "printf '%s" << kEnd << "\\n' \"$rec\" >>'" << log.string() << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // The arguments of each run of a fake, in order.
  std::vector<std::vector<std::string>> runs(const std::string& name) const {
    std::ifstream in(tools() / (name + ".log"));
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == kEnd) {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }

  std::string search_path() const {
    const char* path = std::getenv("PATH");
    return tools().string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  std::map<std::string, std::string> env() const {
    return {{"TMPDIR", tmp().string()}, {"PATH", search_path()}};
  }

  // The names in the catalogue folder (none when it does not exist).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec))
      names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  fs::path base_;
};

// Whether an executable of this name lies on the search path.
bool on_path(const std::string& search_path, const std::string& name) {
  std::istringstream dirs(search_path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Lets a held server answer go on once the test says so; opened at the latest
// when the test ends, so that no server thread outlives it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

struct GateOpener {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ~GateOpener() { gate->open(); }
};

// Answers of the file host: the catalogue page fetches from another origin of
// the platform, with its credentials.
void allow_the_catalogue(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", kAppOrigin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Expose-Headers", "Content-Length");
}

bool has_pass(const httplib::Request& req) {
  const std::string cookies = "; " + req.get_header_value("Cookie") + ";";
  return cookies.find(std::string("; ") + kPass + ";") != std::string::npos;
}

// The page's side. Every reply of the bridge is kept with its member names in
// their order, its origin and whether this window sent it.
const char* kPageHelpers = R"JS(
var replies = [];
var watchers = [];
addEventListener('message', function (e) {
  var d = e.data;
  if (!d || typeof d !== 'object' || d.peltoLumvarReply !== 1) return;
  replies.push({keys: Object.keys(d), data: d, origin: e.origin, own: e.source === window});
  watchers = watchers.filter(function (w) { return !w(); });
});
function lumvar(m) { m.peltoLumvar = 1; window.postMessage(m, location.origin); }
// Resolves once `count` replies (1 when not given) match, seen already or still to come.
function seen(match, count) {
  function enough() {
    return replies.filter(function (r) { return match(r.data); }).length >= (count || 1);
  }
  return new Promise(function (resolve) {
    if (enough()) return resolve();
    watchers.push(function () { if (!enough()) return false; resolve(); return true; });
  });
}
function ended(key) {
  return seen(function (d) {
    return d.op === 'state' && d.key === key &&
        (d.state === 'installed' || d.state === 'failed' || d.state === 'cancelled');
  });
}
function done() { report({kind: 'done', replies: replies}); }
)JS";

std::string catalogue_page(const std::string& js) {
  return "<!doctype html><html><head><meta charset=\"utf-8\">" +
         report_script(std::string(kPageHelpers) + js) + "</head><body>catalogue</body></html>";
}

std::string js_text(const std::string& text) { return json(text).dump(); }

// The replies that the page reported, and those of one job.
const json& replies_of(const json& done) { return done["replies"]; }

std::vector<json> job_replies(const json& done, const std::string& key) {
  std::vector<json> out;
  for (const auto& r : replies_of(done)) {
    if (r["data"].value("key", "") == key) out.push_back(r);
  }
  return out;
}

json keys(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back(n);
  return out;
}

json state(const std::string& key, const std::string& name) {
  return {{"peltoLumvarReply", 1}, {"op", "state"}, {"key", key}, {"state", name}};
}

json ended(const std::string& key, const std::string& name, const std::string& reason) {
  auto out = state(key, name);
  out["reason"] = reason;
  return out;
}

// The hello that the bridge posts on its own when the page starts.
void expect_activation_hello(const json& done) {
  ASSERT_FALSE(replies_of(done).empty());
  const auto& first = replies_of(done)[0];
  EXPECT_EQ(first["data"], json({{"peltoLumvarReply", 1}, {"op", "hello"}, {"ok", true}}));
  EXPECT_EQ(first["keys"], keys({"peltoLumvarReply", "op", "ok"}));
  EXPECT_EQ(first["origin"], kAppOrigin);
  EXPECT_EQ(first["own"], true);
}

bool is_done(const json& r) { return r.value("kind", "") == "done"; }

// ---------------------------------------------------------------------------
// A whole install: the page sets its pass cookie, asks for the install, and the
// shell runs the recording "cmd", which exits with the case's code.

struct InstallCase {
  const char* label;
  const char* url_path;     // as the page asks for it
  const char* served_path;  // as the server sees it (decoded)
  const char* file;         // the name that the shell gives the download
  bool msi;                 // installed through msiexec
  int exit_code;
};

void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.label; }

class CatalogueInstall : public E2eTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(CatalogueInstall, TheBridgeDownloadsWithThePageCookieAndTheShellRunsTheInstaller) {
  const InstallCase& c = GetParam();
  World world(c.label);
  // Keeps the installer that "cmd" was handed, as it was when it ran.
  world.fake("cmd", "for a in \"$@\"; do [ -f \"$a\" ] && cp \"$a\" '" +
                        (world.tools() / "installer-seen").string() + "'; done\nexit " +
                        std::to_string(c.exit_code));
  const fs::path installer_path = world.folder() / c.file;

  // An odd size: several chunks, the last one not a multiple of three bytes.
  const auto body = std::make_shared<const std::string>(random_bytes(3 * kMiB + 5, 12));
  const std::size_t first_part = kMiB;
  auto cookies = std::make_shared<std::vector<std::string>>();
  auto cookies_mutex = std::make_shared<std::mutex>();
  server_->handle(kFileHost, c.served_path, [=](const httplib::Request& req, httplib::Response& res) {
    allow_the_catalogue(res);
    {
      std::lock_guard lock(*cookies_mutex);
      cookies->push_back(req.get_header_value("Cookie"));
    }
    if (!has_pass(req)) {
      res.status = 403;
      res.set_content("no pass", "text/plain");
      return;
    }
    res.set_content_provider(body->size(), "application/octet-stream",
                             [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(body->data(), first_part);
                               if (offset == first_part) {
                                 // The bridge paces progress at 500 ms from the response on, and it
                                 // took the response before it began the download file: once the
                                 // file exists and 600 ms more have passed, the rest of the body
                                 // gives at least one progress message before the final one.
                                 eventually([&] { return fs::exists(installer_path); }, 30s);
                                 std::this_thread::sleep_for(600ms);
                               }
                               return sink.write(body->data() + offset,
                                                 std::min<std::size_t>(64 * 1024, body->size() - offset));
                             });
  });

  const std::string url = std::string("https://") + kFileHost + c.url_path;
  // The catalogue's size is 100 bytes off: within the tolerance, and the total
  // must come from the response's length.
  const std::size_t size = body->size() - 100;
  server_->page("app.pelto.test", "/app/lumvar-desktop",
                catalogue_page("document.cookie = " +
                               js_text(std::string(kPass) + "; domain=pelto.test; path=/; secure") +
                               ";\n"
                               "lumvar({op: 'install', key: 'tool', url: " +
                               js_text(url) + ", size: " + std::to_string(size) +
                               ", kind: 'exe'});\n"
                               "ended('tool').then(done);\n"));

  launch({kCatalogueAddress}, world.env());
  auto done = server_->wait_report(is_done, 60s);
  ASSERT_TRUE(done) << "the install never ended";

  expect_activation_hello(*done);
  const auto job = job_replies(*done, "tool");
  // downloading, progress..., verifying, installing, the end.
  ASSERT_GE(job.size(), 6u) << done->dump();
  EXPECT_EQ(job[0]["data"], state("tool", "downloading"));
  EXPECT_EQ(job[0]["keys"], keys({"peltoLumvarReply", "op", "key", "state"}));
  std::size_t i = 1;
  while (i < job.size() && job[i]["data"]["op"] == "progress") ++i;
  const std::size_t progress_count = i - 1;
  ASSERT_GE(progress_count, 2u) << "no progress before the final one: " << done->dump();
  double last_received = 0;
  for (std::size_t p = 1; p < i; ++p) {
    const auto& d = job[p]["data"];
    EXPECT_EQ(job[p]["keys"], keys({"peltoLumvarReply", "op", "key", "received", "total", "rate"}));
    EXPECT_EQ(d["key"], "tool");
    EXPECT_GE(d["received"].get<double>(), last_received);
    last_received = d["received"].get<double>();
    EXPECT_EQ(d["total"], body->size()) << d.dump();
    if (p + 1 < i) {
      EXPECT_GT(d["rate"].get<double>(), 0) << d.dump();
    }
  }
  EXPECT_EQ(job[i - 1]["data"], json({{"peltoLumvarReply", 1},
                                      {"op", "progress"},
                                      {"key", "tool"},
                                      {"received", body->size()},
                                      {"total", body->size()},
                                      {"rate", 0}}));
  ASSERT_EQ(job.size(), i + 3) << done->dump();
  EXPECT_EQ(job[i]["data"], state("tool", "verifying"));
  EXPECT_EQ(job[i + 1]["data"], state("tool", "installing"));
  if (c.exit_code == 0) {
    auto installed = state("tool", "installed");
    installed["path"] = "";
    EXPECT_EQ(job[i + 2]["data"], installed);
    EXPECT_EQ(job[i + 2]["keys"], keys({"peltoLumvarReply", "op", "key", "state", "path"}));
  } else {
    EXPECT_EQ(job[i + 2]["data"], ended("tool", "failed", "installer exit " + std::to_string(c.exit_code)));
    EXPECT_EQ(job[i + 2]["keys"], keys({"peltoLumvarReply", "op", "key", "state", "reason"}));
  }

  // The installer ran once, silently, on the whole download, and is gone.
  const std::string path = installer_path.string();
  const std::vector<std::string> args =
      c.msi ? std::vector<std::string>{"/C", "start", "", "/wait", "msiexec", "/i", path, "/qn"}
            : std::vector<std::string>{"/C", "start", "", "/wait", path, "/S"};
  EXPECT_EQ(world.runs("cmd"), std::vector<std::vector<std::string>>{args});
  EXPECT_TRUE(read_file(world.tools() / "installer-seen") == *body)
      << "cmd was not handed the whole download";
  EXPECT_EQ(world.leftovers(), std::vector<std::string>{});

  // The one request carried the cookie that the page had set.
  std::lock_guard lock(*cookies_mutex);
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_NE((*cookies)[0].find(kPass), std::string::npos) << (*cookies)[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueInstall,
    ::testing::Values(
        // The last segment is decoded and cleaned: "Pelto Setup.exe" becomes PeltoSetup.exe.
        InstallCase{"ExeSucceeds", "/files/Pelto%20Setup.exe?v=2", "/files/Pelto Setup.exe", "PeltoSetup.exe",
                    false, 0},
        InstallCase{"ExeFails", "/files/Setup.exe", "/files/Setup.exe", "Setup.exe", false, 2},
        // The name decides, whatever its case.
        InstallCase{"MsiSucceeds", "/files/Tool.MSI", "/files/Tool.MSI", "Tool.MSI", true, 0}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------

using Catalogue = E2eTest;

// Downloads that cannot be installed end with their state and reason, and
// leave nothing in the catalogue folder.
TEST_F(Catalogue, FailedDownloadsEndWithTheirReasonAndLeaveNoFile) {
  World world("failures");
  world.fake("cmd", "exit 0");
  server_->handle(kFileHost, "/files/Missing.exe", [](const httplib::Request&, httplib::Response& res) {
    allow_the_catalogue(res);
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  // This page has set no pass cookie.
  server_->handle(kFileHost, "/files/Locked.exe", [](const httplib::Request& req, httplib::Response& res) {
    allow_the_catalogue(res);
    if (has_pass(req)) {
      res.set_content("MZ", "application/octet-stream");
    } else {
      res.status = 403;
      res.set_content("no pass", "text/plain");
    }
  });
  // Downloaded whole, then found to be far from the catalogue's size.
  const auto small = std::make_shared<const std::string>(random_bytes(10000, 3));
  server_->handle(kFileHost, "/files/Small.exe", [small](const httplib::Request&, httplib::Response& res) {
    allow_the_catalogue(res);
    res.set_content(*small, "application/octet-stream");
  });

  struct Case {
    const char* key;
    const char* url;
    int size;
    bool downloads;  // whether it gets as far as "downloading"
    bool verifies;   // and as far as "verifying"
    const char* reason;
  };
  const Case cases[] = {
      {"missing", "https://www.pelto.test/files/Missing.exe", 0, true, false, "download 404"},
      {"locked", "https://www.pelto.test/files/Locked.exe", 0, true, false, "download 403"},
      {"short", "https://www.pelto.test/files/Small.exe", 20000, true, true,
       "size differs from the catalogue"},
      {"foreign", "https://foreign.test/files/App.exe", 0, false, false, "not a Pelto address"},
      {"plain", "http://www.pelto.test/files/App.exe", 0, false, false, "not a Pelto address"},
      {"port", "https://www.pelto.test:443/files/App.exe", 0, false, false, "not a Pelto address"},
  };
  // One job after the other: the shell has one catalogue slot.
  std::string js = "var cases = [";
  for (const auto& c : cases) {
    js += "{key: " + js_text(c.key) + ", url: " + js_text(c.url) + ", size: " + std::to_string(c.size) + "},";
  }
  js +=
      "];\n"
      "(function next(i) {\n"
      "  if (i === cases.length) return done();\n"
      "  lumvar({op: 'install', key: cases[i].key, url: cases[i].url, size: cases[i].size});\n"
      "  ended(cases[i].key).then(function () { next(i + 1); });\n"
      "})(0);\n";
  server_->page("app.pelto.test", "/app/lumvar-desktop", catalogue_page(js));

  launch({kCatalogueAddress}, world.env());
  auto done = server_->wait_report(is_done, 60s);
  ASSERT_TRUE(done) << "the jobs never all ended";
  expect_activation_hello(*done);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<json> expected;
    if (c.downloads) expected.push_back(state(c.key, "downloading"));
    if (c.verifies) {
      expected.push_back({{"peltoLumvarReply", 1},
                          {"op", "progress"},
                          {"key", c.key},
                          {"received", small->size()},
                          {"total", small->size()},
                          {"rate", 0}});
      expected.push_back(state(c.key, "verifying"));
    }
    expected.push_back(ended(c.key, "failed", c.reason));
    std::vector<json> seen;
    for (const auto& r : job_replies(*done, c.key)) {
      // Only the final progress is certain (rate 0); a paced one may come before it.
      if (r["data"]["op"] == "progress" && r["data"]["rate"] != 0) continue;
      seen.push_back(r["data"]);
    }
    EXPECT_EQ(seen, expected);
  }
  // The refused addresses were never fetched.
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request.find("/files/App.exe"), std::string::npos) << request;
  }
  EXPECT_EQ(world.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(world.runs("cmd").size(), 0u);
}

// A cancel while the server still holds the body open: the job ends
// "cancelled" and the partial file, which had reached the folder, is deleted.
TEST_F(Catalogue, ACancelMidDownloadEndsCancelledAndDeletesThePartialFile) {
  World world("cancel");
  world.fake("cmd", "exit 0");
  const fs::path partial = world.folder() / "Held.exe";
  GateOpener cancel_now;
  GateOpener release_body;

  // 3 MiB of 4 MiB, then nothing until the test has finished: the bridge has
  // flushed 2 MiB into the file and waits for the next piece.
  const auto body = std::make_shared<const std::string>(random_bytes(4 * kMiB, 7));
  server_->handle(kFileHost, "/files/Held.exe",
                  [body, gate = release_body.gate](const httplib::Request&, httplib::Response& res) {
                    allow_the_catalogue(res);
                    res.set_content_provider(
                        body->size(), "application/octet-stream",
                        [body, gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                          if (offset == 0) return sink.write(body->data(), 3 * kMiB);
                          gate->wait(120s);
                          return false;
                        });
                  });
  // The page asks this once it has started the install; the answer comes
  // when the test has seen the partial file.
  server_->handle("app.pelto.test", "/cancel-now",
                  [gate = cancel_now.gate](const httplib::Request&, httplib::Response& res) {
                    gate->wait(60s);
                    res.set_content("go", "text/plain");
                  });
  server_->page(
      "app.pelto.test", "/app/lumvar-desktop",
      catalogue_page("lumvar({op: 'install', key: 'held', url: 'https://www.pelto.test/files/Held.exe',"
                     " size: " +
                     std::to_string(body->size()) +
                     "});\n"
                     "fetch('/cancel-now').then(function (r) { return r.text(); }).then(function () {\n"
                     "  lumvar({op: 'cancel', key: 'held'});\n"
                     "});\n"
                     "ended('held').then(done);\n"));

  launch({kCatalogueAddress}, world.env());
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        const auto length = fs::file_size(partial, ec);
        return !ec && length >= 2 * kMiB;
      },
      60s))
      << "the first 2 MiB never reached the catalogue folder";
  cancel_now.gate->open();

  auto done = server_->wait_report(is_done, 60s);
  ASSERT_TRUE(done) << "the cancelled job never ended";
  expect_activation_hello(*done);
  const auto job = job_replies(*done, "held");
  ASSERT_GE(job.size(), 2u) << done->dump();
  EXPECT_EQ(job.front()["data"], state("held", "downloading"));
  const auto& last = job.back();
  EXPECT_EQ(last["keys"], keys({"peltoLumvarReply", "op", "key", "state", "reason"}));
  EXPECT_EQ(last["data"]["state"], "cancelled") << done->dump();
  EXPECT_TRUE(last["data"]["reason"].is_string() && !last["data"]["reason"].get<std::string>().empty())
      << last.dump();
  // Nothing but progress in between: no verifying, no install.
  for (std::size_t i = 1; i + 1 < job.size(); ++i)
    EXPECT_EQ(job[i]["data"]["op"], "progress") << job[i].dump();
  EXPECT_EQ(world.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(world.runs("cmd").size(), 0u);
}

// The listing and the launch answer through the bridge: with no "powershell" the
// list is empty; a path without the maker's name is refused, one that names it
// but does not exist is not installed, and a program folder of the platform is
// handed to "explorer.exe" as its first program.
TEST_F(Catalogue, ListingAndLaunchAnswerThroughTheBridge) {
  World world("listing");
  world.fake("explorer.exe", "exit 0");
  const fs::path programs = world.tmp() / "Pelto Apps";
  fs::create_directories(programs);
  for (const char* name : {"uninstall.exe", "Unins000.exe", "app.exe", "App.exe"})
    std::ofstream(programs / name) << "MZ";
  // A program without the maker's name, which a NUL would hide from the system.
  const fs::path tool = world.tmp() / "tool.sh";
  std::ofstream(tool) << "#!/bin/sh\n";

  const std::string js =
      "lumvar({op: 'hello'});\n"
      "lumvar({op: 'installed', id: 'list'});\n"
      "lumvar({op: 'launch', id: 'foreign', path: '/usr/bin/env'});\n"
      "lumvar({op: 'launch', id: 'missing', path: '\"/opt/Pelto/Nowhere/App.exe\"'});\n"
      "lumvar({op: 'launch', id: 'folder', path: " +
      js_text("\"" + programs.string() + "\"") +
      "});\n"
      "lumvar({op: 'launch', id: 'nul', path: " +
      js_text(tool.string()) +
      " + '\\u0000pelto'});\n"
      "Promise.all(['list', 'foreign', 'missing', 'folder', 'nul'].map(function (id) {\n"
      "  return seen(function (d) { return d.id === id; });\n"
      "}).concat([seen(function (d) { return d.op === 'hello'; }, 2)])).then(done);\n";
  server_->page("app.pelto.test", "/app/lumvar-desktop", catalogue_page(js));

  ASSERT_FALSE(on_path(world.search_path(), "powershell")) << "the listing needs powershell absent";
  launch({kCatalogueAddress}, world.env());
  auto done = server_->wait_report(is_done, 60s);
  ASSERT_TRUE(done) << "the bridge never answered them all";
  expect_activation_hello(*done);

  std::map<std::string, json> by_id;
  int hellos = 0;
  for (const auto& r : replies_of(*done)) {
    if (r["data"]["op"] == "hello") ++hellos;
    if (r["data"].contains("id")) by_id[r["data"]["id"].get<std::string>()] = r;
  }
  EXPECT_EQ(hellos, 2) << "one at the start and one for the page's hello";
  EXPECT_EQ(by_id["list"]["data"],
            json({{"peltoLumvarReply", 1}, {"op", "installed"}, {"id", "list"}, {"apps", json::array()}}));
  EXPECT_EQ(by_id["list"]["keys"], keys({"peltoLumvarReply", "op", "id", "apps"}));
  EXPECT_EQ(by_id["foreign"]["data"], json({{"peltoLumvarReply", 1},
                                            {"op", "launched"},
                                            {"id", "foreign"},
                                            {"error", "not a Pelto program"}}));
  EXPECT_EQ(by_id["foreign"]["keys"], keys({"peltoLumvarReply", "op", "id", "error"}));
  EXPECT_EQ(
      by_id["missing"]["data"],
      json({{"peltoLumvarReply", 1}, {"op", "launched"}, {"id", "missing"}, {"error", "not installed"}}));
  EXPECT_EQ(by_id["folder"]["data"], json({{"peltoLumvarReply", 1}, {"op", "launched"}, {"id", "folder"}}));
  EXPECT_EQ(by_id["nul"]["data"],
            json({{"peltoLumvarReply", 1}, {"op", "launched"}, {"id", "nul"}, {"error", "not installed"}}));

  // "explorer.exe" is not waited for: its record comes when it has run.
  const std::vector<std::vector<std::string>> started{{(programs / "App.exe").string()}};
  EXPECT_TRUE(eventually([&] { return world.runs("explorer.exe") == started; }, 10s))
      << testing::PrintToString(world.runs("explorer.exe"));
}

// The shell's own update while a catalogue installer still runs: the update's
// exit ends the process at its delay with code 0. The catalogue's installer (a
// recording "cmd" that runs until the test lets it end) is not waited for; it
// runs on as a process of its own, and so does the update.
TEST_F(Catalogue, AnUpdateEndsTheProcessAtItsDelayWhileACatalogueInstallerRuns) {
  World world("update-exit");
  const fs::path started = world.tools() / "installer-started";
  const fs::path may_end = world.tools() / "installer-may-end";
  const fs::path ended = world.tools() / "installer-ended";
  world.fake("cmd", ": > '" + started.string() +
                        "'\n"
                        "i=0\n"
                        "while [ ! -e '" +
                        may_end.string() +
                        "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
                        ": > '" +
                        ended.string() + "'\nexit 0");
  const fs::path update_ran = world.tmp() / "update-ran";
  server_->page("app.pelto.test", "/files/Pelto-Update.AppImage",
                "#!/bin/sh\necho ran > '" + update_ran.string() + "'\n", "application/octet-stream");
  server_->handle(kFileHost, "/files/Long.exe", [](const httplib::Request&, httplib::Response& res) {
    allow_the_catalogue(res);
    res.set_content("MZ", "application/octet-stream");
  });
  // Answered once the test has seen the catalogue's installer start.
  GateOpener update_now;
  server_->handle("app.pelto.test", "/update-now",
                  [gate = update_now.gate](const httplib::Request&, httplib::Response& res) {
                    gate->wait(60s);
                    res.set_content("go", "text/plain");
                  });
  server_->page("app.pelto.test", "/app/lumvar-desktop", catalogue_page(R"JS(
var S = window.__PELTO_SHELL__;
lumvar({op: 'install', key: 'long', url: 'https://www.pelto.test/files/Long.exe'});
seen(function (d) { return d.op === 'state' && d.key === 'long' && d.state === 'installing'; })
  .then(function () { return fetch('/update-now'); })
  .then(function (r) { return r.text(); })
  .then(function () { return fetch('/files/Pelto-Update.AppImage'); })
  .then(function (r) { return r.arrayBuffer(); })
  .then(function (buffer) {
    var bytes = new Uint8Array(buffer);
    return S.invoke('pelto_update_begin', {filename: 'Pelto-Update.AppImage', total: bytes.length})
      .then(function () {
        return S.invoke('pelto_update_chunk', {data: btoa(String.fromCharCode.apply(null, bytes))});
      })
      .then(function () { return S.invoke('pelto_update_install'); });
  })
  .then(function (path) { report({kind: 'update', ok: true, value: path}); },
        function (e) { report({kind: 'update', ok: false, value: String(e)}); });
)JS"));

  auto& app = launch({kCatalogueAddress}, world.env());
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 60s)) << "the catalogue's installer never ran";
  update_now.gate->open();
  auto update = server_->wait_report([](const json& r) { return r.value("kind", "") == "update"; }, 60s);
  ASSERT_TRUE(update) << "the update never answered";
  EXPECT_EQ((*update)["ok"], true) << update->dump();
  EXPECT_EQ((*update)["value"], (world.tmp() / "pelto-update" / "Pelto-Update.AppImage").string());

  // About 0.9 seconds after the answer; the catalogue's installer would run for
  // two minutes yet.
  EXPECT_EQ(app.wait_exit(20s), 0) << "the process waited for the catalogue's installer";
  EXPECT_FALSE(fs::exists(ended)) << "the process ended only after the catalogue's installer";
  std::ofstream(may_end).close();
  EXPECT_TRUE(eventually([&] { return fs::exists(ended); }, 10s))
      << "the catalogue's installer did not run on";
  EXPECT_TRUE(eventually([&] { return read_file(update_ran) == "ran\n"; }, 10s)) << read_file(update_ran);
}

}  // namespace
}  // namespace pelto::e2e
