// The injected page script in the real webview: speech messages of the page reach
// the speech tool (a recording fake of it here), and the scope guard returns a
// window that has drifted onto the launcher entry page to its panel.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace pelto::e2e {
namespace {

namespace fs = std::filesystem;

const char* kPanelPath = "/app/amber-tide-relay";
const char* kEnd = "<end>";

using Record = std::vector<std::string>;

// A folder put first on the program's search path with a recording `which` and,
// optionally, a recording `spd-say`. Both append one record to the log: the
// program's name, its arguments one a line, then an end marker.
class FakeTools {
 public:
  FakeTools(const std::string& name, bool with_speech_tool) {
    const char* root = std::getenv("PELTO_E2E_ROOT");
    dir_ = fs::path(root ? root : fs::temp_directory_path().string()) / ("tools-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = (dir_ / "calls.log").string();
    // The record is built first and written at once, so that a detached
    // speaking run never interleaves with another call.
    const std::string record =
        "rec=\"$(basename \"$0\")\n\"\nfor a in \"$@\"; do rec=\"$rec$a\n\"; done\n"
        "printf '%s" +
        std::string(kEnd) + "\\n' \"$rec\" >>'" + log_ + "'\n";
    write_script("which", "#!/bin/sh\n" + record + "[ \"$1\" = spd-say ] && [ -x '" + (dir_ / "spd-say").string() +
                              "' ] && exit 0\nexit 1\n");
    if (with_speech_tool) write_script("spd-say", "#!/bin/sh\n" + record + "exit 0\n");
  }

  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  std::vector<Record> records() const {
    std::ifstream in(log_);
    std::vector<Record> out;
    Record current;
    for (std::string line; std::getline(in, line);) {
      if (line == kEnd) {
        out.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }

 private:
  void write_script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
  }

  fs::path dir_;
  std::string log_;
};

std::string dump(const std::vector<Record>& records) {
  std::ostringstream out;
  for (const auto& r : records) out << testing::PrintToString(r) << "\n";
  return out.str();
}

bool is_kind(const nlohmann::json& r, const char* kind) { return r.value("kind", "") == kind; }

// Page-side helpers: post to this window and wait for a message of a type.
const char* kMessageHelpers =
    "function post(m){window.postMessage(m,'*');}\n"
    "function after(type,fn){addEventListener('message',function h(e){"
    "if(e.data&&e.data.type===type){removeEventListener('message',h);fn(e);}});}\n"
    "var pongs=0;addEventListener('message',function(e){if(e.data&&e.data.type==='pelto.tts.pong')pongs++;});\n";

TEST_F(PageScript, SpeechMessagesReachTheSpeechTool) {
  FakeTools tools("speech", true);
  // The panel first sends what must be dropped (a stop before any probe, a
  // blank text, a speak from a foreign site framed in the page), then a ping,
  // and once the pong is there a speak and a stop.
  const std::string panel_js = std::string(kMessageHelpers) +
                               "post({type:'pelto.tts.stop'});\n"
                               "post({type:'pelto.tts.speak',text:'   \\t ',lang:'en',rate:1});\n"
                               "after('frame.done',function(){\n"
                               "  after('pelto.tts.pong',function(e){\n"
                               "    report({kind:'pong',origin:e.origin});\n"
                               "    post({type:'pelto.tts.speak',text:'salam',lang:'fa-IR',rate:1.5});\n"
                               "    post({type:'pelto.tts.stop'});\n"
                               "    report({kind:'sent'});\n"
                               "  });\n"
                               "  post({type:'pelto.tts.ping'});\n"
                               "});\n"
                               "document.addEventListener('DOMContentLoaded',function(){"
                               "var f=document.createElement('iframe');f.src='https://foreign.test/frame';"
                               "document.body.appendChild(f);});\n";
  server_->page("app.pelto.test", kPanelPath, report_page(panel_js));
  // Messages from one window arrive in the order posted: "frame.done" comes
  // after the frame's speak has been dispatched (and dropped).
  server_->page("foreign.test", "/frame",
                "<!doctype html><html><head>" +
                    report_script("parent.postMessage({type:'pelto.tts.speak',text:'foreign',lang:'en'},'*');"
                                  "parent.postMessage({type:'pelto.tts.stop'},'*');"
                                  "parent.postMessage({type:'frame.done'},'*');"
                                  "report({kind:'frame-posted'});") +
                    "</head><body>frame</body></html>");
  launch({}, tools.env());

  ASSERT_TRUE(server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "frame-posted"); }))
      << "the foreign frame never ran";
  auto pong = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "pong"); });
  ASSERT_TRUE(pong) << "no pong although the speech tool exists; calls:\n" << dump(tools.records());
  EXPECT_EQ((*pong)["origin"], "https://app.pelto.test");
  ASSERT_TRUE(server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "sent"); }));

  const Record which{"which", "spd-say"};
  const Record cancel{"spd-say", "-C"};
  const Record speak{"spd-say", "-r", "50", "-l", "fa", "--", "salam"};
  // The closing stop's "-C" is the last call the shell waits for; the speaking
  // run is detached and may land on either side of that stop's calls.
  std::vector<Record> records;
  EXPECT_TRUE(eventually(
      [&] {
        records = tools.records();
        return records.size() >= 6 && std::count(records.begin(), records.end(), speak) == 1;
      },
      15s))
      << dump(records);
  const auto spoken = std::find(records.begin(), records.end(), speak);
  ASSERT_NE(spoken, records.end()) << dump(records);
  // Before the speaking run: the one probe, the speak's own look-up and its "-C".
  const std::vector<Record> before_speech(records.begin(), spoken);
  ASSERT_GE(before_speech.size(), 3u) << dump(records);
  EXPECT_EQ(std::vector<Record>(before_speech.begin(), before_speech.begin() + 3),
            (std::vector<Record>{which, which, cancel}))
      << "the dropped messages must not reach the shell:\n"
      << dump(records);
  std::vector<Record> rest(records.begin(), spoken);
  rest.insert(rest.end(), spoken + 1, records.end());
  EXPECT_EQ(rest, (std::vector<Record>{which, which, cancel, which, cancel})) << dump(records);
}

TEST_F(PageScript, NoPongWithoutTheSpeechTool) {
  FakeTools tools("none", false);
  // After the ping, the page asks the shell itself; the bridge's probe was
  // answered before that second call, so a pong, if any, is posted before the
  // marker that the page posts once its own answer is in.
  const std::string panel_js = std::string(kMessageHelpers) +
                               "post({type:'pelto.tts.ping'});\n"
                               "post({type:'pelto.tts.speak',text:'salam'});\n"
                               "setTimeout(function(){\n"
                               "  window.__PELTO_SHELL__.invoke('tts_available',{}).then(function(v){\n"
                               "    after('marker',function(){report({kind:'ping-result',pongs:pongs,available:v});});\n"
                               "    post({type:'marker'});\n"
                               "  },function(e){report({kind:'ping-result',error:String(e)});});\n"
                               "},0);\n";
  server_->page("app.pelto.test", kPanelPath, report_page(panel_js));
  launch({}, tools.env());
  auto result = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "ping-result"); });
  ASSERT_TRUE(result) << "the page never reported";
  EXPECT_EQ((*result)["available"], false) << result->dump();
  EXPECT_EQ((*result)["pongs"], 0) << result->dump();
  // One look for the tool per process, and nothing spoken.
  EXPECT_EQ(tools.records(), (std::vector<Record>{{"which", "spd-say"}})) << dump(tools.records());
}

@@GUARD@@
}  // namespace
}  // namespace pelto::e2e
