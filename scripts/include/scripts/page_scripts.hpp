#pragma once
// The texts that the shell puts into its pages: the page script run in every
// document of every window, and the page shown when the main window cannot
// reach the platform.
#include <string>
#include <string_view>

namespace pelto::scripts {

// The whole page script (speech bridge, scope guard, catalogue install bridge),
// as embedded at build time with the platform's domain filled in.
std::string_view app_script();

// Replaces "&", then "<", ">" and the double quote with their entities. The
// single quote stays.
std::string html_escape(std::string_view text);

// A double-quoted JavaScript string literal (JSON string escaping) whose value is
// exactly `text`. "<" is written as \u003c so the literal can never close a
// script element, U+2028 and U+2029 are escaped, and each ill-formed UTF-8
// sequence becomes U+FFFD.
std::string script_string_literal(std::string_view text);

// The offline page: `title` in the tab title and heading, the error line
// "کدِ خطا · error <status>", and a retry to exactly `start_address` on the
// button and every ten seconds.
std::string build_offline_page(std::string_view title, std::string_view start_address, int web_error_status);

}  // namespace pelto::scripts
