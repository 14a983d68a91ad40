/*
 * Checks text-to-speech at three levels: the pure helpers for rate, text and arguments, the tts_*
 * commands sent through the app while fake `which` and spd-say scripts record how they are run,
 * and the real spd-say talking to a small speech service inside the test process. In the middle
 * group a test sets up the fakes, sends a command and compares both the reply and the recorded
 * runs. The record grows over a whole test, so expected lists and positions include the runs of
 * earlier calls. A stop run ("-C") is already recorded when its call returns, but a speaking run
 * is started and not waited for, so tests have to poll for it.
 */
#include "speech.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "leftover_processes.hpp"

namespace pelto::app {
namespace {

using testing::AppFixture;
using testing::FakePrograms;
using json = nlohmann::json;
using Runs = std::vector<std::vector<std::string>>;

const std::string kStart = "https://app.pelto.test/app/amber-tide-relay?standalone=1&sv=1.0.0.11";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The percent is (rate - 1) * 100, rounded to a whole number and held between -90 and 100. Halves
// round away from zero: 1.125 gives 12.5 and so 13, 0.875 gives -12.5 and so -13.
TEST(SpeechRate, PercentFollowsTheRoundingOfFloats) {
  struct Case {
    float rate;
    const char* percent;
  };
  // Huge and infinite rates must land on the limits, since turning such a float into an integer
  // directly is undefined behaviour. 0.996 gives about -0.4, which has to print as "0" and not as
  // "-0".
  const Case cases[] = {
      {1.0f, "0"},
      {1.5f, "50"},
      {0.5f, "-50"},
      {2.0f, "100"},
      {2.5f, "100"},
      {1e30f, "100"},
      {std::numeric_limits<float>::infinity(), "100"},
      {0.1f, "-90"},
      {0.0f, "-90"},
      {-3.0f, "-90"},
      {-std::numeric_limits<float>::infinity(), "-90"},
      {1.125f, "13"},
      {0.875f, "-13"},
      {1.004f, "0"},
      {0.996f, "0"},
      {1.994f, "99"},
  };
  for (const auto& c : cases) EXPECT_EQ(speech::rate_percent(c.rate), c.percent) << c.rate;
}

TEST(SpeechText, CutsByCodePointsAndNeverBreaksASequence) {
  const std::string face = "\xF0\x9F\x98\x80";  // outside the BMP: one character
  // The limit counts code points, not bytes: the four-byte face plus one letter already fill a
  // limit of 2.
  EXPECT_EQ(speech::cut_to_characters(face + "ab", 2), face + "a");
  EXPECT_EQ(speech::cut_to_characters("سلام", 3), "سلا");
  EXPECT_EQ(speech::cut_to_characters("short", 400), "short");
  EXPECT_EQ(speech::cut_to_characters("", 400), "");
  // Ill-formed bytes count as one character each and come out as U+FFFD.
  EXPECT_EQ(speech::cut_to_characters("a\xFF"
                                      "bc",
                                      3),
            "a\xEF\xBF\xBD"
            "b");
  // E2 82 is a three-byte sequence without its last byte. The two bytes together become one
  // U+FFFD, even though the limit of 5 would leave room for more.
  EXPECT_EQ(speech::cut_to_characters("ab\xE2\x82", 5), "ab\xEF\xBF\xBD");
  // These bytes would decode to U+D800, which UTF-8 does not allow. Only the absence of the raw ED
  // byte is checked, so the number of replacement characters stays open.
  EXPECT_EQ(speech::cut_to_characters("\xED\xA0\x80", 5).find('\xED'),
            std::string::npos);  // a lone surrogate

  EXPECT_TRUE(speech::is_blank(""));
  // White space outside ASCII counts as blank too: no-break space, em space, ideographic space and
  // line separator.
  EXPECT_TRUE(speech::is_blank(" \t\r\n\u00A0\u2003\u3000\u2028"));
  EXPECT_FALSE(speech::is_blank("  x  "));
  // An ill-formed byte counts as content, so such a text is not blank.
  EXPECT_FALSE(speech::is_blank("\xFF"));
  EXPECT_FALSE(speech::is_blank(" \xE2\x80"));  // a white space cut short is none
  EXPECT_FALSE(speech::is_blank("\u200B"));     // zero width space is no white space
}

// The text always follows "--", so that a text such as "-C" is spoken and not taken for the stop
// option. The -l option appears only when a language is given.
TEST(SpeechArguments, EndTheOptionsBeforeTheText) {
  EXPECT_EQ(speech::language_prefix("fa-IR"), "fa");
  EXPECT_EQ(speech::language_prefix("en_US-x"), "en");
  EXPECT_EQ(speech::language_prefix("en"), "en");
  // The prefix ends at the first "-" or "_", so a tag that begins with one has an empty prefix.
  EXPECT_EQ(speech::language_prefix("-IR"), "");
  EXPECT_EQ(speech::language_prefix("_x"), "");
  EXPECT_EQ(speech::speak_arguments("-C", std::string("de-AT"), 0.5f),
            (std::vector<std::string>{"-r", "-50", "-l", "de", "--", "-C"}));
  EXPECT_EQ(speech::speak_arguments("hi", std::nullopt, 1.0f),
            (std::vector<std::string>{"-r", "0", "--", "hi"}));
}

// The app on the fake backend with recording fake programs first on PATH.
class Speech : public AppFixture {
 protected:
  // The first probe's answer is kept for the whole process. Without this reset a test would get
  // the answer found with the programs of an earlier test.
  void SetUp() override { speech::reset_probe_for_tests(); }

  // A `which` that finds the tool only while the fake tool is there.
  void add_which() { programs_.add("which", "test -x '" + programs_.dir() + "/spd-say'"); }
  // Nothing but the fakes can be started.
  void only_fakes_on_path() { ::setenv("PATH", programs_.dir().c_str(), 1); }

  // The tool's runs once there are at least n (the speaking run is not waited for).
  Runs wait_for_runs(std::size_t n) {
    // Polls for up to five seconds. At the deadline it returns what there is without failing, so a
    // caller must check the size before it uses an index.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto runs = programs_.runs("spd-say");
    while (runs.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      runs = programs_.runs("spd-say");
    }
    return runs;
  }

  shell::FakeReply speak(json args) { return call("main", "tts_speak", std::move(args)); }

  FakePrograms programs_;
};

TEST_F(Speech, WithoutAWorkingWhichThereIsNoBackend) {
  only_fakes_on_path();
  start(kStart);
  const char* setups[] = {"no which", "which fails", "which does not find the tool"};
  for (const char* setup : setups) {
    SCOPED_TRACE(setup);
    // Each setup begins without either fake. The first one adds nothing back, so there is no
    // `which` to start at all.
    programs_.remove("which");
    programs_.remove("spd-say");
    if (std::string(setup) == "which fails") {
      programs_.add("which", "exit 1");
      // The tool itself is present here, which shows that the answer of `which` decides.
      programs_.add("spd-say");
    } else if (std::string(setup) == "which does not find the tool") {
      add_which();
    }
    // Drops the answer kept from the previous setup. It is done on the main thread, where the
    // commands do their probing.
    fake_->run_on_main([] { speech::reset_probe_for_tests(); });

    EXPECT_EQ(call("main", "tts_available").value, json(false));
    // Blank texts fail here as well, although with a backend they succeed and do nothing: the tool
    // is looked for before the text is tested.
    for (const char* text : {"hello", "", "   "}) {
      auto reply = speak({{"text", text}});
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, "no tts backend") << text;
    }
    // With no tool there is nothing to silence, so a stop still counts as a success.
    auto stop = call("main", "tts_stop");
    EXPECT_TRUE(stop.ok);
    EXPECT_EQ(stop.value, json(nullptr));
  }
  EXPECT_TRUE(programs_.runs("spd-say").empty());
}

TEST_F(Speech, TheFirstProbeIsKeptWhileSpeakAndStopLookAnew) {
  add_which();
  start(kStart);
  EXPECT_EQ(call("main", "tts_available").value, json(false));

  programs_.add("spd-say");
  // The tool is there by now, but this command repeats the answer of the first probe.
  EXPECT_EQ(call("main", "tts_available").value, json(false));
  EXPECT_EQ(call("main", "tts_stop").value, json(nullptr));
  // The stop found the new tool, so it did not use the kept answer. No polling is needed, since
  // the stop waited for its run.
  EXPECT_EQ(programs_.runs("spd-say"), (Runs{{"-C"}}));
  auto reply = speak({{"text", "hi"}});
  EXPECT_TRUE(reply.ok) << reply.value;
  // The first "-C" belongs to the tts_stop above, the second is the stop that every speak runs
  // before its own speech.
  EXPECT_EQ(wait_for_runs(3), (Runs{{"-C"}, {"-C"}, {"-r", "0", "--", "hi"}}));

  programs_.remove("spd-say");
  EXPECT_EQ(speak({{"text", "hi"}}).value, "no tts backend");
  EXPECT_EQ(call("main", "tts_available").value, json(false));
}

TEST_F(Speech, AvailableWhenTheToolIsThereAtTheFirstProbe) {
  add_which();
  programs_.add("spd-say");
  start(kStart);
  EXPECT_EQ(call("main", "tts_available").value, json(true));
  programs_.remove("spd-say");
  // The kept answer also stays true after the tool has gone.
  EXPECT_EQ(call("main", "tts_available").value, json(true));
  EXPECT_TRUE(programs_.runs("spd-say").empty());  // probing starts no speech
}

TEST_F(Speech, EachSpeakCutsOffTheSpeechBeforeIt) {
  add_which();
  programs_.add("spd-say");
  start(kStart);
  EXPECT_TRUE(speak({{"text", "one"}}).ok);
  // Nobody else waits for the run that speaks "one". Without this wait it could be recorded after
  // the second call's "-C", and the order below would not be fixed.
  ASSERT_EQ(wait_for_runs(2).size(), 2u);
  EXPECT_TRUE(speak({{"text", "two"}}).ok);
  EXPECT_EQ(wait_for_runs(4), (Runs{{"-C"}, {"-r", "0", "--", "one"}, {"-C"}, {"-r", "0", "--", "two"}}));
}

TEST_F(Speech, ArgumentsCarryRateLanguageAndTheTextUnchanged) {
  add_which();
  programs_.add("spd-say");
  start(kStart);
  struct Case {
    json args;
    std::vector<std::string> speak;
  };
  // A null language or rate counts as absent, but an empty language is present and gives -l with
  // an empty value. So do "-x" and "--pipe-mode", whose prefix before the first dash is empty, so
  // no option text gets through as a language. 1e300 is beyond the range of a float and still
  // gives 100.
  const Case cases[] = {
      {{{"text", "hello"}}, {"-r", "0", "--", "hello"}},
      {{{"text", "hello"}, {"lang", nullptr}, {"rate", nullptr}}, {"-r", "0", "--", "hello"}},
      {{{"text", "hello"}, {"lang", "fa-IR"}}, {"-r", "0", "-l", "fa", "--", "hello"}},
      {{{"text", "hello"}, {"lang", "pt_BR"}}, {"-r", "0", "-l", "pt", "--", "hello"}},
      {{{"text", "hello"}, {"lang", ""}}, {"-r", "0", "-l", "", "--", "hello"}},
      {{{"text", "hello"}, {"lang", "-x"}}, {"-r", "0", "-l", "", "--", "hello"}},
      {{{"text", "hello"}, {"rate", 1.125}}, {"-r", "13", "--", "hello"}},
      {{{"text", "hello"}, {"rate", 0.875}}, {"-r", "-13", "--", "hello"}},
      {{{"text", "hello"}, {"rate", 1e300}}, {"-r", "100", "--", "hello"}},
      {{{"text", "hello"}, {"rate", -1}}, {"-r", "-90", "--", "hello"}},
      // Page text that looks like options stays text.
      {{{"text", "-C"}}, {"-r", "0", "--", "-C"}},
      {{{"text", "--rate=100 -o x"}, {"lang", "--pipe-mode"}},
       {"-r", "0", "-l", "", "--", "--rate=100 -o x"}},
      // Only the blank test trims.
      {{{"text", "  padded\t"}}, {"-r", "0", "--", "  padded\t"}},
  };
  // Each case adds two runs, a stop and a speech. In the third case `expected` is 6, so runs[4]
  // must be the stop and runs[5] the speech.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    auto reply = speak(c.args);
    EXPECT_TRUE(reply.ok) << c.args << " " << reply.value;
    expected += 2;
    auto runs = wait_for_runs(expected);
    ASSERT_EQ(runs.size(), expected) << c.args;
    EXPECT_EQ(runs[expected - 2], (std::vector<std::string>{"-C"})) << c.args;
    EXPECT_EQ(runs[expected - 1], c.speak) << c.args;
  }
}

TEST_F(Speech, OnlyTheFirst400CharactersAreSpoken) {
  add_which();
  programs_.add("spd-say");
  start(kStart);
  const std::string face = "\xF0\x9F\x98\x80";
  // Characters of one, two and four bytes are mixed, so a cut that counted bytes would lose the
  // end of this text.
  const std::string kept = face + repeat("a", 398) + "ب";  // 400 characters, 403 bytes
  // The added "b" is character 401 and must be dropped.
  EXPECT_TRUE(speak({{"text", kept + "b"}}).ok);
  auto runs = wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-r", "0", "--", kept}));
  // A text of exactly 400 characters goes through whole.
  EXPECT_TRUE(speak({{"text", kept}}).ok);
  runs = wait_for_runs(4);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3].back(), kept);
}

TEST_F(Speech, ABlankCutTextStartsNothing) {
  add_which();
  programs_.add("spd-say");
  start(kStart);
  // The blank test looks at the text after the cut: of 400 spaces and "words" only the spaces
  // remain. The 399 ideographic spaces and one no-break space also make up exactly 400.
  for (const std::string& text : {std::string(), repeat(" ", 400) + "words",
                                  repeat("\u3000", 399) + "\u00A0words", std::string("\t\n\u2003")}) {
    auto reply = speak({{"text", text}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, json(nullptr));
  }
  // A stop waits for its run, so anything started before it would be logged by now.
  EXPECT_TRUE(call("main", "tts_stop").ok);
  // The one run is this test's own stop. The blank texts did not even run a "-C", so they leave a
  // speech in progress alone.
  EXPECT_EQ(programs_.runs("spd-say"), (Runs{{"-C"}}));
}

TEST_F(Speech, ABadInputIsRefusedBeforeAnythingRuns) {
  add_which();
  programs_.add("spd-say");
  start(kStart);
  // All three inputs are bad here. They are read in the order text, lang, rate, and the error
  // names the first that fails.
  auto missing = speak({{"lang", 5}, {"rate", "fast"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("`text`"), std::string::npos) << missing.value;
  auto lang = speak({{"text", "x"}, {"lang", 5}, {"rate", "fast"}});
  EXPECT_NE(lang.value.get<std::string>().find("`lang`"), std::string::npos) << lang.value;
  auto rate = speak({{"text", "x"}, {"rate", "fast"}});
  EXPECT_NE(rate.value.get<std::string>().find("`rate`"), std::string::npos) << rate.value;
  // Even the search for the tool must not have begun.
  EXPECT_TRUE(programs_.runs("which").empty());
  EXPECT_TRUE(programs_.runs("spd-say").empty());
}

// Waits until nothing of the fakes is left: no process that still runs from
// their folder, no child of the test by one of these names that nobody reaped.
// What is left at the deadline.
std::vector<std::string> wait_nothing_left(const FakePrograms& programs,
                                           const std::vector<std::string>& names) {
  // The list is built afresh in each round, so it holds only what is left at that moment. Success
  // is an empty list, and otherwise the entries with their process ids appear in the failure
  // message.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> left;
    for (const pid_t pid : pelto::testing::processes_mentioning(programs.dir())) {
      left.push_back("running " + std::to_string(pid));
    }
    // A child that has ended but was not waited for keeps its name but not its command line, so it
    // has to be looked for by name.
    for (const auto& name : names) {
      for (const pid_t pid : pelto::testing::children_named(name)) {
        left.push_back("unreaped " + name + " " + std::to_string(pid));
      }
    }
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The main thread waits for `which` and for "-C" only so long: a tool that
// never ends makes the call answer as a failing tool would, later calls are
// answered too, and nothing of the tool is left.
TEST_F(Speech, AStuckWhichCountsAsNoBackend) {
  programs_.add("which", programs_.stuck());
  programs_.add("spd-say");
  start(kStart);
  // Allows 20 seconds, because the call answers only after the stuck program has been given up.
  const auto slow_call = [&](const char* command, json args) {
    return fake_->call_and_wait("main", command, std::move(args), std::chrono::seconds(20));
  };
  EXPECT_EQ(slow_call("tts_available", json::object()).value, json(false));
  auto spoken = slow_call("tts_speak", {{"text", "hello"}});
  EXPECT_FALSE(spoken.ok);
  EXPECT_EQ(spoken.value, "no tts backend");
  auto stopped = slow_call("tts_stop", json::object());
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, json(nullptr));
  // One run for each of the three calls: the kept answer serves tts_available alone, so speak and
  // stop each try `which` again.
  EXPECT_EQ(programs_.runs("which").size(), 3u);
  EXPECT_TRUE(programs_.runs("spd-say").empty());
  EXPECT_EQ(wait_nothing_left(programs_, {"which", "stuck-sleep"}), std::vector<std::string>{});
}

TEST_F(Speech, AStuckStopIsGivenUpAndTheSpeechGoesOn) {
  add_which();
  // Only a run whose first argument is "-C" gets stuck. The speaking run ends at once.
  programs_.add("spd-say", "if [ \"$1\" = -C ]; then\n" + programs_.stuck() + "\nfi");
  start(kStart);
  const auto slow_call = [&](const char* command, json args) {
    return fake_->call_and_wait("main", command, std::move(args), std::chrono::seconds(20));
  };
  auto stopped = slow_call("tts_stop", json::object());
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, json(nullptr));
  auto spoken = slow_call("tts_speak", {{"text", "hi"}});
  EXPECT_TRUE(spoken.ok) << spoken.value;
  EXPECT_EQ(spoken.value, json(nullptr));
  // The first "-C" is from tts_stop, the second from the speak call, which gives it up as well and
  // then speaks.
  EXPECT_EQ(wait_for_runs(3), (Runs{{"-C"}, {"-C"}, {"-r", "0", "--", "hi"}}));
  // The main thread is free again.
  EXPECT_EQ(call("main", "tts_available").value, json(true));
  EXPECT_EQ(wait_nothing_left(programs_, {"spd-say", "stuck-sleep"}), std::vector<std::string>{});
}

// Plays the speech service that the real spd-say talks to: the SSIP protocol
// on a Unix socket of its own, which SPEECHD_ADDRESS names while it lives. It
// answers every command with success and records the commands and spoken texts.
class FakeSpeechService {
 public:
  // The socket is listening before SPEECHD_ADDRESS is set and the thread starts, so a client
  // started after the constructor can connect at once.
  FakeSpeechService() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelto-speech.XXXXXX").string();
    // mkdtemp writes the final name into `pattern` itself. After a failure dir_ stays empty, and
    // the destructor then removes no directory.
    if (::mkdtemp(pattern.data())) dir_ = pattern;
    const std::string path = dir_ + "/speechd.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path always ends with a NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = !dir_.empty() && fd_ >= 0 &&
                    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd_, 8) == 0;
    EXPECT_TRUE(ok) << "cannot listen on " << path;
    if (!ok) return;
    // The old value is copied, since the pointer from getenv may no longer be valid after setenv.
    old_address_ = std::getenv("SPEECHD_ADDRESS") ? std::getenv("SPEECHD_ADDRESS") : "";
    had_address_ = std::getenv("SPEECHD_ADDRESS") != nullptr;
    ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + path).c_str(), 1);
    // Started in the constructor's body, when all members exist, including the mutex and the lists
    // declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSpeechService() {
    // The thread must have ended before the socket is closed, or it could poll a descriptor that
    // is closed or already reused.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (had_address_) {
      ::setenv("SPEECHD_ADDRESS", old_address_.c_str(), 1);
    } else {
      ::unsetenv("SPEECHD_ADDRESS");
    }
    if (fd_ >= 0) ::close(fd_);
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  // Waits until a text has been spoken; the texts so far, at the deadline.
  std::vector<std::string> wait_spoken(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate also accepts a text that was spoken before this call. One text is enough, so
    // later ones may be missing from the result.
    changed_.wait_for(lock, timeout, [this] { return !spoken_.empty(); });
    return spoken_;
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  // Serves one client at a time, while others wait in the listen queue. The 50 ms poll lets the
  // loop notice stop_; a plain blocking accept could keep the destructor's join waiting forever.
  void serve() {
    while (!stop_) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      converse(client);
      ::close(client);
    }
  }

  // Holds one conversation in two states: commands, each answered at once, and after "speak" the
  // lines of a text up to a line with a single dot.
  void converse(int client) {
    std::string pending, text;
    bool receiving = false;
    char buffer[4096];
    while (!stop_) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      // A read may end in the middle of a line or bring several. The incomplete rest stays in
      // `pending`: "SET SELF RA" followed by "TE 50\r\n" becomes one command.
      pending.append(buffer, std::size_t(n));
      for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        std::string reply;
        // The test thread reads both lists, so they are changed under the lock.
        std::lock_guard lock(mutex_);
        if (receiving) {
          if (line == ".") {
            receiving = false;
            spoken_.push_back(text);
            text.clear();
            // The dash after the code means that another line follows, the space marks the last
            // line. Both lines form one reply.
            reply = "225-1\r\n225 OK MESSAGE QUEUED\r\n";
            changed_.notify_all();
          } else {
            text += (text.empty() ? "" : "\n") + line;
          }
        } else {
          commands_.push_back(line);
          if (line == "speak" || line == "SPEAK") {
            receiving = true;
            reply = "230 OK RECEIVING DATA\r\n";
          } else {
            reply = "200 OK\r\n";
          }
        }
        // Lines within a text leave `reply` empty and get no answer. The client hears back after
        // the closing dot.
        if (!reply.empty() && ::write(client, reply.data(), reply.size()) != ssize_t(reply.size())) return;
      }
    }
  }

  std::string dir_;
  int fd_ = -1;
  std::string old_address_;
  // Tells a variable that was absent from one that was set but empty.
  bool had_address_ = false;
  // Atomic, because the destructor sets it while the thread reads it without the mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards commands_ and spoken_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> commands_;
  std::vector<std::string> spoken_;
};

// The real tool, against a speech service of the test's own: the call must reach
// it, the stop run first, then the speaking run with its language and rate.
TEST(RealSpeechTool, ASpeakCallReachesTheSpeechService) {
  ASSERT_TRUE(find_speech_backend()) << "spd-say is missing: tools/setup-deps.sh installs speech-dispatcher";
  // Must exist before the call, so that the spd-say processes inherit its SPEECHD_ADDRESS.
  FakeSpeechService service;
  auto spoken = tts_speak("pelto speaks", std::string("en-GB"), 1.5f);
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_EQ(service.wait_spoken(std::chrono::seconds(20)), std::vector<std::string>{"pelto speaks"});
  // Taken after the text has arrived, so the settings sent ahead of the text are already in the
  // list.
  const auto commands = service.commands();
  // Gives the position of the first such command, or the size of the list if it was not sent. A
  // result below `size` therefore means that it was sent.
  auto at = [&](const std::string& command) {
    return std::find(commands.begin(), commands.end(), command) - commands.begin();
  };
  const auto size = std::ptrdiff_t(commands.size());
  EXPECT_LT(at("CANCEL ALL"), size) << ::testing::PrintToString(commands);
  EXPECT_LT(at("SET SELF LANGUAGE en"), size) << ::testing::PrintToString(commands);
  EXPECT_LT(at("SET SELF RATE 50"), size) << ::testing::PrintToString(commands);
  EXPECT_LT(at("CANCEL ALL"), at("SET SELF LANGUAGE en")) << ::testing::PrintToString(commands);
}

}  // namespace
}  // namespace pelto::app
