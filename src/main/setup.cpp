#include "setup.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "downloads/slots.hpp"
#include "offline.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "scripts/page_scripts.hpp"
#include "signin/common.hpp"
#include "signin/detection.hpp"
#include "signin/startup.hpp"
#include "startup.hpp"

namespace pelto::app {
namespace {

// Each query holds the first window back. The registry tool answers in well
// under a second; one that has not by then is stuck, and its candidate gives
// no language.
constexpr std::chrono::milliseconds kRegQueryDeadline{2000};

// The one test of a web address that the first page and the offline-page hook
// make: the four lower-case bytes "http" at the start, whatever follows.
bool begins_with_http(std::string_view address) { return address.starts_with("http"); }

}  // namespace

Result<shell::PageAddress> main_page_address(std::string_view first_address) {
  if (begins_with_http(first_address)) {
    auto url = Url::parse(first_address);
    if (!url) return fail("invalid start address: " + url.error());
    return shell::PageAddress::external(url->serialize());
  }
  return shell::PageAddress::asset("index.html");
}

std::string main_init_script(std::string_view start_address, std::string_view boot_language) {
  std::string script = "window.__PL_PANEL_URL=";
  script += debug_quote(start_address);
  script += ";\nwindow.__PL_BOOT_LANG=";
  script += debug_quote(boot_language);
  script += ";\n";
  script += scripts::app_script();
  return script;
}

std::optional<std::string> installer_language_from_reg_output(std::string_view output) {
  // The last non-empty piece between Unicode white space (an ill-formed sequence
  // reads as U+FFFD, which is none).
  std::string_view last;
  std::optional<std::size_t> piece_start;
  for (const platform::unicode::Utf8Sequence& sequence : platform::unicode::utf8_sequences(output)) {
    if (platform::unicode::is_white_space(sequence.value)) {
      if (piece_start) last = output.substr(*piece_start, sequence.offset - *piece_start);
      piece_start.reset();
    } else if (!piece_start) {
      piece_start = sequence.offset;
    }
  }
  if (piece_start) last = output.substr(*piece_start);
  if (last.empty()) return std::nullopt;
  // An unsigned 32-bit decimal number: an optional "+", then digits only.
  std::string_view digits = last;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  switch (value & 0x3FF) {
    case 0x29:
      return "fa";
    case 0x09:
      return "en";
    case 0x01:
      return "ar";
    default:
      return std::string();
  }
}

std::string probe_installer_language(const shell::Context& config) {
  std::vector<std::string> candidates;
  if (config.identity.publisher) candidates.push_back(*config.identity.publisher);
  const auto& id = config.identity.identifier;
  if (const auto first = id.find('.'); first != std::string::npos) {
    const auto second = id.find('.', first + 1);
    candidates.push_back(
        id.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  }
  const std::string& product = config.identity.product_name;
  for (const auto& candidate : candidates) {
    std::string key = "HKCU\\Software\\";
    key += candidate;
    key += "\\";
    key += product;
    auto result = platform::run("reg", {"query", key, "/v", "Installer Language"},
                                {platform::Stdio::Pipe, platform::Stdio::Pipe, platform::Stdio::Pipe},
                                kRegQueryDeadline);
    if (!result) continue;
    if (auto language = installer_language_from_reg_output(result->out)) return *language;
  }
  return {};
}

shell::WindowOptions main_window_options(std::string title, shell::PageAddress address,
                                         std::string init_script) {
  shell::WindowOptions options;
  options.label = std::string(kMainLabel);
  options.title = std::move(title);
  options.address = std::move(address);
  options.inner_size = shell::LogicalSize{1280, 800};
  options.min_inner_size = shell::LogicalSize{480, 360};
  options.maximized = true;
  options.visible = true;
  options.focus = true;
  options.drag_drop_handler = false;
  options.init_scripts.push_back(std::move(init_script));
  return options;
}

Status setup_app(shell::AppHandle app, std::string title, const std::string& start_address) {
  trace_startup_step("setup");
  // The slots first, update before catalogue: the download commands find them by type.
  app.state().manage<downloads::UpdateDownloadSlot>(std::make_shared<downloads::UpdateDownloadSlot>());
  app.state().manage<downloads::LumvarDownloadSlot>(std::make_shared<downloads::LumvarDownloadSlot>());
  // Before the main window exists: the time the hand-off takes delays the window.
  const std::string first_address = signin::startup_signin_handoff(start_address);
  trace_startup_step("hand-off");
  auto address = main_page_address(first_address);
  if (!address) {
    std::fprintf(stderr, "%s\n", address.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  const std::string boot_language = probe_installer_language(app.context());
  trace_startup_step("probe");
  auto main = app.create_window(main_window_options(std::move(title), std::move(*address),
                                                    main_init_script(start_address, boot_language)));
  if (!main) return fail(main.error());
  trace_startup_step("window");

  if (begins_with_http(start_address)) {
    OfflinePageContext context{app_title_for_ui_language(), start_address};
    (void)main->webview().with_native([context = std::move(context)](shell::NativeWebview& webview) {
      configure_main_webview(webview, context);
    });
  }

  if (signin::shared_signin_enabled()) {
    (void)main->on_event([window = *main, start_address](const shell::WindowEvent& event) {
      on_main_window_event(window, start_address, event);
    });
    // A watcher that cannot be started ends the process, like the other failures
    // that start-up cannot go on from.
    if (!signin::start_sign_out_watcher(*main, start_address)) {
      std::fprintf(stderr, "cannot start the sign-out watcher thread\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  return {};
}

void on_main_window_event(const shell::Window& main, const std::string& start_address,
                          const shell::WindowEvent& event) {
  if (event.kind == shell::WindowEventKind::Focused)
    (void)signin::check_signed_out_elsewhere(main, start_address);
}

}  // namespace pelto::app
