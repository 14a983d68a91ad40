// The command channel seen from real pages: only the page API of a window's top
// document reaches the commands; child frames have no channel of their own; a
// remote page cannot open the shell's own pages; a call's size and nesting are
// bounded.
#include <httplib.h>

#include "harness.hpp"

namespace pelto::e2e {
namespace {

using Channel = E2eTest;

const char* kPanelPath = "/app/amber-tide-relay";

// `settle(promise)` gives {ok, value} (the rejection's text as value).
const char* kSettle =
    "function settle(p){return Promise.resolve(p).then(function(v){return {ok:true,value:v};},"
    "function(e){return {ok:false,value:String(e)};});}\n";

std::optional<nlohmann::json> wait_kind(FixtureServer& server, const std::string& kind,
                                        Clock::duration timeout = 30s) {
  return server.wait_report([&](const nlohmann::json& r) { return r.value("kind", "") == kind; }, timeout);
}

TEST_F(Channel, TopFrameInvokeReachesTheVersionCommand) {
  server_->page("app.pelto.test", kPanelPath,
                report_page("window.__PELTO_SHELL__.invoke('plugin:app|version').then("
                            "function(v){report({kind:'version',ok:true,value:v});},"
                            "function(e){report({kind:'version',ok:false,value:String(e)});});"));
  launch();
  auto version = wait_kind(*server_, "version");
  ASSERT_TRUE(version) << "no answer reached the page";
  EXPECT_EQ((*version)["ok"], true) << version->dump();
  EXPECT_EQ((*version)["value"], "1.0.0");
}

TEST_F(Channel, ChildFramesHaveNoChannelOfTheirOwn) {
  server_->page("app.pelto.test", kPanelPath,
                report_page() +
                    "<iframe src=\"https://foreign.test/frame\"></iframe>"
                    "<iframe src=\"https://app.pelto.test/child\"></iframe>");
  // What a frame can find of a channel: its own page API, a script message
  // handler, or its parent's page API.
  const std::string probe =
      std::string(kSettle) +
      "var hs=window.webkit&&window.webkit.messageHandlers;\n"
      "r={kind:KIND,host:location.host,shell:typeof window.__PELTO_SHELL__,"
      "handler:!!(hs&&hs.pelto_ipc)};\n"
      "var parentApi;try{parentApi=window.parent.__PELTO_SHELL__;r.parent=typeof parentApi;}"
      "catch(e){r.parent='blocked';}\n"
      "if(!parentApi){report(r);return;}\n"
      "settle(parentApi.invoke('plugin:app|version')).then(function(o){r.viaParent=o;report(r);});";
  auto frame_page = [&](const std::string& kind) {
    std::string js = probe;
    js.replace(js.find("KIND"), 4, "'" + kind + "'");
    return "<!doctype html><html><head>" + report_script(js) + "</head><body>frame</body></html>";
  };
  server_->page("foreign.test", "/frame", frame_page("foreign-frame"));
  server_->page("app.pelto.test", "/child", frame_page("own-frame"));
  launch();

  auto foreign = wait_kind(*server_, "foreign-frame");
  ASSERT_TRUE(foreign) << "the foreign child frame never reported";
  EXPECT_EQ((*foreign)["host"], "foreign.test");
  EXPECT_EQ((*foreign)["shell"], "undefined") << "the page API is the top document's alone";
  EXPECT_EQ((*foreign)["handler"], false) << "no script message handler may exist";
  EXPECT_EQ((*foreign)["parent"], "blocked") << "another origin cannot reach the top's page API";

  // A frame of the top document's own origin can script its parent anyway; a
  // call through the parent's page API is the parent's call, judged as such.
  auto own = wait_kind(*server_, "own-frame");
  ASSERT_TRUE(own) << "the same-origin child frame never reported";
  EXPECT_EQ((*own)["shell"], "undefined");
  EXPECT_EQ((*own)["handler"], false);
  EXPECT_EQ((*own)["parent"], "object");
  EXPECT_EQ((*own)["viaParent"], (nlohmann::json{{"ok", true}, {"value", "1.0.0"}}));
}

TEST_F(Channel, ARemotePageCannotOpenTheShellsOwnPages) {
  // The main window opens the panel, which moves on to a foreign host (the scope
  // guard leaves other hosts alone). There the page tries to open an address of
  // the shell's own scheme whose path is markup: were it ever shown as HTML, its
  // script would fetch evil.js and report what the channel answered it.
  const std::string crafted =
      "pelto-app://localhost/%3Cscript%20src=%22https://foreign.test/evil.js%22%3E%3C/script%3E";
  server_->page("app.pelto.test", kPanelPath,
                "<!doctype html><script>location.href='https://foreign.test/away';</script>");
  const std::string away_js =
      "r={kind:'away-boot'};report(r);\n"
      "var frame=document.createElement('iframe');frame.src='pelto-app://localhost/index.html';"
      "document.documentElement.appendChild(frame);\n"
      "setTimeout(function(){location.href='" +
      crafted +
      "';},50);\n"
      // Were the window to leave this page, it would not be here to say so.
      "setTimeout(function(){var "
      "child;try{child=frame.contentWindow?String(frame.contentWindow.location.href):"
      "'no "
      "window';}catch(e){child='cross-origin';}report({kind:'stayed',href:location.href,child:child});},2050)"
      ";";
  server_->page("foreign.test", "/away",
                "<!doctype html><html><head>" + report_script(away_js) + "</head><body>away</body></html>");
  server_->page("foreign.test", "/evil.js",
                "var S=window.__PELTO_SHELL__;var x=new XMLHttpRequest();"
                "x.open('POST','https://foreign.test/__report',true);"
                "x.send(JSON.stringify({kind:'evil',shell:typeof S,href:location.href}));",
                "text/javascript");
  launch();

  ASSERT_TRUE(wait_kind(*server_, "away-boot")) << "the foreign page never loaded";
  auto stayed = wait_kind(*server_, "stayed");
  ASSERT_TRUE(stayed) << "the foreign page was replaced; requests: "
                      << testing::PrintToString(server_->requests());
  EXPECT_EQ((*stayed)["href"], "https://foreign.test/away");
  // A frame of the shell's own page would be another origin's document.
  EXPECT_NE((*stayed)["child"], "cross-origin") << stayed->dump();
  for (const auto& request : server_->requests()) EXPECT_EQ(request.find("/evil.js"), std::string::npos);
  for (const auto& report : server_->reports()) EXPECT_NE(report.value("kind", ""), "evil") << report.dump();
}

TEST_F(Channel, ACallsSizeAndNestingAreBounded) {
  const std::string js = std::string(kSettle) +
                         "var S=window.__PELTO_SHELL__;\n"
                         "var deep='';for(var i=0;i<1000;i++)deep+='[';for(var i=0;i<1000;i++)deep+=']';\n"
                         "var nested=JSON.parse('{\"payload\":'+deep+',\"event\":\"x\"}');\n"
                         "Promise.all([settle(S.invoke('plugin:event|emit',nested)),"
                         "settle(S.invoke('plugin:app|version',{data:'x'.repeat(9*1024*1024)})),"
                         "settle(S.invoke('plugin:app|version',{data:'\\ud800'})),"
                         "settle(S.invoke('plugin:app|version'))]).then(function(a){"
                         "report({kind:'bounds',deep:a[0],large:a[1],lone:a[2],after:a[3]});});";
  server_->page("app.pelto.test", kPanelPath, report_page(js));
  launch();
  auto bounds = wait_kind(*server_, "bounds");
  ASSERT_TRUE(bounds) << "the page never reported";
  EXPECT_EQ((*bounds)["deep"]["ok"], false);
  EXPECT_NE((*bounds)["deep"]["value"].get<std::string>().find("nested deeper than 128 levels"),
            std::string::npos)
      << bounds->dump();
  EXPECT_EQ((*bounds)["large"]["ok"], false);
  EXPECT_NE((*bounds)["large"]["value"].get<std::string>().find("more than the 8388608"), std::string::npos)
      << bounds->dump().substr(0, 400);
  // A broken text is read with a replacement character, not refused as missing.
  EXPECT_EQ((*bounds)["lone"], (nlohmann::json{{"ok", true}, {"value", "1.0.0"}}));
  EXPECT_EQ((*bounds)["after"], (nlohmann::json{{"ok", true}, {"value", "1.0.0"}}));
  EXPECT_TRUE(app_->running()) << "the shell must stay up";
}

TEST_F(Channel, ARefusalOfTheWebSideReadsBackAsItsTextWhateverTheCommandName) {
  // More UTF-8 bytes than a call may carry in fewer UTF-16 units: the page API
  // sends it, and the web side refuses it itself, naming the command. The name
  // holds quotes, backslashes, control characters, a line separator and
  // non-ASCII letters, each of which must come back as it is.
  const std::string js = std::string(kSettle) + R"JS(
var name = 'q"b\\n\t\u0001\u001f\u007f \u00e9 \u2028 \ud83d\ude00 <\/script>';
var big = '\u00e9'.repeat(4200000);
settle(window.__PELTO_SHELL__.invoke(name, {d: big})).then(function (o) {
  report({kind: 'refusal', outcome: o, expected: 'Command ' + name +
      ': the arguments are 8400008 bytes, more than the 8388608 a call may carry'});
});
)JS";
  server_->page("app.pelto.test", kPanelPath, report_page(js));
  launch();
  auto refusal = wait_kind(*server_, "refusal");
  ASSERT_TRUE(refusal) << "the page never reported";
  EXPECT_EQ((*refusal)["outcome"]["ok"], false);
  EXPECT_EQ((*refusal)["outcome"]["value"], (*refusal)["expected"]);
}

}  // namespace
}  // namespace pelto::e2e
