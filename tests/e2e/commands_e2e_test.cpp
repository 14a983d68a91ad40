// The command channel from real pages: results and error texts of the app's and
// the shell's commands, events to listening pages, byte bodies, and the refusal
// of windows and origins that the capability does not admit.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace pelto::e2e {
namespace {

using Commands = E2eTest;

const char* kPanelPath = "/app/amber-tide-relay";
const std::string kAppOrigin = "https://app.pelto.test";
const std::string kAclRefusal = "Command plugin:app|version not allowed by ACL";

// JavaScript (inside report_script) that defines settle(promise): the outcome
// {ok, value} of an invoke, or {pending:true} when it has not settled after 20 s,
// so that a hanging call shows in the report instead of timing the test out.
const char* kSettleJs =
    "var S=window.__PELTO_SHELL__;\n"
    "function settle(p){var t=new "
    "Promise(function(res){setTimeout(function(){res({pending:true});},20000);});\n"
    "return Promise.race([Promise.resolve(p).then(function(v){return "
    "{ok:true,value:v===undefined?'(undefined)':v};},"
    "function(e){return {ok:false,value:e===undefined?'(undefined)':e};}),t]);}\n"
    "function settleAll(named){var names=Object.keys(named);"
    "return Promise.all(names.map(function(n){return settle(named[n]);})).then(function(a){"
    "var out={};names.forEach(function(n,i){out[n]=a[i];});return out;});}\n";

// A page that reports {kind, href, results} for the named invocations (`calls`
// is a JavaScript object literal of name: promise, evaluated after the page API).
std::string invoking_page(const std::string& kind, const std::string& calls, const std::string& then = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\">" +
         report_script(std::string(kSettleJs) + "if(!S){report({kind:'" + kind +
                       "',href:location.href,shell:'missing'});return;}\n"
                       "settleAll(" +
                       calls + ").then(function(results){report({kind:'" + kind +
                       "',href:location.href,results:results});" + then + "});") +
         "</head><body>" + kind + "</body></html>";
}

nlohmann::json ok(const nlohmann::json& value) { return {{"ok", true}, {"value", value}}; }
nlohmann::json err(const std::string& text) { return {{"ok", false}, {"value", text}}; }

std::optional<nlohmann::json> wait_kind(FixtureServer& server, const std::string& kind,
                                        Clock::duration timeout = 45s) {
  return server.wait_report([&](const nlohmann::json& r) { return r.value("kind", "") == kind; }, timeout);
}

// Posts a report from a page of any origin: a no-cors request needs no CORS
// answer from the fixture server.
std::string cross_origin_page(const std::string& kind, const std::string& next) {
  // The next page is opened once the report has gone: a navigation would cancel it.
  const std::string post = "function report(r){return fetch('" + kAppOrigin +
                           "/__report',{method:'POST',mode:'no-cors',body:JSON.stringify(r)});}\n";
  std::string then = next.empty() ? "" : "var go=function(){location.href='" + next + "';};sent.then(go,go);";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><script>(function(){\n" + post + kSettleJs +
         "if(!S){report({kind:'" + kind +
         "',href:location.href,shell:'missing'});return;}\n"
         "settleAll({version:S.invoke('plugin:app|version'),speech:S.invoke('tts_available')}).then("
         "function(results){var sent=report({kind:'" +
         kind + "',href:location.href,results:results});" + then + "});\n})();</script></head><body>" + kind +
         "</body></html>";
}

TEST_F(Commands, PageGetsResultsAndErrorTexts) {
  server_->page("app.pelto.test", kPanelPath,
                invoking_page("calls",
                              "{version:S.invoke('plugin:app|version'),"
                              "name:S.invoke('plugin:app|name'),"
                              "ready:S.invoke('pelto_app_ready'),"
                              "ctl_bogus:S.invoke('pelto_window_ctl',{op:'bogus'}),"
                              "ctl_no_op:S.invoke('pelto_window_ctl',{}),"
                              "devtools:S.invoke('tiko_devtools'),"
                              "speak_no_text:S.invoke('tts_speak',{}),"
                              "speak_number:S.invoke('tts_speak',{text:5}),"
                              "speak_null_args:S.invoke('tts_speak',null),"
                              "speak_bytes:S.invoke('tts_speak',new Uint8Array([123,125])),"
                              "available_bytes:S.invoke('tts_available',new Uint8Array([1,2,3])),"
                              "available_buffer:S.invoke('tts_available',new ArrayBuffer(0)),"
                              "available:S.invoke('tts_available')}"));
  launch();
  auto report = wait_kind(*server_, "calls");
  ASSERT_TRUE(report) << "the start page never reported its calls";
  ASSERT_TRUE(report->contains("results")) << report->dump();
  const auto& results = (*report)["results"];

  const std::string bytes_text =
      "invalid args `text` for command `tts_speak`: a byte body was sent where JSON arguments were expected";
  const std::pair<const char*, nlohmann::json> expected[] = {
      {"version", ok("1.0.0")},
      {"name", ok("Pelto-amber-tide-relay")},
      {"ready", ok(nullptr)},
      // Settled by a task, after the inputs were read.
      {"ctl_bogus", err("pelto_window_ctl: unknown op")},
      {"ctl_no_op", err("invalid args `op` for command `pelto_window_ctl`: the key is missing")},
      // Granted by the capability, but without a body in this shell.
      {"devtools", err("Command tiko_devtools not found")},
      {"speak_no_text", err("invalid args `text` for command `tts_speak`: the key is missing")},
      {"speak_number", err("invalid args `text` for command `tts_speak`: expected a string, found a number")},
      {"speak_null_args", err("invalid args `text` for command `tts_speak`: the key is missing")},
      // A typed array travels as a byte body, never as JSON.
      {"speak_bytes", err(bytes_text)},
  };
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(results.value(name, nlohmann::json()), want);
  }
  // A command that reads no inputs takes a byte body as well.
  for (const char* name : {"available", "available_bytes", "available_buffer"}) {
    SCOPED_TRACE(name);
    const auto outcome = results.value(name, nlohmann::json());
    EXPECT_EQ(outcome.value("ok", false), true) << outcome.dump();
    EXPECT_TRUE(outcome["value"].is_boolean()) << outcome.dump();
  }
  EXPECT_EQ(results["available_bytes"]["value"], results["available"]["value"]);
}

// The pixel answer of the largest image a page may open (2048 × 2048, 67 MB of
// text) is written off the main thread: a call sent right behind it, in the same
// turn of the page, is answered first. Built on the main thread, the large
// answer went out before the shell even read the second call.
TEST_F(Commands, ACallMadeWhileALargePixelAnswerIsBuiltIsAnsweredFirst) {
  const std::string js =
      "var S=window.__PELTO_SHELL__;\n"
      "function fail(e){report({kind:'large',error:String(e)});}\n"
      "var c=document.createElement('canvas');c.width=2048;c.height=2048;\n"
      "var g=c.getContext('2d');var f=g.createLinearGradient(0,0,2048,2048);\n"
      "f.addColorStop(0,'#123456');f.addColorStop(1,'#fedcba');g.fillStyle=f;g.fillRect(0,0,2048,2048);\n"
      "c.toBlob(function(png){png.arrayBuffer().then(function(buffer){\n"
      "  return S.invoke('plugin:image|from_bytes',new Uint8Array(buffer));\n"
      "}).then(function(rid){\n"
      "  var order=[];\n"
      "  var large=S.invoke('plugin:image|rgba',{rid:rid}).then(function(px){order.push('rgba');\n"
      "    return {length:px.length,alpha:[px[3],px[px.length-1]]};});\n"
      "  var small=S.invoke('plugin:app|version').then(function(v){order.push('version '+v);});\n"
      "  return "
      "Promise.all([large,small]).then(function(a){report({kind:'large',order:order,pixels:a[0]});});\n"
      "}).catch(fail);},'image/png');";
  server_->page("app.pelto.test", kPanelPath,
                "<!doctype html><html><head>" + report_script(js) + "</head><body>large</body></html>");
  launch();
  auto report = wait_kind(*server_, "large", 90s);
  ASSERT_TRUE(report) << "the page never reported its calls";
  ASSERT_FALSE(report->contains("error")) << report->dump();
  EXPECT_EQ((*report)["order"], (nlohmann::json{"version 1.0.0", "rgba"}));
  EXPECT_EQ((*report)["pixels"]["length"], 2048 * 2048 * 4);
  EXPECT_EQ((*report)["pixels"]["alpha"], (nlohmann::json{255, 255}));
}

TEST_F(Commands, ListeningPageReceivesEmittedEvents) {
  // The handler's events are collected; after unlisten an emit of the old event
  // must not arrive, which the later "e2e-barrier" event (emitted after it, on
  // the same webview) proves without a timed wait.
  const std::string js =
      std::string(kSettleJs) +
      "var got=[];var barrier;var seenBarrier=new Promise(function(res){barrier=res;});\n"
      "var first;var seenFirst=new Promise(function(res){first=res;});\n"
      "function h(e){got.push({event:e.event,payload:e.payload,id:typeof e.id});first();}\n"
      "var payload={text:'\\u00e4\\u0645 \"q\" <b>',n:-1.5,list:[1,null,true],deep:{a:{b:[]}}};\n"
      "var steps={};\n"
      "S.listen('e2e-event',h).then(function(unlisten){\n"
      "  return settle(S.invoke('plugin:event|emit',{event:'e2e-event',payload:payload}))"
      ".then(function(o){steps.emit=o;return seenFirst;})\n"
      "  .then(function(){return settle(unlisten());}).then(function(o){steps.unlisten=o;\n"
      "    return S.listen('e2e-barrier',function(){barrier();});})\n"
      "  .then(function(){return settle(S.invoke('plugin:event|emit',{event:'e2e-event',"
      "payload:'late'}));})\n"
      "  .then(function(o){steps.late=o;return settle(S.invoke('plugin:event|emit',"
      "{event:'e2e-barrier'}));})\n"
      "  .then(function(o){steps.barrier=o;return seenBarrier;})\n"
      "  .then(function(){report({kind:'events',steps:steps,got:got});});\n"
      "},function(e){report({kind:'events',listen_failed:String(e)});});\n"
      "setTimeout(function(){report({kind:'events',timeout:true,steps:steps,got:got});},25000);";
  server_->page("app.pelto.test", kPanelPath,
                "<!doctype html><html><head>" + report_script(js) + "</head><body>events</body></html>");
  launch();
  auto report = wait_kind(*server_, "events");
  ASSERT_TRUE(report) << "the page never reported its events";
  ASSERT_FALSE(report->contains("listen_failed")) << report->dump();
  ASSERT_FALSE(report->contains("timeout")) << report->dump();
  const auto& steps = (*report)["steps"];
  EXPECT_EQ(steps["emit"], ok(nullptr));
  EXPECT_EQ(steps["unlisten"], ok(nullptr));
  EXPECT_EQ(steps["late"], ok(nullptr));
  const nlohmann::json sent = {{"text", "\u00e4\u0645 \"q\" <b>"},
                               {"n", -1.5},
                               {"list", {1, nullptr, true}},
                               {"deep", {{"a", {{"b", nlohmann::json::array()}}}}}};
  ASSERT_EQ((*report)["got"].size(), 1u) << "exactly one delivery, none after unlisten: " << report->dump();
  EXPECT_EQ((*report)["got"][0]["event"], "e2e-event");
  EXPECT_EQ((*report)["got"][0]["payload"], sent);
  EXPECT_EQ((*report)["got"][0]["id"], "number");
}

TEST_F(Commands, WindowLabelDecidesAccess) {
  struct Case {
    const char* page;
    const char* label;  // null: the command's default label
    bool admitted;
  };
  const Case cases[] = {
      {"w-default", nullptr, false},          // "pelto-game"
      {"w-arena", "pelto-arena-x", true},     //
      {"w-private", "private-1", true},       //
      {"w-arena-bare", "pelto-arena", false}  // the pattern needs the dash and more
  };
  std::string opens = "{";
  for (const auto& c : cases) {
    const std::string path = std::string(kPanelPath) + "/" + c.page;
    server_->page("app.pelto.test", path,
                  invoking_page(c.page,
                                "{version:S.invoke('plugin:app|version'),"
                                "speech:S.invoke('tts_available'),"
                                "ready:S.invoke('pelto_app_ready')}"));
    std::string args = "{url:'" + kAppOrigin + path + "'";
    if (c.label) args += ",label:'" + std::string(c.label) + "'";
    args += "}";
    opens += "'" + std::string(c.page) + "':S.invoke('pelto_open_window'," + args + "),";
  }
  opens += "}";
  server_->page("app.pelto.test", kPanelPath, invoking_page("opens", opens));
  launch();

  auto opened = wait_kind(*server_, "opens");
  ASSERT_TRUE(opened) << "the start page never reported";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ((*opened)["results"][c.page], ok(nullptr));
    auto report = wait_kind(*server_, c.page);
    ASSERT_TRUE(report) << "the window's page never reported";
    ASSERT_TRUE(report->contains("results")) << report->dump();
    const auto& results = (*report)["results"];
    if (c.admitted) {
      EXPECT_EQ(results["version"], ok("1.0.0"));
      EXPECT_EQ(results["speech"]["ok"], true) << results.dump();
      // Admitted, but the command itself holds to the main window.
      EXPECT_EQ(results["ready"], err("ready: not the application's own page"));
    } else {
      EXPECT_EQ(results["version"], err(kAclRefusal));
      EXPECT_EQ(results["speech"], err("Command tts_available not allowed by ACL"));
      EXPECT_EQ(results["ready"], err("Command pelto_app_ready not allowed by ACL"));
    }
  }
}

// A server of the test's own, plain HTTP or HTTPS with the test certificate,
// for what the fixture server cannot be: another scheme or port, or an answer
// held back. Pages by path, whatever the host; reports POSTed to /__report.
class ExtraServer {
 public:
  ExtraServer(bool tls, int port) : port_(port), server_(make_test_server(tls)) {}
  ~ExtraServer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void page(const std::string& path, std::string body) { pages_[path] = std::move(body); }
  // This path is answered "204 No Content", which ends a navigation without
  // leaving the page, after `delay` (or when the server goes).
  // The first `skip` requests of it are answered as usual.
  void hold(const std::string& path, Clock::duration delay, int skip = 0) {
    held_ = path;
    hold_delay_ = delay;
    hold_skip_ = skip;
  }

  bool start() {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.get_header_value("Host") + " " + req.path);
      }
      if (!held_.empty() && req.path == held_ && hold_skip_-- <= 0) {
        std::unique_lock lock(mutex_);
        held_seen_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, hold_delay_, [this] { return released_; });
        res.status = 204;
        return;
      }
      auto it = pages_.find(req.path);
      res.set_content(it == pages_.end() ? report_page() : it->second, "text/html; charset=utf-8");
    });
    server_->Post("/__report", [this](const httplib::Request& req, httplib::Response& res) {
      auto report = nlohmann::json::parse(req.body, nullptr, false);
      if (report.is_discarded()) report = nlohmann::json{{"kind", "unparsable"}, {"body", req.body}};
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
      }
      changed_.notify_all();
      res.set_content("{}", "application/json");
    });
    // Idle connections of the webview would hold the server's stop up to this.
    server_->set_keep_alive_timeout(1);
    if (!server_->bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the loop runs is lost (and the join would wait forever).
    return eventually([this] { return server_->is_running(); }, 5s);
  }

  std::optional<nlohmann::json> wait_report(const std::string& kind, Clock::duration timeout = 45s) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : reports_) {
        if (r.value("kind", "") == kind) found = r;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool held_seen() {
    std::lock_guard lock(mutex_);
    return held_seen_;
  }
  bool wait_held(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_seen_; });
  }
  // Every report of that kind so far, oldest first.
  std::vector<nlohmann::json> reports(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& r : reports_) {
      if (r.value("kind", "") == kind) out.push_back(r);
    }
    return out;
  }

 private:
  int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::map<std::string, std::string> pages_;
  std::string held_;
  Clock::duration hold_delay_{};
  std::atomic<int> hold_skip_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> reports_;
  std::vector<std::string> requests_;
  bool held_seen_ = false;
  bool released_ = false;
};

// Stops the fixture server so that a test's own server can take port 443. It is
// stopped only once it answers: a stop before its loop runs would be lost.
bool take_port_443(FixtureServer& server) {
  const bool answering = eventually([] {
    httplib::SSLClient probe("127.0.0.1", 443);
    probe.enable_server_certificate_verification(false);
    probe.set_connection_timeout(1);
    return static_cast<bool>(probe.Get("/"));
  });
  server.stop();
  return answering;
}

TEST_F(Commands, OriginDecidesAccessInTheMainWindow) {
  // The main window walks from the start page through each origin; every page
  // reports what its calls got and moves on.
  const std::string foreign = "https://foreign.test/p1";
  const std::string plain = "http://app.pelto.test/p2";
  const std::string other_port = "https://app.pelto.test:8443/p3";
  const std::string subdomain = "https://deep.sub.pelto.test/p4";
  const std::string second = "https://www.pelto.test/p5";
  ExtraServer http(false, 80);
  http.page("/p2", cross_origin_page("plain", other_port));
  ASSERT_TRUE(http.start()) << "cannot listen on 127.0.0.1:80";
  ExtraServer tls(true, 8443);
  tls.page("/p3", cross_origin_page("other-port", subdomain));
  ASSERT_TRUE(tls.start()) << "cannot listen on 127.0.0.1:8443";
  server_->page("app.pelto.test", kPanelPath,
                invoking_page("start", "{}", "location.href='" + foreign + "';"));
  server_->page("foreign.test", "/p1", cross_origin_page("foreign", plain));
  server_->page("deep.sub.pelto.test", "/p4", cross_origin_page("subdomain", second));
  server_->page("www.pelto.test", "/p5", cross_origin_page("second", ""));
  launch();

  const struct {
    const char* kind;
    std::string href;
    bool admitted;
  } steps[] = {
      {"foreign", foreign, false},    {"plain", plain, false},  {"other-port", other_port, false},
      {"subdomain", subdomain, true}, {"second", second, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.kind);
    auto report = wait_kind(*server_, step.kind);
    ASSERT_TRUE(report) << "no report from " << step.href;
    EXPECT_EQ((*report)["href"], step.href);
    ASSERT_TRUE(report->contains("results")) << report->dump();
    const auto& results = (*report)["results"];
    if (step.admitted) {
      EXPECT_EQ(results["version"], ok("1.0.0"));
      EXPECT_EQ(results["speech"]["ok"], true) << results.dump();
    } else {
      EXPECT_EQ(results["version"], err(kAclRefusal));
      EXPECT_EQ(results["speech"], err("Command tts_available not allowed by ACL"));
    }
  }
}

TEST_F(Commands, PageLeavingForAnAdmittedOriginStaysRefused) {
  // A foreign page in the main window starts a navigation to an admitted page
  // whose answer the server holds back, and invokes while that navigation is
  // under way: the call comes from the foreign page and must be judged so.
  // This test's own server takes port 443.
  ASSERT_TRUE(take_port_443(*server_));
  ExtraServer site(true, 443);
  site.page(kPanelPath, "<!doctype html><script>location.href='https://foreign.test/leave';</script>");
  site.hold("/held", 1500ms);
  // Invokes every 25 ms for 3 s from the moment it starts leaving (a page
  // cannot send network requests while its frame is navigating, so the outcomes
  // are counted and reported once the held navigation has ended).
  const std::string js =
      std::string(kSettleJs) +
      "if(!S){report({kind:'leaving',shell:'missing'});return;}\n"
      "settle(S.invoke('plugin:app|version')).then(function(before){\n"
      "  var seen={};var count=0;var end=performance.now()+3000;\n"
      "  location.href='https://app.pelto.test/held';\n"
      "  function step(){if(performance.now()>end){report({kind:'leaving',href:location.href,"
      "before:before,count:count,seen:seen});return;}\n"
      "    settle(S.invoke('plugin:app|version')).then(function(o){count++;"
      "var k=JSON.stringify(o);seen[k]=(seen[k]||0)+1;setTimeout(step,25);});}\n"
      "  step();\n"
      "});";
  site.page("/leave",
            "<!doctype html><html><head>" + report_script(js) + "</head><body>leaving</body></html>");
  ASSERT_TRUE(site.start()) << "cannot listen on 127.0.0.1:443";
  launch();

  auto report = site.wait_report("leaving");
  ASSERT_TRUE(report) << "the foreign page never reported; requests: "
                      << testing::PrintToString(site.requests());
  // The navigation was under way while the page invoked.
  ASSERT_TRUE(site.held_seen()) << testing::PrintToString(site.requests());
  EXPECT_EQ((*report)["href"], "https://foreign.test/leave");
  EXPECT_EQ((*report)["before"], err(kAclRefusal));
  EXPECT_GT((*report)["count"].get<int>(), 10) << report->dump();
  // Every call was judged as the foreign page's.
  EXPECT_EQ((*report)["seen"], nlohmann::json({{err(kAclRefusal).dump(), (*report)["count"]}}))
      << report->dump();
}

TEST_F(Commands, AForeignPageStaysRefusedWhileTheShellNavigatesItsWindow) {
  // The panel moves on to a foreign host (the scope guard leaves other hosts
  // alone), which invokes every 25 ms. Then the shell itself navigates the window:
  // a sign-out noticed elsewhere clears the browsing data and opens the start
  // address, whose answer the server holds back. While that navigation is under
  // way the engine already names its address, but the foreign page is still the
  // one that runs and calls: not one call may be admitted.
  ASSERT_TRUE(take_port_443(*server_));
  ExtraServer site(true, 443);
  site.page(kPanelPath, "<!doctype html><script>location.href='https://foreign.test/race';</script>");
  // The start-up load passes; the shell's own is held for 3 s, then answered 204,
  // which ends it and leaves the foreign page in place.
  site.hold(kPanelPath, 3s, 1);
  const std::string js =
      std::string(kSettleJs) +
      "if(!S){report({kind:'race',shell:'missing'});return;}\n"
      "var n=0,admitted=0,refused=0,other=0;\n"
      "function send(){report({kind:'race',n:n,admitted:admitted,refused:refused,other:other});}\n"
      "function step(){settle(S.invoke('plugin:app|version')).then(function(o){n++;"
      "if(o.ok)admitted++;else if(o.value==='" +
      std::string(kAclRefusal) +
      "')refused++;else other++;setTimeout(step,25);});}\n"
      "step();setInterval(send,100);";
  site.page("/race", "<!doctype html><html><head>" + report_script(js) + "</head><body>race</body></html>");
  ASSERT_TRUE(site.start()) << "cannot listen on 127.0.0.1:443";
  // A sign-in folder of this run's own: a marker left by an earlier run would be
  // the one seen at start, and the same marker written again no sign-out.
  std::string signin_dir = std::string(std::getenv("PELTO_E2E_ROOT")) + "/signin-race.XXXXXX";
  ASSERT_NE(::mkdtemp(signin_dir.data()), nullptr);
  launch({}, {{"PELTO_SIGNIN_DIR", signin_dir}});

  ASSERT_TRUE(site.wait_report("race")) << "the foreign page never reported";
  // A sign-out elsewhere: the marker rises, the shell's watcher notices it.
  {
    std::ofstream marker(signin_dir + "/signed-out-at");
    marker << "9000000000000\n";
  }
  ASSERT_TRUE(site.wait_held(30s)) << "the shell never navigated; requests: "
                                   << testing::PrintToString(site.requests());
  // The page cannot report while the window's navigation is under way, but it
  // goes on calling: once the navigation has ended, its count shows the calls
  // made meanwhile.
  const auto before = site.reports("race");
  ASSERT_FALSE(before.empty());
  const int at_start = before.back()["n"].get<int>();
  ASSERT_TRUE(eventually(
      [&] {
        auto reports = site.reports("race");
        return reports.back()["n"].get<int>() >= at_start + 5;
      },
      30s))
      << "the foreign page made no calls while the navigation was held";
  const auto reports = site.reports("race");
  ASSERT_FALSE(reports.empty());
  const auto& last = reports.back();
  EXPECT_EQ(last["admitted"], 0) << "calls of the foreign page were admitted: " << last.dump();
  EXPECT_EQ(last["other"], 0) << last.dump();
  EXPECT_EQ(last["refused"], last["n"]) << last.dump();
  std::printf(
      "native navigation race: %d calls, %d of them while the shell's navigation was held, 0 admitted\n",
      last["n"].get<int>(), last["n"].get<int>() - at_start);
}

}  // namespace
}  // namespace pelto::e2e
