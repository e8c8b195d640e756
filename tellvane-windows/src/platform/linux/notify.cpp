/*
 * Shows desktop notifications over the session D-Bus and tells the application which page's
 * notification was clicked. open() makes a private connection and subscribes to the click signal;
 * notify() sends its call without waiting, and a successful reply stores the id the server chose
 * next to the page's id. A later click carries that server id, which the map turns back into the
 * page for the click handler. Both callbacks run on the GMainContext given to open(), so that
 * context must be iterated for ids to be stored and clicks to arrive.
 */
#include "platform/notify.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

namespace tv::notify {

struct Notifier::Impl {
  GDBusConnection* conn = nullptr;
  GMainContext* ctx = nullptr;
  guint sub = 0;
  Clicked on_click;
  std::mutex mu;
  std::map<uint32_t, int64_t> by_server_id;  // server id -> the page's id
  // Reply callbacks hold this weakly: once it has expired, a late reply leaves the mutex and the
  // map alone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    *alive = false;
    // The handler has this Impl as a raw pointer, so it is unsubscribed first, while the
    // connection still exists.
    if (sub) g_dbus_connection_signal_unsubscribe(conn, sub);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (ctx) g_main_context_unref(ctx);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                        gpointer self) {
    auto* d = static_cast<Impl*>(self);
    if (std::string(name) != "ActionInvoked") return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (std::string(action) != "default") return;
    int64_t page = 0;
    {
      std::lock_guard lk(d->mu);
      auto it = d->by_server_id.find(id);
      // An id that is not in the map belongs to no stored notification of ours, so it is ignored.
      if (it == d->by_server_id.end()) return;
      page = it->second;
    }
    // Called with the mutex released: a handler that iterates the context may dispatch a reply,
    // which locks it again.
    if (d->on_click) d->on_click(page);
  }
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Notifier::~Notifier() = default;

Result<std::shared_ptr<Notifier>> Notifier::open(GMainContext* context, Clicked on_click) {
  auto d = std::make_unique<Impl>();
  d->ctx = g_main_context_ref(context);
  d->on_click = std::move(on_click);
  GError* e = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!addr) {
    std::string m = e->message;
    g_error_free(e);
    return err(m);
  }
  // GDBus delivers signals on the context that is the thread's default at subscription. The pop
  // comes before the failure check, so both outcomes restore the previous default.
  g_main_context_push_thread_default(context);
  d->conn = g_dbus_connection_new_for_address_sync(addr,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &e);
  g_free(addr);
  if (d->conn)
    d->sub = g_dbus_connection_signal_subscribe(d->conn, nullptr, "org.freedesktop.Notifications", "ActionInvoked",
                                                "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                &Impl::on_signal, d.get(), nullptr);
  g_main_context_pop_thread_default(context);
  if (!d->conn) {
    std::string m = e->message;
    g_error_free(e);
    return err(m);
  }
  return std::shared_ptr<Notifier>(new Notifier(std::move(d)));
}

namespace {
struct Pending {
  Notifier* owner;
  std::weak_ptr<bool> alive;
  std::mutex* mu;
  std::map<uint32_t, int64_t>* map;
  int64_t page;
};
}  // namespace

// Example: notify(42, ...) answered with server id 7 stores 7 -> 42; ActionInvoked(7, "default")
// then calls on_click(42).
void Notifier::notify(int64_t page_id, const std::string& title, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are pairs of key and label; on_signal accepts this key only, so the two must stay the
  // same.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Abrir");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Owned by the reply's callback, which always runs (with an error when cancelled).
  Pending* p =
      std::make_unique<Pending>(Pending{this, impl_->alive, &impl_->mu, &impl_->by_server_id, page_id}).release();
  g_main_context_push_thread_default(impl_->ctx);
  g_dbus_connection_call(
      impl_->conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", g_variant_new("(susssasa{sv}i)", "Tellvane", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer ud) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(ud));
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        if (!r) return;
        guint32 id = 0;
        g_variant_get(r, "(u)", &id);
        g_variant_unref(r);
        if (pending->alive.expired()) return;
        std::lock_guard lk(*pending->mu);
        (*pending->map)[id] = pending->page;
      },
      p);
  g_main_context_pop_thread_default(impl_->ctx);
}

}  // namespace tv::notify
