#pragma once
// Permission data of the command channel: manifests, the resolved capability, and
// the judgement of one call by window label, webview label and page origin.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace pelto::shell::acl {

class ParsedAddress;
class UrlPattern;

// The origin of a calling page: the address of the document that sent the call.
struct CallOrigin {
  bool local = false;  // a page of the built-in assets
  std::string url;     // the page's address (remote pages)
  // What the caller keeps of that address between calls (see ParsedAddress).
  ParsedAddress* address = nullptr;
};

// The parsed form of the last address judged, keyed by its exact text, with what
// each address pattern said of it: a page's address is parsed and matched once per
// document rather than once per call. Another text is parsed anew and forgets the
// patterns' answers: the cache can never judge a call by an address that is not
// the call's own.
class ParsedAddress {
 public:
  const Result<Url>& of(std::string_view text);
  // Whether the pattern admits the address last given to of().
  bool admitted_by(const UrlPattern& pattern);

 private:
  std::string text_;
  std::optional<Result<Url>> url_;
  // Keyed by the pattern's compiled form, which the key keeps alive.
  std::vector<std::pair<std::shared_ptr<const void>, bool>> answers_;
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
