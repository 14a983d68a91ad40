#pragma once
// What the dispatcher hands the command bodies. The inputs target links the
// dispatcher with bodies of its own (command_bodies.cpp) that only note what they
// were given and answer at once, so that every command's inputs can be read
// through the dispatcher for every input without speaking, opening a window,
// writing a file or reaching the network.
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace pelto::fuzz::handed {

struct None {
  bool operator==(const None&) const = default;
};
// The calling window, by its label.
struct CallingWindow {
  std::string label;
  bool operator==(const CallingWindow&) const = default;
};
struct Application {
  bool operator==(const Application&) const = default;
};
// A download slot, by its type: "update" or "lumvar".
struct Slot {
  std::string type;
  bool operator==(const Slot&) const = default;
};

// One input's value: none (an optional input not given), a text, a number, a
// count, a speech rate, or one of the inputs that do not come from the page.
using Given = std::variant<None, std::string, double, std::uint64_t, float, CallingWindow, Application, Slot>;

// What the bodies of one call were given, in order. The sign-in commands get the
// calling window through the own-page test, which the dispatcher makes before it
// runs their bodies.
struct Handed {
  std::string body;  // empty: no body ran
  std::vector<Given> inputs;
};

class Record {
 public:
  void clear() {
    std::lock_guard lock(mutex_);
    handed_ = {};
  }
  void add(Given given) {
    std::lock_guard lock(mutex_);
    handed_.inputs.push_back(std::move(given));
  }
  void body(std::string name, std::vector<Given> inputs) {
    std::lock_guard lock(mutex_);
    handed_.body = std::move(name);
    for (auto& given : inputs) handed_.inputs.push_back(std::move(given));
  }
  Handed take() {
    std::lock_guard lock(mutex_);
    return std::exchange(handed_, {});
  }

 private:
  std::mutex mutex_;
  Handed handed_;
};

Record& record();

}  // namespace pelto::fuzz::handed
