/*
 * Turns a fixed list of module operations into permission manifests, expands one fixed grant into
 * the invoke names it allows, and checks callers and spawn requests against the result. The
 * operation lists feed make_manifests(), whose output is built once and cached;
 * build_access_list() then follows references through it with resolve() and ties each name to the
 * window label "main". check_access() reads the finished list, looks at denials before grants, and
 * hands back pointers into that list, so the list must outlive them and stay unchanged. A returned
 * entry may carry a scope number, the key of the CommandScope that spawn_allowed() takes.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <set>

namespace tv::shell {

namespace {

using Ops = std::vector<std::string>;

// Operations of each module of the shell as the manifests name them. `granted` is what the
// grant in force lets the page call; `others` are the rest of the module's operations.
struct Module {
  std::string manifest;  // "core:window", "deep-link", ...
  // The invoke name uses this shorter form while references use `manifest`:
  // "core:window:allow-show" leads to "plugin:window|show".
  std::string plugin;    // "window", "deep-link", ... as in "plugin:window|show"
  Ops granted;
  // These still get allow- and deny- permissions, but enter a default set only where
  // make_manifests() handles the manifest by name.
  Ops others;
};

// Operations are spelled with underscores here, as in the invoke names; only the permission
// identifiers are dashed. Moving an operation of a core module into `granted` widens what the page
// may call, because "core:default" pulls in each core module's default set.
const std::vector<Module>& modules() {
  static const std::vector<Module> m = {
      {"core:app",
       "app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"},
       {"app_show", "app_hide", "default_window_icon", "set_app_theme", "fetch_data_store_identifiers",
        "remove_data_store", "set_dock_visibility"}},
      {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       "menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"core:path",
       "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"core:resources", "resources", {"close"}, {}},
      {"core:tray",
       "tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"create_webview", "create_webview_window", "print", "reparent", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "clear_all_browsing_data",
        "set_webview_background_color", "webview_hide", "webview_show"}},
      {"core:window",
       "window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "set_overlay_icon",
        "show",
        "theme",
        "title",
        "unminimize"},
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize"}},
      {"deep-link", "deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
      {"log", "log", {}, {"log"}},
      {"notification",
       "notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
       {}},
      {"shell", "shell", {"spawn"}, {"execute", "kill", "open", "stdin_write"}},
      {"updater", "updater", {}, {"check", "download", "install", "download_and_install"}},
  };
  return m;
}

// Used for identifiers only: "set_focus" gives "allow-set-focus", while the allowed name keeps its
// underscore. Dashing the invoke name as well would make the lookup in check_access() miss.
std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Each operation yields two permissions, one with the invoke name in `allow` and one with it in
// `deny`. The default set decides which of them a "<manifest>:default" reference brings in.
std::map<std::string, PermissionManifest> make_manifests() {
  std::map<std::string, PermissionManifest> out;
  PermissionManifest app;
  for (const auto& c : host_commands()) {
    // Host commands are invoked by their bare name, without the "plugin:" prefix that module
    // operations get below.
    app.permissions["allow-" + dashed(c)] = {"allow-" + dashed(c), {c}, {}};
    app.permissions["deny-" + dashed(c)] = {"deny-" + dashed(c), {}, {c}};
  }
  // This manifest gets no default set, so a bare reference "default" resolves to nothing and each
  // host command has to be granted by its own identifier.
  out["__app-acl__"] = std::move(app);

  // Granted operations that are kept out of the default set of core:window. build_access_list()
  // names them one by one, so the two lists have to change together: a name added only here would
  // drop out of the grant.
  const std::set<std::string> window_extra = {"set_focus", "set_overlay_icon", "show", "unminimize"};
  for (const auto& m : modules()) {
    PermissionManifest man;
    Ops all = m.granted;
    all.insert(all.end(), m.others.begin(), m.others.end());
    for (const auto& op : all) {
      std::string name = "plugin:" + m.plugin + "|" + op;
      man.permissions["allow-" + dashed(op)] = {"allow-" + dashed(op), {name}, {}};
      man.permissions["deny-" + dashed(op)] = {"deny-" + dashed(op), {}, {name}};
    }
    PermissionSet def;
    if (m.manifest == "core:window") {
      for (const auto& op : m.granted)
        if (!window_extra.count(op)) def.permissions.push_back("allow-" + dashed(op));
    } else if (m.manifest == "shell") {
      // `open`, like the operations in the log and updater sets below, comes from `others`. The
      // grant in build_access_list() refers to none of these three default sets, so they add no
      // invoke names to it.
      def.permissions = {"allow-open"};
    } else if (m.manifest == "log") {
      def.permissions = {"allow-log"};
    } else if (m.manifest == "updater") {
      def.permissions = {"allow-check", "allow-download", "allow-install", "allow-download-and-install"};
    } else {
      // The general case: the default set is the granted list, so "deep-link:default" allows just
      // "plugin:deep-link|get_current".
      for (const auto& op : m.granted) def.permissions.push_back("allow-" + dashed(op));
    }
    man.default_set = std::move(def);
    out[m.manifest] = std::move(man);
  }
  PermissionManifest core;
  // An umbrella manifest with no permissions of its own. Its entries contain a colon, which makes
  // resolve() treat them as full references instead of prefixing them with "core:".
  core.default_set = PermissionSet{
      "default",
      "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  out["core"] = std::move(core);
  return out;
}

// Expands a permission reference ("manifest:identifier", or a bare identifier of the host's
// own manifest) into the invoke names it allows.
void resolve(const std::map<std::string, PermissionManifest>& all, const std::string& ref,
             std::vector<std::string>& names) {
  // Without a colon the reference stays whole and is looked up among the host's own commands.
  std::string manifest = "__app-acl__", id = ref;
  // The split is at the last colon because manifest names contain colons too:
  // "core:window:allow-show" gives "core:window" and "allow-show". Splitting at the first would
  // look for a manifest "core" with the identifier "window:allow-show".
  if (auto c = ref.rfind(':'); c != std::string::npos) {
    manifest = ref.substr(0, c);
    id = ref.substr(c + 1);
  }
  auto m = all.find(manifest);
  // An unknown manifest, like an unknown identifier below, adds no names and raises no error, so a
  // misspelt reference shows up only as a refused command.
  if (m == all.end()) return;
  if (id == "default" && m->second.default_set) {
    for (const auto& p : m->second.default_set->permissions) {
      // Sets may nest: "core:default" leads to "core:window:default", which leads to
      // "core:window:allow-title". Nothing tracks visited sets, so a set must not lead back to
      // itself.
      if (p.find(':') != std::string::npos) resolve(all, p, names);
      else resolve(all, manifest + ":" + p, names);
    }
    return;
  }
  auto p = m->second.permissions.find(id);
  if (p == m->second.permissions.end()) return;
  // Only `allow` is copied, so a deny- reference contributes nothing. Names may repeat across
  // references; the caller drops the repeats.
  names.insert(names.end(), p->second.allow.begin(), p->second.allow.end());
}

}  // namespace

// Adding a name here also grants it to the main window, because build_access_list() takes an
// allow- permission for each entry.
const std::vector<std::string>& host_commands() {
  static const std::vector<std::string> names = {"app_quit",
                                                 "frontend_log",
                                                 "get_audio_ws_info",
                                                 "list_audio_sessions",
                                                 "open_external",
                                                 "quit_ack",
                                                 "report_problem",
                                                 "session_clear",
                                                 "session_get",
                                                 "session_set",
                                                 "set_channel",
                                                 "set_log_context",
                                                 "set_tray_badge",
                                                 "set_tray_labels",
                                                 "sfu_consumer_candidate",
                                                 "sfu_producer_candidate",
                                                 "sfu_start_consumer",
                                                 "sfu_start_producer",
                                                 "sfu_stop_consumer",
                                                 "sfu_stop_producer",
                                                 "take_first_run",
                                                 "take_last_panic",
                                                 "update_install",
                                                 "update_status"};
  return names;
}

// Built on the first call and then shared; initialisation of a function-local static is
// thread-safe, and the reference stays valid until the process exits.
const std::map<std::string, PermissionManifest>& manifests() {
  static const auto m = make_manifests();
  return m;
}

// Empty text is the only input refused. Wildcards are kept as plain text and given their meaning
// in matches().
Result<LabelPattern> LabelPattern::parse(std::string_view text) {
  if (text.empty()) return err("empty label pattern");
  LabelPattern p;
  p.text_ = std::string(text);
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  // Iterative glob match with backtracking on the last '*'.
  std::string_view pat = text_;
  // `star` is the position of the last '*' seen and `mark` the label position where the text after
  // it is currently tried. For "*in" against "main", the tries at 'm' and 'a' fail, the one at 2
  // matches 'i' and 'n', and both ends are reached.
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < label.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == label[s])) {
      ++p, ++s;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = s;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more byte of the label and the rest of the pattern
      // starts over. Earlier stars need no retry.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // Pattern text left over, other than trailing stars, means the label was too short.
  return p == pat.size();
}

// Gathers references, resolves them to invoke names, then gives each name one entry for local
// content in the window "main". `denied` stays empty, so refusals under this list come from a name
// that is absent or a caller that does not fit.
Result<AccessList> build_access_list() {
  const auto& all = manifests();
  std::vector<std::string> grant;
  for (const auto& c : host_commands()) grant.push_back("allow-" + dashed(c));
  grant.insert(grant.end(),
               {"core:default", "core:window:allow-set-focus", "core:window:allow-set-overlay-icon",
                "core:window:allow-show", "core:window:allow-unminimize", "deep-link:default", "notification:default"});
  std::vector<std::string> names;
  for (const auto& ref : grant) resolve(all, ref, names);

  // There is no wildcard in this pattern, so only the exact label matches.
  auto main = LabelPattern::parse("main");
  if (!main) return err(main.error());
  AccessList acl;
  for (const auto& n : names) {
    // A name reached through two references keeps a single entry.
    if (acl.allowed.count(n)) continue;
    // No web view patterns are set, so labels_admit() decides these entries by the window label
    // alone.
    acl.allowed[n].push_back(AccessEntry{true, "", {*main}, {}, std::nullopt});
  }
  // Process spawning: only the sidecar, as a sidecar, without arguments.
  std::vector<std::string> spawn;
  resolve(all, "shell:allow-spawn", spawn);
  // Assigned, not appended: if the grant above ever included spawn, its unscoped entry would be
  // replaced and would not sit beside the scoped one.
  for (const auto& n : spawn) acl.allowed[n] = {AccessEntry{true, "", {*main}, {}, 1}};
  // The key 1 must equal the scope number in the entry above. Leaving out "args" is what makes
  // spawn_allowed() refuse any request that carries arguments.
  acl.command_scopes[1].allow.push_back(nlohmann::json{{"name", "binaries/tellvane-sfu"}, {"sidecar", true}});
  return acl;
}

// One text serves a denied name, an unknown name and a caller that does not match, so the reply
// does not tell them apart.
std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

namespace {

bool origin_admits(const AccessEntry& e, const Caller& c) {
  // A local entry ignores its remote pattern. A remote entry needs a caller that is not local and
  // a pattern that parses, so one with an empty pattern admits nobody.
  if (e.local) return c.local;
  // Remote patterns: a trailing '*' matches any rest of the address.
  return LabelPattern::parse(e.remote_url_pattern).ok() && !c.local &&
         LabelPattern::parse(e.remote_url_pattern).value().matches(c.url);
}

// One matching label, of the web view or of the window, is enough. An entry without patterns in
// either list admits nobody.
bool labels_admit(const AccessEntry& e, const Caller& c) {
  for (const auto& p : e.webviews)
    if (p.matches(c.webview)) return true;
  for (const auto& p : e.windows)
    if (p.matches(c.window)) return true;
  return false;
}

}  // namespace

// On success the result holds at least one entry. The pointers lead into `acl`, so they dangle
// once it is destroyed or the vector for that name changes.
Result<std::vector<const AccessEntry*>> check_access(const AccessList& acl, std::string_view name,
                                                     const Caller& caller) {
  // Denials are tested by origin only: a denied entry blocks the name for each window and web view
  // of that origin, whatever labels it lists.
  if (auto d = acl.denied.find(name); d != acl.denied.end())
    for (const auto& e : d->second)
      if (origin_admits(e, caller)) return err(acl_refusal(name));
  auto a = acl.allowed.find(name);
  if (a == acl.allowed.end()) return err(acl_refusal(name));
  std::vector<const AccessEntry*> kept;
  for (const auto& e : a->second)
    if (origin_admits(e, caller) && labels_admit(e, caller)) kept.push_back(&e);
  if (kept.empty()) return err(acl_refusal(name));
  return kept;
}

// Deny rules come first, and a request that no rule matches is refused, so an empty scope admits
// nothing.
bool spawn_allowed(const CommandScope& scope, const nlohmann::json& request) {
  if (!request.is_object()) return false;
  auto field = [&](const nlohmann::json& j, const char* k) -> const nlohmann::json* {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  auto matches = [&](const nlohmann::json& rule) {
    const auto* rn = field(rule, "name");
    const auto* qn = field(request, "program");
    // The rule calls the program "name" and the request calls it "program"; both must be present
    // and equal.
    if (!rn || !qn || *rn != *qn) return false;
    const auto* rs = field(rule, "sidecar");
    const auto* qs = field(request, "sidecar");
    // A missing or non-boolean "sidecar" counts as false on either side, so a sidecar rule does
    // not admit the same program requested as an ordinary one.
    bool want = rs && rs->is_boolean() && rs->get<bool>();
    bool got = qs && qs->is_boolean() && qs->get<bool>();
    if (want != got) return false;
    const auto* ra = field(rule, "args");
    const auto* qa = field(request, "args");
    // Absent, null, an empty array and an empty string all count as no arguments.
    bool has_args = qa && !qa->is_null() && !(qa->is_array() && qa->empty()) &&
                    !(qa->is_string() && qa->get_ref<const std::string&>().empty());
    // For the rule made in build_access_list(), which has no "args", a request with "args": []
    // passes and one with "args": ["-v"] does not.
    if (!ra || (ra->is_boolean() && !ra->get<bool>())) return !has_args;
    if (ra->is_boolean()) return true;  // args: true admits any
    // A list in the rule must equal the request's list in content, order and length; a rule value
    // of another type matches nothing.
    return ra->is_array() && qa && *ra == *qa;
  };
  for (const auto& d : scope.deny)
    if (matches(d)) return false;
  for (const auto& a : scope.allow)
    if (matches(a)) return true;
  return false;
}

}  // namespace tv::shell
