#include "extension_dir.hpp"

#include <filesystem>
#include <system_error>

namespace pelto::shell {

namespace fs = std::filesystem;

Result<std::string> web_extension_dir() {
  std::error_code error;
  // The kernel's own record of the program's file, with every link resolved.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) {
    return fail("the shell's web process extension is missing: the program's own path is unknown (" +
                (error ? error.message() : program.string()) + ")");
  }
  const fs::path folder = program.parent_path();
  // Only the build writes the marker; installing copies the program alone.
  if (fs::exists(folder / PELTO_BUILD_TREE_MARKER, error)) return std::string(PELTO_BUILD_TREE_EXTENSION_DIR);
  return (folder / PELTO_INSTALLED_EXTENSION_DIR).lexically_normal().string();
}

}  // namespace pelto::shell
