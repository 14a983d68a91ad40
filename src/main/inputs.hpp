#pragma once
// Reading a command's inputs from its payload. The first failure rejects the
// call with an argument error that names the key and the command.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace pelto::app::inputs {

Result<std::string> required_text(const shell::Payload& payload, std::string_view command,
                                  std::string_view key);
// The same text, read in place: valid while the payload lives (a chunk's few MB
// are not copied).
Result<std::string_view> required_text_view(const shell::Payload& payload, std::string_view command,
                                            std::string_view key);
Result<std::optional<std::string>> optional_text(const shell::Payload& payload, std::string_view command,
                                                 std::string_view key);
Result<std::optional<double>> optional_number(const shell::Payload& payload, std::string_view command,
                                              std::string_view key);
// A non-negative integer written without fraction or exponent.
Result<std::optional<std::uint64_t>> optional_count(const shell::Payload& payload, std::string_view command,
                                                    std::string_view key);
// Any number narrowed to a 32-bit float; 1 when not given.
Result<float> speech_rate(const shell::Payload& payload, std::string_view command, std::string_view key);

std::string missing_state_text(std::string_view command, std::string_view key);

// A registered download slot of type T (key `slot`).
template <class T>
Result<std::shared_ptr<T>> slot(const shell::AppHandle& app, std::string_view command) {
  auto value = app.state().get<T>();
  if (!value) return fail(missing_state_text(command, "slot"));
  return value;
}

}  // namespace pelto::app::inputs
