// The judgement of the application's permission data against a small model that
// says, in a few lines, what the capability grants: the 26 commands of the
// application and the commands of the standard groups' default sets (written out
// as data in config/tests/capability_data.hpp, not taken from the shell's
// catalogue), to the windows "main", "pelto-arena-*" and "private-*", for local
// pages and for https pages on the application host, on the second host or on
// any host under the platform's domain, on the default port. Random calls (fixed
// seed) are judged by both; they must agree on every one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capability_data.hpp"
#include "config/app_context.hpp"
#include "pelto/build_config.hpp"
#include "shell/acl.hpp"

namespace pelto::shell::acl {
namespace {

// ---- the model ----

// The commands that the capability grants: the application's 26 and the standard
// commands of the groups' default sets, written out (capability_data.hpp).
bool command_granted(std::string_view name) {
  static const std::set<std::string_view> granted = [] {
    std::set<std::string_view> out(config::testing::kGrantedStandardCommands.begin(),
                                   config::testing::kGrantedStandardCommands.end());
    for (const auto& command : config::testing::kAppCommands) out.insert(command.name);
    return out;
  }();
  return granted.count(name) != 0;
}

bool label_admitted(std::string_view label) {
  return label == "main" || label.starts_with("pelto-arena-") || label.starts_with("private-");
}

// What a page address names, as the generator built it.
enum class HostKind { app, second, under_domain, bare_domain, other, invalid };

struct Page {
  std::string address;
  bool https = false;  // the scheme, whatever its letter case, is https
  HostKind host = HostKind::invalid;
  bool default_port = true;
  bool valid = true;  // false: the address is no URL at all
};

bool page_admitted(const Page& page) {
  return page.valid && page.https && page.default_port &&
         (page.host == HostKind::app || page.host == HostKind::second || page.host == HostKind::under_domain);
}

// ---- random calls ----

class Calls {
 public:
  explicit Calls(std::uint64_t seed) : random_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  std::string label() {
    static const std::vector<std::string> labels = {
        "main",
        "Main",
        "MAIN",
        "main ",
        " main",
        "mainx",
        "xmain",
        "",
        "pelto-arena-",
        "pelto-arena-1",
        "pelto-arena",
        "Pelto-arena-x",
        "pelto-arena-*",
        "pelto-arena-\xC3\xA9",
        "private-",
        "private-abc",
        "private",
        "Private-x",
        "privatex-",
        "pelto-game",
        "*",
        "?",
        "[main]",
        "m?in",
        "ma*",
        "private-[",
        "pelto-",
        "main\n",
        "main\xC2\xA0",
        "pelto-arena--",
    };
    if (chance(70)) return pick(labels);
    // A known beginning and random characters after it.
    static const std::vector<std::string> heads = {"",        "main",     "pelto-arena", "pelto-arena-",
                                                   "private", "private-", "p",           "m"};
    static const std::string alphabet = "abcmainprivte-_*?[]!^ 0123456789AZ\t";
    std::string out = pick(heads);
    for (std::size_t n = below(6); n > 0; --n) out += alphabet[below(alphabet.size())];
    if (chance(5)) out += "\xD8\xB1";
    return out;
  }

  std::string command() {
    static const std::vector<std::string> others = {
        "",
        "tts_stop ",
        "TTS_STOP",
        "tts_sto",
        "tts-stop",
        "pelto_app_ready_",
        "unknown_command",
        "plugin:",
        "plugin:window",
        "plugin:window|",
        "plugin:|title",
        "plugin:WINDOW|title",
        "plugin:window|TITLE",
        "plugin:window|title ",
        "plugin:nope|title",
        "plugins:window|title",
        "plugin:window|title|x",
        "plugin:tray|",
    };
    using config::testing::kAppCommands;
    using config::testing::kGrantedStandardCommands;
    using config::testing::kOtherStandardCommands;
    const std::size_t kind = below(10);
    if (kind < 4) return std::string(kAppCommands[below(kAppCommands.size())].name);
    if (kind < 6) return std::string(kGrantedStandardCommands[below(kGrantedStandardCommands.size())]);
    if (kind < 8) return std::string(kOtherStandardCommands[below(kOtherStandardCommands.size())]);
    if (kind == 8) {
      std::string name(kAppCommands[below(kAppCommands.size())].name);
      switch (below(4)) {
        case 0:
          name[0] = static_cast<char>(name[0] - 'a' + 'A');
          break;
        case 1:
          name.pop_back();
          break;
        case 2:
          name += below(2) ? " " : "_x";
          break;
        default:
          std::replace(name.begin(), name.end(), '_', '-');
      }
      return name;
    }
    return pick(others);
  }

  Page page() {
    struct Scheme {
      std::string text;
      bool https;
    };
    static const std::vector<Scheme> schemes = {
        {"https", true}, {"https", true},       {"https", true},   {"https", true},       {"HTTPS", true},
        {"http", false}, {"wss", false},        {"ws", false},     {"ftp", false},        {"file", false},
        {"tiko", false}, {"blob:https", false}, {"httpss", false}, {"javascript", false}, {"about", false},
    };
    // For the special schemes any run of slashes and backslashes introduces the host.
    static const std::vector<std::string> separators = {"://", "://",   "://",  ":/",
                                                        ":",   ":\\\\", ":\\/", ":///"};
    struct Host {
      std::string text;
      HostKind kind;
    };
    const std::string app(build::app_host);
    const std::string second(build::second_host);
    const std::string domain(build::domain);
    static const std::vector<Host> hosts = {
        {app, HostKind::app},
        {app, HostKind::app},
        {"%61pp." + domain, HostKind::app},
        {"app%2E" + domain, HostKind::app},
        {"\xEF\xBD\x81pp." + domain, HostKind::app},  // fullwidth letter a
        {"app\xE3\x80\x82" + domain, HostKind::app},  // ideographic full stop
        {"ap\xC2\xADp." + domain, HostKind::app},     // soft hyphen, mapped to nothing
        {app + ".", HostKind::other},                 // a trailing dot is another host
        {app + "\xE3\x80\x82", HostKind::other},
        {second, HostKind::second},
        {second, HostKind::second},
        {"www\xEF\xBC\x8E" + domain, HostKind::second},  // fullwidth full stop
        {domain, HostKind::bare_domain},
        {domain + ".", HostKind::other},
        {"a." + domain, HostKind::under_domain},
        {"deep.sub." + domain, HostKind::under_domain},
        {"x-y." + domain, HostKind::under_domain},
        {"b\xC3\xBC"
         "cher." +
             domain,
         HostKind::under_domain},
        {"stra\xC3\x9F"
         "e." +
             domain,
         HostKind::under_domain},
        {"\xD8\xB1\xD9\x84\xD9\x87." + domain, HostKind::under_domain},  // a right-to-left label
        {"\xD0\xB0pp." + domain, HostKind::under_domain},                // Cyrillic a: another label
        {"." + domain, HostKind::under_domain},          // the pattern's "*" matches nothing too
        {"a\xE2\x80\x8D." + domain, HostKind::invalid},  // a joiner out of context
        {app + "." + "evil.test", HostKind::other},
        {"evil" + domain, HostKind::other},
        {domain + ".evil.test", HostKind::other},
        {"app-" + domain, HostKind::other},
        {app + "x", HostKind::other},
        {app + ";.evil.test", HostKind::other},
        {"evil.test", HostKind::other},
        {"127.0.0.1", HostKind::other},
        {"[::1]", HostKind::other},
        {"[fe80::1]", HostKind::other},
        {"0x7f.1", HostKind::other},
        {"", HostKind::invalid},
        {app + "%40evil.test", HostKind::invalid},  // "@" may not stand in a host
        {app + "%2Fx", HostKind::invalid},
        {app + "%00", HostKind::invalid},
        {app + "%", HostKind::invalid},
        {"a b." + domain, HostKind::invalid},
        {"a<b." + domain, HostKind::invalid},
        {"[::1", HostKind::invalid},
    };
    static const std::vector<std::string> users = {"",         "",           "",       "user@",
                                                   "user:pw@", "u%40x@",     ":@",     "@",
                                                   app + "@",  "evil.test@", "a:b:c@", app + ":443@"};
    struct Port {
      std::string text;
      bool valid;
      bool is_default;
    };
    static const std::vector<Port> ports = {
        {"", true, true},         {"", true, true},      {"", true, true},        {"", true, true},
        {":443", true, true},     {":0443", true, true}, {":", true, true},       {":8443", true, false},
        {":80", true, false},     {":1", true, false},   {":65535", true, false}, {":65536", false, false},
        {":99999", false, false}, {":4x", false, false}, {":-1", false, false},   {":443:443", false, false},
    };
    static const std::vector<std::string> tails = {
        "",
        "/",
        "/app/amber-tide-relay?standalone=1&sv=1.0.0.11",
        "/x?y#z",
        "?q",
        "#f",
        "/%2e%2e/",
        "//evil.test/x",
        "/\\evil.test",
        "/a b",
        "/@evil.test",
        "?@evil.test",
        "#@evil.test",
        "/;x",
        "/\xC3\xA9",
    };
    // Authorities whose host is not the host that they name first.
    struct Tricky {
      std::string text;
      HostKind kind;
      bool default_port;
    };
    static const std::vector<Tricky> tricky = {
        {"evil.test\\@" + app, HostKind::other, true},     {"evil.test?@" + app, HostKind::other, true},
        {"evil.test#@" + app, HostKind::other, true},      {"evil.test/@" + app, HostKind::other, true},
        {app + "@evil.test", HostKind::other, true},       {app + ":443@evil.test", HostKind::other, true},
        {"evil.test@" + app, HostKind::app, true},         {"evil.test:8443@" + app, HostKind::app, true},
        {app + "\\@evil.test", HostKind::app, true},       {app + ":443\\evil.test", HostKind::app, true},
        {app + ":8443\\@evil.test", HostKind::app, false}, {"@" + second, HostKind::second, true},
    };

    Page page;
    const Scheme& scheme = pick(schemes);
    page.https = scheme.https;
    std::string text = scheme.text + pick(separators);
    if (chance(12)) {
      const Tricky& t = pick(tricky);
      text += t.text;
      page.host = t.kind;
      page.default_port = t.default_port;
    } else {
      const Host& host = pick(hosts);
      const Port& port = pick(ports);
      text += pick(users) + host.text + port.text;
      page.host = host.kind;
      page.default_port = port.is_default;
      page.valid = host.kind != HostKind::invalid && port.valid;
    }
    text += pick(tails);
    // Letter case of ASCII letters does not count in a scheme or host.
    const std::size_t end_of_host = text.find_first_of("/?#", text.find(':') + 3);
    for (std::size_t i = 0; i < std::min(end_of_host, text.size()); ++i) {
      if (chance(15) && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) {
        text[i] = static_cast<char>(text[i] ^ 0x20);
      }
    }
    // Tabs and line breaks between code points, and blanks around, are dropped (the
    // text is decoded first: inside a UTF-8 sequence a tab leaves two ill-formed ones).
    if (chance(8)) {
      std::size_t at = below(text.size() + 1);
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
      text.insert(at, 1, "\t\n\r"[below(3)]);
    }
    if (chance(5)) text = " " + text + "\n";
    page.address = std::move(text);
    return page;
  }

 private:
  std::mt19937_64 random_;
};

const PermissionData& data() {
  static const Context context = config::generate_app_context();
  return context.permissions;
}

TEST(JudgementModel, AgreesWithTheModelOnAMillionRandomCalls) {
  constexpr std::size_t kCalls = 1'000'000;
  Calls calls(20260101);
  std::size_t allowed = 0;
  std::size_t local = 0;
  std::size_t admitted_pages = 0;
  std::vector<std::string> disagreements;
  std::size_t disagreement_count = 0;
  // As the channel judges: one window's kept reading of its pages' addresses,
  // asked twice per call (the second time from what it remembered).
  ParsedAddress kept;
  std::size_t cache_disagreements = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    const std::string command = calls.command();
    const std::string window = calls.label();
    const std::string webview = calls.label();
    CallOrigin origin;
    bool origin_ok = true;
    if (calls.chance(10)) {
      origin.local = true;
      ++local;
    } else {
      const Page page = calls.page();
      origin.url = page.address;
      origin_ok = page_admitted(page);
      admitted_pages += origin_ok;
    }
    const bool expected = command_granted(command) && label_admitted(window) && origin_ok;
    const bool judged = judge(data(), command, window, webview, origin) == Verdict::Allowed;
    allowed += judged;
    CallOrigin cached = origin;
    cached.address = &kept;
    for (int twice = 0; twice < 2; ++twice) {
      if ((judge(data(), command, window, webview, cached) == Verdict::Allowed) != judged)
        ++cache_disagreements;
    }
    if (judged != expected) {
      ++disagreement_count;
      if (disagreements.size() < 20) {
        disagreements.push_back((judged ? "allowed" : "refused") +
                                std::string(", model says the opposite: ") + "command \"" + command +
                                "\", window \"" + window + "\", " +
                                (origin.local ? std::string("local page") : "page \"" + origin.url + "\""));
      }
    }
  }
  for (const std::string& d : disagreements) ADD_FAILURE() << d;
  EXPECT_EQ(disagreement_count, 0u);
  EXPECT_EQ(cache_disagreements, 0u) << "the kept reading of an address judged otherwise than a fresh one";
  // The draw reaches both verdicts and both kinds of origin in earnest.
  EXPECT_GT(allowed, kCalls / 50);
  EXPECT_GT(kCalls - allowed, kCalls / 2);
  EXPECT_GT(local, kCalls / 20);
  EXPECT_GT(admitted_pages, kCalls / 20);
  std::printf("%zu calls: %zu allowed, %zu from local pages, %zu from admitted pages\n", kCalls, allowed,
              local, admitted_pages);
}

}  // namespace
}  // namespace pelto::shell::acl
