#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_fixture.hpp"
#include "inputs.hpp"
#include "own_page.hpp"

namespace pelto::app {
namespace {

using testing::AppFixture;
using json = nlohmann::json;

const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

// The commands that the dispatcher answers, written out here rather than taken
// from the command table, so that an entry lost from the table is caught.
const std::vector<std::string> kAnswered = {"tts_stop",
                                            "tts_speak",
                                            "tts_available",
                                            "pelto_gate_open",
                                            "pelto_gate_show",
                                            "pelto_app_ready",
                                            "pelto_window_ctl",
                                            "pelto_open_window",
                                            "pelto_open_app_window",
                                            "pelto_signin_mint",
                                            "pelto_signin_share",
                                            "pelto_signin_state",
                                            "pelto_signin_forget",
                                            "pelto_signin_forget_here",
                                            "pelto_update_begin",
                                            "pelto_update_chunk",
                                            "pelto_update_install",
                                            "pelto_lumvar_begin",
                                            "pelto_lumvar_chunk",
                                            "pelto_lumvar_cancel",
                                            "pelto_lumvar_install",
                                            "pelto_lumvar_installed",
                                            "pelto_lumvar_launch"};

TEST(FindCommand, FindsEachOfTheTwentyThreeCommandsAndNothingElse) {
  ASSERT_EQ(kAnswered.size(), 23u);
  for (const auto& name : kAnswered) {
    const auto* entry = find_command(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->name, name);
  }
  EXPECT_EQ(config::kCommands.size(), kAnswered.size());
}

TEST(FindCommand, MatchesWholeNamesOnly) {
  for (const char* name : {"TTS_STOP", "tts_stop ", " tts_stop", "tts_sto", "tts", "", "tiko_devtools",
                           "tiko_private_window", "tiko_set_options", "pelto_signin_forget_her",
                           "pelto_signin_forget_heree", "pelto_lumvar_chunkx", "plugin:app|version"}) {
    EXPECT_FALSE(find_command(name)) << name;
  }
  // Bytes past the name's length are not looked at; a NUL inside it is a byte like
  // any other.
  const std::string longer = "tts_stopper";
  EXPECT_EQ(find_command(std::string_view(longer).substr(0, 8)), find_command("tts_stop"));
  EXPECT_FALSE(find_command(std::string_view("tts_stop\0", 9)));
  EXPECT_FALSE(find_command(std::string_view("tts_s\0op", 8)));
  EXPECT_FALSE(find_command(std::string(1000, 'x')));
}

TEST(FindCommand, EveryByteOfANameCounts) {
  const std::set<std::string> answered(kAnswered.begin(), kAnswered.end());
  for (const auto& name : kAnswered) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      for (const char other : {'x', '\0', static_cast<char>(name[i] ^ 0x20)}) {
        std::string changed = name;
        changed[i] = other;
        if (changed == name || answered.count(changed)) continue;
        EXPECT_FALSE(find_command(changed)) << name << " with byte " << i << " changed";
      }
    }
  }
}

TEST(Inputs, ReadByKindWithTheFirstFailureNamingKeyAndCommand) {
  const shell::Payload args = json{{"s", "x"},    {"n", 1.5},   {"c", 7},         {"neg", -1},
                                   {"frac", 1.5}, {"exp", 1e3}, {"nul", nullptr}, {"b", true}};
  EXPECT_EQ(inputs::required_text(args, "cmd", "s").value(), "x");
  EXPECT_EQ(inputs::required_text_view(args, "cmd", "s").value(), "x");
  EXPECT_EQ(error_of(inputs::required_text_view(args, "cmd", "n")),
            error_of(inputs::required_text(args, "cmd", "n")));
  EXPECT_EQ(error_of(inputs::required_text_view(args, "cmd", "absent")),
            error_of(inputs::required_text(args, "cmd", "absent")));
  auto missing = inputs::required_text(args, "cmd", "absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("`absent`"), std::string::npos);
  EXPECT_NE(missing.error().find("`cmd`"), std::string::npos);
  EXPECT_NE(missing.error().find("missing"), std::string::npos);
  EXPECT_FALSE(inputs::required_text(args, "cmd", "nul"));  // null is no text
  auto wrong = inputs::required_text(args, "cmd", "n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected a string, found a number"), std::string::npos);

  EXPECT_EQ(inputs::optional_text(args, "cmd", "absent").value(), std::nullopt);
  EXPECT_EQ(inputs::optional_text(args, "cmd", "nul").value(), std::nullopt);
  EXPECT_FALSE(inputs::optional_text(args, "cmd", "b"));

  EXPECT_EQ(inputs::optional_number(args, "cmd", "n").value(), 1.5);
  EXPECT_EQ(inputs::optional_number(args, "cmd", "c").value(), 7.0);
  EXPECT_FALSE(inputs::optional_number(args, "cmd", "s"));

  EXPECT_EQ(inputs::optional_count(args, "cmd", "c").value(), 7u);
  EXPECT_EQ(inputs::optional_count(args, "cmd", "nul").value(), std::nullopt);
  for (const char* key : {"neg", "frac", "exp", "s", "b"}) {
    EXPECT_FALSE(inputs::optional_count(args, "cmd", key)) << key;
  }
  // Exponents and fractions fail even when the value is whole.
  EXPECT_FALSE(inputs::optional_count(shell::Payload(json::parse(R"({"c":1e3})")), "cmd", "c"));
  EXPECT_FALSE(inputs::optional_count(shell::Payload(json::parse(R"({"c":1.0})")), "cmd", "c"));
  EXPECT_EQ(inputs::optional_count(shell::Payload(json::parse(R"({"c":18446744073709551615})")), "cmd", "c")
                .value(),
            18446744073709551615u);

  EXPECT_EQ(inputs::speech_rate(args, "cmd", "absent").value(), 1.0f);
  EXPECT_EQ(inputs::speech_rate(args, "cmd", "nul").value(), 1.0f);
  EXPECT_EQ(inputs::speech_rate(args, "cmd", "n").value(), 1.5f);
  EXPECT_FALSE(inputs::speech_rate(args, "cmd", "s"));

  // A payload that is not an object has no members.
  EXPECT_FALSE(inputs::required_text(shell::Payload(json("s")), "cmd", "s"));
  EXPECT_EQ(inputs::optional_text(shell::Payload(json::array()), "cmd", "s").value(), std::nullopt);
}

TEST(Inputs, AByteBodyFailsEveryJsonInput) {
  const shell::Payload raw = std::vector<std::uint8_t>{1, 2, 3};
  for (auto result :
       {error_of(inputs::required_text(raw, "pelto_lumvar_launch", "path")),
        error_of(inputs::optional_text(raw, "c", "k")), error_of(inputs::optional_number(raw, "c", "k")),
        error_of(inputs::optional_count(raw, "c", "k")), error_of(inputs::speech_rate(raw, "c", "k"))}) {
    EXPECT_NE(result.find("byte body"), std::string::npos) << result;
  }
}

class Dispatch : public AppFixture {
 protected:
  void SetUp() override { start(kStart); }
};

TEST_F(Dispatch, TheOwnPageTestFollowsHostSchemeAndLabel) {
  struct Case {
    std::string url;
    bool own;
  };
  const Case cases[] = {
      {kStart, true},
      {"https://app.pelto.test/", true},
      {"https://app.pelto.test/app/other-panel", true},
      {"https://app.pelto.test:8443/x", true},
      {"https://APP.PELTO.TEST/x", true},
      {"http://app.pelto.test/app/amber-tide-relay", false},
      {"https://sub.app.pelto.test/", false},
      {"https://www.pelto.test/", false},
      {"about:blank", false},
      {"pelto-app://localhost/index.html", false},
  };
  auto main = app_->handle().window("main");
  ASSERT_TRUE(main);
  for (const auto& c : cases) EXPECT_EQ(is_own_panel_page(*main, c.url), c.own) << c.url;
  EXPECT_FALSE(is_own_panel_page(*main, ""));
}

TEST_F(Dispatch, TheOwnPageTestJudgesTheDocumentThatSentTheCall) {
  // The window already reports the panel's address (a navigation under way), but
  // the call comes from the foreign page that still runs in it.
  fake_->set_url("main", kStart);
  auto stale =
      fake_
          ->call_from("main", std::string("https://other.test/"), "pelto_app_ready", nlohmann::json::object())
          .get();
  EXPECT_FALSE(stale.ok);
  // And the other way round: the panel's document is judged as the panel's.
  fake_->set_url("main", "https://other.test/");
  auto own = fake_->call_from("main", std::string(kStart), "pelto_app_ready", nlohmann::json::object()).get();
  EXPECT_TRUE(own.ok) << own.value;
}

TEST_F(Dispatch, GateAndReadyAnswerTheOwnPageOnly) {
  for (const char* gate : {"pelto_gate_open", "pelto_gate_show"}) {
    auto reply = call("main", gate);
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, json(nullptr));
  }
  EXPECT_EQ(fake_->window("main")->ops, (std::vector<std::string>{"show", "show"}));
  EXPECT_TRUE(call("main", "pelto_app_ready").ok);

  // A page the judgement admits but that is not the panel's host. (The offline
  // page, about:blank, is refused earlier by the judgement.)
  fake_->set_url("main", "https://www.pelto.test/app/amber-tide-relay");
  auto gate = call("main", "pelto_gate_show");
  EXPECT_FALSE(gate.ok);
  EXPECT_EQ(gate.value, "gate: not the application's own page");
  auto ready = call("main", "pelto_app_ready");
  EXPECT_EQ(ready.value, "ready: not the application's own page");
  EXPECT_EQ(fake_->window("main")->ops.size(), 2u);  // not shown
}

TEST_F(Dispatch, AShowFailureReachesThePageAsItsOwnText) {
  fake_->fail_next("show", "the window cannot be shown");
  auto reply = call("main", "pelto_gate_open");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "the window cannot be shown");
}

TEST_F(Dispatch, NamesWithoutAnEntryAreNotFoundAfterTheJudgement) {
  for (const char* name : {"tiko_devtools", "tiko_private_window", "tiko_set_options"}) {
    auto reply = call("main", name);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, std::string("Command ") + name + " not found");
  }
  auto unknown = call("main", "tts_stop ");
  EXPECT_EQ(unknown.value, "Command tts_stop  not allowed by ACL");
  auto tray = call("main", "plugin:tray|new");
  EXPECT_EQ(tray.value, "plugin tray not found");
}

TEST_F(Dispatch, ACallFromAnOldForeignDocumentNeverReachesACommand) {
  // The window reports the panel's address while a foreign page still runs in it.
  auto reply =
      fake_->call_from("main", std::string("https://foreign.test/"), "pelto_gate_show", json::object()).get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "Command pelto_gate_show not allowed by ACL");
  EXPECT_TRUE(fake_->window("main")->ops.empty());
}

TEST_F(Dispatch, OnlyPermittedWindowsAndOriginsMayInvoke) {
  auto created = app_->handle().create_window(shell::WindowOptions{
      .label = "pelto-game", .title = "t", .address = shell::PageAddress::external(kStart)});
  ASSERT_TRUE(created) << created.error();
  auto refused = call("pelto-game", "pelto_app_ready");
  EXPECT_EQ(refused.value, "Command pelto_app_ready not allowed by ACL");
  EXPECT_EQ(call("pelto-game", "plugin:app|version").value, "Command plugin:app|version not allowed by ACL");

  for (const char* url : {"http://app.pelto.test/", "https://pelto.test/", "https://foreign.test/",
                          "https://app.pelto.test:8443/"}) {
    fake_->set_url("main", url);
    EXPECT_EQ(call("main", "pelto_app_ready").value, "Command pelto_app_ready not allowed by ACL") << url;
  }
  fake_->set_url("main", "https://deep.sub.pelto.test/x");
  EXPECT_EQ(call("main", "pelto_app_ready").value, "ready: not the application's own page");
}

TEST_F(Dispatch, InputsAreReadInTheOrderOfEachCommand) {
  // Each command's JSON inputs in the order in which they are read, with a value of
  // the right type. With the first n of them right and the rest of the wrong type,
  // the refusal names input n + 1, and the body does not run.
  struct Case {
    const char* command;
    std::vector<std::pair<const char*, json>> inputs;
  };
  const Case cases[] = {
      {"tts_speak", {{"text", "x"}, {"lang", "x"}, {"rate", 1}}},
      {"pelto_window_ctl", {{"op", "x"}, {"width", 1}, {"height", 1}}},
      {"pelto_open_window", {{"url", "x"}, {"width", 1}, {"height", 1}, {"label", "x"}, {"title", "x"}}},
      {"pelto_open_app_window", {{"url", "x"}}},
      {"pelto_signin_mint", {{"access", "x"}}},
      {"pelto_signin_share", {{"ticket", "x"}}},
      {"pelto_update_begin", {{"filename", "x"}, {"total", 1}}},
      {"pelto_update_chunk", {{"data", "x"}}},
      {"pelto_lumvar_begin", {{"filename", "x"}, {"total", 1}}},
      {"pelto_lumvar_chunk", {{"data", "x"}}},
      {"pelto_lumvar_install", {{"kind", "x"}}},
      {"pelto_lumvar_launch", {{"path", "x"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t right = 0; right < c.inputs.size(); ++right) {
      json args = json::object();
      for (std::size_t i = 0; i < c.inputs.size(); ++i)
        args[c.inputs[i].first] = i < right ? c.inputs[i].second : json(true);
      auto reply = call("main", c.command, args);
      EXPECT_FALSE(reply.ok) << c.command << " " << args;
      const std::string text = reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
      const std::string prefix = std::string("invalid args `") + c.inputs[right].first + "` for command `" +
                                 c.command + "`: expected ";
      EXPECT_TRUE(text.starts_with(prefix) && text.ends_with(", found a boolean")) << text;
    }
  }
  EXPECT_TRUE(fake_->window("main")->ops.empty());
}

TEST_F(Dispatch, TheStandardAppGroupAnswersNameAndVersion) {
  EXPECT_EQ(call("main", "plugin:app|version").value, "1.0.0");
  EXPECT_EQ(call("main", "plugin:app|name").value, "Pelto-amber-tide-relay");
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

class Placement : public testing::AppFixture {
 protected:
  void SetUp() override { start("https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11"); }
};

TEST_F(Placement, TasksInFlightAreAnsweredIndependently) {
  // Both are handed to tasks before either answers; each settles its own call.
  auto first = fake_->call("main", "pelto_window_ctl", nlohmann::json{{"op", "maximize"}});
  auto second = fake_->call("main", "pelto_window_ctl", nlohmann::json{{"op", 7}});
  auto third = fake_->call("main", "pelto_window_ctl", nlohmann::json{{"op", "frameless"}});
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(first.get().ok);
  auto refused = second.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("`op`"), std::string::npos);
  EXPECT_TRUE(third.get().ok);
  auto ops = fake_->window("main")->ops;
  EXPECT_NE(std::find(ops.begin(), ops.end(), "maximize"), ops.end());
  EXPECT_NE(std::find(ops.begin(), ops.end(), "set_decorations false"), ops.end());
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

TEST_F(Placement, AByteBodyFailsOnlyCommandsWithJsonInputs) {
  const shell::Payload raw = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_TRUE(fake_->call("main", "tts_stop", raw).get().ok);
  auto available = fake_->call("main", "tts_available", raw).get();
  EXPECT_TRUE(available.ok);
  EXPECT_TRUE(available.value.is_boolean());
  auto launch = fake_->call("main", "pelto_open_app_window", raw).get();
  EXPECT_FALSE(launch.ok);
  EXPECT_NE(launch.value.get<std::string>().find("`url`"), std::string::npos);
  EXPECT_NE(launch.value.get<std::string>().find("byte body"), std::string::npos);
}

TEST_F(Placement, TheOwnPageTestNeedsTheLabelMain) {
  for (const char* label : {"pelto-arena-x", "private-1"}) {
    auto window = app_->handle().create_window(
        shell::WindowOptions{.label = label, .title = "t", .address = shell::PageAddress::external(kStart)});
    ASSERT_TRUE(window) << label;
    EXPECT_FALSE(is_own_panel_page(*window, kStart)) << label;
    EXPECT_EQ(call(label, "pelto_app_ready").value, "ready: not the application's own page") << label;
  }
}

}  // namespace
}  // namespace pelto::app

namespace pelto::app {
namespace {

// An application whose setup step registers no download slot.
class WithoutSlots : public testing::AppFixture {
 protected:
  void SetUp() override {
    start_with([](shell::AppHandle app) -> Status {
      auto main = app.create_window(shell::WindowOptions{
          .label = "main", .title = "t", .address = shell::PageAddress::external(kStart)});
      if (!main) return fail(main.error());
      return {};
    });
    ASSERT_TRUE(fake_->wait_for_window("main"));
  }
};

TEST_F(WithoutSlots, ASlotThatIsNotRegisteredIsRefusedBeforeThePayloadIsRead) {
  const std::pair<const char*, json> cases[] = {
      {"pelto_update_begin", {{"filename", 1}}}, {"pelto_update_chunk", json::object()},
      {"pelto_update_install", json::object()},  {"pelto_lumvar_begin", {{"filename", 1}}},
      {"pelto_lumvar_chunk", json::object()},    {"pelto_lumvar_cancel", json::object()},
      {"pelto_lumvar_install", {{"kind", 1}}},
  };
  for (const auto& [command, args] : cases) {
    auto reply = call("main", command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.value, std::string("state not managed for field `slot` on command `") + command + "`");
  }
  // The commands without a slot go on as ever.
  EXPECT_TRUE(call("main", "pelto_app_ready").ok);
}

}  // namespace
}  // namespace pelto::app
