// The path group: base directories of the user and pure operations on path texts.
#include <glib.h>

#include <memory>
#include <vector>

#include "common.hpp"
#include "path_ops.hpp"

namespace pelto::shell::detail::builtin {
namespace path_ops {
namespace {

// The size test keeps the root: "a//" becomes "a", but "///" stops at "/".
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// Works on the text alone, without looking at the disk or following links. "/a/./b/../c/" keeps
// the segments a and c and gives "/a/c/": a trailing slash survives.
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  // The bound includes path.size(), so the empty segment after a final slash is visited and
  // skipped; at then moves past the end and the loop stops.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." removes the segment before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("../../a" is unchanged) and an absolute one drops it
      // ("/../a" gives "/a").
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (const auto segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  // The order of these three steps matters. "a/../" first becomes "." and then "./", while "/"
  // leaves out empty, skips the trailing slash and gets just the leading one, not "//".
  if (out.empty() && !absolute) out = ".";
  if (!out.empty() && trailing) out += '/';
  if (absolute) out.insert(out.begin(), '/');
  return out;
}

// An absolute part does not restart the path here, unlike in resolve: "a" and "/b" join to "a//b",
// which normalizes to "a/b". No parts, or only empty ones, give ".".
std::string join(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

// Walks the parts from the last to the first and stops once the path is absolute, so "/a", "/c",
// "d" give "/c/d" and "/a" is never read. cwd goes in front only if the result is still relative;
// with no parts the answer is cwd itself, normalized.
std::string resolve(std::span<const std::string> parts, std::string_view cwd) {
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(path); ++it) {
    if (it->empty()) continue;
    // Each earlier part goes in front of what is already joined.
    std::string joined = *it;
    if (!path.empty()) {
      joined += '/';
      joined += path;
    }
    path = std::move(joined);
  }
  if (!is_absolute(path)) {
    std::string joined(cwd);
    if (!path.empty()) {
      joined += '/';
      joined += path;
    }
    path = std::move(joined);
  }
  // The stripped view points into the temporary that normalize returns, so it must be copied
  // within this same expression.
  return std::string(strip_trailing_slashes(normalize(path)));
}

// Cuts the text without normalizing it, so ".." segments stay as they are. "/a/b/" gives "/a",
// "/a" gives "/", and a name without a slash gives ".".
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  path = strip_trailing_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Stripping again removes doubled slashes before the last name: "a//b" is cut to "a/" and then
  // to "a".
  const auto parent = strip_trailing_slashes(path.substr(0, slash));
  if (parent.empty() || parent == "/") return absolute ? "/" : ".";
  return std::string(parent);
}

std::string basename(std::string_view path, std::string_view ext) {
  path = strip_trailing_slashes(path);
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The base must be longer than ext, so that a name is never emptied: ".txt" with ext ".txt"
  // stays whole, while "b.txt" becomes "b".
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

std::string extname(std::string_view path) {
  const auto base = basename(path);
  const auto dot = base.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".bashrc" gives "", "a.tar.gz"
  // gives ".gz".
  if (dot == std::string::npos || dot == 0) return "";
  // Catches "..", whose last dot is at index 1 and would otherwise pass as an extension.
  if (base.find_first_not_of('.') == std::string::npos) return "";
  return base.substr(dot);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> base_directory(std::string_view name, std::string_view identifier) {
  auto special = [&](GUserDirectory which) -> Result<std::string> {
    // GLib owns the returned text and gives null for a directory that is not configured; the text
    // is copied below.
    const char* dir = g_get_user_special_dir(which);
    if (!dir) return fail("the " + std::string(name) + " directory is not set on this system");
    return std::string(dir);
  };
  auto of_app = [&](const char* base, std::string_view tail = {}) -> Result<std::string> {
    // The identifier comes from the built-in configuration; still, never let it
    // climb out of the base directory.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos) {
      return fail("the application has no usable identifier for its " + std::string(name) + " directory");
    }
    std::string out = std::string(base) + "/" + std::string(identifier);
    if (!tail.empty()) out += "/" + std::string(tail);
    return out;
  };
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "font") return std::string(g_get_user_data_dir()) + "/fonts";
  if (name == "executable") {
    const char* bin = g_getenv("XDG_BIN_HOME");
    // A relative or empty XDG_BIN_HOME is ignored in favour of ~/.local/bin.
    if (bin && bin[0] == '/') return std::string(bin);
    return std::string(g_get_home_dir()) + "/.local/bin";
  }
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "appConfig") return of_app(g_get_user_config_dir());
  if (name == "appData" || name == "appLocalData") return of_app(g_get_user_data_dir());
  if (name == "appCache") return of_app(g_get_user_cache_dir());
  // Logs sit inside the application's data directory, as data/identifier/logs.
  if (name == "appLog") return of_app(g_get_user_data_dir(), "logs");
  return fail("unknown directory `" + std::string(name) + "`");
}

}  // namespace path_ops

namespace {

std::string current_dir() {
  // GLib allocates this text for the caller; the returned string is copied from it before g_free
  // runs.
  std::unique_ptr<gchar, decltype(&g_free)> cwd(g_get_current_dir(), g_free);
  return cwd.get();
}

Result<nlohmann::json> run_path(Core& core, std::string_view name, const Args& args) {
  if (name == "resolve_directory") {
    auto directory = args.string("directory");
    if (!directory) return fail(directory.error());
    auto path = args.optional_string("path");
    if (!path) return fail(path.error());
    auto base = path_ops::base_directory(*directory, core.context().identity.identifier);
    if (!base) return fail(base.error());
    // Without a path the base is returned as it stands, not normalized.
    if (!*path) return *base;
    // Since join does not restart at an absolute part, a path of "/x" still lands below the base,
    // as base/x.
    const std::string parts[] = {*base, **path};
    return path_ops::join(parts);
  }
  if (name == "resolve" || name == "join") {
    auto paths = args.strings("paths");
    if (!paths) return fail(paths.error());
    return name == "join" ? path_ops::join(*paths) : path_ops::resolve(*paths, current_dir());
  }
  // The commands above take other arguments, so they are handled before this shared read. From
  // here on, a missing path is reported before an unknown name is.
  auto path = args.string("path");
  if (!path) return fail(path.error());
  if (name == "normalize") return path_ops::normalize(*path);
  if (name == "dirname") return path_ops::dirname(*path);
  if (name == "extname") return path_ops::extname(*path);
  if (name == "is_absolute") return path_ops::is_absolute(*path);
  if (name == "basename") {
    auto ext = args.optional_string("ext");
    if (!ext) return fail(ext.error());
    return path_ops::basename(*path, ext->value_or(""));
  }
  return fail(acl::not_found_text(args.command()));
}

}  // namespace

void handle_path(Core& core, std::string_view name, Invocation& call) {
  settle(call, run_path(core, name, Args(call)));
}

}  // namespace pelto::shell::detail::builtin
