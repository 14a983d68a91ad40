// Events from real pages to real pages: a further window floods the panel with an
// event while the panel's window moves on to a foreign page that keeps asking to
// listen to the same event. The panel hears every one of them; the foreign page
// hears none.
#include "harness.hpp"

namespace pelto::e2e {
namespace {

using Events = E2eTest;

const char* kPanelPath = "/app/amber-tide-relay";

// Heard in order and without a gap by each of the panel's two listeners, before
// the panel leaves.
constexpr int kPanelHears = 2000;

std::optional<nlohmann::json> wait_kind(FixtureServer& server, const std::string& kind,
                                        Clock::duration timeout = 60s) {
  return server.wait_report([&](const nlohmann::json& r) { return r.value("kind", "") == kind; }, timeout);
}

// The highest count that the further window has reported sending so far.
int emitted_so_far(const FixtureServer& server) {
  int most = 0;
  for (const auto& r : server.reports()) {
    if (r.value("kind", "") == "arena-progress") most = std::max(most, r.value("n", 0));
  }
  return most;
}

// Resolves once the fixture page at `path` says "go".
const char* kWaitJs = R"JS(
function wait(path) {
  return fetch(path, {cache: 'no-store'}).then(function (r) { return r.text(); }).then(function (t) {
    if (t.trim() === 'go') return;
    return new Promise(function (res) { setTimeout(res, 50); }).then(function () { return wait(path); });
  });
}
)JS";

TEST_F(Events, AForeignPageThatTakesOverTheWindowHearsNoneOfThePanelsEvents) {
  // The panel listens twice, opens the further window and, once it has heard
  // enough, leaves for a foreign host while the flood goes on.
  const std::string panel_js =
      "var S=window.__PELTO_SHELL__;var a=[],b=[],left=false;\n"
      "function heard(){if(left||a.length<" +
      std::to_string(kPanelHears) +
      "||b.length<a.length)return;left=true;\n"
      // Leaves once the report is out: a navigation would cancel it.
      "  var x=new XMLHttpRequest();x.open('POST','/__report',true);\n"
      "  x.onloadend=function(){location.href='https://foreign.test/takeover';};\n"
      "  x.send(JSON.stringify({kind:'panel-heard',a:a,b:b}));}\n"
      "Promise.all([S.listen('relay',function(e){a.push(e.payload.n);heard();}),"
      "S.listen('relay',function(e){b.push(e.payload.n);heard();})])"
      ".then(function(){report({kind:'listening'});"
      "return S.invoke('pelto_open_window',{url:'https://app.pelto.test/arena',"
      "label:'pelto-arena-1'});})"
      ".then(null,function(e){report({kind:'panel-error',error:String(e)});});";
  server_->page("app.pelto.test", kPanelPath,
                "<!doctype html><html><head>" + report_script(panel_js) + "</head><body>panel</body></html>");

  // The further window sends the event to "main" in a loop, many calls in flight,
  // until it is told to stop (and at most 300000 times).
  const std::string arena_js =
      std::string(kWaitJs) +
      "var S=window.__PELTO_SHELL__;var n=0,inflight=0,stop=false,failed=null,"
      "ended=false;\n"
      "function pump(){\n"
      "  while(!stop&&inflight<32&&n<300000){inflight++;var k=++n;\n"
      "    if(k%500===0)report({kind:'arena-progress',n:k});\n"
      "    S.invoke('plugin:event|emit_to',{target:'main',event:'relay',payload:{n:k}})"
      ".then(function(){inflight--;pump();},"
      "function(e){failed=String(e);inflight--;pump();});}\n"
      "  if(inflight===0&&!ended){ended=true;"
      "report({kind:'arena-done',emitted:n,failed:failed});}}\n"
      "pump();wait('/arena-stop').then(function(){stop=true;pump();});";
  server_->page("app.pelto.test", "/arena",
                "<!doctype html><html><head>" + report_script(arena_js) + "</head><body>arena</body></html>");
  server_->page("app.pelto.test", "/arena-stop", "wait", "text/plain");

  // The foreign page asks to listen to the same event again and again, eight
  // requests at a time, each one anew as soon as the last was refused.
  const std::string foreign_js =
      std::string(kWaitJs) +
      "var S=window.__PELTO_SHELL__;var got=[],refused=0,admitted=0,listens=0,stopped=false,error=null;\n"
      "report({kind:'foreign-boot',shell:typeof S});\n"
      "function spin(){if(stopped)return;listens++;\n"
      "  S.listen('relay',function(e){got.push(e&&e.payload?e.payload.n:null);})"
      ".then(function(){admitted++;spin();},function(e){refused++;error=String(e);spin();});}\n"
      "for(var i=0;i<8;i++)spin();\n"
      "wait('/foreign-stop').then(function(){stopped=true;var seen={};got.forEach(function(n){seen[n]=1;});\n"
      "  report({kind:'foreign',deliveries:got.length,distinct:Object.keys(seen).length,"
      "refused:refused,admitted:admitted,listens:listens,error:error,href:location.href});});";
  server_->page(
      "foreign.test", "/takeover",
      "<!doctype html><html><head>" + report_script(foreign_js) + "</head><body>foreign</body></html>");
  server_->page("foreign.test", "/foreign-stop", "wait", "text/plain");

  launch();
  ASSERT_TRUE(wait_kind(*server_, "listening")) << "the panel never listened";
  auto panel = wait_kind(*server_, "panel-heard", 120s);
  ASSERT_TRUE(panel) << "the panel never heard the further window's events";
  // Each listener heard every event from the first on, once and in order.
  const auto& a = (*panel)["a"];
  ASSERT_GE(a.size(), std::size_t(kPanelHears));
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], int(i) + 1) << "event " << i + 1 << " was lost";
  EXPECT_EQ((*panel)["b"], a);

  auto boot = wait_kind(*server_, "foreign-boot", 60s);
  ASSERT_TRUE(boot) << "the foreign page never loaded";
  EXPECT_EQ((*boot)["_host"], "foreign.test");
  EXPECT_EQ((*boot)["shell"], "object");
  // The flood goes on well after the foreign page has started listening.
  const int at_takeover = emitted_so_far(*server_);
  ASSERT_TRUE(eventually([&] { return emitted_so_far(*server_) >= at_takeover + 3000; }, 120s))
      << "the further window stopped sending at " << emitted_so_far(*server_);

  server_->page("foreign.test", "/foreign-stop", "go", "text/plain");
  server_->page("app.pelto.test", "/arena-stop", "go", "text/plain");
  auto foreign = wait_kind(*server_, "foreign", 60s);
  ASSERT_TRUE(foreign) << "the foreign page never reported";
  EXPECT_EQ((*foreign)["href"], "https://foreign.test/takeover");
  EXPECT_EQ((*foreign)["deliveries"], 0) << foreign->dump();
  EXPECT_EQ((*foreign)["admitted"], 0) << foreign->dump();
  EXPECT_GT((*foreign)["refused"].get<int>(), 100) << foreign->dump();
  EXPECT_EQ((*foreign)["error"], "Command plugin:event|listen not allowed by ACL");

  auto arena = wait_kind(*server_, "arena-done", 60s);
  ASSERT_TRUE(arena) << "the further window never finished";
  EXPECT_EQ((*arena)["failed"], nullptr) << arena->dump();
  EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace pelto::e2e
