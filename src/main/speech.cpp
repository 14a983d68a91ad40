#include "speech.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace pelto::app {
namespace {

constexpr const char* kBackend = "spd-say";

// Both waits hold the main thread, and with it the window. `which` only reads
// the search path: one that takes longer than this is broken, and the tool
// counts as absent.
constexpr std::chrono::milliseconds kWhichDeadline{2000};
// "-C" talks to the speech service and may start it first; a service that has
// not answered by then is stuck, and the stop is given up.
constexpr std::chrono::milliseconds kStopDeadline{3000};

// Process-wide, touched only by tts_available on the main thread.
bool SPEECH_PROBED = false;
bool SPEECH_AVAILABLE = false;

void stop_speech(const std::string& program) {
  // Only cuts off earlier speech: a failure changes nothing for the caller.
  (void)platform::run(program, {"-C"}, platform::SpawnOptions{}, kStopDeadline);
}

}  // namespace

std::optional<std::string> find_speech_backend() {
  const platform::SpawnOptions options{platform::Stdio::Inherit, platform::Stdio::Null,
                                       platform::Stdio::Null};
  auto result = platform::run("which", {kBackend}, options, kWhichDeadline);
  if (!result || result->exit_code != 0) return std::nullopt;
  return std::string(kBackend);
}

bool tts_available() {
  if (!SPEECH_PROBED) {
    SPEECH_AVAILABLE = find_speech_backend().has_value();
    SPEECH_PROBED = true;
  }
  return SPEECH_AVAILABLE;
}

void tts_stop() {
  if (auto program = find_speech_backend()) stop_speech(*program);
}

Status tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate) {
  auto program = find_speech_backend();
  if (!program) return fail("no tts backend");
  const std::string cut = speech::cut_to_characters(text, speech::kMaxCharacters);
  if (speech::is_blank(cut)) return {};
  stop_speech(*program);
  const platform::SpawnOptions options{platform::Stdio::Inherit, platform::Stdio::Null,
                                       platform::Stdio::Null};
  return platform::spawn_detached(*program, speech::speak_arguments(cut, lang, rate), options);
}

namespace speech {

std::string cut_to_characters(std::string_view text, std::size_t count) {
  return platform::unicode::valid_utf8(text, count);
}

bool is_blank(std::string_view text) { return platform::unicode::trim_white_space(text).empty(); }

std::string rate_percent(float rate) {
  // All in 32-bit float, as the rounding of halves depends on it (1.125 -> 13).
  float r = rate >= 0.1f ? rate : 0.1f;  // NaN also lands on 0.1
  r = r <= 2.0f ? r : 2.0f;
  const float offset = r - 1.0f;
  const float percent = std::round(offset * 100.0f);  // halves away from zero
  std::int32_t p;
  if (percent >= 2147483647.0f) {
    p = std::numeric_limits<std::int32_t>::max();
  } else if (percent <= -2147483648.0f) {
    p = std::numeric_limits<std::int32_t>::min();
  } else {
    p = static_cast<std::int32_t>(percent);
  }
  if (p < -100) p = -100;
  if (p > 100) p = 100;
  return std::to_string(p);
}

std::string language_prefix(std::string_view lang) {
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

std::vector<std::string> speak_arguments(std::string_view cut_text, const std::optional<std::string>& lang,
                                         float rate) {
  std::vector<std::string> args{"-r", rate_percent(rate)};
  if (lang) {
    args.emplace_back("-l");
    args.push_back(language_prefix(*lang));
  }
  args.emplace_back("--");
  args.emplace_back(cut_text);
  return args;
}

void reset_probe_for_tests() {
  SPEECH_PROBED = false;
  SPEECH_AVAILABLE = false;
}

}  // namespace speech
}  // namespace pelto::app
