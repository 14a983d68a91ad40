// The shell core on the headless backend: windows, the command channel, events.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/app.hpp"
#include "shell/channel_limits.hpp"
#include "shell/fake_backend.hpp"
#include "shell/standard_catalog.hpp"

namespace pelto::shell {
namespace {

using json = nlohmann::json;

Context test_context() {
  acl::Manifests manifests = standard::manifests();
  acl::Manifest app;
  for (const char* command : {"echo", "drop", "twice", "later", "window_label"}) {
    acl::add_command_permissions(app, command, command);
  }
  manifests.emplace(std::string(acl::kAppManifest), std::move(app));
  acl::Capability capability;
  capability.local = true;
  capability.windows = {"main", "w-*"};
  capability.remote_urls = {"https://ok.test"};
  for (const char* command : {"echo", "drop", "twice", "later", "window_label"}) {
    capability.permissions.push_back(acl::allow_identifier(command));
  }
  // The default set covers the event group's four commands, so pages may listen, unlisten, emit
  // and emit_to without being granted them one by one.
  capability.permissions.push_back("core:event:default");
  auto resolved = acl::resolve(std::move(manifests), capability);
  // gtest's ASSERT macros return without a value, so they cannot be used in a function that
  // returns a `Context`; this is an EXPECT for that reason.
  EXPECT_TRUE(resolved) << error_of(resolved);
  Context context;
  context.permissions = std::move(*resolved);
  context.package.name = "test";
  context.assets.emplace("/index.html", Asset{});
  return context;
}

// fn() on a detached thread: a future that never becomes ready does not hold up
// the end of a failing test (std::async's would).
template <class F>
std::future<std::invoke_result_t<F>> on_thread(F fn) {
  // The thread shares ownership of the promise, so it can still set the value after the test has
  // given up and left. `fn` must return a value, as a void result cannot be passed to `set_value`,
  // and it should own what it uses, because the detached thread may outlive the test body. The
  // callers capture their webview by value.
  auto promise = std::make_shared<std::promise<std::invoke_result_t<F>>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }).detach();
  return future;
}

WindowOptions window_at(std::string label, std::string url) {
  WindowOptions options;
  options.label = std::move(label);
  options.title = "t";
  options.address = PageAddress::external(std::move(url));
  return options;
}

// Runs an `App` on a thread of its own while the test body acts as some other thread. `start`
// returns once the window `main` exists; `stop`, or a test that joins `thread_` itself, ends the
// run. The handler and the setup step run on the loop's thread, so what they write may be read
// after a reply, a `run_on_main` or the join has ordered the two threads.
class Core : public ::testing::Test {
 protected:
  void start(SetupStep setup = nullptr) {
    auto backend = std::make_unique<FakeBackend>();
    // The raw pointer is taken before ownership moves into the `App`. It is valid as long as
    // `app_` lives, so `fake_` must not be used after `app_.reset()`.
    fake_ = backend.get();
    app_ = std::make_unique<App>(test_context(), std::move(backend));
    app_->set_invoke_handler([this](Invocation& call) { return handle(call); });
    if (!setup) {
      setup = [](AppHandle app) -> Status {
        auto window = app.create_window(window_at("main", "https://ok.test/"));
        if (!window) return fail(window.error());
        return {};
      };
    }
    app_->set_setup(std::move(setup));
    // -2 marks a run that ended in an error, as distinct from the initial -1, which means that no
    // run has ended yet.
    thread_ = std::thread([this] { code_ = app_->run().value_or(-2); });
    // A setup step passed by a test must also create a window labelled `main`, or this wait fails.
    ASSERT_TRUE(fake_->wait_for_window("main"));
  }
  int stop(int code = 0) {
    // Makes a second call harmless. `TearDown` runs after tests that have joined the thread
    // themselves, and after one that has also reset `app_`, so `app_` must not be touched in this
    // case.
    if (!thread_.joinable()) return code_;
    app_->handle().exit(code);
    thread_.join();
    return code_;
  }
  // Destroying a `std::thread` that is still joinable terminates the process, so the loop has to
  // be joined even when a test fails halfway.
  void TearDown() override { stop(); }

  // Returning true claims the command, whether or not an answer has been given; false says that
  // the handler does not know it.
  bool handle(Invocation& call) {
    handler_thread_ = std::this_thread::get_id();
    const auto& name = call.command();
    if (name == "echo") {
      // `std::get` throws if the payload holds another alternative than JSON, so `echo` is meant
      // for calls with a JSON body.
      call.responder().resolve(std::get<json>(call.payload()));
      return true;
    }
    if (name == "drop") return true;  // forgets to answer
    if (name == "twice") {
      // The results are kept for the test to compare: the first answer is taken and the second is
      // turned down, so the caller gets `first`.
      first_ = call.responder().resolve("first");
      second_ = call.responder().reject("second");
      return true;
    }
    // The responder is moved into the thread because `call` is a reference that need not outlive
    // the handler. This differs from `drop`, which leaves the responder behind unanswered.
    if (name == "later") {
      // Answered from another thread after the handler returned.
      std::thread([responder = std::move(call.responder())]() mutable {
        responder.resolve("late");
      }).detach();
      return true;
    }
    if (name == "window_label") {
      call.responder().resolve(call.window().label());
      return true;
    }
    return false;
  }

  FakeBackend* fake_ = nullptr;
  std::unique_ptr<App> app_;
  std::thread thread_;
  // Written on the loop's thread and read after `thread_.join()`, which orders the two.
  int code_ = -1;
  std::thread::id handler_thread_;
  bool first_ = false;
  bool second_ = false;
};

TEST_F(Core, TheSetupStepRunsOnceOnTheLoopsThread) {
  std::atomic<int> runs = 0;
  std::thread::id setup_thread;
  // The captures by reference hold because the step runs before `main` exists, and `start` waits
  // for that window. `runs` and `setup_thread` are therefore set by the time they are checked.
  start([&](AppHandle app) -> Status {
    ++runs;
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(app.on_main_thread());
    // `map` drops the `Window` and keeps success or error, which turns the result into the
    // `Status` that a setup step returns.
    return app.create_window(window_at("main", "https://ok.test/")).map([](Window) {});
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(setup_thread, thread_.get_id());
  EXPECT_FALSE(app_->handle().on_main_thread());
}

TEST_F(Core, AnExitRequestFromAnyThreadEndsTheLoopWithItsCode) {
  start();
  std::thread([this] { app_->handle().exit(7); }).join();
  // Joined directly instead of through `stop()`, which would send a second exit request with code
  // 0 and blur whose code the loop returned.
  thread_.join();
  EXPECT_EQ(code_, 7);
}

TEST_F(Core, TheLoopEndsWithZeroOnlyWhenTheLastWindowHasClosed) {
  start();
  ASSERT_TRUE(app_->handle().create_window(window_at("w-1", "https://ok.test/")));
  fake_->user_close("main");
  EXPECT_FALSE(app_->handle().window("main"));
  EXPECT_TRUE(thread_.joinable());
  // Still running: a call from the other window is answered.
  EXPECT_TRUE(fake_->call_and_wait("w-1", "echo", json{{"a", 1}}).ok);
  fake_->user_close("w-1");
  // No exit has been requested here, so the join returns because the last window closed. Code 0 is
  // this ordinary end.
  thread_.join();
  EXPECT_EQ(code_, 0);
}

TEST_F(Core, AWeakWindowKeepsNeitherItsWindowNorTheApplication) {
  start();
  ASSERT_TRUE(app_->handle().create_window(window_at("w-1", "https://ok.test/")));  // keeps the loop alive
  // The handles from `window()` are temporaries and are gone after this statement, so nothing but
  // the weak ones is left to the test.
  WeakWindow main(*app_->handle().window("main"));
  WeakWindow other(*app_->handle().window("w-1"));
  auto locked = main.lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->label(), "main");
  // The strong handle is released before the window closes, so the failed `lock` below is not
  // influenced by it.
  locked.reset();
  fake_->user_close("main");
  EXPECT_FALSE(main.lock());
  ASSERT_TRUE(other.lock());
  // The loop must have ended before `app_` is destroyed, as its thread is still inside
  // `app_->run()` until then. `TearDown` later finds the thread joined and leaves the null `app_`
  // alone.
  stop();
  app_.reset();
  EXPECT_FALSE(other.lock());
}

TEST_F(Core, ALabelIsUsedByOneWindowAtATime) {
  start();
  ASSERT_TRUE(app_->handle().create_window(window_at("w-keep", "https://ok.test/")));  // keeps the loop alive
  auto again = app_->handle().create_window(window_at("main", "https://ok.test/"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("main"), std::string::npos);
  auto main = app_->handle().window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->close());
  // The close completes after the call; the label is free again afterwards.
  for (int i = 0; i < 100 && app_->handle().window("main"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The handle outlives its window: it can still be asked, and operations on it answer with an
  // error.
  EXPECT_FALSE(main->is_open());
  EXPECT_EQ(error_of(main->show()), "the window is closed");
}

TEST_F(Core, CallsAreAnsweredOnceWithTheirValueOrError) {
  start();
  auto echo = fake_->call_and_wait("main", "echo", json{{"x", "y"}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.value, (json{{"x", "y"}}));
  EXPECT_EQ(handler_thread_, thread_.get_id());

  auto twice = fake_->call_and_wait("main", "twice", json::object());
  // The reply to `twice` goes out with the first answer, while the handler still has `second_` to
  // write. A job run on the same thread afterwards cannot start until the handler has returned, so
  // both flags can be read.
  fake_->run_on_main([] {});  // the handler has finished by now
  EXPECT_TRUE(twice.ok);
  EXPECT_EQ(twice.value, "first");
  EXPECT_TRUE(first_);
  EXPECT_FALSE(second_);

  auto later = fake_->call_and_wait("main", "later", json::object());
  EXPECT_EQ(later.value, "late");

  EXPECT_EQ(fake_->call_and_wait("main", "window_label", json::object()).value, "main");
}

TEST_F(Core, ACommandThatForgetsToAnswerIsRejected) {
  start();
  auto reply = fake_->call_and_wait("main", "drop", json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, kNoAnswerText);
}

// `other` fits neither `main` nor `w-*`, so it is refused although its address is a granted one.
// The last two calls pull the window's address and the sender's address apart in both directions:
// the sender's decides, so `evil.test` is refused in a window that shows `ok.test`, and the
// reverse is answered.
TEST_F(Core, TheChannelJudgesTheDocumentThatSentTheCall) {
  start();
  ASSERT_TRUE(app_->handle().create_window(window_at("other", "https://ok.test/")));
  EXPECT_EQ(fake_->call_and_wait("other", "echo", json::object()).value, "Command echo not allowed by ACL");
  EXPECT_EQ(fake_->call_and_wait("main", "unknown", json::object()).value,
            "Command unknown not allowed by ACL");
  fake_->set_url("main", "https://evil.test/");
  EXPECT_EQ(fake_->call_and_wait("main", "echo", json::object()).value, "Command echo not allowed by ACL");
  // The window already reports the next address, but an old document still runs.
  fake_->set_url("main", "https://ok.test/");
  EXPECT_EQ(fake_->call_from("main", std::string("https://evil.test/"), "echo", json::object()).get().value,
            "Command echo not allowed by ACL");
  fake_->set_url("main", "https://evil.test/");
  EXPECT_TRUE(fake_->call_from("main", std::string("https://ok.test/"), "echo", json::object()).get().ok);
}

// The address of the sending page is the sole difference between the rows, so `reply.ok` tells
// whether the shell took it as local. `/index.html/../x` reduces to `/x`, which is not an asset,
// and `/` is not treated as short for `/index.html`. These addresses also miss the one remote
// pattern, so a page that is not local has no second way in.
TEST_F(Core, OnlyTheShellsOwnAssetsAreLocal) {
  start();
  struct Case {
    const char* url;
    bool local;
  };
  // The test context serves one asset, "/index.html".
  const Case cases[] = {
      {"pelto-app://localhost/index.html", true},
      {"pelto-app://localhost/missing.html", false},
      {"pelto-app://localhost/%3Cscript%3Ealert(1)%3C/script%3E", false},
      {"pelto-app://localhost/index.html/../x", false},
      {"pelto-app://localhost/", false},
      {"pelto-app://elsewhere/index.html", false},
  };
  for (const auto& c : cases) {
    auto reply = fake_->call_from("main", std::string(c.url), "echo", json::object()).get();
    EXPECT_EQ(reply.ok, c.local) << c.url << " " << reply.value;
  }
}

TEST_F(Core, ArgumentsBeyondTheBoundsAreRefusedUnread) {
  start();
  const auto text = [](std::string t) { return ArgumentText::json(std::move(t)); };
  const auto reply = [this](ArgumentText arguments, const char* command = "echo") {
    return fake_->call_text("main", command, std::move(arguments)).get();
  };
  // Too large: refused whole, never parsed (it would not even be JSON).
  auto large = reply(text(std::string(kMaxArgumentBytes + 1, '[')));
  EXPECT_FALSE(large.ok);
  EXPECT_NE(large.value.get<std::string>().find("bytes, more than the"), std::string::npos) << large.value;
  // A call that the judgement refuses is refused as such, whatever it carries.
  EXPECT_EQ(reply(text(std::string(kMaxArgumentBytes + 1, '[')), "unknown").value,
            "Command unknown not allowed by ACL");
  // Nesting: the bound itself passes, one more level does not.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(reply(text(nested(kMaxArgumentDepth))).ok);
  auto deep = reply(text(nested(kMaxArgumentDepth + 1)));
  EXPECT_FALSE(deep.ok);
  EXPECT_NE(deep.value.get<std::string>().find("nested deeper than 128"), std::string::npos) << deep.value;
  auto very_deep = reply(text(std::string(80000, '{')));
  EXPECT_FALSE(very_deep.ok);
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(reply(text("{\"a\":\"" + std::string(1000, '[') + "\"}")).ok);
  // Not JSON, and a byte body that is not base64.
  EXPECT_EQ(reply(text("{oops")).value, "Command echo: the arguments are not JSON");
  // The parser would stop at a NUL byte and drop what follows it.
  EXPECT_EQ(reply(text(std::string("[1]\0junk", 8))).value, "Command echo: the arguments are not JSON");
  EXPECT_EQ(reply(ArgumentText::base64("not base64!")).value, "Command echo: the byte body is not base64");
}

TEST_F(Core, LongStringsReadExactlyWhereverTheyStand) {
  start();
  const std::string big(5000, 'Q');
  // Differs from `big` in both length and character, so two long values put back in each other's
  // place would make the comparison fail.
  const std::string other(7000, '7');
  const auto echo = [this](const std::string& text) {
    return fake_->call_text("main", "echo", ArgumentText::json(text)).get();
  };
  // Values in document order among small ones, in arrays and nested objects, and
  // as a key (a key is never lifted out).
  const json value = {{"a", big},
                      {"b", json::array({"x", other, 1, big, json{{"c", other}}})},
                      {big, "small"},
                      {"d", "q\"uote"}};
  auto reply = echo(value.dump());
  ASSERT_TRUE(reply.ok) << reply.value.dump().substr(0, 200);
  EXPECT_EQ(reply.value, value);
  // Long strings the parser must read itself: escapes, non-ASCII, a control character.
  const std::string escaped = std::string(5000, 'e') + "\\n\\u00e9";
  auto escapes = echo("{\"e\":\"" + escaped + "\"}");
  ASSERT_TRUE(escapes.ok);
  EXPECT_EQ(escapes.value["e"], std::string(5000, 'e') + "\n\xC3\xA9");
  const std::string accented = std::string(5000, 'a') + "\xC3\xA9";
  EXPECT_EQ(echo("[\"" + accented + "\"]").value, json::array({accented}));
  EXPECT_FALSE(echo("[\"" + std::string(5000, 'a') + "\t\"]").ok) << "a raw tab is no JSON";
  // Malformed text around a long string is still malformed.
  EXPECT_EQ(echo("{\"a\":\"" + big + "\"").value, "Command echo: the arguments are not JSON");
  EXPECT_EQ(echo("{\"a\":\"" + big + "\",}").value, "Command echo: the arguments are not JSON");
  EXPECT_EQ(echo("\"" + big).value, "Command echo: the arguments are not JSON");
}

TEST_F(Core, ALoneSurrogateReadsAsAReplacementCharacter) {
  start();
  struct Case {
    const char* sent;
    const char* read;  // UTF-8
  };
  const Case cases[] = {
      {R"({"t":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"t":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"t":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // a pair stays itself
      {R"({"t":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"t":"\\ud800"})", "\\ud800"},  // an escaped backslash, no escape
  };
  for (const auto& c : cases) {
    auto reply = fake_->call_text("main", "echo", ArgumentText::json(c.sent)).get();
    ASSERT_TRUE(reply.ok) << c.sent << " " << reply.value;
    EXPECT_EQ(reply.value["t"], c.read) << c.sent;
  }
}

TEST_F(Core, EventsReachListeningPagesUntilTheirDocumentGoes) {
  start();
  ASSERT_TRUE(app_->handle().create_window(window_at("w-1", "https://ok.test/")));
  // `w-1` does not listen yet, so the first `emit` shows both limits at once: the event goes to a
  // page that listens, and only for the name it listens to.
  auto listen = fake_->call_and_wait("main", "plugin:event|listen", json{{"event", "e"}, {"handler", 1}});
  ASSERT_TRUE(listen.ok) << listen.value;
  ASSERT_TRUE(app_->handle().emit("e", json{{"n", 1}}));
  ASSERT_TRUE(app_->handle().emit("other", json{{"n", 2}}));
  auto main = fake_->window("main");
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(main->events, (Events{{"e", R"({"n":1})"}}));
  EXPECT_TRUE(fake_->window("w-1")->events.empty());

  // A page's own emit goes to every listener, emit_to only to its target.
  ASSERT_TRUE(fake_->call_and_wait("w-1", "plugin:event|listen", json{{"event", "e"}, {"handler", 1}}).ok);
  // The sender is itself a listener, so `main` receives its own 3; the 4 goes to `w-1` alone.
  ASSERT_TRUE(fake_->call_and_wait("main", "plugin:event|emit", json{{"event", "e"}, {"payload", 3}}).ok);
  ASSERT_TRUE(fake_
                  ->call_and_wait("main", "plugin:event|emit_to",
                                  json{{"target", "w-1"}, {"event", "e"}, {"payload", 4}})
                  .ok);
  EXPECT_EQ(fake_->window("main")->events, (Events{{"e", R"({"n":1})"}, {"e", "3"}}));
  EXPECT_EQ(fake_->window("w-1")->events, (Events{{"e", "3"}, {"e", "4"}}));

  fake_->set_url("main", "https://ok.test/next");  // a new document has no listeners
  // `main` stays at its two events while `w-1` gets its third, so the emit did happen.
  ASSERT_TRUE(app_->handle().emit("e", 5));
  EXPECT_EQ(fake_->window("main")->events.size(), 2u);
  EXPECT_EQ(fake_->window("w-1")->events.size(), 3u);
}

// The engine's side may move on to the next document before the shell hears of
// it: what is on its way for the listeners of the document it left is tagged with
// that document and dropped there, and a listen that the shell refuses registers
// nothing, however often a foreign page asks.
TEST_F(Core, AnEventReachesOnlyTheDocumentWhoseListenTheShellAdmitted) {
  start();
  using Events = std::vector<std::pair<std::string, std::string>>;
  const json listen{{"event", "e"}, {"handler", 1}};
  ASSERT_TRUE(fake_->call_and_wait("main", "plugin:event|listen", listen).ok);
  ASSERT_TRUE(app_->handle().emit("e", 1));
  EXPECT_EQ(fake_->window("main")->events, (Events{{"e", "1"}}));

  // The engine's page changes here without the shell being told, so the shell still holds the old
  // document's listener and keeps sending to it.
  fake_->switch_document("main", "https://evil.test/");
  ASSERT_TRUE(app_->handle().emit("e", 2));
  // Each round tries a listen that is refused and then emits one event. Had a refusal registered
  // anything, the event would appear in `events`, or twice among the dropped ones; instead 2, 3, 4
  // and 5 are dropped once each.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake_->call_and_wait("main", "plugin:event|listen", listen).value,
              "Command plugin:event|listen not allowed by ACL");
    ASSERT_TRUE(app_->handle().emit("e", 3 + i));
  }
  auto main = fake_->window("main");
  EXPECT_EQ(main->events, (Events{{"e", "1"}}));
  EXPECT_EQ(main->dropped_events, (Events{{"e", "2"}, {"e", "3"}, {"e", "4"}, {"e", "5"}}));

  // Once the shell has heard of the new document, nothing goes out for the old one.
  fake_->announce_document("main");
  ASSERT_TRUE(app_->handle().emit("e", 6));
  // Still four: event 6 was not sent at all, where the earlier ones were sent and then dropped.
  EXPECT_EQ(fake_->window("main")->dropped_events.size(), 4u);

  fake_->set_url("main", "https://ok.test/again");
  ASSERT_TRUE(fake_->call_and_wait("main", "plugin:event|listen", listen).ok);
  ASSERT_TRUE(app_->handle().emit("e", 7));
  EXPECT_EQ(fake_->window("main")->events, (Events{{"e", "1"}, {"e", "7"}}));
}

// Late calls of the document that a window has left (from the web process it
// left) change nothing of the listeners of the document it shows.
TEST_F(Core, EachDocumentKeepsItsOwnListeners) {
  start();
  using Events = std::vector<std::pair<std::string, std::string>>;
  const json listen{{"event", "e"}, {"handler", 1}};
  const json unlisten{{"event", "e"}, {"eventId", 1}};
  // The document is noted before the address changes, so that later calls can be sent in its name.
  const auto left = fake_->window("main")->document;
  ASSERT_TRUE(fake_->call_and_wait("main", "plugin:event|listen", listen).ok);
  fake_->set_url("main", "https://ok.test/next");
  ASSERT_TRUE(fake_->call_and_wait("main", "plugin:event|listen", listen).ok);
  const auto late = [&](const json& args, const char* command) {
    return fake_->call_from("main", std::nullopt, command, args, left).get();
  };
  // The first late unlisten ends the old document's listener, and the second finds none and still
  // answers ok. The late listen then registers one for the old document again, which is why the
  // emit below yields one delivered and one dropped event.
  ASSERT_TRUE(late(unlisten, "plugin:event|unlisten").ok);
  ASSERT_TRUE(late(unlisten, "plugin:event|unlisten").ok);
  ASSERT_TRUE(late(listen, "plugin:event|listen").ok);
  ASSERT_TRUE(app_->handle().emit("e", 1));
  auto main = fake_->window("main");
  EXPECT_EQ(main->events, (Events{{"e", "1"}}));
  EXPECT_EQ(main->dropped_events, (Events{{"e", "1"}})) << "the late listener's event is its own document's";

  // The shown document's own unlisten ends its listening.
  ASSERT_TRUE(fake_->call_and_wait("main", "plugin:event|unlisten", unlisten).ok);
  ASSERT_TRUE(app_->handle().emit("e", 2));
  EXPECT_EQ(fake_->window("main")->events.size(), 1u);
}

TEST_F(Core, AnOrderedPayloadKeepsTheOrderOfItsMembers) {
  start();
  ASSERT_TRUE(fake_->call_and_wait("main", "plugin:event|listen", json{{"event", "e"}, {"handler", 1}}).ok);
  // A plain `nlohmann::json` would sort the members and send `a` before `z`; `ordered_json` keeps
  // the order in which they were added.
  nlohmann::ordered_json payload;
  payload["z"] = 1;
  // By default, `dump()` in this library throws on text that is not UTF-8. Here the byte must
  // arrive as U+FFFD, and the rest of the payload intact.
  payload["a"] = "\xff";  // not UTF-8: replaced, never thrown on
  ASSERT_TRUE(app_->handle().emit_ordered("e", payload));
  auto main = fake_->window("main");
  ASSERT_EQ(main->events.size(), 1u);
  EXPECT_EQ(main->events[0].first, "e");
  EXPECT_EQ(main->events[0].second, "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST_F(Core, AnEventThatAWindowDidNotGetIsReportedAndTheOthersStillGetIt) {
  start();
  ASSERT_TRUE(app_->handle().create_window(window_at("w-1", "https://ok.test/")));
  for (const char* label : {"main", "w-1"}) {
    ASSERT_TRUE(fake_->call_and_wait(label, "plugin:event|listen", json{{"event", "e"}, {"handler", 1}}).ok);
  }
  using Events = std::vector<std::pair<std::string, std::string>>;
  // Arms a single failure. `main` is served first and takes it, and the delivery to `w-1` goes
  // through, so an error from `emit` does not mean that nobody got the event.
  fake_->fail_next("deliver_event", "the page is gone");  // main's, the first delivery
  EXPECT_EQ(error_of(app_->handle().emit("e", 1)),
            "the event `e` was not delivered to the window `main`: the page is gone");
  EXPECT_EQ(fake_->window("w-1")->events, (Events{{"e", "1"}}));

  // A page's own emit answers the same.
  fake_->fail_next("deliver_event", "the page is gone");
  auto emitted = fake_->call_and_wait("w-1", "plugin:event|emit", json{{"event", "e"}, {"payload", 2}});
  EXPECT_FALSE(emitted.ok);
  EXPECT_EQ(emitted.value, "the event `e` was not delivered to the window `main`: the page is gone");
  EXPECT_EQ(fake_->window("w-1")->events, (Events{{"e", "1"}, {"e", "2"}}));
  EXPECT_TRUE(fake_->window("main")->events.empty());
}

TEST_F(Core, WindowOperationsFromOtherThreadsRunOnTheMainThread) {
  start();
  auto main = app_->handle().window("main");
  ASSERT_TRUE(main);
  std::thread worker([&] {
    EXPECT_TRUE(main->set_inner_size({640, 480}));
    EXPECT_TRUE(main->maximize());
    // The window is maximized by the call before, so the toggle is recorded as `unmaximize`. The
    // order of these lines matters for the expected list.
    EXPECT_TRUE(main->toggle_maximize());
    // The failure reaches the worker as the result of its own call, and the failed `set_focus`
    // leaves no entry in `ops`.
    fake_->fail_next("set_focus", "no focus today");
    EXPECT_EQ(error_of(main->set_focus()), "no focus today");
  });
  worker.join();
  EXPECT_EQ(fake_->window("main")->ops,
            (std::vector<std::string>{"set_inner_size 640x480", "maximize", "unmaximize"}));
}

TEST_F(Core, WindowEventsReachSubscribersUntilTheyCancel) {
  start();
  auto main = app_->handle().window("main");
  std::vector<WindowEventKind> seen;
  auto subscription = main->on_event([&](const WindowEvent& event) { seen.push_back(event.kind); });
  ASSERT_TRUE(subscription);
  fake_->fire("main", WindowEventKind::Focused);
  fake_->fire("main", WindowEventKind::Unfocused);
  subscription->cancel();
  fake_->fire("main", WindowEventKind::Focused);
  // An empty job on the loop's thread lets anything queued before it run first, so a `Focused`
  // delivered after the cancel would show up in `seen`.
  fake_->run_on_main([] {});
  EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::Focused, WindowEventKind::Unfocused}));
}

TEST_F(Core, ClearingFromAnotherThreadReturnsOnceTheEngineHasFinished) {
  start();
  auto webview = app_->handle().window("main")->webview();
  fake_->hold_clearing(true);
  auto cleared = on_thread([webview]() mutable { return webview.clear_browsing_data(); });
  // Waits until the engine has the clearing in hand. Without this, the timeout checked next could
  // just mean that the other thread had not begun.
  EXPECT_TRUE(fake_->wait_held_clearings(1));
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake_->finish_clearing(fail("disk full"));
  ASSERT_EQ(cleared.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(error_of(cleared.get()), "disk full");
  // Counts the clearing although it ended in an error, since the engine was asked for it once.
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 1);
}

TEST_F(Core, TheNavigationAfterAClearingWaitsForItsEndOnAnyThread) {
  start();
  auto webview = app_->handle().window("main")->webview();
  fake_->hold_clearing(true);

  // From another thread: answered with the navigation's outcome, after both.
  auto done = on_thread(
      [webview]() mutable { return webview.clear_browsing_data_then_navigate("https://ok.test/a"); });
  EXPECT_TRUE(fake_->wait_held_clearings(1));
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
  // A failed clearing still leads to the navigation.
  fake_->finish_clearing(fail("disk full"));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The `disk full` error is not passed on: what the caller gets is the outcome of the navigation.
  EXPECT_TRUE(done.get());
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{"https://ok.test/a"}));

  // On the main thread: the call returns at once, the loop goes on, and the
  // navigation follows the clearing's end.
  Status started = fail("not run");
  fake_->run_on_main([&] { started = webview.clear_browsing_data_then_navigate("https://ok.test/b"); });
  EXPECT_TRUE(started);
  ASSERT_TRUE(fake_->wait_held_clearings(1));
  EXPECT_EQ(fake_->window("main")->navigations.size(), 1u);
  fake_->finish_clearing();
  EXPECT_EQ(fake_->window("main")->navigations,
            (std::vector<std::string>{"https://ok.test/a", "https://ok.test/b"}));

  fake_->hold_clearing(false);
  // With clearings no longer held, the one failure left is the navigation's, and it comes back to
  // the waiting caller.
  fake_->fail_next("navigate", "refused");
  EXPECT_EQ(error_of(webview.clear_browsing_data_then_navigate("https://ok.test/c")), "refused");
}

TEST_F(Core, OnTheMainThreadAClearingIsOnlyEverStartedWithACallback) {
  start();
  auto webview = app_->handle().window("main")->webview();
  Status awaited;
  // The outcome of a clearing is delivered on the main thread, so waiting for it there would block
  // the very thread that has to bring it. The call is refused before the engine is asked, as the
  // count of 0 shows.
  fake_->run_on_main([&] { awaited = webview.clear_browsing_data(); });
  EXPECT_EQ(error_of(awaited), "the main thread cannot wait for the clearing of browsing data");
  EXPECT_EQ(fake_->window("main")->browsing_data_cleared, 0);

  // Started, from the main thread or any other; the outcome comes on the main thread.
  fake_->hold_clearing(true);
  std::vector<std::pair<std::string, bool>> outcomes;  // main thread only
  const auto record = [&](const Status& done) {
    outcomes.emplace_back(done ? "cleared" : done.error(), app_->handle().on_main_thread());
  };
  Status started = fail("not run");
  fake_->run_on_main([&] { started = webview.start_clearing_browsing_data(record); });
  EXPECT_TRUE(started);
  EXPECT_TRUE(webview.start_clearing_browsing_data(record));
  // Both clearings are open at the same time, and the one `finish_clearing` below ends the two
  // with the same outcome.
  ASSERT_TRUE(fake_->wait_held_clearings(2));
  // `outcomes` has no lock. Reading it in a job on the main thread keeps it on the thread where
  // the callbacks write it.
  fake_->run_on_main([&] { EXPECT_TRUE(outcomes.empty()); });
  fake_->finish_clearing(fail("disk full"));
  fake_->run_on_main([&] {
    EXPECT_EQ(outcomes,
              (std::vector<std::pair<std::string, bool>>{{"disk full", true}, {"disk full", true}}));
  });

  fake_->fail_next("clear_browsing_data", "refused");
  EXPECT_TRUE(webview.start_clearing_browsing_data(record));  // it started; its outcome is the refusal
  ASSERT_TRUE(app_->handle().create_window(window_at("w-1", "https://ok.test/")));  // keeps the app running
  fake_->user_close("main");
  // Here the start itself fails and the callback is not called, so the list ends with three
  // outcomes: two `disk full` and the one `refused`.
  EXPECT_EQ(error_of(webview.start_clearing_browsing_data(record)), "the window is closed");
  fake_->run_on_main([&] {
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[2].first, "refused");
  });
}

TEST_F(Core, AClearingThatTheEngineNeverEndsIsAnsweredAfterTheBound) {
  start();
  auto webview = app_->handle().window("main")->webview();
  fake_->hold_clearing(true);
  auto cleared = on_thread([webview]() mutable { return webview.clear_browsing_data(); });
  auto sent = on_thread(
      [webview]() mutable { return webview.clear_browsing_data_then_navigate("https://ok.test/after"); });
  ASSERT_TRUE(fake_->wait_held_clearings(2));
  // Both wait out the same bound, side by side.
  const auto deadline = std::chrono::steady_clock::now() + kClearingBound + std::chrono::seconds(10);
  ASSERT_EQ(cleared.wait_until(deadline), std::future_status::ready);
  ASSERT_EQ(sent.wait_until(deadline), std::future_status::ready);
  EXPECT_EQ(error_of(cleared.get()), "the browsing data was not cleared within 10 seconds");
  EXPECT_EQ(error_of(sent.get()), "the browsing data was not cleared within 10 seconds");
  EXPECT_TRUE(fake_->window("main")->navigations.empty());
  // Should the engine end it after all, the navigation still follows the clearing.
  fake_->finish_clearing();
  // The caller was told of a timeout, yet the navigation was kept and runs once the clearing ends.
  // A timeout thus does not cancel it.
  EXPECT_EQ(fake_->window("main")->navigations, (std::vector<std::string>{"https://ok.test/after"}));
}

TEST_F(Core, AClosedWindowOrAnEndedLoopAnswersAWaitingClearing) {
  start();
  ASSERT_TRUE(app_->handle().create_window(window_at("w-1", "https://ok.test/")));
  auto main = app_->handle().window("main")->webview();
  auto other = app_->handle().window("w-1")->webview();
  fake_->user_close("w-1");
  EXPECT_EQ(error_of(other.clear_browsing_data()), "the window is closed");
  EXPECT_EQ(error_of(other.clear_browsing_data_then_navigate("https://ok.test/")), "the window is closed");

  // The engine never finishes a clearing once the loop has ended.
  fake_->hold_clearing(true);
  // `x` need not be a usable address, because the loop ends before any navigation could start.
  auto waiting = on_thread([main]() mutable { return main.clear_browsing_data_then_navigate("x"); });
  EXPECT_TRUE(fake_->wait_held_clearings(1));
  // Ends the loop while the clearing is still held, so the waiting thread must be answered by the
  // shell's shutdown and well before the clearing bound.
  stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(error_of(waiting.get()), "the application has ended");
  EXPECT_EQ(error_of(main.clear_browsing_data()), "the application has ended");
}

TEST_F(Core, ManagedStateIsFoundByType) {
  start();
  // `A` and `B` have the same layout, so the lookup can tell them apart by type alone.
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  auto& state = app_->handle().state();
  EXPECT_TRUE(state.manage(A{1}));
  // A second value of a type already present is turned down and the first one stays, which the
  // later read of 1 confirms.
  EXPECT_FALSE(state.manage(A{2}));
  EXPECT_TRUE(state.manage(B{3}));
  EXPECT_EQ(state.get<A>()->v, 1);
  EXPECT_EQ(state.get<B>()->v, 3);
  EXPECT_EQ(state.get<int>(), nullptr);
}

}  // namespace
}  // namespace pelto::shell

namespace pelto::shell {
namespace {

// Does not use the `Core` fixture because the switch must be set in the context before the `App`
// takes it over. The same `echo` from `main` at `ok.test` is answered in the tests above, so the
// failed call comes from the switch and not from the permissions.
TEST(PageApiSwitch, OffGivesNoPageTheApi) {
  auto backend = std::make_unique<FakeBackend>();
  auto* fake = backend.get();
  Context context = test_context();
  context.page_api_in_every_page = false;
  App app(std::move(context), std::move(backend));
  app.set_setup([](AppHandle handle) -> Status {
    return handle.create_window(window_at("main", "https://ok.test/")).map([](Window) {});
  });
  std::thread loop([&] { (void)app.run(); });
  ASSERT_TRUE(fake->wait_for_window("main"));
  EXPECT_FALSE(fake->window("main")->page_api);
  EXPECT_FALSE(fake->call("main", "echo", json::object()).get().ok);
  app.handle().exit(0);
  // `app` is a local that the loop's thread uses, so the join has to come before the end of the
  // scope.
  loop.join();
}

}  // namespace
}  // namespace pelto::shell

namespace pelto::shell {
namespace {

// Tries `pred` at least once, then every 5 ms for up to 5 seconds, and stops at the first true.
// `pred` must bear being called repeatedly.
bool eventually_true(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A blocking job that runs until the test lets it end, started by a task that
// holds nothing of the application.
struct HeldJob {
  // Set by the job itself, so it tells that the job runs and not merely that it was queued.
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> ended{false};

  // May be called once per object, since a promise hands out its future a single time. The
  // `HeldJob` must outlive the job, which keeps a reference to it.
  void start(TaskRuntime& tasks) {
    // The lambda captures nothing and takes its references as parameters, because a coroutine
    // keeps its parameters in its frame but not the lambda's captures. The lambda object is a
    // temporary that is gone after this statement, while the coroutine goes on.
    tasks.spawn([](TaskRuntime& tasks, HeldJob& held) -> asio::awaitable<void> {
      // A shared future can be copied, so the job that holds it can be copied too, and waiting on
      // it works in a lambda that is not `mutable`.
      auto job = [&held, released = held.release.get_future().share()] {
        held.started.set_value();
        released.wait();
        held.ended = true;
      };
      (void)co_await tasks.run_blocking(job);
    }(tasks, *this));
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
};

TEST(LoopExit, EndsTheLoopWithoutWaitingForABlockingJobThatStillRuns) {
  for (const bool prompt : {true, false}) {
    SCOPED_TRACE(prompt ? "a loop exit" : "an ordinary exit");
    auto backend = std::make_unique<FakeBackend>();
    auto app = std::make_unique<App>(test_context(), std::move(backend));
    const LoopExit exit = app->handle().loop_exit();
    EXPECT_FALSE(exit.request(1)) << "the loop has not begun";
    // A thread cannot be joined with a time limit, so the exit code comes through a promise whose
    // future can be waited on for a while.
    std::promise<int> ran;
    auto code = ran.get_future();
    std::thread loop([&] { ran.set_value(app->run().value_or(-2)); });
    HeldJob held;
    held.start(app->handle().tasks());

    if (prompt) {
      // The loop may not run yet: the request counts once it does.
      ASSERT_TRUE(eventually_true([&] { return exit.request(3); }));
      // The job has not been released yet, so a code that arrives within this time proves that the
      // loop's end did not wait for it.
      ASSERT_EQ(code.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_EQ(code.get(), 3);
      EXPECT_FALSE(held.ended) << "the loop's end waited for the job";
    } else {
      app->handle().exit(4);
      // The ordinary end still waits for the job: it may be writing what must be whole.
      EXPECT_EQ(code.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    }
    // Released in both rounds: the ordinary exit cannot finish without it, and after a prompt one
    // the job would stay blocked.
    held.release.set_value();
    loop.join();
    if (!prompt) {
      EXPECT_EQ(code.get(), 4);
    }
    EXPECT_FALSE(exit.request(0)) << "the loop has ended";
    // The request holds nothing of the application, which goes here.
    app.reset();
    // The request object outlives the application and must still answer false instead of reaching
    // into what has been destroyed.
    EXPECT_FALSE(exit.request(0));
  }
}

}  // namespace
}  // namespace pelto::shell
