#pragma once
// Pure operations on POSIX path texts, with the meanings web developers know from
// Node's path module. Nothing here touches the file system.
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pelto::shell::detail::builtin::path_ops {

// Collapses repeated and "." segments and folds ".." lexically; keeps a trailing
// "/"; "" becomes ".". ".." above the root stays at the root.
std::string normalize(std::string_view path);
// The non-empty parts joined by "/", normalised; "." when all are empty.
std::string join(std::span<const std::string> parts);
// From the right, prepends parts until the path is absolute, then cwd; normalised,
// with no trailing "/" except for the root.
std::string resolve(std::span<const std::string> parts, std::string_view cwd);
// The path up to its last segment: "/a/b/" -> "/a", "a" -> ".", "/" -> "/".
std::string dirname(std::string_view path);
// The last segment, without ext when it ends with it (and is more than it).
std::string basename(std::string_view path, std::string_view ext = {});
// From the last "." of the last segment: "a.tar.gz" -> ".gz"; "" for ".bashrc" or "a".
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

// A named base directory of the user ("appData", "home", "download", ...) for the
// application with this identifier.
Result<std::string> base_directory(std::string_view name, std::string_view identifier);

}  // namespace pelto::shell::detail::builtin::path_ops
