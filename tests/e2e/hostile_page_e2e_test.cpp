// A hostile page against the real shell: a storm of malformed invocations from
// the main window, and from a further window that moves to a foreign host, back,
// and closes itself while its calls are in flight. The shell stays up, every
// promise of the page that counts them settles once, the shell's memory comes
// back to where it was, and a normal call works afterwards.
#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace pelto::e2e {
namespace {

using HostilePage = E2eTest;

const char* kPanelPath = "/app/amber-tide-relay";

// One field of a process's memory summary, in KiB; 0 when it cannot be read.
// "Anonymous" is the memory the process itself allocated (heap, stacks): unlike
// the proportional set size it does not move when other processes that share its
// libraries start or end.
long memory_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream fields(line.substr(field.size() + 1));
      long kib = 0;
      fields >> kib;
      return kib;
    }
  }
  return 0;
}

// Calls that no input of any command accepts: wrong types for every input, texts
// too large for what they name, nesting beyond the bound, numbers that JSON turns
// into null, byte bodies where JSON is needed, unknown and overlong names.
const char* kCasesJs = R"JS(
var big = 'x'.repeat(1 << 20);
var deep = JSON.parse('{"event":"storm","payload":' + '['.repeat(200) + ']'.repeat(200) + '}');
var bytes = new Uint8Array(64);
var cases = [
  ['tts_speak', {}], ['tts_speak', {text: 5}], ['tts_speak', {text: null}], ['tts_speak', {text: [], rate: 'fast'}],
  ['tts_speak', {text: {}, lang: 7}], ['tts_speak', bytes],
  ['pelto_window_ctl', {}], ['pelto_window_ctl', {op: 5}], ['pelto_window_ctl', {op: big}],
  ['pelto_window_ctl', {op: 'size ', width: NaN, height: Infinity}], ['pelto_window_ctl', {op: 'SIZE'}],
  ['pelto_open_window', {}], ['pelto_open_window', {url: big}], ['pelto_open_window', {url: 'https://evil.test/'}],
  ['pelto_open_window', {url: 7, width: 'wide'}], ['pelto_open_window', {url: 'x', label: {}, title: []}],
  ['pelto_open_app_window', {url: false}], ['pelto_open_app_window', {url: 'relative/path'}],
  ['pelto_open_app_window', {url: 'https://evil.test/x'}], ['pelto_open_app_window', bytes],
  ['pelto_signin_mint', {}], ['pelto_signin_mint', {access: 1}], ['pelto_signin_share', {ticket: null}],
  ['pelto_update_begin', {filename: 3}], ['pelto_update_begin', {filename: 'a.exe', total: -1}],
  ['pelto_update_begin', {filename: 'a.exe', total: 1.5}], ['pelto_update_chunk', {data: 9}],
  ['pelto_lumvar_begin', {filename: null}], ['pelto_lumvar_chunk', {}], ['pelto_lumvar_launch', {path: 1}],
  ['pelto_lumvar_launch', bytes],
  ['nope', {}], ['', {}], ['x'.repeat(300), {}], ['tiko_devtools', {}], ['TTS_STOP', {}], ['plugin:', {}],
  ['plugin:nope|x', {}], ['plugin:window|nope', {}], ['plugin:tray|new', {}], ['plugin:menu|new', {}],
  ['plugin:event|emit', deep], ['plugin:event|emit', {event: 'pelto://update-progress', payload: big}],
  ['plugin:event|emit_to', {event: 'e'}], ['plugin:event|listen', {event: 5}],
  ['plugin:event|listen', {event: 'x'.repeat(300), handler: 1}],
  ['plugin:window|title', {label: 5}], ['plugin:window|title', {label: 'no-such-window'}],
  ['plugin:window|internal_toggle_maximize', {label: 'pelto-arena-storm'}],
  ['plugin:image|new', {rgba: [1, 2, 3], width: 1e9, height: -1}], ['plugin:image|from_bytes', {bytes: 'AAAA'}],
  ['plugin:image|from_bytes', bytes], ['plugin:image|from_path', {path: '/etc/passwd'}],
  ['plugin:image|rgba', {rid: 'one'}], ['plugin:resources|close', {rid: 1e300}],
  ['plugin:path|join', {paths: [1, 2]}], ['plugin:path|resolve_directory', {directory: 'nowhere'}],
  ['plugin:app|register_listener', {event: 'e', handler: -1}],
  ['plugin:webview|webview_size', {label: []}], ['pelto_update_chunk', {data: 'x'.repeat(9 * 1024 * 1024)}],
];
)JS";

// Sends `total` calls, at most `width` at a time, and counts how they settle.
const char* kStormJs = R"JS(
function storm(total, width) {
  var S = window.__PELTO_SHELL__;
  var sent = 0, settled = 0, resolved = 0, rejected = 0;
  var start = performance.now();
  return new Promise(function (done) {
    function one() {
      if (sent >= total) return;
      var c = cases[sent % cases.length];
      sent++;
      var p;
      try { p = S.invoke(c[0], c[1]); } catch (e) { p = Promise.reject(e); }
      p.then(function () { resolved++; }, function () { rejected++; }).then(function () {
        settled++;
        if (settled === total) {
          done({sent: sent, settled: settled, resolved: resolved, rejected: rejected,
                ms: performance.now() - start});
        } else {
          one();
        }
      });
    }
    for (var i = 0; i < width; i++) one();
  });
}
function wait(path) {
  return fetch(path, {cache: 'no-store'}).then(function (r) { return r.text(); }).then(function (t) {
    if (t.trim() === 'go') return;
    return new Promise(function (res) { setTimeout(res, 50); }).then(function () { return wait(path); });
  });
}
)JS";

TEST_F(HostilePage, AStormOfMalformedCallsLeavesTheShellWorking) {
  constexpr int kCalls = 100000;
  // The further window: it invokes while it leaves for a foreign host, invokes
  // there (refused), comes back and closes itself with its calls in flight.
  const std::string arena_js =
      std::string(kCasesJs) + kStormJs +
      "report({kind:'arena-start'});\n"
      "storm(500,50);storm(2000,100);\n"
      "setTimeout(function(){location.href='https://foreign.test/storm-foreign';},30);";
  server_->page("app.pelto.test", "/storm-arena",
                "<!doctype html><html><head>" + report_script(arena_js) + "</head><body>arena</body></html>");
  const std::string foreign_js =
      std::string(kCasesJs) + kStormJs +
      "var hs=window.webkit&&window.webkit.messageHandlers;\n"
      "storm(2000,100).then(function(o){"
      "fetch('https://app.pelto.test/__report',{method:'POST',mode:'no-cors',"
      "body:JSON.stringify({kind:'foreign',outcome:o,handler:!!(hs&&hs.pelto_ipc)})}).finally(function(){"
      "location.href='https://app.pelto.test/storm-close';});});";
  server_->page("foreign.test", "/storm-foreign",
                "<!doctype html><html><head><script>(function(){" + foreign_js +
                    "})();</script></head><body>foreign</body></html>");
  const std::string close_js =
      std::string(kCasesJs) + kStormJs +
      "report({kind:'closing'});storm(3000,200);\n"
      "window.__PELTO_SHELL__.invoke('pelto_window_ctl',{op:'close'});storm(3000,200);";
  server_->page(
      "app.pelto.test", "/storm-close",
      "<!doctype html><html><head>" + report_script(close_js) + "</head><body>closing</body></html>");

  server_->page("app.pelto.test", "/storm-go", "wait", "text/plain");
  server_->page("app.pelto.test", "/storm-after", "wait", "text/plain");
  const std::string main_js =
      std::string(kCasesJs) + kStormJs +
      "var S=window.__PELTO_SHELL__;\n"
      // A child frame of another origin joins in: it has no channel to use.
      "var f=document.createElement('iframe');f.src='https://foreign.test/storm-frame';"
      "document.documentElement.appendChild(f);\n"
      // Warm up first, so that the memory measured before is the shell at work.
      "storm(3000,100).then(function(){report({kind:'ready'});return wait('/storm-go');})"
      ".then(function(){return S.invoke('pelto_open_window',{url:'https://app.pelto.test/storm-arena',"
      "label:'pelto-arena-storm'});})"
      ".then(function(){return storm(" +
      std::to_string(kCalls) +
      ",256);})"
      ".then(function(o){report({kind:'storm',outcome:o});return wait('/storm-after');})"
      ".then(function(){return S.invoke('plugin:app|version');})"
      ".then(function(v){report({kind:'after',value:v});},function(e){report({kind:'after',error:String(e)});"
      "});";
  server_->page("app.pelto.test", kPanelPath,
                "<!doctype html><html><head>" + report_script(main_js) + "</head><body>storm</body></html>");
  server_->page(
      "foreign.test", "/storm-frame",
      "<!doctype html><script>try{parent.__PELTO_SHELL__.invoke('plugin:app|version');}catch(e){}"
      "var hs=window.webkit&&window.webkit.messageHandlers;if(hs)for(var k in hs)try{hs[k].postMessage('x');}"
      "catch(e){}</script>");
  launch();
  const int pid = app_->pid();

  ASSERT_TRUE(
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "ready"; }, 120s));
  const long before = memory_kib(pid, "Anonymous");
  const long pss_before = memory_kib(pid, "Pss");
  ASSERT_GT(before, 0);
  server_->page("app.pelto.test", "/storm-go", "go", "text/plain");

  auto storm =
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "storm"; }, 600s);
  ASSERT_TRUE(storm) << "the storm never ended";
  const auto& outcome = (*storm)["outcome"];
  EXPECT_EQ(outcome["sent"], kCalls);
  EXPECT_EQ(outcome["settled"], kCalls) << "a promise never settled";
  EXPECT_EQ(outcome["resolved"].get<int>() + outcome["rejected"].get<int>(), kCalls);
  EXPECT_EQ(outcome["resolved"], 0) << "a malformed call was answered as a success: " << outcome.dump();
  const double seconds = outcome["ms"].get<double>() / 1000;

  // The further window went through the foreign host and closed itself.
  auto foreign =
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "foreign"; }, 120s);
  ASSERT_TRUE(foreign) << "the further window never reached the foreign host";
  EXPECT_EQ((*foreign)["outcome"]["resolved"], 0) << "a foreign page was answered";
  EXPECT_EQ((*foreign)["handler"], false);
  ASSERT_TRUE(
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "closing"; }, 60s));
  EXPECT_TRUE(eventually([&] { return x_->windows_of(pid).size() == 1; }, 30s))
      << "the further window stayed";
  ASSERT_TRUE(app_->running()) << "the shell went down";

  // The memory that the storm took comes back.
  long after = 0;
  const bool settled = eventually(
      [&] {
        after = memory_kib(pid, "Anonymous");
        return after > 0 && after <= before + before / 10;
      },
      30s);
  std::printf(
      "hostile page: %d calls in %.1f s (%.0f calls/s); shell process anonymous memory %ld KiB before, %ld "
      "KiB "
      "after; proportional set size %ld KiB before, %ld KiB after\n",
      kCalls, seconds, kCalls / seconds, before, after, pss_before, memory_kib(pid, "Pss"));
  EXPECT_TRUE(settled) << "the shell's memory stayed at " << after << " KiB after " << before
                       << " KiB before";

  server_->page("app.pelto.test", "/storm-after", "go", "text/plain");
  auto normal =
      server_->wait_report([](const nlohmann::json& r) { return r.value("kind", "") == "after"; }, 60s);
  ASSERT_TRUE(normal);
  EXPECT_EQ((*normal)["value"], "1.0.0") << normal->dump();
}

}  // namespace
}  // namespace pelto::e2e
