// The start address rule, apart from the rest of start-up so that it builds
// without the window shell.
#include "platform/url.hpp"
#include "startup.hpp"

namespace pelto::app {

std::string_view start_address_builtin() {
  static const std::string address =
      "https://" + std::string(build::app_host) + "/app/amber-tide-relay?standalone=1&sv=1.0.0.11";
  return address;
}

std::string choose_start_address(const std::vector<std::string>& args) {
  std::string builtin(start_address_builtin());
  if (args.size() < 2) return builtin;
  const std::string& candidate = args[1];
  auto parsed = Url::parse(candidate);
  auto start = Url::parse(builtin);
  if (!parsed || !start) return builtin;
  if (parsed->scheme() != "https" || !parsed->host() || parsed->host() != start->host()) return builtin;
  return candidate;
}

}  // namespace pelto::app
