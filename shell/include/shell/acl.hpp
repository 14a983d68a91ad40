#pragma once
// Permission data of the command channel: manifests, the resolved capability, and
// the judgement of one call by window label, webview label and page origin.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace pelto::shell::acl {

// The origin of a calling page: the address of the document that sent the call.
struct CallOrigin {
  bool local = false;  // a page of the built-in assets
  std::string url;     // the page's address (remote pages)
  // The parsed form of url, when the caller has it already (see ParsedAddress).
  const Result<Url>* parsed = nullptr;
};

// The parsed form of the last address judged, keyed by its exact text, so that a
// page's address is parsed once per document rather than once per call. Another
// text is parsed anew: the cache can never judge a call by an address that is not
// the call's own.
class ParsedAddress {
 public:
  const Result<Url>& of(std::string_view text) {
    if (!url_ || text != text_) {
      text_.assign(text);
      url_ = Url::parse(text);
    }
    return *url_;
  }

 private:
  std::string text_;
  std::optional<Result<Url>> url_;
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
