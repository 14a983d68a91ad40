#include "lumvar.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace pelto::lumvar {

const std::string& listing_script() {
  // Three uninstall roots; an entry whose publisher or key name names the maker
  // (-match ignores case); each as an object of five texts, in this order.
  static const std::string script =
      "[Console]::OutputEncoding=[Text.Encoding]::UTF8; "
      "$r=@(); "
      "foreach($root in @("
      "'HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
      "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
      "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'"
      ")){Get-ItemProperty -Path $root -ErrorAction SilentlyContinue | ForEach-Object {"
      "if((([string]$_.Publisher)+' '+([string]$_.PSChildName)) -match "
      "'\xD9\xBE\xD9\x84\xD8\xAA\xD9\x88|pelto'){"
      "$r+=[pscustomobject]@{key=[string]$_.PSChildName;name=[string]$_.DisplayName;"
      "version=[string]$_.DisplayVersion;location=[string]$_.InstallLocation;icon=[string]$_.DisplayIcon}"
      "}}}; "
      "ConvertTo-Json -InputObject @($r) -Compress";
  return script;
}

namespace {

// The text without leading byte order marks and without white space at its ends.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return platform::unicode::trim_white_space(text);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

nlohmann::json parse_installed_listing(std::string_view output) {
  const std::string text = platform::unicode::valid_utf8(output);
  const std::string_view json = trimmed(text);
  auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  auto list = nlohmann::json::array();
  if (value.is_array()) {
    for (auto& element : value) list.push_back(fill_install_location(std::move(element)));
  } else if (value.is_object()) {
    list.push_back(fill_install_location(std::move(value)));
  }
  return list;
}

std::optional<std::string> windows_parent(std::string_view path) {
  constexpr auto npos = std::string_view::npos;
  // The prefix: a drive ("C:"), or a server with its share ("\\server\share").
  // A server without a share ("\\server") is a root as it stands.
  std::size_t prefix = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    prefix = 2;
  } else if (path.size() > 2 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    const auto server_end = path.find_first_of("\\/", 2);
    if (server_end == npos) return std::nullopt;
    const auto share_end = path.find_first_of("\\/", server_end + 1);
    prefix = share_end == npos ? path.size() : share_end;
  }
  const bool rooted = prefix < path.size() && is_separator(path[prefix]);
  // The elements after the root, by their ends; "." is no element except at the
  // start of a relative path.
  std::size_t count = 0;
  std::size_t last_end = 0;
  std::size_t previous_end = 0;
  for (std::size_t at = prefix; at < path.size();) {
    while (at < path.size() && is_separator(path[at])) ++at;
    const std::size_t begin = at;
    while (at < path.size() && !is_separator(path[at])) ++at;
    if (at == begin || (path.substr(begin, at - begin) == "." && begin != 0)) continue;
    ++count;
    previous_end = last_end;
    last_end = at;
  }
  if (count == 0) return std::nullopt;  // empty, or a root only
  if (count > 1) return std::string(path.substr(0, previous_end));
  // The only element's folder: the root with its own separator (C:\ or \),
  // the drive or share it stands on, or the empty text for a bare name.
  return std::string(path.substr(0, rooted ? prefix + 1 : prefix));
}

nlohmann::json fill_install_location(nlohmann::json value) {
  if (!value.is_object()) return value;
  if (auto location = value.find("location");
      location != value.end() && location->is_string() && !location->get_ref<const std::string&>().empty()) {
    return value;
  }
  auto icon = value.find("icon");
  if (icon == value.end() || !icon->is_string()) return value;
  std::string_view path = icon->get_ref<const std::string&>();
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  path = path.substr(0, path.find(','));
  auto folder = windows_parent(path);
  if (!folder) return value;
  value["location"] = std::move(*folder);
  return value;
}

nlohmann::json list_installed_apps() {
  auto ran = platform::run(
      "powershell",
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", listing_script()},
      {platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe});
  if (!ran) return nlohmann::json::array();
  return parse_installed_listing(ran->out);
}

asio::awaitable<Result<nlohmann::json>> lumvar_installed(shell::TaskRuntime& tasks) {
  auto job = [] { return list_installed_apps(); };
  co_return co_await tasks.run_blocking(job);
}

}  // namespace pelto::lumvar
