#include <algorithm>
#include <system_error>

#include "lumvar.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace pelto::lumvar {

namespace fs = std::filesystem;

std::string lower_unicode(std::string_view text) { return platform::unicode::to_lower_root(text); }

std::optional<fs::path> next_program_in_folder(fs::directory_iterator& listing) {
  const fs::directory_iterator end;
  while (listing != end) {
    fs::path path = listing->path();
    std::error_code ec;
    listing.increment(ec);
    if (ec) listing = end;  // a listing that fails ends here
    const std::string name = lower_unicode(path.filename().string());
    if (name.empty()) continue;
    // Files and folders alike: only the name counts.
    if (name.ends_with(".exe") && !name.starts_with("unins")) return path;
  }
  return std::nullopt;
}

Status lumvar_launch(std::string_view path) {
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  // The name test comes before anything at the path is looked at.
  const std::string lower = lower_unicode(path);
  if (lower.find("pelto") == std::string::npos &&
      lower.find("\xD9\xBE\xD9\x84\xD8\xAA\xD9\x88") == std::string::npos) {
    return fail(kNotAPeltoProgram);
  }
  // The system reads a path up to a NUL: a path that holds one would be tested
  // whole for the maker's name but looked up and started without its end. No
  // file has such a name.
  if (path.find('\0') != std::string_view::npos) return fail(kNotInstalled);
  const fs::path given{std::string(path)};
  std::error_code ec;
  if (const auto status = fs::status(given, ec); ec || !fs::exists(status)) return fail(kNotInstalled);

  fs::path target = given;
  if (fs::is_directory(given, ec) && !ec) {
    fs::directory_iterator listing(given, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    std::vector<fs::path> programs;
    while (auto program = next_program_in_folder(listing)) programs.push_back(std::move(*program));
    if (programs.empty()) return fail(kNoProgramInFolder);
    // By path element, and within one by code unit: upper case before lower.
    target = *std::min_element(programs.begin(), programs.end());
  }
  // One argument, never through a shell.
  return platform::spawn_detached(
      "explorer.exe", {target.string()},
      {platform::Stdio::Inherit, platform::Stdio::Inherit, platform::Stdio::Inherit});
}

}  // namespace pelto::lumvar
