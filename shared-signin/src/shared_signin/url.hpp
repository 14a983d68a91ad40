#pragma once
// Addresses that the shared sign-in builds: the hand-off address and its parts.
#include <string>
#include <string_view>

namespace pelto::signin {

// Every byte but the RFC 3986 unreserved characters as "%XX" (upper-case hex).
std::string percent_encode_strict(std::string_view text);

// The path, query and fragment of an address or path, always beginning with exactly
// one "/", never with a scheme or host. Tabs and line breaks are dropped and a "\"
// in the path becomes "/", as a browser reads them.
std::string sanitize_next_path(std::string_view text);

// api_base + "/api/sso/session?ticket=" + encoded ticket + "&next=" + encoded path.
std::string handoff_url(std::string_view api_base, std::string_view ticket, std::string_view next_path);
// The same with the build's API base.
std::string handoff_url(std::string_view ticket, std::string_view next_path);

}  // namespace pelto::signin
