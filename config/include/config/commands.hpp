#pragma once
// The application's own commands: what a page may invoke by name, where its body
// runs and which inputs it reads, in order. The capability's names, the
// dispatcher's name lookup and the reading of each command's inputs all follow
// from this one table; nothing else lists the commands.
//
// To add a command, add its entry to kCommands below: its name, where its body
// runs and its inputs in order. The capability then permits the name and the
// dispatcher finds it and reads its inputs. The build fails until the command's
// body is bound to the name in kBodies of src/main/dispatcher.cpp, with the
// entry's inputs, in order, as its parameters.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace pelto::config {

// Where a command's body runs.
enum class Placement {
  MainThread,   // at once, inside the invoke handler
  Task,         // in an asynchronous task, which reads the inputs itself
  BlockingJob,  // in a task that hands its main work to the pool for blocking work
};

enum class InputKind {
  RequiredText,    // a string
  OptionalText,    // a string; null or no member for none
  OptionalNumber,  // any number; null or no member for none
  OptionalCount,   // a non-negative integer without fraction or exponent; null or no member for none
  SpeechRate,      // any number, as a 32-bit float; 1 for null or no member
  // Not read from the payload:
  CallingWindow,  // the window, with the document, that sent the call
  AppHandle,      // the application handle
  UpdateSlot,     // the registered UpdateDownloadSlot
  LumvarSlot,     // the registered LumvarDownloadSlot
};

struct Input {
  InputKind kind{};
  std::string_view key;  // the payload's member; empty for the inputs not read from it
};

constexpr Input required_text(std::string_view key) { return {InputKind::RequiredText, key}; }
constexpr Input optional_text(std::string_view key) { return {InputKind::OptionalText, key}; }
constexpr Input optional_number(std::string_view key) { return {InputKind::OptionalNumber, key}; }
constexpr Input optional_count(std::string_view key) { return {InputKind::OptionalCount, key}; }
constexpr Input speech_rate(std::string_view key) { return {InputKind::SpeechRate, key}; }
inline constexpr Input kCallingWindow{InputKind::CallingWindow, {}};
inline constexpr Input kAppHandle{InputKind::AppHandle, {}};
inline constexpr Input kUpdateSlot{InputKind::UpdateSlot, {}};
inline constexpr Input kLumvarSlot{InputKind::LumvarSlot, {}};

constexpr bool from_payload(InputKind kind) {
  switch (kind) {
    case InputKind::RequiredText:
    case InputKind::OptionalText:
    case InputKind::OptionalNumber:
    case InputKind::OptionalCount:
    case InputKind::SpeechRate:
      return true;
    case InputKind::CallingWindow:
    case InputKind::AppHandle:
    case InputKind::UpdateSlot:
    case InputKind::LumvarSlot:
      return false;
  }
  return false;
}

// A command's inputs in the order in which they are read.
class Inputs {
 public:
  static constexpr std::size_t kMax = 6;

  constexpr Inputs() = default;
  constexpr Inputs(std::initializer_list<Input> list) {
    // Evaluated while the table is built: a longer list fails the build.
    if (list.size() > kMax) throw "a command reads at most kMax inputs";
    for (const Input& input : list) items_[size_++] = input;
  }

  constexpr std::size_t size() const { return size_; }
  constexpr const Input& operator[](std::size_t i) const { return items_[i]; }
  constexpr const Input* begin() const { return items_.data(); }
  constexpr const Input* end() const { return items_.data() + size_; }

 private:
  std::array<Input, kMax> items_{};
  std::size_t size_ = 0;
};

struct CommandEntry {
  std::string_view name;  // matched whole, byte for byte
  Placement placement = Placement::MainThread;
  Inputs inputs;
};

inline constexpr auto kCommands = std::to_array<CommandEntry>({
    {"tts_stop", Placement::MainThread, {}},
    {"tts_speak", Placement::MainThread, {required_text("text"), optional_text("lang"), speech_rate("rate")}},
    {"tts_available", Placement::MainThread, {}},
    {"pelto_gate_open", Placement::MainThread, {kCallingWindow}},
    {"pelto_gate_show", Placement::MainThread, {kCallingWindow}},
    {"pelto_app_ready", Placement::MainThread, {kCallingWindow}},
    {"pelto_window_ctl",
     Placement::Task,
     {kCallingWindow, required_text("op"), optional_number("width"), optional_number("height")}},
    {"pelto_open_window",
     Placement::Task,
     {kAppHandle, required_text("url"), optional_number("width"), optional_number("height"),
      optional_text("label"), optional_text("title")}},
    {"pelto_open_app_window", Placement::MainThread, {required_text("url")}},
    {"pelto_signin_mint", Placement::BlockingJob, {kCallingWindow, required_text("access")}},
    {"pelto_signin_share", Placement::BlockingJob, {kCallingWindow, required_text("ticket")}},
    {"pelto_signin_state", Placement::MainThread, {kCallingWindow}},
    {"pelto_signin_forget", Placement::BlockingJob, {}},
    {"pelto_signin_forget_here", Placement::BlockingJob, {kCallingWindow}},
    {"pelto_update_begin",
     Placement::MainThread,
     {kUpdateSlot, required_text("filename"), optional_count("total")}},
    {"pelto_update_chunk", Placement::MainThread, {kAppHandle, kUpdateSlot, required_text("data")}},
    {"pelto_update_install", Placement::MainThread, {kAppHandle, kUpdateSlot}},
    {"pelto_lumvar_begin",
     Placement::MainThread,
     {kLumvarSlot, required_text("filename"), optional_count("total")}},
    {"pelto_lumvar_chunk", Placement::MainThread, {kLumvarSlot, required_text("data")}},
    {"pelto_lumvar_cancel", Placement::MainThread, {kLumvarSlot}},
    {"pelto_lumvar_install", Placement::BlockingJob, {kLumvarSlot, optional_text("kind")}},
    {"pelto_lumvar_installed", Placement::BlockingJob, {}},
    {"pelto_lumvar_launch", Placement::MainThread, {required_text("path")}},
});

// Names that the capability permits although no entry answers them. The panel's
// pages call them, and this program has no such feature; permitted, they reach
// the shell and are refused as "Command NAME not found", as a program without the
// command answers, rather than as not allowed.
inline constexpr std::array<std::string_view, 3> kPermittedWithoutEntry = {
    "tiko_devtools", "tiko_private_window", "tiko_set_options"};

namespace detail {
constexpr bool well_formed(const CommandEntry& entry) {
  if (entry.name.empty()) return false;
  for (std::size_t i = 0; i < entry.inputs.size(); ++i) {
    const Input& input = entry.inputs[i];
    if (from_payload(input.kind) == input.key.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (entry.inputs[j].kind == input.kind && entry.inputs[j].key == input.key) return false;
    }
  }
  return true;
}

constexpr bool well_formed() {
  for (const CommandEntry& entry : kCommands) {
    if (!well_formed(entry)) return false;
  }
  return true;
}
}  // namespace detail

static_assert(detail::well_formed(),
              "every entry needs a name, a key for each payload input (and none for the others), "
              "and no input twice");

}  // namespace pelto::config
