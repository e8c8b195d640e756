/*
 * Keeps credential blobs in the desktop's Secret Service through libsecret's blocking calls.
 * Opening connects to the session bus, opens a service object and hands it to a store that owns
 * it. Reading, writing, removing and the metadata lookup all go through one search by the target
 * attribute, which reports a locked item as a failure instead of asking for it to be unlocked.
 * Small owner structs release the GLib objects on every return path, and D-Bus errors are sorted
 * into missing storage access and other platform failures.
 */
#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>

namespace tv::credentials {

namespace {

// SECRET_SCHEMA_DONT_MATCH_NAME makes searches compare attributes alone, so an item stored under
// another schema name is found too. The null name ends the attribute list. The object is static
// because its address is handed out.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.quorvenhallet.tellvane.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"alias", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Owns the error a GLib call writes through &e. GLib expects that pointer to be null on entry, so
// an instance may be passed to a further call only while the earlier ones have succeeded.
struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

// The table frees its keys and values with g_free, which is why put hands it g_strdup copies;
// putting a key again replaces and frees the old value.
struct Attrs {
  GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attrs() { g_hash_table_unref(h); }
  void put(const char* k, const std::string& v) { g_hash_table_insert(h, g_strdup(k), g_strdup(v.c_str())); }
};

// Drops the list and its reference on each item, so an item that must outlive the search needs a
// reference of its own.
struct ItemList {
  GList* l = nullptr;
  ~ItemList() { g_list_free_full(l, g_object_unref); }
};

template <class T>
struct GObj {
  T* p = nullptr;
  ~GObj() {
    if (p) g_object_unref(p);
  }
};

// A locked, absent or refusing service becomes NoStorageAccess; anything else, such as a D-Bus
// timeout, becomes PlatformFailure. Callers can thus tell an unreachable keyring from a failed
// operation.
Failure dbus_failure(const GErrorPtr& e) {
  if (e.e && (g_error_matches(e.e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
              g_error_matches(e.e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
              g_error_matches(e.e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
              g_error_matches(e.e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)))
    return no_storage_access("Secret Service: " + e.text());
  return platform_failure("Secret Service: " + e.text());
}

class SecretServiceStore final : public BlobStore {
 public:
  // Takes over the caller's reference without adding one; the destructor gives it back.
  explicit SecretServiceStore(SecretService* s) : service_(s) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  std::variant<SecretBytes, Failure> read(const std::string& target) override {
    GObj<SecretItem> item;
    // The secret has to be loaded by the search, because secret_item_get_secret only returns what
    // is already loaded and gives null otherwise.
    if (auto f = find(target, true, item)) return *f;
    if (!item.p) return no_entry();
    SecretValue* v = secret_item_get_secret(item.p);
    if (!v) return platform_failure("Secret Service: the item's secret could not be loaded");
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    // Copied by length, since UTF-16 text holds zero bytes; the copy must be made before the
    // unref, as data belongs to v.
    SecretBytes out(
        std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len));
    secret_value_unref(v);  // libsecret keeps secrets in wiped memory
    return out;
  }

  std::optional<Existing> existing(const std::string& target) override {
    GObj<SecretItem> item;
    // A failed search looks the same as no item here. The error is not lost to set_password,
    // because write repeats the search and returns the failure.
    if (find(target, false, item) || !item.p) return std::nullopt;
    Existing e;
    GHashTable* a = secret_item_get_attributes(item.p);
    if (a) {
      if (auto* u = static_cast<const char*>(g_hash_table_lookup(a, "username"))) e.user = u;
      if (auto* al = static_cast<const char*>(g_hash_table_lookup(a, "alias"))) e.alias = al;
      g_hash_table_unref(a);
    }
    // The item's label doubles as the comment; write puts it back, or uses the target as label
    // when the comment is empty.
    if (gchar* label = secret_item_get_label(item.p)) {
      e.comment = label;
      g_free(label);
    }
    return e;
  }

  std::optional<Failure> write(const std::string& target, const std::string& service, const Existing& meta,
                               const std::vector<uint8_t>& blob) override {
    // Both lock checks come before the secret value is created: first the collection a new item
    // would go to, then any existing item of this target, which may lie in another collection. The
    // item found is not used further.
    if (auto f = default_collection_locked()) return f;
    GObj<SecretItem> old;
    if (auto f = find(target, false, old)) return f;
    Attrs attrs;
    attrs.put("target", target);
    attrs.put("service", service);
    attrs.put("username", meta.user);
    // An alias is left out when empty, so the item carries no blank attribute. The service
    // replaces an item whose attributes are the same, which is why the old user and alias are
    // passed back in.
    if (!meta.alias.empty()) attrs.put("alias", meta.alias);
    SecretValue* v =
        secret_value_new(reinterpret_cast<const gchar*>(blob.data()), gssize(blob.size()), "application/octet-stream");
    std::string label = meta.comment.empty() ? target : meta.comment;
    GErrorPtr e;
    gboolean ok = secret_service_store_sync(service_, schema(), attrs.h, SECRET_COLLECTION_DEFAULT, label.c_str(), v,
                                            nullptr, &e.e);
    secret_value_unref(v);
    if (!ok) return dbus_failure(e);
    return std::nullopt;
  }

  std::optional<Failure> remove(const std::string& target) override {
    GObj<SecretItem> item;
    if (auto f = find(target, false, item)) return f;
    if (!item.p) return no_entry();
    GErrorPtr e;
    if (!secret_item_delete_sync(item.p, nullptr, &e.e)) return dbus_failure(e);
    return std::nullopt;
  }

 private:
  // The item of `target` (none: item stays empty); a locked one is no storage access.
  std::optional<Failure> find(const std::string& target, bool load_secret, GObj<SecretItem>& out) {
    Attrs attrs;
    attrs.put("target", target);
    GErrorPtr e;
    // Without SECRET_SEARCH_UNLOCK, locked items are returned still locked and no prompt appears.
    // Secrets are loaded only for read; the other callers need just the item.
    int flags = SECRET_SEARCH_ALL | (load_secret ? SECRET_SEARCH_LOAD_SECRETS : 0);
    ItemList items;
    items.l = secret_service_search_sync(service_, schema(), attrs.h, SecretSearchFlags(flags), nullptr, &e.e);
    if (e.e) return dbus_failure(e);
    for (GList* i = items.l; i; i = i->next) {
      auto* item = SECRET_ITEM(i->data);
      if (secret_item_get_locked(item))
        return no_storage_access("Secret Service: the credential's collection is locked");
      // The extra reference keeps the item alive once the list is freed. out must arrive empty, as
      // its pointer is overwritten without a release.
      out.p = SECRET_ITEM(g_object_ref(item));
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<Failure> default_collection_locked() {
    GErrorPtr e;
    GObj<SecretCollection> c;
    // SECRET_COLLECTION_NONE skips loading the collection's items, as only its lock state matters.
    // A null result without an error means no default collection is set, and that does not stop
    // the write.
    c.p = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e.e);
    if (e.e) return dbus_failure(e);
    if (c.p && secret_collection_get_locked(c.p))
      return no_storage_access("Secret Service: the default collection is locked");
    return std::nullopt;
  }

  SecretService* service_;
};

}  // namespace

Result<std::shared_ptr<BlobStore>> open_secret_service() {
  GErrorPtr e;
  // A private service object, so nothing is shared with other users of libsecret.
  SecretService* s = nullptr;
  GObj<GDBusConnection> bus;
  bus.p = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e.e);
  if (!bus.p) return err(e.text());
  // The session for passing secrets is set up here, so a failure shows on opening and not at the
  // first read. e can be reused because a bus failure has already returned.
  s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e.e);
  if (!s) return err(e.text());
  return std::shared_ptr<BlobStore>(std::make_shared<SecretServiceStore>(s));
}

Result<std::shared_ptr<BlobStore>> open_system_store() { return open_secret_service(); }

}  // namespace tv::credentials
