#pragma once
// The permission data of the command channel: manifests of permissions and sets,
// one capability, and the capability resolved ahead of time into per-command
// entries whose label and address patterns are compiled once.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace pelto::shell::acl {

// The key of the application's own manifest.
inline constexpr std::string_view kAppManifest = "__app-acl__";

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scopes_allowed;
  std::optional<std::vector<nlohmann::json>> scopes_denied;
  std::optional<std::vector<std::string>> platforms;
  std::optional<unsigned> version;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
  std::optional<nlohmann::json> scope_schema;
};

using Manifests = std::map<std::string, Manifest, std::less<>>;

// What pages, in which windows, may use which permissions. A permission is named
// "manifest:identifier", or by its bare identifier for the application's own.
struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> platforms;
};

// A glob over a whole label: "*" any run (empty included), "?" one character,
// "[abc]", "[a-z]", "[!a-z]" one character of (or not of) the class. Case-sensitive.
// Characters are read as UTF-8; an ill-formed sequence, in the label or in a
// class, is one character U+FFFD.
// Copies share one compiled form: the resolved list holds the capability's
// patterns once per command and origin.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const;
  bool operator==(const GlobPattern& other) const { return text() == other.text(); }
  // Whether both are copies of one compiled pattern (and so match alike).
  bool same_compiled(const GlobPattern& other) const { return compiled_ == other.compiled_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class };
    Kind kind = Kind::Literal;
    std::string literal;  // Literal: the exact bytes
    bool negated = false;
    std::vector<Range> ranges;  // Class
  };
  bool class_matches(const Token& token, char32_t c) const;

  struct Compiled {
    std::string text;
    std::vector<Token> tokens;
  };
  std::shared_ptr<const Compiled> compiled_;
};

// An address pattern read as the URL Pattern standard reads a pattern string, for
// the part of its syntax that plain texts and "*" wildcards use. Components the
// pattern leaves out match anything, except the port: a pattern with a host and no
// port admits only the scheme's default port.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view pattern);
  bool matches(const Url& url) const;
  const std::string& text() const;
  bool operator==(const UrlPattern& other) const { return text() == other.text(); }
  // The compiled form that copies share; it names the pattern in caches.
  std::shared_ptr<const void> identity() const { return compiled_; }

 private:
  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, kComponents };
  // Literal pieces with a "*" between each two: {"a", ""} is "a*", {"", ""} is "*",
  // one piece is an exact text.
  struct Wildcard {
    std::vector<std::string> pieces;
    bool matches(std::string_view text) const;
  };

  struct Compiled {
    std::string text;
    std::array<Wildcard, kComponents> components;
  };
  std::shared_ptr<const Compiled> compiled_;
};

// One permission to invoke one command.
struct ResolvedEntry {
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<UrlPattern> remote;  // no value: local pages (the built-in assets)
  std::optional<std::string> scope;
  bool operator==(const ResolvedEntry&) const = default;
};

using ResolvedMap = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct PermissionData {
  Manifests manifests;
  ResolvedMap allowed;
  ResolvedMap denied;
  bool has_app_manifest = false;
};

// "allow-" / "deny-" and the command name with "_" written as "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// Adds the allow and the deny permission of one command to a manifest. `name` is
// the command's name within its group; `command` the name pages invoke.
void add_command_permissions(Manifest& manifest, std::string_view name, std::string_view command);

// Expands the capability's permissions through the manifests and compiles its
// patterns; fails on an unknown permission, a cycle of sets or a malformed pattern.
Result<PermissionData> resolve(Manifests manifests, const Capability& capability);

}  // namespace pelto::shell::acl
