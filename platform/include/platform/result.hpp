#pragma once
// One result type across the layers: a value or a short error text.
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace pelto {

template <class T>
using Result = tl::expected<T, std::string>;
using Status = tl::expected<void, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// The error text of a result, or the empty text when it holds a value.
template <class T>
std::string error_of(const tl::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

}  // namespace pelto
