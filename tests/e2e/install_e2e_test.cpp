// The shell as a user installs it: the build installed into a prefix that is then
// moved, and the Debian package unpacked, each run end to end against the test
// servers; the package's control data; the desktop entry against the real window.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace pelto::e2e {
namespace {

namespace fs = std::filesystem;

const char* kPanelPath = "/app/amber-tide-relay";
const std::string kProgram = "pelto-amber-tide-relay";
const std::string kDesktopFile = "io.pelto.desktop.amber-tide-relay.desktop";
// The extension alone in a folder of its own under the library folder.
const std::string kExtension =
    std::string(PELTO_INSTALL_LIBDIR) + "/pelto-amber-tide-relay/libpelto-shell-web-extension.so";

struct Output {
  int status = -1;
  std::string text;
};

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command with its output and errors captured.
Output run(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& arg : argv) command += shell_quoted(arg) + " ";
  command += "</dev/null 2>&1";
  Output out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    out.text = "cannot start " + argv.front();
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  const auto last = text.find_last_not_of(" \t\n");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file of a tree (not its folders), relative to its root.
std::set<std::string> files_of(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(read_file(file));
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
    } else if (const auto eq = line.find('='); in_group && eq != std::string::npos) {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return keys;
}

// The fields of a control file ("Key: value" lines; continuation lines begin
// with a space).
std::map<std::string, std::string> control_fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == ' ' && !last.empty()) {
      fields[last] += "\n" + line;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      last = line.substr(0, colon);
      fields[last] = trimmed(line.substr(colon + 1));
    }
  }
  return fields;
}

// The package names of a Depends field, alternatives included, without their
// version constraints.
std::set<std::string> dependency_names(const std::string& depends) {
  std::set<std::string> names;
  std::string item;
  std::istringstream in(depends);
  while (std::getline(in, item, ',')) {
    std::istringstream alternatives(item);
    std::string alternative;
    while (std::getline(alternatives, alternative, '|')) {
      alternative = trimmed(alternative);
      names.insert(alternative.substr(0, alternative.find_first_of(" (:")));
    }
  }
  return names;
}

// The files named like the shell's web process extension that the processes of
// this process group have mapped: the program and its web processes.
std::set<std::string> mapped_extensions(int group) {
  std::set<std::string> mapped;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything but ends at the last ')'.
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    int pgrp = 0;
    if (!(fields >> state >> parent >> pgrp) || pgrp != group) continue;
    std::istringstream maps(read_file(entry.path() / "maps"));
    std::string line;
    while (std::getline(maps, line)) {
      const auto slash = line.find('/');
      if (slash != std::string::npos && line.find("pelto-shell-web-extension", slash) != std::string::npos)
        mapped.insert(line.substr(slash));
    }
  }
  return mapped;
}

// A panel page that reports its boot and first paint, and the answer of one
// command's round trip.
std::string panel_page() {
  return report_page(
      "var S=window.__PELTO_SHELL__;if(S){S.invoke('plugin:app|version').then("
      "function(v){report({kind:'version',ok:true,value:v});},"
      "function(e){report({kind:'version',ok:false,value:String(e)});});}");
}

class Installed : public E2eTest {
 protected:
  // A folder of this test's own in the sandbox's scratch folder, which the
  // sandbox's other tests share: gone again after the test.
  fs::path scratch(const std::string& name) {
    if (own_.empty()) {
      const char* root = std::getenv("PELTO_E2E_ROOT");
      EXPECT_NE(root, nullptr) << "run inside sandbox.sh";
      std::string pattern = (fs::path(root ? root : "/nonexistent") / "installed.XXXXXX").string();
      if (::mkdtemp(pattern.data())) own_ = pattern;
      EXPECT_FALSE(own_.empty()) << "cannot make " << pattern;
    }
    return own_ / name;
  }
  void TearDown() override {
    E2eTest::TearDown();
    std::error_code ignored;
    if (!own_.empty()) fs::remove_all(own_, ignored);
  }

  // Checks an installed tree under `prefix` and runs its program end to end: its
  // desktop entry, the panel's first paint, one command's round trip, its window
  // against the entry, and the web process extension it loaded, which must be
  // the tree's own. Returns the version that the page was answered.
  std::string check_runs(const fs::path& prefix) {
    const fs::path entry_file = prefix / "share/applications" / kDesktopFile;
    const Output valid = run({"desktop-file-validate", entry_file.string()});
    EXPECT_EQ(valid.status, 0) << valid.text;
    auto entry = desktop_entry(entry_file);
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["Exec"], kProgram);
    EXPECT_EQ(entry.count("Icon"), 0u) << "the configuration has no application icon";

    server_->page("app.pelto.test", kPanelPath, panel_page());
    program_ = (prefix / "bin" / kProgram).string();
    auto& app = launch();
    auto boot = wait_boot("https://app.pelto.test/");
    if (!boot) {
      ADD_FAILURE() << "the installed program's page never reported:\n"
                    << read_file(artifacts_dir() + "/" + test_name() + ".log");
      return {};
    }
    EXPECT_EQ((*boot)["href"], kStartAddress);
    EXPECT_EQ((*boot)["shell"], "object");
    EXPECT_TRUE(server_->wait_report([](const nlohmann::json& r) {
      return r.value("kind", "") == "painted";
    })) << "no first paint of the panel";
    auto version =
        server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "version"; });
    if (!version) {
      ADD_FAILURE() << "the command's round trip never ended";
      return {};
    }
    EXPECT_EQ((*version)["ok"], true) << version->dump();

    auto window = x_->wait_window(app.pid());
    if (!window) {
      ADD_FAILURE() << "no window of the installed program";
      return {};
    }
    const std::string wm_class = x_->wm_class(*window);
    EXPECT_EQ(wm_class.substr(wm_class.find('/') + 1), entry["StartupWMClass"]) << wm_class;
    EXPECT_TRUE(eventually([&] { return x_->title(*window) == entry["Name"]; }))
        << "title " << x_->title(*window) << ", entry's name " << entry["Name"];

    std::error_code error;
    const std::string own = fs::canonical(prefix / kExtension, error).string();
    const auto mapped = mapped_extensions(app.pid());
    EXPECT_EQ(mapped, std::set<std::string>{own}) << "the extension loaded is not the tree's own";
    return (*version)["value"].is_string() ? (*version)["value"].get<std::string>() : std::string();
  }

 private:
  fs::path own_;
};

TEST_F(Installed, MovedInstallTreeRunsEndToEndAndNamesItsMissingExtension) {
  const fs::path staged = scratch("staged");
  const fs::path moved = scratch("elsewhere") / "tree";
  const Output installed =
      run({PELTO_CMAKE_COMMAND, "--install", PELTO_BUILD_DIR, "--prefix", staged.string()});
  ASSERT_EQ(installed.status, 0) << installed.text;
  fs::create_directories(moved.parent_path());
  fs::rename(staged, moved);

  EXPECT_EQ(files_of(moved),
            (std::set<std::string>{"bin/" + kProgram, kExtension, "share/applications/" + kDesktopFile}));
  EXPECT_EQ(check_runs(moved), "1.0.0");

  // Without its extension the tree's program says which file it misses, and
  // takes no other.
  app_.reset();
  fs::remove(moved / kExtension);
  auto& app = launch();
  const auto code = app.wait_exit(20s);
  ASSERT_TRUE(code) << "the program went on without its extension";
  EXPECT_NE(*code, 0);
  const std::string log = read_file(artifacts_dir() + "/" + test_name() + ".log");
  EXPECT_NE(log.find("the shell's web process extension is missing: " + (moved / kExtension).string()),
            std::string::npos)
      << log;
}

TEST_F(Installed, DebianPackageDeclaresItsDependenciesAndUnpacksToATreeThatRuns) {
  const fs::path out = scratch("package");
  const Output made = run({PELTO_CPACK_COMMAND, "-G", "DEB", "--config",
                           std::string(PELTO_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.string()});
  ASSERT_EQ(made.status, 0) << made.text;
  std::vector<fs::path> packages;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") packages.push_back(entry.path());
  }
  ASSERT_EQ(packages.size(), 1u) << made.text;
  const std::string deb = packages.front().string();

  const Output control = run({"dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(control.status, 0) << control.text;
  auto fields = control_fields(control.text);
  EXPECT_EQ(fields["Package"], kProgram);
  EXPECT_EQ(fields["Architecture"], trimmed(run({"dpkg", "--print-architecture"}).text));
  // The libraries it links, found by dpkg-shlibdeps, and libcurl, which it opens
  // at run time.
  const auto depends = dependency_names(fields["Depends"]);
  for (const char* name : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libsecret-1-0", "libcurl4"})
    EXPECT_EQ(depends.count(name), 1u) << name << " missing from Depends: " << fields["Depends"];

  const fs::path root = out / "root";
  const Output unpacked = run({"dpkg-deb", "-x", deb, root.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.text;
  // The program, its extension and its desktop entry, and no test program.
  EXPECT_EQ(files_of(root), (std::set<std::string>{"usr/bin/" + kProgram, "usr/" + kExtension,
                                                   "usr/share/applications/" + kDesktopFile}));
  // The package's version is the one that the program tells its pages.
  EXPECT_EQ(check_runs(root / "usr"), fields["Version"]);
}

}  // namespace
}  // namespace pelto::e2e
