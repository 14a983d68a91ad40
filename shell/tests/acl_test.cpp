// The generic permission mechanism: label globs, address patterns, resolution of
// a capability through manifests, and the judgement of one call.
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/standard_catalog.hpp"

namespace pelto::shell::acl {
namespace {

struct GlobCase {
  const char* pattern;
  const char* label;
  bool matches;
};

// `*` may stand for no characters, so `pelto-arena-*` takes `pelto-arena-` but not `pelto-arena`,
// which lacks the hyphen. Inside a class, a `]` straight after the opening bracket and a `-`
// straight before the closing one are plain characters, as in `[]]` and `[a-]`.
TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"pelto-arena-*", "pelto-arena-", true},
      {"pelto-arena-*", "pelto-arena-7", true},
      {"pelto-arena-*", "pelto-arena-a-b-c", true},
      {"pelto-arena-*", "pelto-arena", false},
      {"pelto-arena-*", "Pelto-arena-1", false},
      {"*", "", true},
      {"*-*", "a-b-c", true},
      {"*-*", "abc", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*ab", "aab", true},  // needs a retry after the first "a"
      {"w?n", "win", true},
      {"w?n", "wn", false},
      {"w?n", "w\xC3\xA9n", true},  // "?" is one character, not one byte
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "B", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^0-9]", "x", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"tab-[0-9][0-9]", "tab-42", true},
      {"tab-[0-9][0-9]", "tab-4", false},
  };
  for (const auto& c : cases) {
    auto glob = GlobPattern::compile(c.pattern);
    // The assertion leaves the test before `glob` is dereferenced, and it keeps a refused pattern
    // from passing as a plain mismatch.
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

// An ill-formed sequence, in the label or in a class, is one character U+FFFD:
// never the character that has its byte's value (0xE2 is not "â", U+00E2).
TEST(GlobPattern, ReadsIllFormedUtf8AsTheReplacementCharacter) {
  // A C++ hex escape takes in as many hex digits as follow it, so the character after an escape
  // must not be 0-9 or a-f. In the class `[\xFF-\xEF\xBF\xBD]` the lone 0xFF reads as U+FFFD, so
  // the range is that one character and U+0100 (C4 80) stays outside; read as U+00FF, the range
  // would take it in.
  const GlobCase cases[] = {
      {"[\xC3\xA2]", "\xC3\xA2", true},
      {"[\xC3\xA2]", "\xE2", false},
      {"[!\xC3\xA2]", "\xE2", true},
      {"[\xEF\xBF\xBD]", "\xE2", true},
      {"[\xEF\xBF\xBD]", "\xFF", true},
      {"[\xEF\xBF\xBD]x", "\x80x", true},
      // In a class of the pattern.
      {"[\xE2]", "\xC3\xA2", false},
      {"[\xE2]", "\xEF\xBF\xBD", true},
      {"[\xE2]", "\xF0", true},
      {"[\xFF-\xEF\xBF\xBD]", "\xC4\x80", false},
      // A truncated sequence is one character; a byte that could start the next
      // sequence is not part of it.
      {"w?n", "w\xE2\x82n", true},
      {"w??n", "w\xE2\x82n", false},
      {"w??", "w\xE2(", true},
      // A surrogate's encoding is three ill-formed bytes, not U+D800.
      {"?", "\xED\xA0\x80", false},
      {"???", "\xED\xA0\x80", true},
      {"[\xED\x9F\xBF-\xEE\x80\x80]", "\xED\xA0\x80", false},
      {"*[\xEF\xBF\xBD]", "pelto-\xC3", true},
  };
  for (const auto& c : cases) {
    auto glob = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

// An unclosed class or a reversed range fails at compile time. `[!` has neither a member nor an
// end, and `z-a` runs from the higher character to the lower one.
TEST(GlobPattern, RefusesMalformedClasses) {
  for (const char* pattern : {"[abc", "[!", "[z-a]", "x["}) {
    EXPECT_FALSE(GlobPattern::compile(pattern)) << pattern;
  }
}

struct UrlCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, ReadsPatternsAsTheUrlPatternStandardDoes) {
  const UrlCase cases[] = {
      // A host alone: any user, path, query and fragment; the default port only.
      {"https://app.example.test", "https://app.example.test/", true},
      {"https://app.example.test", "https://app.example.test/a/b?x=1&y=2#frag", true},
      {"https://app.example.test", "https://user:pw@app.example.test/", true},
      {"https://app.example.test", "https://app.example.test:443/", true},
      {"https://app.example.test", "https://app.example.test:8443/", false},
      {"https://app.example.test", "http://app.example.test/", false},
      {"https://app.example.test", "https://APP.Example.TEST/", true},
      {"https://app.example.test", "https://app.example.test.evil.test/", false},
      {"https://app.example.test", "https://evil.test/?https://app.example.test", false},
      {"https://app.example.test", "https://app.example.test./", false},
      {"https://app.example.test", "wss://app.example.test/", false},
      // A subdomain wildcard: any depth, never the bare domain.
      {"https://*.example.test", "https://a.example.test/", true},
      {"https://*.example.test", "https://a.b.c.example.test/x", true},
      {"https://*.example.test", "https://example.test/", false},
      {"https://*.example.test", "https://badexample.test/", false},
      {"https://*.example.test", "https://a.example.test.evil.test/", false},
      {"https://*.example.test", "https://a.example.test:444/", false},
      // Explicit ports, paths, queries.
      {"https://app.example.test:8443", "https://app.example.test:8443/", true},
      {"https://app.example.test:8443", "https://app.example.test/", false},
      {"https://app.example.test:443", "https://app.example.test/", true},
      {"https://app.example.test:*", "https://app.example.test:1234/", true},
      {"https://app.example.test/app/*", "https://app.example.test/app/x?q", true},
      {"https://app.example.test/app/*", "https://app.example.test/other", false},
      {"https://app.example.test/app", "https://app.example.test/app?q", true},
      {"https://app.example.test?x", "https://app.example.test/?x", true},
      {"https://app.example.test?x", "https://app.example.test/p?x", false},
      {"https://app.example.test?x", "https://app.example.test/?x#f", true},
      {"https://app.example.test#f", "https://app.example.test/#f", true},
      {"https://app.example.test#f", "https://app.example.test/?q#f", false},
      {"*://app.example.test", "http://app.example.test/", false},  // "*" is no scheme of ours
      // Hosts in the URL parser's form: an address in its normal form; the host of
      // another scheme as written, its case kept.
      {"https://0x7f.1", "https://127.0.0.1/", true},
      {"sc://h.Example", "sc://h.Example/", true},
      {"sc://h.Example", "sc://h.example/", false},
      {"sc://fa\xC3\x9F", "sc://fa%C3%9F/", true},
      // The scheme in any case; around a wildcard, a special scheme's host lower-cased
      // and another's kept, non-ASCII refused.
      {"HTTPS://*.Example.TEST", "https://a.example.test/", true},
      {"sc://*.Ex", "sc://a.Ex/", true},
      {"sc://*.Ex", "sc://a.ex/", false},
      {"https://*.\xC3\x89x", "https://a.xn--x-9ia/", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::compile(c.pattern);
    // A row that expects no match is also met by a pattern that does not compile; a row that
    // expects a match fails here and prints the compile error. The `continue` keeps the refused
    // pattern from being dereferenced below.
    if (!pattern) {
      EXPECT_FALSE(c.matches) << c.pattern << ": " << pattern.error();
      continue;
    }
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
  }
}

// Here the refusal itself is required, where the table above accepts a refusal or a mismatch.
// Reading a group or an alternation as plain text would give the pattern a meaning its writer did
// not intend.
TEST(UrlPattern, RefusesSyntaxItDoesNotRead) {
  for (const char* pattern :
       {"app.example.test", "https://", "https://:8443", "https://host/:id", "https://host/(a|b)",
        "https://{a,b}.test", "https://host:99999", "https://host:8x", "https://ho st/", "https://[::1"}) {
    EXPECT_FALSE(UrlPattern::compile(pattern)) << pattern;
  }
}

// A small two-manifest fixture: an app manifest and a group whose default set
// grants one of its two commands.
Manifests fixture_manifests() {
  Manifests manifests;
  Manifest app;
  // Each call yields an allow and a deny permission, with hyphens for the underscores: `do_thing`
  // gives `allow-do-thing` and `deny-do-thing`. The last argument is the full command name that a
  // call carries, which for the group has the `plugin:g|` prefix.
  add_command_permissions(app, "do_thing", "do_thing");
  add_command_permissions(app, "other_thing", "other_thing");
  // A capability names the app manifest's permissions without a prefix, and those of the group by
  // its key and the identifier, as in `core:g:default`.
  manifests.emplace(kAppManifest, std::move(app));
  Manifest group;
  add_command_permissions(group, "read", "plugin:g|read");
  add_command_permissions(group, "write", "plugin:g|write");
  // `allow-write` exists but is left out of the default set, which lets a test tell a known
  // command from a granted one.
  group.default_set = PermissionSet{"default", {"allow-read"}};
  manifests.emplace("core:g", std::move(group));
  return manifests;
}

// The local flag and two remote patterns make three origins, so a granted command resolves to
// three entries. Expected counts, labels and hosts in the tests below rest on these values.
Capability fixture_capability() {
  Capability capability;
  capability.local = true;
  capability.windows = {"main", "tab-*"};
  capability.remote_urls = {"https://app.example.test", "https://*.example.test"};
  capability.permissions = {"allow-do-thing", "core:g:default"};
  return capability;
}

// The flag decides whether a page counts as local, not the address. One row of the `Judge` table
// uses this with the very address that `local()` carries and expects a refusal.
CallOrigin remote(std::string url) { return CallOrigin{false, std::move(url)}; }
CallOrigin local() { return CallOrigin{true, "pelto-app://localhost/index.html"}; }

// `do_thing` is granted by name and `plugin:g|read` through the default set, and both must end in
// the same shape. Entry 0 is the local origin, which has no remote pattern; the others follow in
// the order of `remote_urls`.
TEST(Resolve, ExpandsSetsIntoOneEntryPerOriginInOrder) {
  auto data = resolve(fixture_manifests(), fixture_capability());
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(data->has_app_manifest);
  EXPECT_TRUE(data->denied.empty());
  ASSERT_EQ(data->allowed.size(), 2u);
  for (const char* command : {"do_thing", "plugin:g|read"}) {
    const auto& entries = data->allowed.at(command);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[0].remote);
    EXPECT_EQ(entries[1].remote->text(), "https://app.example.test");
    EXPECT_EQ(entries[2].remote->text(), "https://*.example.test");
    EXPECT_EQ(entries[0].windows.size(), 2u);
  }
}

// Each case adds one kind of bad item to a fixture that otherwise resolves, so the failure can be
// traced to that item. A single bad item fails the whole resolution.
TEST(Resolve, FailsOnUnknownPermissionsCyclesAndBadPatterns) {
  auto unknown = fixture_capability();
  unknown.permissions.push_back("allow-nothing");
  EXPECT_FALSE(resolve(fixture_manifests(), unknown));

  auto unknown_manifest = fixture_capability();
  unknown_manifest.permissions.push_back("core:nope:default");
  EXPECT_FALSE(resolve(fixture_manifests(), unknown_manifest));

  auto manifests = fixture_manifests();
  // `a` leads to `b` and `b` back to `a`, so expanding `core:g:a` would not end without a check.
  // The error text is compared below because a misspelt set name would fail as well, for another
  // reason.
  manifests.at("core:g").sets.emplace("a", PermissionSet{"a", {"b"}});
  manifests.at("core:g").sets.emplace("b", PermissionSet{"b", {"a"}});
  auto cycle = fixture_capability();
  cycle.permissions.push_back("core:g:a");
  auto result = resolve(manifests, cycle);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("cycle"), std::string::npos);

  auto bad_window = fixture_capability();
  bad_window.windows.push_back("tab-[");
  EXPECT_FALSE(resolve(fixture_manifests(), bad_window));

  auto bad_remote = fixture_capability();
  bad_remote.remote_urls.push_back("https://host/:id");
  EXPECT_FALSE(resolve(fixture_manifests(), bad_remote));
}

// Three paths lead to `allow-read`: `core:g:default`, `both` by way of `default`, and `both`
// directly. The result must still be one entry per origin, 3 and not 9, so meeting a set again on
// a second path is no cycle and adds nothing.
TEST(Resolve, SetsSharedByTwoPathsGrantOnce) {
  auto manifests = fixture_manifests();
  manifests.at("core:g").sets.emplace("both", PermissionSet{"both", {"default", "allow-read"}});
  auto capability = fixture_capability();
  capability.permissions.push_back("core:g:both");
  auto data = resolve(manifests, capability);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->allowed.at("plugin:g|read").size(), 3u);
}

TEST(Judge, PermitsOnlyMatchingWindowAndOrigin) {
  auto data = resolve(fixture_manifests(), fixture_capability());
  ASSERT_TRUE(data);
  struct Case {
    const char* command;
    const char* window;
    CallOrigin origin;
    Verdict verdict;
  };
  const Case cases[] = {
      {"do_thing", "main", remote("https://app.example.test/x"), Verdict::Allowed},
      {"do_thing", "tab-3", remote("https://deep.sub.example.test/"), Verdict::Allowed},
      {"do_thing", "main", local(), Verdict::Allowed},
      {"plugin:g|read", "main", local(), Verdict::Allowed},
      {"plugin:g|write", "main", local(), Verdict::NotAllowed},  // not in the default set
      {"other_thing", "main", local(), Verdict::NotAllowed},     // in the manifest, not granted
      {"unknown", "main", local(), Verdict::NotAllowed},
      {"do_thing", "other", local(), Verdict::NotAllowed},
      {"do_thing", "main", remote("https://example.test/"), Verdict::NotAllowed},
      {"do_thing", "main", remote("https://evil.test/"), Verdict::NotAllowed},
      {"do_thing", "main", remote("not a url"), Verdict::NotAllowed},
      {"do_thing", "main", remote(""), Verdict::NotAllowed},
      // A page that is not local never passes as local, whatever its address says.
      {"do_thing", "main", remote("pelto-app://localhost/index.html"), Verdict::NotAllowed},
  };
  for (const auto& c : cases) {
    // The same label is passed for the window and the webview;
    // `WebviewPatternsAdmitByTheWebviewLabel` tells the two apart.
    EXPECT_EQ(judge(*data, c.command, c.window, c.window, c.origin), c.verdict)
        << c.command << " from " << c.window << " at " << c.origin.url;
  }
}

// With `local` false there is no local entry, and the remote entries do not stand in for it. The
// second call shows that the remote ones still work.
TEST(Judge, LocalPagesNeedALocalEntry) {
  auto capability = fixture_capability();
  capability.local = false;
  auto data = resolve(fixture_manifests(), capability);
  ASSERT_TRUE(data);
  EXPECT_EQ(judge(*data, "do_thing", "main", "main", local()), Verdict::NotAllowed);
  EXPECT_EQ(judge(*data, "do_thing", "main", "main", remote("https://app.example.test/")), Verdict::Allowed);
}

TEST(Judge, WebviewPatternsAdmitByTheWebviewLabel) {
  auto capability = fixture_capability();
  // Without window patterns, the webview label is what can admit a call. The second call below has
  // `panel` as its window label and is refused, so webview patterns are not tried on window
  // labels.
  capability.windows.clear();
  capability.webviews = {"panel"};
  auto data = resolve(fixture_manifests(), capability);
  ASSERT_TRUE(data);
  EXPECT_EQ(judge(*data, "do_thing", "any", "panel", local()), Verdict::Allowed);
  EXPECT_EQ(judge(*data, "do_thing", "panel", "other", local()), Verdict::NotAllowed);
}

// The allow stays in the capability next to the deny, so `do_thing` has both kinds of entry and
// the deny decides. It reaches no further than its own command: `plugin:g|read` still passes.
TEST(Judge, DeniedEntriesWinOverAllowedOnes) {
  auto capability = fixture_capability();
  capability.permissions.push_back("deny-do-thing");
  auto data = resolve(fixture_manifests(), capability);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->denied.count("do_thing"), 1u);
  EXPECT_EQ(judge(*data, "do_thing", "main", "main", local()), Verdict::NotAllowed);
  EXPECT_EQ(judge(*data, "plugin:g|read", "main", "main", local()), Verdict::Allowed);
}

TEST(Acl, RefusalTexts) {
  EXPECT_EQ(not_allowed_text("pelto_app_ready"), "Command pelto_app_ready not allowed by ACL");
  EXPECT_EQ(not_found_text("tiko_devtools"), "Command tiko_devtools not found");
  EXPECT_EQ(plugin_not_found_text("tray"), "plugin tray not found");
  EXPECT_EQ(allow_identifier("pelto_signin_forget_here"), "allow-pelto-signin-forget-here");
  EXPECT_EQ(deny_identifier("pelto_signin_forget_here"), "deny-pelto-signin-forget-here");
}

TEST(StandardCatalog, GroupsHaveTheirCountsAndDefaultSets) {
  struct Expected {
    const char* name;
    std::size_t commands;
    std::size_t defaults;
  };
  const Expected expected[] = {{"path", 8, 8},      {"event", 4, 4},  {"window", 78, 28},
                               {"webview", 18, 4},  {"app", 15, 8},   {"image", 5, 5},
                               {"resources", 1, 1}, {"menu", 22, 22}, {"tray", 12, 12}};
  ASSERT_EQ(standard::groups().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& group = standard::groups()[i];
    EXPECT_EQ(group.name, expected[i].name);
    EXPECT_EQ(group.commands.size(), expected[i].commands) << group.name;
    std::size_t defaults = 0;
    std::set<std::string_view> names;
    for (const auto& command : group.commands) {
      defaults += command.in_default_set ? 1 : 0;
      // `insert` reports false for a name already in the set, so a command listed twice in a group
      // is caught even when the counts agree.
      EXPECT_TRUE(names.insert(command.name).second) << group.name << " repeats " << command.name;
    }
    EXPECT_EQ(defaults, expected[i].defaults) << group.name;
  }
  const auto* window = standard::find_group("window");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(standard::find_command(*window, "inner_size")->in_default_set);
  EXPECT_TRUE(standard::find_command(*window, "internal_toggle_maximize")->in_default_set);
  EXPECT_FALSE(standard::find_command(*window, "set_size")->in_default_set);
  EXPECT_EQ(standard::find_group("nope"), nullptr);
}

// Nine groups and `core` make ten manifests. The group counts in the test above add up to 163
// commands (8+4+78+18+15+5+1+22+12), and an allow and a deny for each give the 326 permissions.
TEST(StandardCatalog, ManifestsHoldAnAllowAndADenyPerCommand) {
  const Manifests manifests = standard::manifests();
  ASSERT_EQ(manifests.size(), 10u);
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : manifests) {
    // `core` has no permissions of its own, just a default set that names the groups' default
    // sets; it is checked separately below.
    if (key == "core") continue;
    permissions += manifest.permissions.size();
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
  }
  EXPECT_EQ(permissions, 326u);
  const Manifest& core = manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  const Permission& title = manifests.at("core:window").permissions.at("allow-inner-size");
  EXPECT_EQ(title.commands_allowed, std::vector<std::string>{"plugin:window|inner_size"});
  EXPECT_TRUE(title.commands_denied.empty());
}

// A name needs the exact prefix `plugin:`, a bar, and a non-empty part on both sides of it.
// `plugins:a|b` has the form but the wrong prefix.
TEST(StandardCatalog, SplitsOnlyStandardNames) {
  auto ref = standard::split_command_name("plugin:window|inner_size");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->group, "window");
  EXPECT_EQ(ref->command, "inner_size");
  EXPECT_EQ(standard::command_name("tray", "new"), "plugin:tray|new");
  for (const char* name :
       {"pelto_app_ready", "plugin:window", "plugin:|x", "plugin:window|", "plugins:a|b"}) {
    EXPECT_FALSE(standard::split_command_name(name)) << name;
  }
}

}  // namespace
}  // namespace pelto::shell::acl
