#pragma once
// The configuration value the application is built from.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/acl.hpp"

namespace pelto::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> publisher;
};

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;
  std::string build;
  std::string to_string() const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string code_name;
};

struct Asset {
  std::span<const unsigned char> bytes;  // as stored
  bool brotli = false;                   // stored Brotli-compressed; expanded when served
  std::string mime_type;
};

// Keyed by path with a leading "/".
using Assets = std::map<std::string, Asset, std::less<>>;

struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes per pixel
};

struct Context {
  Identity identity;
  Assets assets;
  Icon default_window_icon;
  PackageInfo package;
  acl::PermissionData permissions;
  bool page_api_in_every_page = true;
};

// The bytes of an asset as served (expanded when stored compressed); no value for
// an unknown path or a corrupt asset.
std::optional<std::vector<std::uint8_t>> load_asset(const Context& context, std::string_view path);

}  // namespace pelto::shell
