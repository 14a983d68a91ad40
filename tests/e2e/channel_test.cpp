// The command channel seen from real pages: the top frame's page API reaches the
// commands, a child frame without the invoke key never does.
#include "harness.hpp"

namespace pelto::e2e {
namespace {

using Channel = E2eTest;

const char* kPanelPath = "/app/amber-tide-relay";

// Reports the outcome of posting `message` straight to the channel.
std::string post_raw_js(const std::string& name, const std::string& message) {
  return "tries.push(h.postMessage(" + message + ").then(function(v){return {name:'" + name +
         "',reply:v};},function(e){return {name:'" + name + "',error:String(e)};}));\n";
}

TEST_F(Channel, TopFrameInvokeReachesTheVersionCommand) {
  server_->page("app.pelto.test", kPanelPath,
                report_page("window.__PELTO_SHELL__.invoke('plugin:app|version').then("
                            "function(v){report({kind:'version',ok:true,value:v});},"
                            "function(e){report({kind:'version',ok:false,value:String(e)});});"));
  launch();
  auto version =
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "version"; });
  ASSERT_TRUE(version) << "no answer reached the page";
  EXPECT_EQ((*version)["ok"], true) << version->dump();
  EXPECT_EQ((*version)["value"], "1.0.0");
}

TEST_F(Channel, ChildFrameWithoutTheKeyIsRejected) {
  server_->page("app.pelto.test", kPanelPath,
                report_page() + "<iframe src=\"https://foreign.test/frame\"></iframe>");
  std::string frame_js =
      "var hs=window.webkit&&window.webkit.messageHandlers;var h=hs&&hs.pelto_ipc;\n"
      "r={kind:'frame',shell:typeof window.__PELTO_SHELL__,handler:!!h};\n"
      "if(!h){report(r);return;}\nvar tries=[];\n" +
      post_raw_js("guess", "{key:'guess',cmd:'plugin:app|version',args:'{}'}") +
      post_raw_js("nokey", "{cmd:'plugin:app|version',args:'{}'}") +
      post_raw_js("text", "'plugin:app|version'") +
      "Promise.all(tries).then(function(a){r.tries=a;report(r);});";
  server_->page("foreign.test", "/frame",
                "<!doctype html><html><head>" + report_script(frame_js) + "</head><body>frame</body></html>");
  launch();
  auto frame = server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "frame"; });
  ASSERT_TRUE(frame) << "the child frame never reported";
  EXPECT_EQ((*frame)["_host"], "foreign.test");
  // The page API is injected in the top frame only.
  EXPECT_EQ((*frame)["shell"], "undefined");
  if ((*frame)["handler"] == true) {
    ASSERT_EQ((*frame)["tries"].size(), 3u) << frame->dump();
    for (const auto& attempt : (*frame)["tries"]) {
      SCOPED_TRACE(attempt.dump());
      if (attempt.contains("error")) continue;  // refused by the engine: fine too
      ASSERT_TRUE(attempt["reply"].is_string());
      auto envelope = nlohmann::json::parse(attempt["reply"].get<std::string>(), nullptr, false);
      ASSERT_TRUE(envelope.is_object());
      EXPECT_EQ(envelope["ok"], false);
      EXPECT_NE(envelope["value"], "1.0.0");
    }
  }
}

}  // namespace
}  // namespace pelto::e2e
