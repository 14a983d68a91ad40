/*
 * Turns label patterns, address patterns and permission references into per-command lists of
 * entries, then judges single calls against those lists. resolve compiles each pattern of a
 * capability once, walks its references through the manifests, and appends the same entries to the
 * list of every command that a reached permission allows or denies. judge looks the command up,
 * tries the denied entries before the allowed ones, and refuses when nothing fits. An entry fits
 * when one of its label patterns matches and the page is local or admitted by the entry's address
 * pattern, whichever the entry asks for. Copies of a pattern share one compiled form, which lets
 * repeated matching within a call be skipped.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "platform/unicode.hpp"

namespace pelto::shell::acl {
namespace {

// Labels and patterns are read as UTF-8 with the program's one reading: an
// ill-formed sequence is one character, U+FFFD, never the character of its own
// byte's value, and matching never stalls.
using platform::unicode::read_utf8_sequence;
using platform::unicode::Utf8Sequence;

// The character at `pos`, advancing `pos` past it.
char32_t next_character(std::string_view text, std::size_t& pos) {
  // pos must lie inside the text; the callers check this before each call.
  const Utf8Sequence character = read_utf8_sequence(text, pos);
  pos += character.size;
  return character.value;
}

// The scheme must already be in lower case. The -1 for other schemes equals no port number, so
// compile keeps every port written for them.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// Only underscores change: "read_text_file" becomes "read-text-file", and letter case stays as
// given.
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

// ---- labels ----

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  auto compiled = std::make_shared<Compiled>();
  compiled->text = std::string(pattern);
  auto& tokens_ = compiled->tokens;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      // Neighbouring stars fold into one token, so "a**b" compiles to the same tokens as "a*b".
      if (tokens_.empty() || tokens_.back().kind != Token::Kind::AnyRun) {
        tokens_.push_back({Token::Kind::AnyRun, {}, false, {}});
      }
      ++i;
    } else if (c == '?') {
      tokens_.push_back({Token::Kind::AnyOne, {}, false, {}});
      ++i;
    } else if (c == '[') {
      Token token{Token::Kind::Class, {}, false, {}};
      std::size_t j = i + 1;
      // The mark negates only in first place: "[!a]" takes all but "a", while "[a!]" takes "a" or
      // "!".
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        token.negated = true;
        ++j;
      }
      // Set after the negation mark is passed, so "[!]a]" also lists "]" as a member. For the same
      // reason "[]" alone is unclosed and is refused.
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        // A "]" right after the opening stands for itself.
        if (pattern[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        const char32_t from = next_character(pattern, j);
        char32_t to = from;
        // A "-" forms a range only when a character other than the closing "]" follows it. "[a-c]"
        // becomes the range a to c, while "[a-]" lists "a" and "-" as two members.
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          to = next_character(pattern, j);
          if (to < from) return fail("bad range in label pattern \"" + compiled->text + "\"");
        }
        // A single character is stored as a range from itself to itself, so class_matches needs
        // one test for both forms.
        token.ranges.push_back({from, to});
      }
      if (!closed) return fail("unclosed class in label pattern \"" + compiled->text + "\"");
      tokens_.push_back(std::move(token));
      i = j;
    } else {
      if (tokens_.empty() || tokens_.back().kind != Token::Kind::Literal) {
        tokens_.push_back({Token::Kind::Literal, {}, false, {}});
      }
      // Literal text is gathered and later compared as bytes. This cannot split a well-formed
      // character at a special sign, since no byte of a multi-byte UTF-8 sequence equals "*", "?"
      // or "[".
      tokens_.back().literal += c;
      ++i;
    }
  }
  GlobPattern glob;
  glob.compiled_ = std::move(compiled);
  return glob;
}

const std::string& GlobPattern::text() const {
  // Static, so the reference returned for a pattern that was never compiled stays valid after the
  // call.
  static const std::string none;
  return compiled_ ? compiled_->text : none;
}

bool GlobPattern::class_matches(const Token& token, char32_t c) const {
  // For "[!a-c]" the character "b" is in a range, which equals negated, so it fails; "d" is in
  // none and passes.
  const bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                              [c](const Range& r) { return c >= r.first && c <= r.last; });
  return in != token.negated;
}

bool GlobPattern::matches(std::string_view label) const {
  if (!compiled_) return false;  // a pattern that was never compiled
  const std::vector<Token>& tokens_ = compiled_->tokens;
  // Every token but "*" takes a fixed span, so retrying only from the last "*"
  // finds a match whenever there is one.
  std::size_t t = 0;
  // The whole label must be used up, so an empty pattern matches only an empty label. Traced for
  // "a*bc" on "abbc": "a" moves pos to 1, the star starts empty there, "bc" fails at 1, the star
  // takes one character, and "bc" matches at 2 and ends the label.
  std::size_t pos = 0;
  std::optional<std::size_t> star_token;
  std::size_t star_pos = 0;
  while (true) {
    bool advanced = false;
    if (t == tokens_.size()) {
      if (pos == label.size()) return true;
    } else {
      const Token& token = tokens_[t];
      switch (token.kind) {
        case Token::Kind::AnyRun:
          // The star first stands for nothing and remembers where it began. A later star replaces
          // an earlier one as the place to retry from.
          star_token = t;
          star_pos = pos;
          ++t;
          continue;
        case Token::Kind::Literal:
          if (label.substr(pos).starts_with(token.literal)) {
            pos += token.literal.size();
            advanced = true;
          }
          break;
        case Token::Kind::AnyOne:
          if (pos < label.size()) {
            pos += read_utf8_sequence(label, pos).size;
            advanced = true;
          }
          break;
        case Token::Kind::Class:
          if (pos < label.size()) {
            const Utf8Sequence character = read_utf8_sequence(label, pos);
            if (class_matches(token, character.value)) {
              pos += character.size;
              advanced = true;
            }
          }
          break;
      }
    }
    if (advanced) {
      ++t;
      continue;
    }
    // Without a star there is nothing to retry, and a star that already reaches the end has tried
    // every length. star_pos grows with each retry, so the loop ends.
    if (!star_token || star_pos >= label.size()) return false;
    // The star grows by a whole character, so a "?" or a class after it never starts inside a
    // well-formed multi-byte sequence.
    star_pos += read_utf8_sequence(label, star_pos).size;
    pos = star_pos;
    t = *star_token + 1;
  }
}

// ---- addresses ----

bool UrlPattern::Wildcard::matches(std::string_view text) const {
  // pieces holds the literal texts between the stars: "a*b" is {"a", "b"}, and a single piece
  // means no star and an exact comparison.
  if (pieces.empty()) return false;  // a pattern that was never compiled
  if (pieces.size() == 1) return text == pieces.front();
  const std::string& head = pieces.front();
  const std::string& tail = pieces.back();
  // Keeps head and tail from sharing bytes: "ab*ba" must not match "aba", which has three bytes
  // where four are needed. The subtraction for middle would also wrap without it.
  if (text.size() < head.size() + tail.size()) return false;
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;
  std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  // Taking the leftmost place for each inner piece leaves the most text for the pieces after it,
  // so no backtracking is needed. An empty piece, from "**", is found at once and removes nothing.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces[i].size());
  }
  return true;
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto state = std::make_shared<Compiled>();
  state->text = std::string(pattern);
  const auto bad = [&](std::string_view why) {
    return fail("unsupported address pattern \"" + state->text + "\": " + std::string(why));
  };

  // Splits one component's pattern text into literal pieces around "*". Group,
  // regular-expression and modifier syntax is refused rather than misread.
  const auto wildcard = [&](std::string_view text) -> Result<Wildcard> {
    Wildcard w;
    // Starts with one empty piece and opens another at each star, so n stars give n + 1 pieces.
    // "*" alone becomes {"", ""}, the same as any below.
    w.pieces.emplace_back();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 == text.size()) return bad("dangling escape");
        w.pieces.back() += text[++i];
      } else if (c == '*') {
        w.pieces.emplace_back();
      } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == ':' || c == '?') {
        return bad("group or modifier syntax");
      } else {
        w.pieces.back() += c;
      }
    }
    return w;
  };
  const Wildcard any{{"", ""}};

  const std::size_t colon = pattern.find("://");
  if (colon == std::string_view::npos) return bad("no scheme and host");
  const std::string protocol = platform::unicode::ascii_lower(pattern.substr(0, colon));
  // The empty test must come first, since front() needs a character. A star is not among the
  // accepted characters, so a pattern names exactly one scheme.
  if (protocol.empty() ||
      !std::all_of(protocol.begin(), protocol.end(),
                   [](char c) {
                     return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                            c == '.';
                   }) ||
      !(protocol.front() >= 'a' && protocol.front() <= 'z')) {
    return bad("bad scheme");
  }
  std::string_view rest = pattern.substr(colon + 3);

  // The authority is cut off before "@" and ":" are searched for, so those signs in a path or
  // query are not taken for userinfo or a port.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Unset and empty differ here: an unset part admits any text, an empty one admits only empty or
  // absent text. After the host, "/a?b#c" gives pathname "/a", search "b" and hash "c".
  std::optional<std::string_view> pathname;
  std::optional<std::string_view> search;
  std::optional<std::string_view> hash;
  if (!rest.empty() && rest.front() == '/') {
    const std::size_t end = rest.find_first_of("?#");
    pathname = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t end = rest.find('#');
    search = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest.front() == '#') hash = rest.substr(1);

  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
  // The last "@" ends the userinfo. Without a ":" in it the password stays unset, so a pattern
  // that names only a user admits any password.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    username = userinfo.substr(0, split);
    if (split != std::string_view::npos) password = userinfo.substr(split + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  const std::size_t host_end = host.starts_with('[') ? host.find(']') : 0;
  if (host_end == std::string_view::npos) return bad("unclosed address literal");
  if (const std::size_t split = host.find(':', host_end); split != std::string_view::npos) {
    port = host.substr(split + 1);
    host = host.substr(0, split);
  }
  if (host.empty()) return bad("no host");

  auto& c = state->components;
  c[Protocol] = Wildcard{{protocol}};
  // A component the pattern leaves out matches anything.
  auto set_component = [&](auto index, const std::optional<std::string_view>& value) -> Status {
    if (!value) {
      c[index] = any;
      return {};
    }
    auto w = wildcard(*value);
    if (!w) return tl::unexpected(w.error());
    c[index] = std::move(*w);
    return {};
  };
  for (auto [index, value] : {std::pair{Username, username}, std::pair{Password, password}}) {
    if (auto ok = set_component(index, value); !ok) return tl::unexpected(ok.error());
  }

  // A host in the form that the URL parser gives a host of this scheme.
  const bool special = Url::is_special_scheme(protocol);
  auto host_pattern = wildcard(host);
  if (!host_pattern) return tl::unexpected(host_pattern.error());
  // Only a host without a star is a whole host that can be normalized. An empty result is refused
  // because an empty piece would match an address that has no host.
  if (host_pattern->pieces.size() == 1) {
    auto normal = normalize_host(host_pattern->pieces.front(), special);
    if (!normal || normal->empty()) return bad("bad host");
    host_pattern->pieces.front() = std::move(*normal);
  } else {
    for (std::string& piece : host_pattern->pieces) {
      // Internationalized labels are encoded as a whole, so a fragment with non-ASCII text has no
      // encoded form of its own to compare.
      if (!platform::unicode::is_ascii(piece)) return bad("non-ASCII text around a host wildcard");
      if (special) piece = platform::unicode::ascii_lower(piece);
    }
  }
  c[Hostname] = std::move(*host_pattern);

  // A host without a port admits the default port only.
  if (!port) {
    c[Port] = Wildcard{{""}};
  } else if (*port == "*") {
    c[Port] = any;
  } else {
    // The limit of five digits also keeps std::stoi within range; the range test below then
    // refuses 65536 to 99999.
    if (port->empty() || port->size() > 5 ||
        !std::all_of(port->begin(), port->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return bad("bad port");
    }
    const int number = std::stoi(std::string(*port));
    if (number > 65535) return bad("bad port");
    // The default port is stored as empty text, which is what matches builds for an address
    // without a port. For "https", 443 becomes "" and 8443 stays "8443".
    c[Port] = Wildcard{{number == default_port(protocol) ? std::string() : std::to_string(number)}};
  }

  // A part left out before one that is written is fixed, not free. With only "#top" after an
  // "https" host, the pattern asks for path "/", an empty query and fragment "top". This must
  // happen before set_component runs, which would otherwise let these parts match anything.
  if (!pathname && (search || hash)) pathname = special ? "/" : "";
  if (!search && hash) search = "";
  for (auto [index, value] :
       {std::pair{Pathname, pathname}, std::pair{Search, search}, std::pair{Hash, hash}}) {
    if (auto ok = set_component(index, value); !ok) return tl::unexpected(ok.error());
  }
  UrlPattern compiled;
  compiled.compiled_ = std::move(state);
  return compiled;
}

const std::string& UrlPattern::text() const {
  static const std::string none;
  return compiled_ ? compiled_->text : none;
}

bool UrlPattern::matches(const Url& url) const {
  if (!compiled_) return false;
  const auto& components_ = compiled_->components;
  const std::string& userinfo = url.userinfo();
  // Split at the first ":" as in compile, so any later ":" falls to the password on both sides.
  const std::size_t split = userinfo.find(':');
  const std::string_view username = std::string_view(userinfo).substr(0, split);
  const std::string_view password =
      split == std::string::npos ? std::string_view() : std::string_view(userinfo).substr(split + 1);
  const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
  // Views, not copies: a judgement allocates nothing for the address.
  const auto view = [](const std::optional<std::string>& part) {
    return part ? std::string_view(*part) : std::string_view();
  };
  return components_[Protocol].matches(url.scheme()) && components_[Hostname].matches(view(url.host())) &&
         components_[Port].matches(port) && components_[Username].matches(username) &&
         components_[Password].matches(password) && components_[Pathname].matches(url.path()) &&
         components_[Search].matches(view(url.query())) && components_[Hash].matches(view(url.fragment()));
}

// ---- resolution ----

std::string allow_identifier(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + kebab(command); }

// The identifiers come from name, while the permissions hold command unchanged. A permission
// already present under the same identifier is kept, as emplace does not overwrite.
void add_command_permissions(Manifest& manifest, std::string_view name, std::string_view command) {
  Permission allow;
  allow.identifier = allow_identifier(name);
  allow.commands_allowed = {std::string(command)};
  Permission deny;
  deny.identifier = deny_identifier(name);
  deny.commands_denied = {std::string(command)};
  manifest.permissions.emplace(allow.identifier, std::move(allow));
  manifest.permissions.emplace(deny.identifier, std::move(deny));
}

// One bad pattern, unknown reference or cycle fails the whole resolution, and no partial data is
// returned. manifests is taken by value because it moves into the result at the end.
Result<PermissionData> resolve(Manifests manifests, const Capability& capability) {
  const auto globs = [](const std::vector<std::string>& texts) -> Result<std::vector<GlobPattern>> {
    std::vector<GlobPattern> out;
    for (const std::string& text : texts) {
      auto glob = GlobPattern::compile(text);
      if (!glob) return tl::unexpected(glob.error());
      out.push_back(std::move(*glob));
    }
    return out;
  };
  auto windows = globs(capability.windows);
  if (!windows) return tl::unexpected(windows.error());
  auto webviews = globs(capability.webviews);
  if (!webviews) return tl::unexpected(webviews.error());

  // The entries every granted command gets: local pages first, then each remote
  // pattern in the capability's order.
  std::vector<ResolvedEntry> entries;
  // The label patterns are copied into each entry, but the copies share their compiled forms;
  // judge relies on this to recognize entries with the same labels.
  if (capability.local) entries.push_back({*windows, *webviews, std::nullopt, std::nullopt});
  for (const std::string& text : capability.remote_urls) {
    auto pattern = UrlPattern::compile(text);
    if (!pattern) return tl::unexpected(pattern.error());
    entries.push_back({*windows, *webviews, std::move(*pattern), std::nullopt});
  }

  PermissionData data;
  std::set<std::string> granted;   // "manifest\nidentifier" of each permission taken
  std::set<std::string> expanded;  // sets already expanded
  std::set<std::string> open;      // sets being expanded, to catch cycles
  // A std::function, because the lambda calls itself by name for the members of a set.
  std::function<Status(std::string_view, std::string_view)> expand =
      [&](std::string_view context, std::string_view reference) -> Status {
    std::string_view manifest_key = context;
    std::string_view identifier = reference;
    // A reference without ":" is looked up in the manifest of the set that lists it, or in the
    // app's manifest at the top level. "fs:default" leads to "default" in "fs", and a member
    // "allow-read" of that set is then sought in "fs" too.
    if (const std::size_t split = reference.rfind(':'); split != std::string_view::npos) {
      manifest_key = reference.substr(0, split);
      identifier = reference.substr(split + 1);
    }
    const std::string unknown = "unknown permission \"" + std::string(reference) + "\"";
    const auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) return fail(unknown);
    const std::string key = std::string(manifest_key) + "\n" + std::string(identifier);

    const PermissionSet* set = nullptr;
    // Sets are sought before permissions, so a set hides a permission with the same identifier in
    // its manifest.
    if (identifier == "default" && manifest->second.default_set) {
      set = &*manifest->second.default_set;
    } else if (const auto it = manifest->second.sets.find(identifier); it != manifest->second.sets.end()) {
      set = &it->second;
    }
    if (set) {
      // A finished set may be reached again by another path and is skipped. Only a set still in
      // open marks a cycle: when a lists b and b lists a, the second visit to a finds it open and
      // fails.
      if (expanded.contains(key)) return {};
      if (!open.insert(key).second)
        return fail("permission sets form a cycle at \"" + std::string(reference) + "\"");
      for (const std::string& member : set->permissions) {
        if (auto status = expand(manifest_key, member); !status) return status;
      }
      open.erase(key);
      expanded.insert(key);
      return {};
    }

    const auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end()) return fail(unknown);
    // Several sets may list the same permission; without this test its commands would get the same
    // entries again.
    if (!granted.insert(key).second) return {};
    for (const std::string& command : permission->second.commands_allowed) {
      // Creates the list even when the capability yields no entries, and an empty list admits
      // nothing.
      auto& list = data.allowed[command];
      list.insert(list.end(), entries.begin(), entries.end());
    }
    for (const std::string& command : permission->second.commands_denied) {
      // A denial carries the capability's own labels and addresses, so it refuses the command only
      // where that capability applies.
      auto& list = data.denied[command];
      list.insert(list.end(), entries.begin(), entries.end());
    }
    return {};
  };
  for (const std::string& reference : capability.permissions) {
    if (auto status = expand(kAppManifest, reference); !status) return tl::unexpected(status.error());
  }

  // Must be read before the move below empties manifests.
  data.has_app_manifest = manifests.contains(kAppManifest);
  data.manifests = std::move(manifests);
  return data;
}

// ---- judgement ----

const Result<Url>& ParsedAddress::of(std::string_view text) {
  // A failed parse is kept like a good one, so asking again for the same bad address does not
  // parse it again. The returned reference shows the new result once another text is asked for.
  if (!url_ || text != text_) {
    text_.assign(text);
    url_ = Url::parse(text);
    // The remembered answers hold only for the previous address and must go with it.
    answers_.clear();
  }
  return *url_;
}

bool ParsedAddress::admitted_by(const UrlPattern& pattern) {
  // Judges the address last given to of; before the first such call, or after a failed parse,
  // nothing is admitted.
  if (!url_ || !url_->has_value()) return false;
  const auto key = pattern.identity();
  for (const auto& [known, admitted] : answers_) {
    if (known == key) return admitted;
  }
  const bool admitted = pattern.matches(**url_);
  answers_.emplace_back(key, admitted);
  return admitted;
}

namespace {

// Compares compiled forms pair by pair and in order. A false answer costs judge only another round
// of matching, not a wrong verdict.
bool same_patterns(const std::vector<GlobPattern>& a, const std::vector<GlobPattern>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].same_compiled(b[i])) return false;
  }
  return true;
}

}  // namespace

Verdict judge(const PermissionData& data, std::string_view command, std::string_view window_label,
              std::string_view webview_label, const CallOrigin& origin) {
  // The page's address is parsed at most once, and only when a remote entry asks.
  std::optional<Result<Url>> own;
  const Result<Url>* url = nullptr;
  // Must run before any entry is tested, since admitted_by answers for the address that of holds.
  if (origin.address && !origin.local) url = &origin.address->of(origin.url);
  // The entries of one capability share their label patterns: they are matched
  // once per call.
  const ResolvedEntry* labels_of = nullptr;
  bool labels_fit = false;
  const auto label_fits = [&](const ResolvedEntry& entry) {
    // Only the last entry's result is kept, which is enough because resolve appends a capability's
    // entries in one run.
    if (labels_of && same_patterns(labels_of->windows, entry.windows) &&
        same_patterns(labels_of->webviews, entry.webviews)) {
      return labels_fit;
    }
    labels_of = &entry;
    // One matching pattern of either kind is enough; an entry with no label patterns fits no call.
    labels_fit = std::any_of(entry.windows.begin(), entry.windows.end(),
                             [&](const GlobPattern& g) { return g.matches(window_label); }) ||
                 std::any_of(entry.webviews.begin(), entry.webviews.end(),
                             [&](const GlobPattern& g) { return g.matches(webview_label); });
    return labels_fit;
  };
  const auto fits = [&](const ResolvedEntry& entry) {
    if (!label_fits(entry)) return false;
    // Local and remote entries never stand in for each other: an entry without an address pattern
    // fits only local pages, and one with a pattern fits only pages that are not local.
    if (!entry.remote) return origin.local;
    if (origin.local) return false;
    if (origin.address) return origin.address->admitted_by(*entry.remote);
    // The result is stored even when parsing fails, so later remote entries reuse it, and a bad
    // address fits none of them.
    if (!url) url = &own.emplace(Url::parse(origin.url));
    return url->has_value() && entry.remote->matches(**url);
  };
  const auto any_fits = [&](const ResolvedMap& map) {
    const auto it = map.find(command);
    // A command without a list and one with an empty list both give false, so an unknown command
    // ends as NotAllowed.
    return it != map.end() && std::any_of(it->second.begin(), it->second.end(), fits);
  };
  if (any_fits(data.denied)) return Verdict::NotAllowed;
  return any_fits(data.allowed) ? Verdict::Allowed : Verdict::NotAllowed;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string plugin_not_found_text(std::string_view group) {
  return "plugin " + std::string(group) + " not found";
}

}  // namespace pelto::shell::acl
