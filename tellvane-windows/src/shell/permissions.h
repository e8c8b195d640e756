#pragma once
// The permission table compiled into the host: which invoke names the page may call, from
// which window and which origin. Built once at start and read without locks.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace tv::shell {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // invoke names
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier = "default";
  std::string description;
  std::vector<std::string> permissions;  // identifiers in the same manifest, or "manifest:set"
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
};

// Wildcard pattern over labels: '*' any run, '?' one byte; everything else literal.
class LabelPattern {
 public:
  static Result<LabelPattern> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct AccessEntry {
  bool local = true;               // local: only the host's own content
  std::string remote_url_pattern;  // for remote entries
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<int> scope;
};

struct CommandScope {
  std::vector<nlohmann::json> allow, deny;
};

struct AccessList {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed, denied;
  std::map<int, CommandScope> command_scopes;
  std::map<int, CommandScope> global_scopes;
  bool app_gate = true;  // host commands pass the same check as module operations
};

// Who is calling: labels of the window and web view, whether the page shows the host's own
// content (local) and its address.
struct Caller {
  std::string window;
  std::string webview;
  bool local = false;
  std::string url;
};

// The host command names, sorted: the command surface's 23 and `open_external`.
const std::vector<std::string>& host_commands();
// The 16 manifests of the host and the shell's modules.
const std::map<std::string, PermissionManifest>& manifests();
// The resolved grant in force.
Result<AccessList> build_access_list();

std::string acl_refusal(std::string_view name);  // "Command {} not allowed by ACL"

// The matching entries of `name` for `caller`, or the refusal text.
Result<std::vector<const AccessEntry*>> check_access(const AccessList& acl, std::string_view name,
                                                     const Caller& caller);

// The spawn scope check: a request admitted only when it names an allowed program as a sidecar
// with the allowed arguments (none when the scope gives no "args").
bool spawn_allowed(const CommandScope& scope, const nlohmann::json& request);

}  // namespace tv::shell
