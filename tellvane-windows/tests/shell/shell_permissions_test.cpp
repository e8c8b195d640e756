/*
 * Checks which callers may run which commands, using the one list that build_access_list returns.
 * Most tests pass that list, a command name and a Caller to check_access, which gives either
 * success or an error naming the command. Spawning a program has a second step: the grant carries
 * a scope id, the id finds the scope in command_scopes, and spawn_allowed judges the call's
 * arguments against it. Label patterns are tested alone, without the list.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/permissions.h"

using namespace tv::shell;

namespace {

// The list is built on the first call and then shared by the tests, so it is handed out const: a
// change made by one test would reach the others.
const AccessList& acl() {
  static const AccessList a = build_access_list().value();
  return a;
}

Caller main_local() { return Caller{"main", "main", true, "http://tellvane.localhost/"}; }

// Only success or refusal comes back; tests that also check the error text call check_access
// themselves.
bool admitted(std::string_view name, const Caller& c = main_local()) { return check_access(acl(), name, c).ok(); }

}  // namespace

// The command surface's 23 commands, `open_external` and 115 module operations.
TEST(Permissions, GrantHas139NamesEachBoundToMainLocally) {
  EXPECT_EQ(acl().allowed.size(), 139u);
  EXPECT_TRUE(acl().denied.empty());
  EXPECT_TRUE(acl().app_gate);
  std::map<std::string, size_t> counts;
  for (const auto& [name, entries] : acl().allowed) {
    // This has to be an ASSERT, since the lines below read entries[0].
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_TRUE(entries[0].local);
    ASSERT_EQ(entries[0].windows.size(), 1u);
    EXPECT_EQ(entries[0].windows[0].text(), "main");
    EXPECT_TRUE(entries[0].webviews.empty());
    // The spawn grant alone carries a scope; on another command it would mean a limit this test
    // does not know of.
    EXPECT_EQ(entries[0].scope.has_value(), name == "plugin:shell|spawn") << name;
    auto bar = name.find('|');
    // The prefix "plugin:" is 7 characters long, so "plugin:shell|spawn", with its bar at 12,
    // gives substr(7, 5), "shell". Names without a bar count as "host".
    counts[bar == std::string::npos ? "host" : name.substr(7, bar - 7)]++;
  }
  // The 24 host names and the 115 spread over the modules make up the 139 above; this table shows
  // which module changed when the total no longer fits.
  std::map<std::string, size_t> expected = {{"host", 24},     {"app", 8},   {"deep-link", 1},     {"event", 4},
                                            {"image", 5},     {"menu", 22}, {"notification", 17}, {"path", 8},
                                            {"resources", 1}, {"shell", 1}, {"tray", 12},         {"webview", 4},
                                            {"window", 32}};
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(manifests().size(), 16u);
  EXPECT_EQ(manifests().at("__app-acl__").permissions.size(), 48u);
  EXPECT_FALSE(manifests().at("__app-acl__").default_set.has_value());
  EXPECT_EQ(manifests().at("core:window").default_set->permissions.size(), 28u);
}

TEST(Permissions, HostCommandsAdmittedOnlyExactly) {
  ASSERT_EQ(host_commands().size(), 24u);
  for (const auto& c : host_commands()) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(admitted(c));
    std::string upper = c;
    for (auto& ch : upper) ch = char(toupper(ch));
    // Near misses of a real name must fail, so names are neither trimmed nor case-folded. The
    // variant without its last letter holds only while no host command equals another one cut
    // short by a letter.
    for (const std::string& v : {upper, c + " ", " " + c, c + "\t", c.substr(0, c.size() - 1), "plugin:" + c}) {
      auto r = check_access(acl(), v, main_local());
      ASSERT_FALSE(r.ok()) << v;
      EXPECT_EQ(r.error(), "Command " + v + " not allowed by ACL");
    }
  }
  auto r = check_access(acl(), "made_up_command", main_local());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command made_up_command not allowed by ACL");
}

TEST(Permissions, OtherWindowsAndRemotePagesAreRefused) {
  // The window label decides, with case and full length counting: an empty webview label passes
  // under "main", while "Main" fails even though its webview is "main". The last two rows have the
  // right labels but are not local, and that alone refuses them.
  struct Case {
    Caller caller;
    bool ok;
  } cases[] = {
      {{"main", "main", true, "http://tellvane.localhost/sala/x"}, true},
      {{"main", "", true, "http://tellvane.localhost/"}, true},
      {{"popup-1", "popup-1", true, "http://tellvane.localhost/popup.html"}, false},
      {{"Main", "main", true, "http://tellvane.localhost/"}, false},
      {{"mainx", "mainx", true, "http://tellvane.localhost/"}, false},
      {{"main", "main", false, "https://example.com/"}, false},
      {{"main", "main", false, "http://127.0.0.1:8080/"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.window + " " + c.caller.url);
    // Two host commands and two module operations, so both kinds of name go through the same
    // caller rules.
    for (const char* name : {"frontend_log", "open_external", "plugin:window|show", "plugin:event|listen"}) {
      auto r = check_access(acl(), name, c.caller);
      EXPECT_EQ(r.ok(), c.ok) << name;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not allowed by ACL");
      }
    }
  }
}

TEST(Permissions, ModuleOperations) {
  for (const char* name :
       {"plugin:window|set_focus", "plugin:window|show", "plugin:window|unminimize", "plugin:window|set_overlay_icon",
        "plugin:window|is_visible", "plugin:deep-link|get_current", "plugin:shell|spawn", "plugin:notification|notify",
        "plugin:app|version", "plugin:image|from_path", "plugin:event|unlisten", "plugin:path|join",
        "plugin:resources|close", "plugin:tray|set_tooltip", "plugin:menu|popup", "plugin:webview|webview_size"})
    EXPECT_TRUE(admitted(name)) << name;
  // The list mixes real-looking operations that were not granted with malformed names: a trailing
  // space, a capital in the module, an empty operation and a bare prefix.
  for (const char* name : {"plugin:window|hide",
                           "plugin:window|close",
                           "plugin:window|minimize",
                           "plugin:window|set_title",
                           "plugin:window|set_size",
                           "plugin:deep-link|register",
                           "plugin:deep-link|unregister",
                           "plugin:deep-link|is_registered",
                           "plugin:shell|execute",
                           "plugin:shell|open",
                           "plugin:shell|kill",
                           "plugin:shell|stdin_write",
                           "plugin:log|log",
                           "plugin:updater|check",
                           "plugin:updater|download",
                           "plugin:updater|install",
                           "plugin:updater|download_and_install",
                           "plugin:window|show ",
                           "plugin:Window|show",
                           "plugin:window|",
                           "plugin:"})
    EXPECT_FALSE(admitted(name)) << name;
}

TEST(Permissions, SpawnScopeAdmitsOnlyTheSidecarWithoutArguments) {
  // The grant holds only an id, and the scope itself sits in command_scopes. The at() calls throw
  // if the grant or the scope is gone, which fails the test.
  const auto& scope = acl().command_scopes.at(*acl().allowed.at("plugin:shell|spawn")[0].scope);
  using nlohmann::json;
  EXPECT_TRUE(spawn_allowed(scope, {{"program", "binaries/tellvane-sfu"}, {"sidecar", true}}));
  // An empty argument list counts the same as no list.
  EXPECT_TRUE(spawn_allowed(scope, {{"program", "binaries/tellvane-sfu"}, {"sidecar", true}, {"args", json::array()}}));
  EXPECT_FALSE(spawn_allowed(scope, {{"program", "binaries/tellvane-sfu"}, {"sidecar", true}, {"args", {"--x"}}}));
  EXPECT_FALSE(spawn_allowed(scope, {{"program", "binaries/tellvane-sfu"}, {"sidecar", true}, {"args", "--x"}}));
  // A missing sidecar flag is treated like false: the program name alone is not enough.
  EXPECT_FALSE(spawn_allowed(scope, {{"program", "binaries/tellvane-sfu"}}));
  EXPECT_FALSE(spawn_allowed(scope, {{"program", "binaries/tellvane-sfu"}, {"sidecar", false}}));
  EXPECT_FALSE(spawn_allowed(scope, {{"program", "/bin/sh"}, {"sidecar", true}}));
  // An array has no program field at all and must be refused, not throw.
  EXPECT_FALSE(spawn_allowed(scope, json::array()));
}

TEST(Permissions, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {{"main", "main", true},       {"main", "main2", false}, {"main", "", false},
               {"m*", "main", true},         {"*", "", true},          {"ma?n", "main", true},
               {"*-popup", "a-popup", true}, {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}};
  for (const auto& c : cases)
    EXPECT_EQ(LabelPattern::parse(c.pattern).value().matches(c.label), c.match) << c.pattern << " " << c.label;
  // An empty pattern is a parse error, not a pattern that matches nothing.
  EXPECT_FALSE(LabelPattern::parse("").ok());
}
