/*
 * Checks the window commands the way a page uses them: a test sends a command with JSON arguments
 * from a named window, then compares the reply with the operations that the fake shell recorded
 * for its windows. An operation list grows as long as its window lives, so tests note its length
 * before a call and look at what was added. fail_next makes the next operation of a given name
 * fail, and a failed operation is missing from the list. The label filter and open_app_window are
 * also tested directly, without the app; the latter is handed a function that supplies the path of
 * the executable.
 */
#include "window_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "dispatcher.hpp"
#include "scripts/page_scripts.hpp"

namespace pelto::app {
namespace {

using testing::AppFixture;
using testing::FakePrograms;
using json = nlohmann::json;
using Ops = std::vector<std::string>;

// A start address from the command line, unlike the built-in one: new windows
// must still get the built-in one.
const std::string kCommandLineStart = "https://app.pelto.test/app/elsewhere?from=args";
const std::string kBuiltinStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

// Other characters are removed, not replaced, and the limit applies to what remains. If nothing
// remains, the label is the same as for an absent or empty one.
TEST(WindowLabel, KeepsAsciiLettersDigitsUnderscoreAndDashUpTo48) {
  struct Case {
    std::optional<std::string> label;
    std::string expected;
  };
  // There are 62 characters here, so the last 14 must be cut off.
  const std::string sixty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const Case cases[] = {
      {std::nullopt, "pelto-game"},
      {"", "pelto-game"},
      {"pelto-arena-7", "pelto-arena-7"},
      {"a_B-9", "a_B-9"},
      {"pelto arena!-1.", "peltoarena-1"},
      {"بازی", "pelto-game"},
      {" !?./\\\t\n", "pelto-game"},
      {"x\xF0\x9F\x98\x80y\xC3\xA9z", "xyz"},
      {sixty, sixty.substr(0, 48)},
      // Dropped characters do not count toward the 48.
      {std::string(20, ' ') + std::string(50, 'q'), std::string(48, 'q')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filter_window_label(c.label), c.expected) << c.label.value_or("(absent)");
}

class WindowCommands : public AppFixture {
 protected:
  void SetUp() override { start(kCommandLineStart); }

  // Returns a copy, which later operations do not change. The main window must still be open.
  Ops main_ops() { return fake_->window("main")->ops; }
  // The ops of the main window since `before` of them.
  Ops ops_since(std::size_t before) {
    // The limit by size() keeps the start iterator inside the list if it is shorter than `before`.
    // The result is then empty.
    auto ops = main_ops();
    return Ops(ops.begin() + static_cast<std::ptrdiff_t>(std::min(before, ops.size())), ops.end());
  }
  shell::FakeReply ctl(json args) { return call("main", "pelto_window_ctl", std::move(args)); }
  shell::FakeReply open(json args) { return call("main", "pelto_open_window", std::move(args)); }
};

TEST_F(WindowCommands, WindowCtlRunsTheOperationsOfEachOp) {
  struct Case {
    json args;
    Ops ops;
  };
  // "size" first leaves fullscreen and the maximized state, then sets the size and centres last,
  // since centring earlier would place the window by its old size. Absent or null numbers mean
  // 1280x800. The width is held to 320..7680 and the height to 240..4320, so 100x100000 becomes
  // 320x4320 and 9000x-5 becomes 7680x240. Fractions are kept.
  const Case cases[] = {
      {{{"op", "size"}}, {"set_fullscreen false", "unmaximize", "set_inner_size 1280x800", "center"}},
      {{{"op", "size"}, {"width", nullptr}, {"height", nullptr}},
       {"set_fullscreen false", "unmaximize", "set_inner_size 1280x800", "center"}},
      {{{"op", "size"}, {"width", 100}, {"height", 100000}},
       {"set_fullscreen false", "unmaximize", "set_inner_size 320x4320", "center"}},
      {{{"op", "size"}, {"width", 9000}, {"height", -5}},
       {"set_fullscreen false", "unmaximize", "set_inner_size 7680x240", "center"}},
      {{{"op", "size"}, {"width", 1000.5}, {"height", 700.25}},
       {"set_fullscreen false", "unmaximize", "set_inner_size 1000.5x700.25", "center"}},
      {{{"op", "front"}}, {"show", "set_focus"}},
      {{{"op", "framed"}}, {"set_decorations true"}},
      {{{"op", "frameless"}}, {"set_decorations false"}},
      {{{"op", "maximize"}, {"width", 1}}, {"maximize"}},
      {{{"op", "fullscreen"}}, {"set_fullscreen true"}},
  };
  for (const auto& c : cases) {
    // Measured anew for each case, as all cases act on the same window.
    const auto before = main_ops().size();
    auto reply = ctl(c.args);
    EXPECT_TRUE(reply.ok) << c.args << " " << reply.value;
    EXPECT_EQ(reply.value, json(nullptr));
    EXPECT_EQ(ops_since(before), c.ops) << c.args;
  }
}

// Case, surrounding blanks and a trailing newline all count, and the empty string is unknown too.
// A refused op leaves the window untouched.
TEST_F(WindowCommands, AnOpIsMatchedExactly) {
  const auto before = main_ops().size();
  for (const char* op : {"Size", "SIZE", "size ", " size", "front\n", "", "minimize", "maximise", "close_"}) {
    auto reply = ctl({{"op", op}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "pelto_window_ctl: unknown op") << op;
  }
  EXPECT_EQ(ops_since(before), Ops{});
}

TEST_F(WindowCommands, OnlyTheFailuresThatMatterAreReturned) {
  struct Case {
    const char* op;
    std::vector<std::string> failing;
    json reply;
    Ops ops;
  };
  // A null reply means that the command succeeds in spite of the failure. For "size" only a failed
  // set_inner_size is returned, and it ends the sequence; failures to leave fullscreen, to
  // unmaximize or to centre are passed over. For "front" a failed show is ignored and a failed
  // set_focus is returned.
  const Case cases[] = {
      {"size", {"set_inner_size"}, "no size", {"set_fullscreen false", "unmaximize"}},  // and not centred
      {"size", {"set_fullscreen", "unmaximize", "center"}, nullptr, {"set_inner_size 1280x800"}},
      {"front", {"show"}, nullptr, {"set_focus"}},
      {"front", {"set_focus"}, "no focus", {"show"}},
      {"framed", {"set_decorations"}, "no frame", {}},
      {"frameless", {"set_decorations"}, "no frame", {}},
      {"maximize", {"maximize"}, "no maximize", {}},
      {"fullscreen", {"set_fullscreen"}, "no fullscreen", {}},
  };
  for (const auto& c : cases) {
    // Every operation named in a case is reached in that case, so each prepared failure is used up
    // and none is left for the next one.
    for (const auto& op : c.failing) {
      // Failures of unmaximize, center and show share the last text, which does not matter because
      // they must not reach the reply.
      fake_->fail_next(op, op == "set_inner_size"    ? "no size"
                           : op == "set_focus"       ? "no focus"
                           : op == "set_decorations" ? "no frame"
                           : op == "maximize"        ? "no maximize"
                                                     : "no fullscreen");
    }
    const auto before = main_ops().size();
    auto reply = ctl({{"op", c.op}});
    EXPECT_EQ(reply.ok, c.reply.is_null()) << c.op;
    EXPECT_EQ(reply.value, c.reply) << c.op;
    EXPECT_EQ(ops_since(before), c.ops) << c.op;
  }
}

TEST_F(WindowCommands, CloseAsksTheCallingWindowToClose) {
  // Created directly through the app's handle, so this test does not depend on pelto_open_window.
  auto arena = app_->handle().create_window(shell::WindowOptions{
      .label = "pelto-arena-1", .title = "t", .address = shell::PageAddress::external(kBuiltinStart)});
  ASSERT_TRUE(arena) << arena.error();
  auto reply = call("pelto-arena-1", "pelto_window_ctl", {{"op", "close"}});
  EXPECT_TRUE(reply.ok) << reply.value;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The reply may come before the window has gone, so its end is polled for.
  while (fake_->window("pelto-arena-1") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(fake_->window("pelto-arena-1"));
  // The command went to the window that sent it, so main is still open.
  EXPECT_TRUE(fake_->window("main"));

  // A close that fails is reported to the page, and the window stays.
  fake_->fail_next("close", "cannot close");
  EXPECT_EQ(ctl({{"op", "close"}}).value, "cannot close");
  EXPECT_TRUE(fake_->window("main"));
}

TEST_F(WindowCommands, ABadInputIsTakenAndThenRefusedByTheTask) {
  // Counted in the handler on the main thread and read by the test thread, hence atomic.
  std::atomic<int> taken{0};
  fake_->run_on_main([&] {
    // Wraps the real handler to count the calls it accepts. Returning true means only that the
    // call was taken; bad inputs are reported later through the reply, not by returning false.
    app_->set_invoke_handler([&taken](shell::Invocation& call) {
      const bool took = handle_invoke(call);
      if (took) ++taken;
      return took;
    });
  });
  const auto before = main_ops().size();
  struct Case {
    json args;
    const char* key;
  };
  // The inputs are read in the order op, width, height. Several cases have more than one bad
  // input, and the error must name the first of them.
  const Case cases[] = {
      {{{"width", "wide"}}, "`op`"},
      {{{"op", 5}, {"width", "wide"}}, "`op`"},
      {{{"op", nullptr}}, "`op`"},
      {{{"op", "size"}, {"width", "wide"}, {"height", "tall"}}, "`width`"},
      {{{"op", "size"}, {"height", true}}, "`height`"},
  };
  for (const auto& c : cases) {
    auto reply = ctl(c.args);
    EXPECT_FALSE(reply.ok);
    const auto text = reply.value.get<std::string>();
    EXPECT_NE(text.find(c.key), std::string::npos) << c.args << " " << text;
    EXPECT_NE(text.find("pelto_window_ctl"), std::string::npos) << text;
  }
  EXPECT_EQ(taken.load(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(ops_since(before), Ops{});
}

TEST_F(WindowCommands, OpenWindowChecksTheAddressFirst) {
  struct Case {
    const char* url;
    const char* reply;
  };
  // A text that is not an absolute address is "bad". One that can be read but has another scheme
  // or host is "foreign", and that includes plain http on the right host. Hosts are compared
  // whole, so neither a subdomain nor a longer name that begins with the right host passes.
  const Case cases[] = {
      {"/app/game", "pelto_open_window: bad address"},
      {"app.pelto.test/app/game", "pelto_open_window: bad address"},
      {"", "pelto_open_window: bad address"},
      {"http://app.pelto.test/app/game", "pelto_open_window: foreign host refused"},
      {"wss://app.pelto.test/", "pelto_open_window: foreign host refused"},
      {"https://www.pelto.test/", "pelto_open_window: foreign host refused"},
      {"https://sub.app.pelto.test/", "pelto_open_window: foreign host refused"},
      {"https://pelto.test/", "pelto_open_window: foreign host refused"},
      {"https://app.pelto.test.evil.test/", "pelto_open_window: foreign host refused"},
      {"pelto-app://localhost/index.html", "pelto_open_window: foreign host refused"},
      {"about:blank", "pelto_open_window: foreign host refused"},
  };
  for (const auto& c : cases) {
    auto reply = open({{"url", c.url}, {"label", "pelto-arena-x"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.reply) << c.url;
  }
  // None of the refused calls has opened a window.
  EXPECT_EQ(fake_->labels(), std::vector<std::string>{"main"});
  // An address check comes before the label: "main" is not brought forward.
  EXPECT_EQ(open({{"url", "https://www.pelto.test/"}, {"label", "main"}}).value,
            "pelto_open_window: foreign host refused");
}

TEST_F(WindowCommands, ANewWindowGetsItsSettingsAndTheBuiltinPanelAddress) {
  auto reply = open({{"url", "https://APP.pelto.test:8443/app/game?x=1#top"}, {"label", "pelto-arena-7"}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, json(nullptr));
  auto window = fake_->window("pelto-arena-7");
  ASSERT_TRUE(window);
  const auto& options = window->options;
  EXPECT_EQ(options.label, "pelto-arena-7");
  EXPECT_EQ(options.address.kind, shell::PageAddress::Kind::External);
  // The host comes out in lower case. The port, path, query and fragment are kept, and a port
  // other than the default does not make the host foreign.
  EXPECT_EQ(options.address.value, "https://app.pelto.test:8443/app/game?x=1#top");
  EXPECT_EQ(options.title, "پلتو");
  EXPECT_EQ(options.inner_size, (shell::LogicalSize{1280, 800}));
  EXPECT_FALSE(options.min_inner_size);
  EXPECT_FALSE(options.maximized);
  EXPECT_TRUE(options.visible);
  EXPECT_TRUE(options.focus);
  // The assignment stands ahead of the app script within one init script, so the panel address is
  // set before any of that script runs.
  const std::string expected_script =
      "window.__PL_PANEL_URL=\"" + kBuiltinStart + "\";\n" + std::string(scripts::app_script());
  EXPECT_EQ(options.init_scripts, std::vector<std::string>{expected_script});
  // A new window is created visible and then focused once, without a separate show.
  EXPECT_EQ(window->ops, Ops{"set_focus"});
}

TEST_F(WindowCommands, ANewWindowLoadsTheAddressAsTheUrlStandardSerialisesIt) {
  // In the first case the host is lowered, the space, the quote in the query and the backtick in
  // the fragment are escaped, and the escapes %7e and %41 stay as written. In the second,
  // backslashes count as slashes, "./" and "b/.." vanish, and the lone "%" is kept. In the third,
  // 0443 is read as 443, the default port for https, and is left out.
  const struct {
    const char* url;
    const char* loaded;
  } cases[] = {
      {"https://APP.pelto.test/app/%7e%41 b?q='#`", "https://app.pelto.test/app/%7e%41%20b?q=%27#%60"},
      {"https:\\app.pelto.test\\a/./b/../c?100%", "https://app.pelto.test/a/c?100%"},
      {"https://:pw@app.pelto.test:0443/", "https://:pw@app.pelto.test/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case needs a label of its own, because a label already in use would bring its window
    // forward without loading the address.
    const std::string label = "pelto-arena-url" + std::to_string(n++);
    auto reply = open({{"url", c.url}, {"label", label}});
    ASSERT_TRUE(reply.ok) << c.url << ": " << reply.value;
    auto window = fake_->window(label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.address.value, c.loaded) << c.url;
  }
}

TEST_F(WindowCommands, ANewWindowsSizeAndTitle) {
  struct Case {
    json args;
    shell::LogicalSize size;
    std::string title;
  };
  // A new window has higher minimums than the "size" op: 480x360, with the same maximum of
  // 7680x4320. So 0x10 becomes 480x360, while -100 with a null height becomes 480x800. An absent
  // or null title gives the default one, but an empty title is used as it is.
  const Case cases[] = {
      {{{"width", 0}, {"height", 10}}, {480, 360}, "پلتو"},
      {{{"width", -100}, {"height", nullptr}, {"title", nullptr}}, {480, 800}, "پلتو"},
      {{{"width", 1e9}, {"height", 1e9}, {"title", ""}}, {7680, 4320}, ""},
      {{{"width", 1000.5}, {"height", 700.25}, {"title", "بازی"}}, {1000.5, 700.25}, "بازی"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto args = c.args;
    const std::string label = "pelto-arena-size" + std::to_string(n++);
    args["url"] = kBuiltinStart;
    args["label"] = label;
    auto reply = open(args);
    ASSERT_TRUE(reply.ok) << args << " " << reply.value;
    auto window = fake_->window(label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.inner_size, c.size) << args;
    EXPECT_EQ(window->options.title, c.title) << args;
  }
}

TEST_F(WindowCommands, TheDefaultLabelAndALabelWithNothingLeft) {
  ASSERT_TRUE(open({{"url", kBuiltinStart}}).ok);
  EXPECT_TRUE(fake_->window("pelto-game"));
  ASSERT_TRUE(open({{"url", kBuiltinStart}, {"label", "بازی!"}}).ok);  // the same window, brought forward
  EXPECT_EQ(fake_->labels().size(), 2u);
  // The first set_focus comes from creating the window. The show and set_focus after it come from
  // the second call, whose label has no permitted character and so falls back to pelto-game.
  EXPECT_EQ(fake_->window("pelto-game")->ops, (Ops{"set_focus", "show", "set_focus"}));
}

TEST_F(WindowCommands, AnExistingLabelIsBroughtForwardWithoutNavigation) {
  // A copy of the window's state from before the call, to compare with afterwards.
  const auto main_before = *fake_->window("main");
  auto reply =
      open({{"url", "https://app.pelto.test/other"}, {"label", "main"}, {"width", 500}, {"title", "x"}});
  EXPECT_TRUE(reply.ok) << reply.value;
  auto main_after = *fake_->window("main");
  EXPECT_EQ(
      Ops(main_after.ops.begin() + static_cast<std::ptrdiff_t>(main_before.ops.size()), main_after.ops.end()),
      (Ops{"show", "set_focus"}));
  // The address, width and title of the call are dropped: an existing window keeps its page, size
  // and title.
  EXPECT_EQ(main_after.navigations, main_before.navigations);
  EXPECT_EQ(main_after.url, main_before.url);
  EXPECT_EQ(main_after.state.title, main_before.state.title);
  EXPECT_EQ(fake_->labels(), std::vector<std::string>{"main"});

  // Failures of bringing forward do not matter.
  fake_->fail_next("show", "no show");
  // Unlike with the "front" op, a focus failure is ignored here too.
  fake_->fail_next("set_focus", "no focus");
  EXPECT_EQ(open({{"url", kBuiltinStart}, {"label", "main"}}).value, json(nullptr));
}

TEST_F(WindowCommands, AWindowThatCannotBeBuiltFailsWithTheShellsText) {
  // The failure applies to one attempt. The same label works further down, so a failed creation
  // does not keep the label occupied.
  fake_->fail_next("create_window", "no display");
  auto reply = open({{"url", kBuiltinStart}, {"label", "pelto-arena-1"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "no display");
  EXPECT_FALSE(fake_->window("pelto-arena-1"));

  // A focus failure after building is ignored.
  fake_->fail_next("set_focus", "no focus");
  EXPECT_EQ(open({{"url", kBuiltinStart}, {"label", "pelto-arena-1"}}).value, json(nullptr));
  EXPECT_TRUE(fake_->window("pelto-arena-1"));
}

TEST_F(WindowCommands, OpenWindowReadsItsInputsInOrder) {
  struct Case {
    json args;
    const char* key;
  };
  // The address is read first, then the sizes, the label and the title. The first four cases each
  // have a second bad or missing input, so the key in the error shows which one was read first.
  const Case cases[] = {
      {{{"width", "x"}}, "`url`"},
      {{{"url", 1}, {"width", "x"}}, "`url`"},
      {{{"url", kBuiltinStart}, {"width", "x"}, {"label", 1}}, "`width`"},
      {{{"url", kBuiltinStart}, {"height", "x"}, {"label", 1}}, "`height`"},
      {{{"url", kBuiltinStart}, {"label", 1}, {"title", 1}}, "`label`"},
      {{{"url", kBuiltinStart}, {"title", false}}, "`title`"},
  };
  for (const auto& c : cases) {
    auto reply = open(c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.value.get<std::string>().find(c.key), std::string::npos) << c.args << " " << reply.value;
  }
  EXPECT_EQ(fake_->labels(), std::vector<std::string>{"main"});
}

// The rules for the address are those of pelto_open_window, but the replies do not carry the
// command's name in front.
TEST_F(WindowCommands, OpenAppWindowRefusesAddressesOffThePanelHost) {
  struct Case {
    const char* url;
    const char* reply;
  };
  const Case cases[] = {
      {"/app/game", "bad address"},
      {"not a url", "bad address"},
      {"http://app.pelto.test/", "foreign host refused"},
      {"https://www.pelto.test/app", "foreign host refused"},
      {"https://sub.app.pelto.test/", "foreign host refused"},
  };
  for (const auto& c : cases) {
    auto reply = call("main", "pelto_open_app_window", {{"url", c.url}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.reply) << c.url;
  }
  // The address is passed under a wrong key, so the error must name the missing `url`.
  auto missing = call("main", "pelto_open_app_window", {{"address", kBuiltinStart}});
  EXPECT_NE(missing.value.get<std::string>().find("`url`"), std::string::npos) << missing.value;
}

TEST(OpenAppWindow, StartsTheExecutableWithTheSerialisedAddress) {
  FakePrograms programs;
  programs.add("pelto-self");
  const std::string self = programs.dir() + "/pelto-self";
  int asked = 0;
  // Stands in for the lookup of the running executable and counts how often it is asked.
  auto status = open_app_window("https://APP.pelto.test:443/app/game?x=1", [&]() -> Result<std::string> {
    ++asked;
    return self;
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(asked, 1);
  // The call returns without waiting for the new program, so its recorded run is polled for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (programs.runs("pelto-self").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The program gets the address as its one argument, in serialised form: the host in lower case
  // and without :443, the default port.
  EXPECT_EQ(programs.runs("pelto-self"),
            (std::vector<std::vector<std::string>>{{"https://app.pelto.test/app/game?x=1"}}));

  // The address is checked before the executable is looked for.
  EXPECT_EQ(open_app_window("https://www.pelto.test/",
                            [&]() -> Result<std::string> {
                              ++asked;
                              return self;
                            })
                .error(),
            "foreign host refused");
  EXPECT_EQ(asked, 1);
}

// An error from the lookup is passed on unchanged. A path that does not exist is found out while
// starting the program, so the caller still gets that error even though a program that starts is
// not waited for.
TEST(OpenAppWindow, FailuresToFindOrStartTheExecutableAreTheSystemsText) {
  auto unknown =
      open_app_window(kBuiltinStart, []() -> Result<std::string> { return fail("no such process"); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no such process");
  auto missing = open_app_window(kBuiltinStart,
                                 []() -> Result<std::string> { return std::string("/nonexistent/pelto"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pelto::app
