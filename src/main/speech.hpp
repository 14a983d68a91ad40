#pragma once
// The speech commands: speaking page text through `spd-say`, found with `which`.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pelto::app {

// "spd-say" when `which spd-say` succeeds; looks anew at each call.
std::optional<std::string> find_speech_backend();

// Looks for the tool on the first call only and answers that look ever after.
// Main thread only.
bool tts_available();

// Cuts off current speech; does nothing without the tool.
void tts_stop();

// Speaks the first 400 characters of text, after cutting off current speech.
// A blank text speaks nothing. The speaking process is not waited for.
Status tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate);

namespace speech {

inline constexpr std::size_t kMaxCharacters = 400;

// The first `count` code points of text. An ill-formed UTF-8 sequence counts as
// one character and becomes U+FFFD, so the result is always well-formed.
std::string cut_to_characters(std::string_view text, std::size_t count);

// True when text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// The tool's rate percentage for a rate factor: "0" for 1, "-90" to "100".
std::string rate_percent(float rate);

// lang up to its first "-" or "_".
std::string language_prefix(std::string_view lang);

// The speaking run's arguments. The options end with "--", so that a text
// beginning with "-" is spoken, never read as an option.
std::vector<std::string> speak_arguments(std::string_view cut_text, const std::optional<std::string>& lang,
                                         float rate);

// Forgets the look of tts_available. Tests only, before the app runs.
void reset_probe_for_tests();

}  // namespace speech
}  // namespace pelto::app
