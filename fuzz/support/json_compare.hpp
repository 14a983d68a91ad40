#pragma once
// The value that a product's reader made (an nlohmann::json) against the plain
// reading of the same text (json_model.hpp). What the two must agree on:
//   - kinds, strings byte for byte, booleans;
//   - an object's names, each with its last value, and nothing else;
//   - a number written as an integer that fits 64 bits stays an integer of that
//     exact value; any other number is the nearest double, sign of zero included.
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "json_model.hpp"

namespace pelto::fuzz::json_model {

// The first difference, as a path and a phrase; nothing when they agree.
inline std::optional<std::string> difference(const Document& model, const nlohmann::json& value) {
  std::vector<std::tuple<std::size_t, const nlohmann::json*, std::string>> pending{{0, &value, "$"}};
  while (!pending.empty()) {
    const std::size_t index = std::get<0>(pending.back());
    const nlohmann::json* json = std::get<1>(pending.back());
    const std::string path = std::move(std::get<2>(pending.back()));
    pending.pop_back();
    const Node& node = model.at(index);
    const auto differs = [&](const std::string& what) { return path + ": " + what; };
    switch (node.kind) {
      case Kind::null:
        if (!json->is_null()) return differs("not null");
        break;
      case Kind::boolean:
        if (!json->is_boolean() || json->get<bool>() != node.truth) return differs("not the same boolean");
        break;
      case Kind::string:
        if (!json->is_string() || json->get_ref<const std::string&>() != node.text)
          return differs("not the same string");
        break;
      case Kind::number: {
        const auto integer = integer_value(node.text);
        if (integer && fits_64_bits(*integer)) {
          if (!json->is_number_integer()) return differs(node.text + " is no longer an integer");
          const Integer got = json->is_number_unsigned()
                                  ? Integer{false, json->get<std::uint64_t>()}
                                  : Integer{json->get<std::int64_t>() < 0,
                                            json->get<std::int64_t>() < 0
                                                ? 0 - static_cast<std::uint64_t>(json->get<std::int64_t>())
                                                : static_cast<std::uint64_t>(json->get<std::int64_t>())};
          if (!(got == *integer)) return differs(node.text + " read as " + json->dump());
        } else {
          const double expected = double_value(node.text);
          if (!json->is_number_float()) return differs(node.text + " is not a double");
          const double got = json->get<double>();
          if (got != expected || std::signbit(got) != std::signbit(expected))
            return differs(node.text + " read as " + json->dump());
        }
        break;
      }
      case Kind::array:
        if (!json->is_array() || json->size() != node.items.size()) return differs("not the same array");
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          pending.emplace_back(node.items[i], &(*json)[i], path + "[" + std::to_string(i) + "]");
        }
        break;
      case Kind::object: {
        if (!json->is_object()) return differs("not an object");
        std::map<std::string, std::size_t> last;  // each name's last value
        for (std::size_t i = 0; i < node.names.size(); ++i) last[node.names[i]] = node.items[i];
        if (json->size() != last.size()) return differs("another number of members");
        for (const auto& [name, item] : last) {
          const auto it = json->find(name);
          if (it == json->end()) return differs("no member " + nlohmann::json(name).dump());
          pending.emplace_back(item, &*it, path + "." + name);
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace pelto::fuzz::json_model
