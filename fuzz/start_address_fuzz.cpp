// The start address rule: the result is the built-in address or argument 1 byte for
// byte, and argument 1 is taken only when it is an https address whose host is the
// application host, in our URL type's reading and in a second reading written from
// the WHATWG URL Standard (what the webview will make of it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "pelto/build_config.hpp"
#include "platform/url.hpp"
#include "startup.hpp"
#include "whatwg_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pelto::fuzz::shown;
  const std::string argument(reinterpret_cast<const char*>(data), size);
  const std::string builtin(pelto::app::start_address_builtin());
  const std::string chosen = pelto::app::choose_start_address({"pelto-amber-tide-relay", argument});
  const std::string context = shown(argument) + " gives " + shown(chosen);

  FUZZ_CHECK(chosen == builtin || chosen == argument,
             context + ": neither the built-in address nor argument 1");
  FUZZ_CHECK(pelto::app::choose_start_address({"pelto-amber-tide-relay"}) == builtin, "no argument 1");
  if (chosen != argument || argument == builtin) return 0;

  const auto url = pelto::Url::parse(chosen);
  FUZZ_CHECK(url && url->scheme() == "https" && url->host() == std::string(pelto::build::app_host),
             context + ": not an https address on the application host");
  if (const auto browser = pelto::fuzz::whatwg_read_authority(chosen)) {
    FUZZ_CHECK(browser->scheme == "https" && browser->host == pelto::build::app_host,
               context + ": the URL Standard reads scheme " + shown(browser->scheme) + " and host " +
                   shown(browser->host));
  }
  return 0;
}
