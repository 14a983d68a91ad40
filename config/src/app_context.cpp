#include "config/app_context.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/commands.hpp"
#include "pelto/build_config.hpp"
#include "pelto/embedded/index_html.hpp"
#include "shell/standard_catalog.hpp"

namespace pelto::config {
namespace {

// The names that the capability permits, sorted: every command of the table and
// the few permitted without an entry.
constexpr auto kPermittedNames = [] {
  std::array<std::string_view, kCommands.size() + kPermittedWithoutEntry.size()> names{};
  std::size_t n = 0;
  for (const CommandEntry& command : kCommands) names[n++] = command.name;
  for (std::string_view name : kPermittedWithoutEntry) names[n++] = name;
  std::sort(names.begin(), names.end());
  return names;
}();
static_assert(std::adjacent_find(kPermittedNames.begin(), kPermittedNames.end()) == kPermittedNames.end(),
              "a command name is listed twice");

// "\xE2\x80\x94" is U+2014 EM DASH.
constexpr std::string_view kDescription = "Pelto desktop standalone \xE2\x80\x94 amber-tide-relay";

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without a
// leading zero when `numeric_rule` is set (pre-release, not build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_rule && numeric && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<unsigned> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return fail("bad version number");
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return fail("bad version number");
  return value;
}

}  // namespace

std::span<const std::string_view> app_command_names() { return kPermittedNames; }

shell::acl::Manifest app_manifest() {
  shell::acl::Manifest manifest;
  for (std::string_view command : kPermittedNames)
    shell::acl::add_command_permissions(manifest, command, command);
  return manifest;
}

shell::acl::Capability capability() {
  shell::acl::Capability capability;
  capability.local = true;
  capability.windows = {"main", "pelto-arena-*", "private-*"};
  capability.remote_urls = {
      "https://" + std::string(build::app_host),
      "https://" + std::string(build::second_host),
      "https://*." + std::string(build::domain),
  };
  for (std::string_view command : kPermittedNames)
    capability.permissions.push_back(shell::acl::allow_identifier(command));
  capability.permissions.emplace_back("core:default");
  return capability;
}

Result<shell::SemVer> parse_semver(std::string_view text) {
  const std::string bad = "bad version \"" + std::string(text) + "\"";
  shell::SemVer version;
  std::string_view core = text;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return fail(bad);
    core = core.substr(0, plus);
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return fail(bad);
    core = core.substr(0, dash);
  }
  std::array<unsigned*, 3> parts = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail(bad);
    auto number = parse_number(core.substr(0, dot));
    if (!number) return fail(bad);
    *parts[i] = *number;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return version;
}

Result<shell::Context> build_app_context() {
  shell::Context context;
  context.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier),
                      std::nullopt};
  context.assets.emplace("/index.html", shell::Asset{embedded::index_html, true, "text/html"});

  auto version = parse_semver(kVersion);
  if (!version) return fail(version.error());
  context.package = {std::string(kProductName), std::move(*version), "Pelto", std::string(kDescription),
                     std::string(kCodeName)};

  shell::acl::Manifests manifests = shell::standard::manifests();
  manifests.emplace(shell::acl::kAppManifest, app_manifest());
  auto permissions = shell::acl::resolve(std::move(manifests), capability());
  if (!permissions) return fail("permission data: " + permissions.error());

  context.default_window_icon = default_window_icon();
  context.permissions = std::move(*permissions);
  context.page_api_in_every_page = true;
  return context;
}

shell::Context generate_app_context() {
  auto context = build_app_context();
  if (!context) {
    std::fprintf(stderr, "built-in configuration: %s\n", context.error().c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  return std::move(*context);
}

}  // namespace pelto::config
