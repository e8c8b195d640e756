/*
 * Turns a feed body into the release for one platform, or into an error that names the first
 * problem met. Checks run in a fixed order: the version, the notes, the platform entry, then its
 * url and signature. Both of those must be strings, but their content is not examined here, so an
 * empty or malformed one passes through to the caller.
 */
#include "update/feed.h"

#include "update/version_order.h"
#include "shell/version.h"
#include "util/json_strict.h"

namespace tv::update {

Result<FeedRelease> parse_feed(std::string_view body, std::string_view platform) {
  nlohmann::json doc;
  if (auto e = tv::json::parse_strict(body, doc)) return err("feed document unreadable: " + e->text());
  if (!doc.is_object()) return err("feed document unreadable: not an object");
  FeedRelease r;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) return err("feed document unreadable: missing `version`");
  r.version = v->get<std::string>();
  if (!Version::parse(r.version))
    return err("feed document unreadable: `version` is not a semantic version: " + r.version);
  // Absent and null notes both leave r.notes empty; a value of another type, such as a number,
  // rejects the whole feed.
  if (auto n = doc.find("notes"); n != doc.end() && !n->is_null()) {
    if (!n->is_string()) return err("feed document unreadable: `notes` is not a string");
    r.notes = n->get<std::string>();
  }
  auto p = doc.find("platforms");
  if (p == doc.end() || !p->is_object()) return err("feed document unreadable: missing `platforms`");
  auto e = p->find(std::string(platform));
  if (e == p->end()) return err("the feed names no installer for platform " + std::string(platform));
  if (!e->is_object()) return err("feed document unreadable: platform entry is not an object");
  auto url = e->find("url");
  auto sig = e->find("signature");
  if (url == e->end() || !url->is_string()) return err("feed document unreadable: missing `url`");
  if (sig == e->end() || !sig->is_string()) return err("feed document unreadable: missing `signature`");
  r.url = url->get<std::string>();
  r.signature = sig->get<std::string>();
  return r;
}

}  // namespace tv::update
