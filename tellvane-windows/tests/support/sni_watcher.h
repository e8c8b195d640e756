/*
 * Runs a GLib loop on a second thread that takes the watcher's bus name and answers incoming
 * registrations, while the test thread queries the registered item over the same connection. The
 * constructor returns once the setup steps have run, so a test can start its item straight away.
 * The registration callback stores the item's bus name under a mutex, and get() and call() send to
 * that name, so both need a registration first. The variants they return belong to the caller.
 */
#pragma once
// A tray host's side of the StatusNotifierItem protocol, for tests on a private session bus:
// owns org.kde.StatusNotifierWatcher, records the item that registers, and reads the item's
// properties and calls its methods as a tray host does. Its own thread and context.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tv::test {

// The tray host's side: owns org.kde.StatusNotifierWatcher and records registrations; its
// own thread and context.
class FakeWatcher {
 public:
  // `host`: what its IsStatusNotifierHostRegistered says (nullopt: the watcher has no such property).
  explicit FakeWatcher(std::optional<bool> host = std::nullopt) : host_(host) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool up = false;
    thread_ = std::thread([&] {
      // GDBus delivers an exported object's callbacks to the context that is the thread default at
      // registration, so this push must come before the object is registered.
      g_main_context_push_thread_default(ctx_);
      GError* e = nullptr;
      gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
      // A connection of its own rather than the process-wide shared one, so that the destructor
      // can close it without cutting off other users of the session bus.
      conn_ =
          g_dbus_connection_new_for_address_sync(addr,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &e);
      g_free(addr);
      info_ = g_dbus_node_info_new_for_xml(host_ ? R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        </interface></node>)"
                                                 : R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        </interface></node>)",
                                           nullptr);
      static const GDBusInterfaceVTable vt = {&FakeWatcher::call, &FakeWatcher::property, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this, nullptr,
                                        nullptr);
      // The name is requested after the object is exported, so a client that sees the name appear
      // can register at once.
      GVariant* r =
          g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      {
        // Notified under the lock: the constructor's `cv` is gone once it has seen `up`.
        std::lock_guard lk(m);
        up = true;
        cv.notify_all();
      }
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return up; });
  }
  ~FakeWatcher() {
    // The thread uses the loop, the context and the connection, so it is stopped and joined before
    // they are released.
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::string item() {
    std::lock_guard lk(mu_);
    return item_;
  }
  // Reads one property, waiting up to 5 s. The reply is a tuple holding a variant; the inner value
  // is returned with its own reference, to be unreferenced by the caller. Null stands for any
  // failed call.
  GVariant* get(const std::string& path, const char* iface, const char* prop) {
    GVariant* r = g_dbus_connection_call_sync(conn_, item().c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", iface, prop), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  // Returns the whole reply tuple, or null on failure. A null `reply` leaves the reply type
  // unchecked, and a floating `args` is consumed.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* reply) {
    return g_dbus_connection_call_sync(conn_, item().c_str(), path, iface, method, args,
                                       reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       nullptr);
  }

 private:
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer self) {
    return g_variant_new_boolean(static_cast<FakeWatcher*>(self)->host_.value_or(true));
  }
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<FakeWatcher*>(self);
    const gchar* service;
    // The string is borrowed from `params`, so it is copied into item_ before the invocation is
    // answered.
    g_variant_get(params, "(&s)", &service);
    {
      std::lock_guard lk(w->mu_);
      w->item_ = service;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  std::optional<bool> host_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::string item_;
};

}  // namespace tv::test
