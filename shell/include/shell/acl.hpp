#pragma once
// Permission data of the command channel: manifests, the resolved capability, and
// the judgement of one call by window label, webview label and page origin.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace pelto::shell::acl {

// The origin of a calling page, read natively from the calling webview.
struct CallOrigin {
  bool local = false;  // a page of the built-in assets
  std::string url;     // the page's address (remote pages)
};

enum class Verdict { Allowed, NotAllowed };

struct PermissionData;  // defined in acl_data.hpp

Verdict judge(const PermissionData& data, std::string_view command, std::string_view window_label,
              std::string_view webview_label, const CallOrigin& origin);

// "Command NAME not allowed by ACL"
std::string not_allowed_text(std::string_view command);
// "Command NAME not found": a permitted call that no handler answers.
std::string not_found_text(std::string_view command);
// "plugin GROUP not found": a standard command of a group this shell does not have.
std::string plugin_not_found_text(std::string_view group);

}  // namespace pelto::shell::acl

#include "shell/acl_data.hpp"
