// The StatusNotifierItem tray against a fake tray host on a private bus: registration, tooltip
// and icon read back, a left click shows the window, the menu's quit runs the handshake.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "platform/linux/sni.h"
#include "shell/log.h"
#include "support/dbus_session.h"
#include "support/glib_pump.h"
#include "support/sni_watcher.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "shell/tray.h"

namespace {

using namespace tv;
using test::FakeWatcher;
using test::pump;

// A window that starts hidden and counts how often it is shown. The count is atomic because the
// host thread polls it while the app's thread calls show; visible is touched only through these
// methods.
struct HiddenWindow : tray::WindowOps {
  std::atomic<int> shows{0};
  bool visible = false;
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_visible() override { return visible; }
  Result<void> hide() override { return {}; }
  Result<void> show() override {
    ++shows;
    visible = true;
    return {};
  }
  Result<void> unminimize() override { return {}; }
  Result<void> minimize() override { return {}; }
  Result<void> set_focus() override { return {}; }
};

// Whether a tray host shows the icon, on a private bus: none at first; a watcher that comes
// (the protocol a tray host speaks); the watcher gone; a watcher that says it has no host.
TEST(TraySni, ShownOnlyWhileATrayHostIsThere) {
  test::DbusSession bus(false);
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.export_env();
  GMainContext* ctx = g_main_context_new();
  std::vector<bool> changes;
  tray::TrayDescription d;
  d.tooltip = "Tellvane";
  // Records each change in order, for the check of the whole sequence at the end.
  d.on_shown = [&](bool shown) { changes.push_back(shown); };
  auto t = tray::make_sni_tray(std::move(d), ctx);
  ASSERT_TRUE(t) << t.error();
  auto& item = *t.value();
  pump(
      ctx, [] { return false; }, std::chrono::milliseconds(500));  // nothing to find: stays unshown
  EXPECT_FALSE(item.shown());
  {
    // The watcher lives only in this block; its end is what takes the tray host off the bus, and
    // the item has to notice that by itself.
    FakeWatcher watcher;
    ASSERT_TRUE(pump(ctx, [&] { return item.shown(); }));
    EXPECT_FALSE(watcher.item().empty());
  }
  ASSERT_TRUE(pump(ctx, [&] { return !item.shown(); }));
  {
    FakeWatcher with_host(true);
    ASSERT_TRUE(pump(ctx, [&] { return item.shown(); }));
  }
  ASSERT_TRUE(pump(ctx, [&] { return !item.shown(); }));
  {
    FakeWatcher hostless(false);
    // The item registers here too, so registration alone must not count as shown. The 500 ms that
    // follow give a wrong change time to appear.
    ASSERT_TRUE(pump(ctx, [&] { return !hostless.item().empty(); }));
    pump(
        ctx, [] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(item.shown());
  }
  // One true and one false for each of the first two watchers. The wait without a watcher and the
  // watcher without a host add nothing.
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
  t.value().reset();
  // Runs what the closed tray left pending on the context before the last reference goes.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_unref(ctx);
}

// The app runs on this thread, and a second thread plays the tray host. The host thread goes
// through tooltip, badge, menu, click and quit in order, and stops at the first step that fails
// with a reason in failure. The quit at the end is what makes run return.
TEST(TraySni, FakeHostReadsBackAndClicks) {
  test::DbusSession bus(false);
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.export_env();
  test::TempDir logs("tv-sni-log");
  log::Options lo;
  lo.logs_dir = logs.path();
  lo.to_stdout = false;
  ASSERT_TRUE(log::init(lo).ok());
  // On the bus before the tray is built, so the item finds it at its first attempt.
  FakeWatcher watcher;

  // The icon: 32x32, opaque RGB (10, 20, 30).
  tray::Image icon{32, 32, {}};
  // Adds 1024 pixels of 4 bytes, 4096 in all, the size the pixmap is compared with below.
  for (int i = 0; i < 32 * 32; ++i) icon.rgba.insert(icon.rgba.end(), {10, 20, 30, 255});
  auto win = std::make_shared<HiddenWindow>();
  // Takes the place of the handshake's timed wait: the time passed in is ignored and the wait ends
  // when the host thread sets released, or after 10 s. The path without an answer is thus reached
  // without sitting out the real delay.
  std::atomic<bool> released{false};
  tray::QuitHandshake quit(
      [&](std::chrono::nanoseconds) { test::wait_until([&] { return released.load(); }, std::chrono::seconds(10)); });
  auto app = shell::Builder().build().value();
  // The test keeps its own reference to the window, so the host thread can read the count of
  // shows.
  app->manage(std::make_shared<tray::MainWindow>(tray::MainWindow{win}));
  std::atomic<int> quit_events{0};
  app->listen("quit-requested", [&](const shell::ojson&) { ++quit_events; });

  // Written either here, when the tray cannot be built and no host thread exists, or by the host
  // thread; read only after the join.
  std::string failure;
  std::thread host;
  int code = app->run([&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind != shell::RunEventKind::Ready) return;
    auto r = tray::build_tray(
        a,
        [](tray::TrayDescription d) { return tray::make_sni_tray(std::move(d), g_main_context_get_thread_default()); },
        "Tellvane", icon, quit);
    if (!r) {
      failure = r.error();
      a.exit(1);
      return;
    }
    // A separate thread, because the host's calls wait for replies that the app's loop has to
    // send. Made from this handler they would block that very loop.
    host = std::thread([&] {
      // Stores the reason first and then ends the app with code 1. It does not stop the thread, so
      // each caller returns along with it.
      auto fail = [&](std::string why) {
        failure = why;
        a.exit(1);
      };
      if (!test::wait_until([&] { return !watcher.item().empty(); }, std::chrono::seconds(10)))
        return fail("no registration");
      GVariant* tip = watcher.get(tray::kItemPath, "org.kde.StatusNotifierItem", "ToolTip");
      if (!tip) return fail("no ToolTip");
      const gchar* title = nullptr;
      // The title is the third field and points into tip, so it is copied before tip is released.
      g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
      std::string t = title;
      g_variant_unref(tip);
      if (t != "Tellvane") return fail("tooltip " + t);

      // The badge, set from the main thread as a command would.
      std::atomic<bool> set{false};
      // The badge is set on the app's thread, and set is raised after it. Waiting for set keeps
      // the next read from seeing the old tooltip, and keeps the local alive while the posted code
      // refers to it.
      a.post([&] {
        tray::set_tray_badge(a, "#f2555a", 3);
        set = true;
      });
      test::wait_until([&] { return set.load(); }, std::chrono::seconds(5));
      tip = watcher.get(tray::kItemPath, "org.kde.StatusNotifierItem", "ToolTip");
      g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
      t = title;
      g_variant_unref(tip);
      if (t != "Tellvane (3)") return fail("badge tooltip " + t);
      GVariant* pix = watcher.get(tray::kItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
      if (!pix || g_variant_n_children(pix) != 1) return fail("no pixmap");
      gint32 w, h;
      GVariant* bytes;
      // Takes a reference of its own on the bytes, released separately from pix.
      g_variant_get_child(pix, 0, "(ii@ay)", &w, &h, &bytes);
      gsize n = 0;
      auto* p = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      size_t red = 0, plain = 0;
      for (size_t i = 0; i + 3 < n; i += 4) {
        // The item sends alpha first, then red, green and blue, while the icon was given as RGBA.
        // The badge colour #f2555a is thus 255, 242, 85, 90, and the icon's own pixel 255, 10, 20,
        // 30.
        if (p[i] == 255 && p[i + 1] == 242 && p[i + 2] == 85 && p[i + 3] == 90) ++red;
        if (p[i] == 255 && p[i + 1] == 10 && p[i + 2] == 20 && p[i + 3] == 30) ++plain;
      }
      g_variant_unref(bytes);
      g_variant_unref(pix);
      // 220 badge pixels and 804 untouched ones make up all 1024, so no pixel may have a blended
      // colour, as a smoothed edge would give.
      if (w != 32 || h != 32 || n != 4096 || red != 220 || plain != 1024 - 220)
        return fail("pixmap " + std::to_string(red) + " " + std::to_string(plain));

      // The menu: labels as the page set them.
      std::atomic<bool> relabelled{false};
      a.post([&] {
        tray::set_tray_labels("Open Tellvane", "Quit");
        relabelled = true;
      });
      test::wait_until([&] { return relabelled.load(); }, std::chrono::seconds(5));
      // Asks for the root item 0 with all its levels (-1); the empty name list means every
      // property.
      GVariant* layout = watcher.call(tray::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
      if (!layout) return fail("no layout");
      gchar* printed = g_variant_print(layout, FALSE);
      std::string lt = printed;
      g_free(printed);
      g_variant_unref(layout);
      // The printed text puts strings in single quotes, so searching with the quotes matches a
      // whole label and not part of a longer one.
      if (lt.find("'Open Tellvane'") == std::string::npos || lt.find("'Quit'") == std::string::npos ||
          lt.find("'separator'") == std::string::npos)
        return fail("layout " + lt);

      // Left click (the host's Activate).
      GVariant* r =
          watcher.call(tray::kItemPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), nullptr);
      if (r) g_variant_unref(r);
      // The click arrives over the bus and the window is shown on the app's thread, so the count
      // is polled.
      if (!test::wait_until([&] { return win->shows.load() == 1; }, std::chrono::seconds(5))) return fail("no show");

      // Menu quit: the handshake, then the watchdog without an ack.
      r = watcher.call(tray::kMenuPath, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", tray::kMenuQuitId, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (r) g_variant_unref(r);
      if (!test::wait_until([&] { return quit_events.load() == 1; }, std::chrono::seconds(5)))
        return fail("no quit-requested");
      // Set only after the page's event was seen, so the event comes before the wait runs out.
      // Nobody answers it, and the handshake then ends the app by itself.
      released = true;
    });
  });
  // There is no thread to join if the tray was never built. The join also has to come before
  // failure is read.
  if (host.joinable()) host.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(code, 0);
  // The log shows which path was taken: the window reopened by the click, the quit asked for from
  // the tray, and the exit without the page's answer. An exit code of 0 alone would not tell them
  // apart.
  std::string text = test::read_file(logs / "Tellvane.log");
  EXPECT_NE(text.find("Janela reaberta (clique na bandeja)"), std::string::npos) << text;
  EXPECT_NE(text.find("Sair pedido pela bandeja"), std::string::npos) << text;
  EXPECT_NE(text.find("A página não respondeu ao Sair em 3s; saindo assim mesmo"), std::string::npos) << text;
  app.reset();
  log::shutdown();
}

}  // namespace
