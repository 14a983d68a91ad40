// The application's permission data as built, and how calls of this program's
// pages are judged against it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capability_data.hpp"
#include "config/app_context.hpp"
#include "pelto/build_config.hpp"
#include "shell/acl.hpp"

namespace pelto::config {
namespace {

using shell::acl::CallOrigin;
using shell::acl::Verdict;
using testing::kAppCommands;
using testing::kGrantedStandardCommands;
using testing::kOtherStandardCommands;

const shell::acl::PermissionData& data() {
  static const shell::Context value = generate_app_context();
  return value.permissions;
}

std::string https(std::string_view host, std::string_view rest = "/") {
  return "https://" + std::string(host) + std::string(rest);
}

TEST(Permissions, ManifestTableHoldsElevenManifests) {
  const auto& manifests = data().manifests;
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : manifests) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                            "core:menu", "core:path", "core:resources", "core:tray",
                                            "core:webview", "core:window"}));
  EXPECT_TRUE(data().has_app_manifest);
  EXPECT_TRUE(data().denied.empty());
}

TEST(Permissions, AppManifestSortsAllowsThenDenies) {
  const auto& manifest = data().manifests.at("__app-acl__");
  EXPECT_FALSE(manifest.default_set);
  EXPECT_TRUE(manifest.sets.empty());
  const auto names = app_command_names();
  ASSERT_EQ(names.size(), kAppCommands.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kAppCommands[i].name);
  ASSERT_EQ(manifest.permissions.size(), 52u);
  std::size_t i = 0;
  for (const auto& [id, permission] : manifest.permissions) {
    const auto& command = kAppCommands[i % 26];
    EXPECT_EQ(id, i < 26 ? command.allow : command.deny);
    EXPECT_EQ(permission.identifier, id);
    const std::vector<std::string> one{std::string(command.name)};
    if (i < 26) {
      EXPECT_EQ(permission.commands_allowed, one);
      EXPECT_TRUE(permission.commands_denied.empty());
    } else {
      EXPECT_TRUE(permission.commands_allowed.empty());
      EXPECT_EQ(permission.commands_denied, one);
    }
    EXPECT_FALSE(permission.description || permission.scopes_allowed || permission.platforms);
    ++i;
  }
  EXPECT_EQ(manifest.permissions.count("allow-pelto-signin-forget-here"), 1u);
}

TEST(Permissions, CapabilityResolvesTo118CommandsWithFourIdenticalEntries) {
  const auto& allowed = data().allowed;
  std::set<std::string> expected;
  for (const auto& command : kAppCommands) expected.emplace(command.name);
  for (const auto name : kGrantedStandardCommands) expected.emplace(name);
  ASSERT_EQ(expected.size(), 118u);
  std::set<std::string> resolved;
  for (const auto& [command, entries] : allowed) resolved.insert(command);
  EXPECT_EQ(resolved, expected);
  for (const auto name : kOtherStandardCommands) EXPECT_EQ(allowed.count(std::string(name)), 0u) << name;

  const auto& first = allowed.begin()->second;
  ASSERT_EQ(first.size(), 4u);
  EXPECT_FALSE(first[0].remote);
  EXPECT_EQ(first[1].remote->text(), https(build::app_host, ""));
  EXPECT_EQ(first[2].remote->text(), https(build::second_host, ""));
  EXPECT_EQ(first[3].remote->text(), "https://*." + std::string(build::domain));
  std::vector<std::string> windows;
  for (const auto& glob : first[0].windows) windows.push_back(glob.text());
  EXPECT_EQ(windows, (std::vector<std::string>{"main", "pelto-arena-*", "private-*"}));
  for (const auto& entry : first) {
    EXPECT_TRUE(entry.webviews.empty());
    EXPECT_FALSE(entry.scope);
  }
  for (const auto& [command, entries] : allowed) EXPECT_EQ(entries, first) << command;
}

struct Call {
  std::string command;
  std::string window;
  CallOrigin origin;
  Verdict verdict;
};

TEST(Permissions, JudgesCallsByWindowAndPage) {
  const std::string app = https(build::app_host, "/app/amber-tide-relay?standalone=1&sv=1.0.0.11");
  const CallOrigin on_app{false, app};
  const auto page = [](std::string url) { return CallOrigin{false, std::move(url)}; };
  const Call calls[] = {
      {"pelto_gate_show", "main", on_app, Verdict::Allowed},
      {"pelto_app_ready", "pelto-arena-", on_app, Verdict::Allowed},
      {"pelto_app_ready", "pelto-arena-42", on_app, Verdict::Allowed},
      {"pelto_app_ready", "private-x", on_app, Verdict::Allowed},
      {"pelto_app_ready", "pelto-arena", on_app, Verdict::NotAllowed},
      {"pelto_app_ready", "Main", on_app, Verdict::NotAllowed},
      {"pelto_app_ready", "main-2", on_app, Verdict::NotAllowed},
      {"pelto_app_ready", "private", on_app, Verdict::NotAllowed},
      // The default label of extra windows can invoke nothing, standard commands included.
      {"pelto_app_ready", "pelto-game", on_app, Verdict::NotAllowed},
      {"plugin:window|inner_size", "pelto-game", on_app, Verdict::NotAllowed},
      {"plugin:event|listen", "pelto-game", on_app, Verdict::NotAllowed},
      // Allowed by the data; the dispatcher or the shell refuses them afterwards.
      {"tiko_devtools", "main", on_app, Verdict::Allowed},
      {"plugin:tray|new", "main", on_app, Verdict::Allowed},
      {"plugin:window|internal_toggle_maximize", "main", on_app, Verdict::Allowed},
      {"plugin:app|version", "main", on_app, Verdict::Allowed},
      {"plugin:window|set_size", "main", on_app, Verdict::NotAllowed},
      {"pelto_no_such_command", "main", on_app, Verdict::NotAllowed},
      {"", "main", on_app, Verdict::NotAllowed},
      // Pages.
      {"tts_speak", "main", page("http://" + std::string(build::app_host) + "/"), Verdict::NotAllowed},
      {"tts_speak", "main", page(https(build::second_host)), Verdict::Allowed},
      {"tts_speak", "main", page(https(build::domain)), Verdict::NotAllowed},
      {"tts_speak", "main", page(https("a.b.c." + std::string(build::domain), "/x#y")), Verdict::Allowed},
      {"tts_speak", "main", page(https(std::string(build::app_host) + ":8443")), Verdict::NotAllowed},
      {"tts_speak", "main", page(https(std::string(build::app_host) + ":443")), Verdict::Allowed},
      {"tts_speak", "main", page("https://foreign.invalid/"), Verdict::NotAllowed},
      {"tts_speak", "main", page(https(std::string(build::domain) + ".foreign.invalid")),
       Verdict::NotAllowed},
      {"tts_speak", "main", page("about:blank"), Verdict::NotAllowed},
      {"tts_speak", "main", CallOrigin{true, "pelto-app://localhost/index.html"}, Verdict::Allowed},
      {"tts_speak", "pelto-game", CallOrigin{true, "pelto-app://localhost/index.html"}, Verdict::NotAllowed},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(shell::acl::judge(data(), call.command, call.window, call.window, call.origin), call.verdict)
        << call.command << " from " << call.window << " at " << call.origin.url;
  }
}

}  // namespace
}  // namespace pelto::config
