// Toast notifications against a fake notification server on a private bus: the request's
// fields, and the default action's click coming back with the page's id.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/notify.h"
#include "support/dbus_session.h"
#include "support/glib_pump.h"
#include "support/process.h"

namespace {

// Runs on a thread and main context of its own, so it can answer while the test thread is busy or
// blocked. The three strings are written on that thread and read by the test, both under mu; conn
// is set before up turns true and is used by the test thread only after that.
struct FakeServer {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::thread thread;
  std::mutex mu;
  std::string summary, body, actions;
  std::atomic<bool> up{false};
  FakeServer() {
    thread = std::thread([this] {
      // GDBus delivers the calls of a registered object to the context that was the thread's
      // default at registration. Without this push they would go to the global default context,
      // which this thread's loop does not run.
      g_main_context_push_thread_default(ctx);
      gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // A connection of its own instead of the shared one from g_bus_get, so the server and the
      // client under test are two separate peers on the bus.
      conn =
          g_dbus_connection_new_for_address_sync(addr,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
      g_free(addr);
      info = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
          "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
          "</method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vt = {&FakeServer::call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vt, this, nullptr,
                                        nullptr);
      // The name is asked for after the object is registered: whoever finds the name on the bus
      // also finds an object that answers.
      GVariant* r =
          g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      up = true;
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
    // The constructor returns once the name has been requested, or after 10 s at the latest, so a
    // test can open its client right away.
    tv::test::wait_until([&] { return up.load(); }, std::chrono::seconds(10));
  }
  // The loop ends and the thread is joined before anything is released, since the thread uses the
  // connection and the context until then.
  ~FakeServer() {
    g_main_loop_quit(loop);
    thread.join();
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }
  // Runs on the server's thread for the Notify method, the only one the interface declares.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<FakeServer*>(self);
    const gchar *app, *icon, *sum, *bod;
    guint32 replaces;
    GVariantIter* acts;
    // With &s the strings point into params and are copied below before the call ends. The action
    // list comes as an iterator that has to be freed; the hints and the timeout are skipped with
    // null.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &sum, &bod, &acts, nullptr, nullptr);
    std::string a;
    const gchar* one;
    while (g_variant_iter_loop(acts, "&s", &one)) a += std::string(one) + ",";
    g_variant_iter_free(acts);
    {
      std::lock_guard lk(s->mu);
      s->summary = sum;
      s->body = bod;
      s->actions = a;
    }
    // The server's id, 77, differs on purpose from the page's id, 5: a client that passed the
    // server's id on would be noticed.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 77u));
  }
  // Sent without a destination, so every subscriber gets it, and flushed so the signal has left
  // when this returns.
  void click(const char* action) {
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", 77u, action), nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }
};

TEST(Notifications, RequestAndClickWithThePagesId) {
  tv::test::DbusSession bus(false);
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.export_env();
  // Comes after export_env because the server's thread looks up the session bus address from the
  // environment.
  FakeServer server;
  GMainContext* ctx = g_main_context_new();
  // Has no lock: the callback is expected to run only while this thread pumps ctx.
  std::vector<int64_t> clicks;
  auto n = tv::notify::Notifier::open(ctx, [&](int64_t id) { clicks.push_back(id); });
  ASSERT_TRUE(n) << n.error();
  n.value()->notify(5, "Nova mensagem", "Ana: oi");
  auto pump = [&](const std::function<bool()>& pred) { return tv::test::pump(ctx, pred); };
  // The reply with the server's id has arrived once a click maps to the page's id.
  ASSERT_TRUE(pump([&] {
    std::lock_guard lk(server.mu);
    return !server.summary.empty();
  }));
  {
    std::lock_guard lk(server.mu);
    EXPECT_EQ(server.summary, "Nova mensagem");
    EXPECT_EQ(server.body, "Ana: oi");
    EXPECT_EQ(server.actions, "default,Abrir,");
  }
  // Let the reply carrying the server's id arrive before the clicks.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // The predicate is just a deadline: ctx keeps running for 300 ms whatever arrives.
  pump([&] { return std::chrono::steady_clock::now() > until; });
  // Signals of one connection arrive in order, so once the click on "default" has come back, this
  // one has been handled too. A list of exactly one 5 then shows that it was ignored.
  server.click("other");
  server.click("default");
  EXPECT_TRUE(pump([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, std::vector<int64_t>{5});
  // The notifier goes before the context it was opened on.
  n.value().reset();
  g_main_context_unref(ctx);
}

}  // namespace
