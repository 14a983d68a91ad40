// The injected page script in the real webview: speech messages of the page reach
// the speech tool (a recording fake of it here), and the scope guard returns a
// window that has drifted onto the launcher entry page to its panel.
#include <sys/stat.h>

#include <algorithm>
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

using PageScript = E2eTest;

using Record = std::vector<std::string>;

// A folder put first on the program's search path with a recording `which` and,
// optionally, a recording `spd-say`. Both append one record to the log: the
// program's name, its arguments one a line, then an end marker.
class FakeTools {
 public:
  // `tool_body` is the fake tool's shell text after its record.
  FakeTools(const std::string& name, bool with_speech_tool, const std::string& tool_body = "exit 0\n") {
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
    write_script("which", "#!/bin/sh\n" + record + "[ \"$1\" = spd-say ] && [ -x '" +
                              (dir_ / "spd-say").string() + "' ] && exit 0\nexit 1\n");
    if (with_speech_tool) write_script("spd-say", "#!/bin/sh\n" + record + tool_body);
  }

  const fs::path& dir() const { return dir_; }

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
    "var pongs=0;\n"
    "addEventListener('message',function(e){if(e.data&&e.data.type==='pelto.tts.pong')pongs++;});\n";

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
  // Spoken after its own look-up and "-C", which follow the one probe.
  EXPECT_GE(spoken - records.begin(), 3) << dump(records);
  std::vector<Record> rest(records.begin(), spoken);
  rest.insert(rest.end(), spoken + 1, records.end());
  // Nothing of the dropped messages reached the shell: one probe, the speak,
  // the stop that followed it.
  EXPECT_EQ(rest, (std::vector<Record>{which, which, cancel, which, cancel})) << dump(records);
}

TEST_F(PageScript, NoPongWithoutTheSpeechTool) {
  FakeTools tools("none", false);
  // The bridge's listener comes first, so its probe reaches the shell before
  // the page's own question, which the page asks when it sees its ping. A pong,
  // if any, is then posted before the marker that follows the page's answer.
  const std::string panel_js =
      std::string(kMessageHelpers) +
      "after('pelto.tts.ping',function(){\n"
      "  post({type:'pelto.tts.speak',text:'salam'});\n"
      "  window.__PELTO_SHELL__.invoke('tts_available',{}).then(function(v){\n"
      "    after('marker',function(){report({kind:'ping-result',pongs:pongs,available:v});});\n"
      "    post({type:'marker'});\n"
      "  },function(e){report({kind:'ping-result',error:String(e)});});\n"
      "});\n"
      "post({type:'pelto.tts.ping'});\n";
  server_->page("app.pelto.test", kPanelPath, report_page(panel_js));
  launch({}, tools.env());
  auto result = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "ping-result"); });
  ASSERT_TRUE(result) << "the page never reported";
  EXPECT_EQ((*result)["available"], false) << result->dump();
  EXPECT_EQ((*result)["pongs"], 0) << result->dump();
  // One look for the tool per process, and nothing spoken.
  EXPECT_EQ(tools.records(), (std::vector<Record>{{"which", "spd-say"}})) << dump(tools.records());
}

// A speech service that hangs makes the tool's "-C" run hang. The shell gives
// that run up: the speak still starts the speaking run and answers, and the
// window's next command is answered too.
TEST_F(PageScript, AHangingSpeechToolDoesNotHoldTheWindow) {
  const std::string hang = "if [ \"$1\" = -C ]; then trap '' TERM; exec sleep 1000; fi\nexit 0\n";
  FakeTools tools("hanging", true, hang);
  const std::string panel_js =
      "var shell=window.__PELTO_SHELL__;\n"
      "shell.invoke('tts_speak',{text:'salam'}).then(function(v){\n"
      "  report({kind:'spoken',value:v});\n"
      "  return shell.invoke('tts_available',{});\n"
      "}).then(function(v){report({kind:'next',available:v});},\n"
      "function(e){report({kind:'failed',error:String(e)});});\n";
  server_->page("app.pelto.test", kPanelPath, report_page(panel_js));
  launch({}, tools.env());
  auto spoken = server_->wait_report(
      [](const nlohmann::json& r) { return is_kind(r, "spoken") || is_kind(r, "failed"); });
  ASSERT_TRUE(spoken) << "the speak call never answered; calls:\n" << dump(tools.records());
  EXPECT_TRUE(is_kind(*spoken, "spoken") && spoken->contains("value") && (*spoken)["value"].is_null())
      << spoken->dump();
  auto next = server_->wait_report(
      [](const nlohmann::json& r) { return is_kind(r, "next") || is_kind(r, "failed"); });
  ASSERT_TRUE(next) << "the window's next call never answered";
  EXPECT_EQ((*next)["available"], true) << next->dump();
  const Record speak{"spd-say", "-r", "0", "--", "salam"};
  std::vector<Record> records;
  EXPECT_TRUE(eventually([&] { return (records = tools.records()).size() >= 4; }, 15s)) << dump(records);
  EXPECT_EQ(std::count(records.begin(), records.end(), speak), 1) << dump(records);
  EXPECT_EQ(std::count(records.begin(), records.end(), Record{"spd-say", "-C"}), 1) << dump(records);
}

// ---------------------------------------------------------------------------
// Scope guard. The guard writes its bounce record before it sends a document
// back, and a page's first inline script runs after the guard (the engine runs
// none at all in a document that the guard has sent back). So each page notes
// what it saw in a log in the window's session storage, which survives the
// guard's own navigations; a page that stays reports that log, and a page that
// goes on by itself does so only once its report has been delivered. The
// server's request log tells how often each page was loaded.

// A page of kind `kind`: counts its loads (k), appends {kind,k,href,bounce,top}
// to the session log, then runs `then`, which may call send(obj, done).
std::string tracked_page(const std::string& kind, const std::string& then, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>fixture</title><script>(function(){\n"
         "function send(r,done){var x=new XMLHttpRequest();x.open('POST','/__report',true);"
         "x.setRequestHeader('Content-Type','application/json');"
         "x.onloadend=function(){if(done)done();};x.send(JSON.stringify(r));}\n"
         "var ss=window.sessionStorage;var k=Number(ss.getItem('seen." +
         kind + "')||0)+1;ss.setItem('seen." + kind +
         "',String(k));\n"
         "var me={kind:'" +
         kind +
         "',k:k,href:location.href,bounce:ss.getItem('pelto.scope.bounce'),top:window===window.top};\n"
         "var log=JSON.parse(ss.getItem('log')||'[]');log.push(me);ss.setItem('log',JSON.stringify(log));\n" +
         then + "\n})();</script></head><body><h1>" + kind + "</h1>" + body + "</body></html>";
}

// The count of returns in a bounce record as a page saw it; -1 for none.
int bounce_count(const nlohmann::json& entry) {
  if (!entry["bounce"].is_string()) return -1;
  auto record = nlohmann::json::parse(entry["bounce"].get<std::string>(), nullptr, false);
  return record.is_object() && record["n"].is_number() ? record["n"].get<int>() : -2;
}

std::vector<nlohmann::json> reports_of(FixtureServer& server, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (auto& r : server.reports())
    if (r.value("kind", "") == kind) out.push_back(r);
  return out;
}

std::string brief(const nlohmann::json& log) {
  std::string out;
  for (const auto& e : log)
    out += e.value("kind", "?") + "#" + std::to_string(e.value("k", 0)) + " " + e.value("href", "") +
           " n=" + std::to_string(bounce_count(e)) + "\n";
  return out;
}

// The loads of the panel ("P") and of the entry page ("/"), in order.
std::string loads(FixtureServer& server) {
  std::string out;
  for (const auto& r : server.requests()) {
    if (r == std::string("app.pelto.test ") + kPanelPath) out += "P";
    if (r == "app.pelto.test /") out += "/";
  }
  return out;
}

std::vector<nlohmann::json> entries_of(const nlohmann::json& log, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& e : log)
    if (e.value("kind", "") == kind) out.push_back(e);
  return out;
}

TEST_F(PageScript, GuardReturnsTheLauncherEntryPageToThePanel) {
  server_->page("app.pelto.test", kPanelPath,
                tracked_page("panel", "if(k===1)location.href='/';else send({kind:'back',log:log});"));
  server_->page("app.pelto.test", "/", tracked_page("root", ""));
  launch();
  auto back = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "back"); });
  ASSERT_TRUE(back) << "the window was not returned to its panel";
  EXPECT_EQ(loads(*server_), "P/P");
  const auto panels = entries_of((*back)["log"], "panel");
  ASSERT_EQ(panels.size(), 2u) << brief((*back)["log"]);
  EXPECT_EQ(bounce_count(panels[0]), -1);
  // Back at the start address, query and all, sent there by the guard.
  EXPECT_EQ(panels[1]["href"], kStartAddress);
  EXPECT_EQ(bounce_count(panels[1]), 1);
}

TEST_F(PageScript, GuardStopsAfterThreeQuickReturnsAndCountsAgainLater) {
  // The panel goes to "/" at each of its first four loads. The guard returns
  // three of them; the fourth landing stays, and once 15 s have passed since
  // the last return it reloads, which the guard returns again.
  server_->page("app.pelto.test", kPanelPath,
                tracked_page("panel", "if(k<=4)location.href='/';else send({kind:'again',log:log});"));
  server_->page(
      "app.pelto.test", "/",
      tracked_page(
          "root",
          // A returned landing can reach its load event before the guard's
          // navigation takes it away, and must not act. The guard rewrites the
          // record whenever it returns a landing: the one that it left alone
          // sees the record as the panel before it left it.
          "var panel=null;for(var i=log.length-2;i>=0&&!panel;i--)if(log[i].kind==='panel')panel=log[i];"
          "addEventListener('load',function(){"
          "if(!panel||panel.bounce!==me.bounce||ss.getItem('reloaded'))return;"
          "ss.setItem('reloaded','1');"
          "var t=JSON.parse(me.bounce).t;"
          "send({kind:'stayed',href:location.href,log:log},function(){"
          "setTimeout(function(){location.reload();},Math.max(0,t+15500-Date.now()));});});"));
  launch();
  auto stayed = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "stayed"); }, 60s);
  ASSERT_TRUE(stayed) << "the window never stayed on the entry page";
  EXPECT_EQ((*stayed)["href"], "https://app.pelto.test/");
  EXPECT_EQ(loads(*server_), "P/P/P/P/") << "one start, three returns, then the entry page stays";
  const auto& log = (*stayed)["log"];
  const auto panels = entries_of(log, "panel");
  ASSERT_EQ(panels.size(), 4u) << brief(log);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bounce_count(panels[i]), i == 0 ? -1 : i) << brief(log);
  const auto roots = entries_of(log, "root");
  ASSERT_FALSE(roots.empty()) << brief(log);
  // The count that stopped the guard, left as the third return wrote it.
  EXPECT_EQ(bounce_count(roots.back()), 3) << brief(log);

  // After the quiet period the count starts again.
  auto again = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "again"); }, 45s);
  ASSERT_TRUE(again) << "no return after the bounce window had passed";
  EXPECT_EQ(loads(*server_), "P/P/P/P//P");
  const auto later = entries_of((*again)["log"], "panel");
  ASSERT_EQ(later.size(), 5u) << brief((*again)["log"]);
  EXPECT_EQ(later[4]["href"], kStartAddress);
  EXPECT_EQ(bounce_count(later[4]), 1) << brief((*again)["log"]);
}

TEST_F(PageScript, GuardLeavesOtherPathsAndHostsAlone) {
  // A chain of pages that are not the launcher's entry page, each going on to
  // the next once it has reported. None may see a bounce record, and the panel
  // is never loaded again.
  const struct {
    const char* host;
    const char* path;  // as the server matches it
    const char* address;
    const char* next;
  } chain[] = {
      {"app.pelto.test", "/app/other", "https://app.pelto.test/app/other", "/api/x"},
      {"app.pelto.test", "/api/x", "https://app.pelto.test/api/x", "/app/amber-tide-relayX"},
      // Only shares the characters of the panel's path: outside the panel.
      {"app.pelto.test", "/app/amber-tide-relayX", "https://app.pelto.test/app/amber-tide-relayX",
       "/?next=%2Fapp%2Fother"},
      // The entry page on a sign-in route is left to lead back by itself.
      {"app.pelto.test", "/", "https://app.pelto.test/?next=%2Fapp%2Fother", "https://www.pelto.test/"},
      {"www.pelto.test", "/", "https://www.pelto.test/", "https://www.pelto.test/home"},
      {"www.pelto.test", "/home", "https://www.pelto.test/home", "https://app.pelto.test/done"},
  };
  server_->page("app.pelto.test", kPanelPath, tracked_page("panel", "location.href='/app/other';"));
  for (const auto& step : chain) {
    server_->page(
        step.host, step.path,
        tracked_page("step", "addEventListener('load',function(){send(me,function(){location.href='" +
                                 std::string(step.next) + "';});});"));
  }
  server_->page("app.pelto.test", "/done", tracked_page("done", "send({kind:'done',log:log});"));
  launch();
  auto done = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "done"); }, 60s);
  ASSERT_TRUE(done) << "the chain of pages did not get to its end";
  // The application host's pages, in the order they loaded.
  const auto& log = (*done)["log"];
  ASSERT_EQ(log.size(), 6u) << brief(log);
  EXPECT_EQ(log[0]["kind"], "panel");
  EXPECT_EQ(log[5]["kind"], "done");
  for (const auto& entry : log) EXPECT_EQ(bounce_count(entry), -1) << brief(log);

  auto steps = reports_of(*server_, "step");
  ASSERT_EQ(steps.size(), std::size(chain));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].dump());
    EXPECT_EQ(steps[i]["href"], chain[i].address);
    EXPECT_EQ(bounce_count(steps[i]), -1) << "the guard acted on a page that is not its to judge";
  }
}

TEST_F(PageScript, GuardNeverNavigatesAChildFrame) {
  // A frame at the entry page inside the panel. Once the frame has loaded and
  // a moment has passed, it tells the panel, which reports where both are.
  server_->page("app.pelto.test", kPanelPath,
                tracked_page("panel",
                             "addEventListener('message',function(e){if(e.data!=='frame-later')return;"
                             "send({kind:'after',href:location.href,"
                             "frame:document.querySelector('iframe').contentWindow.location.href,"
                             "log:JSON.parse(ss.getItem('log'))});});",
                             "<iframe src=\"https://app.pelto.test/\"></iframe>"));
  server_->page("app.pelto.test", "/",
                tracked_page("frame",
                             "addEventListener('load',function(){setTimeout(function(){"
                             "parent.postMessage('frame-later','*');},500);});"));
  launch();
  auto after = server_->wait_report([](const nlohmann::json& r) { return is_kind(r, "after"); });
  ASSERT_TRUE(after) << "the panel did not hear from its frame";
  EXPECT_EQ((*after)["href"], kStartAddress);
  EXPECT_EQ((*after)["frame"], "https://app.pelto.test/");
  const auto& log = (*after)["log"];
  ASSERT_EQ(log.size(), 2u) << "loaded again: " << brief(log);
  EXPECT_EQ(log[1]["kind"], "frame");
  EXPECT_EQ(log[1]["top"], false);
  EXPECT_EQ(bounce_count(log[1]), -1) << "the guard acted in the frame";
}

}  // namespace
}  // namespace pelto::e2e
