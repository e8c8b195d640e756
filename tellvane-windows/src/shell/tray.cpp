#include "shell/tray.h"

#include <cmath>
#include <thread>

#include "platform/notify.h"
#include "shell/config.h"
#include "shell/log.h"

namespace tv::tray {

namespace {

constexpr std::string_view kRoot = "tellvane_windows";
constexpr std::string_view kTray = "tellvane_windows::tray";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The menu items, process-wide: filled once by build_tray, never emptied.
struct MenuItems {
  std::mutex mu;
  std::shared_ptr<TrayBackend> tray;
};
MenuItems& menu_items() {
  static MenuItems m;
  return m;
}

std::atomic<bool> g_window_minimized{false};

}  // namespace

std::optional<std::array<uint8_t, 3>> parse_badge_color(const std::optional<std::string>& color) {
  if (!color || color->size() != 7 || (*color)[0] != '#') return std::nullopt;
  std::array<uint8_t, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    int hi = hex_digit((*color)[1 + 2 * i]), lo = hex_digit((*color)[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[i] = uint8_t(hi * 16 + lo);
  }
  return rgb;
}

Image paint_badge(const Image& icon, const std::array<uint8_t, 3>& rgb) {
  Image out = icon;
  const float w = float(icon.width), h = float(icon.height);
  const float r = std::min(w, h) * 0.26f;
  volatile float keep;  // every step in single precision
  for (uint32_t y = 0; y < icon.height; ++y) {
    for (uint32_t x = 0; x < icon.width; ++x) {
      float dy = (float(y) + 0.5f) + (r - h);
      float dx = (float(x) + 0.5f) + (r - w);
      float sq = dx * dx;
      keep = sq;
      sq = keep + dy * dy;
      float d = std::sqrt(sq);
      if (d <= r) {
        size_t at = (size_t(y) * icon.width + x) * 4;
        if (at + 3 >= out.rgba.size()) continue;
        out.rgba[at] = rgb[0];
        out.rgba[at + 1] = rgb[1];
        out.rgba[at + 2] = rgb[2];
        out.rgba[at + 3] = 255;
      }
    }
  }
  return out;
}

std::string badge_tooltip(const std::string& product, uint32_t unread) {
  if (unread == 0) return product;
  return product + " (" + std::to_string(unread) + ")";
}

// ---- Window ----

bool hide_main_window(shell::App& app, WindowOps& window) {
  // A window that is still on the screen is neither said nor announced to be in the tray.
  if (auto hidden = window.hide(); !hidden) {
    tv::log::warn(kTray, "A janela não pôde ser escondida na bandeja: " + hidden.error());
    return false;
  }
  tv::log::info(kTray, "Janela escondida na bandeja (X, Alt+F4 ou barra de tarefas)");
  app.emit("window-hidden", nullptr);
  return true;
}

void minimize_main_window(shell::App& app, WindowOps& window, const std::string& why) {
  auto quit = [&app] {
    auto rec = app.state<TrayRecord>();
    (rec && rec->quit ? *rec->quit : process_quit()).request_quit(app);
  };
  if (auto m = window.is_minimized(); m && m.value()) {
    // Only the taskbar closes a minimised window: without a way to hide it, that is the way to quit.
    tv::log::info(kTray, "Fechar pedido com a janela minimizada (" + why + "): saindo");
    quit();
    return;
  }
  if (auto r = window.minimize(); !r) {
    tv::log::warn(kTray, "A janela não pôde ser minimizada (" + r.error() + "): saindo, pois " + why);
    quit();
    return;
  }
  tv::log::info(kTray, "Janela minimizada em vez de escondida: " + why);
}

bool tray_shown(shell::App& app) {
  auto rec = app.state<TrayRecord>();
  return rec && rec->icon && rec->icon->shown();
}

void on_tray_shown(shell::App& app, bool shown) {
  if (shown) {
    tv::log::info(kTray, "Área de notificação disponível: fechar a janela a esconde na bandeja");
    return;
  }
  tv::log::info(kTray, "Sem área de notificação: fechar a janela a minimiza");
  auto rec = app.state<MainWindow>();
  if (!rec || !rec->ops) return;
  if (auto visible = rec->ops->is_visible(); visible && !visible.value())
    show_main_window(app, "área de notificação fechada");
}

void show_main_window(shell::App& app, const std::string& reason) {
  auto rec = app.state<MainWindow>();
  if (!rec || !rec->ops) return;
  WindowOps& w = *rec->ops;
  auto visible = w.is_visible();
  // All three run whatever the others did; the window counts as shown once it is on the
  // screen and not minimised. Raising it may be refused (focus-stealing rules): it is shown all
  // the same, and that is said.
  auto shown = w.show();
  auto restored = w.unminimize();
  auto focused = w.set_focus();
  if (!shown || !restored) {
    tv::log::warn(kTray, "A janela não pôde ser reaberta (" + reason + "): " + (!shown ? shown : restored).error());
    return;
  }
  if (visible && !visible.value()) tv::log::info(kTray, "Janela reaberta (" + reason + ")");
  if (!focused) tv::log::warn(kTray, "Janela reaberta sem vir para a frente: " + focused.error());
  app.emit("window-shown", nullptr);
}

void handle_window_event(shell::App& app, const std::string&, const shell::WindowEvent& ev) {
  auto rec = app.state<MainWindow>();
  if (!rec || !rec->ops) return;
  if (ev.kind == "resized") {
    auto m = rec->ops->is_minimized();
    if (!m) {
      if (g_window_minimized.exchange(false)) tv::log::info(kRoot, "Janela restaurada");
      return;
    }
    bool now = m.value();
    if (g_window_minimized.exchange(now) == now) return;
    tv::log::info(kRoot, now ? "Janela minimizada" : "Janela restaurada");
  } else if (ev.kind == "close-requested") {
    // The window layer has already kept the window from closing. Hidden only where a tray can
    // bring it back; a window that cannot be hidden is minimised instead, and one that cannot be
    // minimised either is not left open against the close (it quits).
    if (tray_shown(app)) {
      if (!hide_main_window(app, *rec->ops)) minimize_main_window(app, *rec->ops, "a janela não pôde ser escondida");
    } else {
      minimize_main_window(app, *rec->ops, "não há área de notificação");
    }
  }
}

// ---- Tray ----

Result<void> build_tray(shell::App& app, const BackendFactory& make, const std::string& product,
                        std::optional<Image> icon, QuitHandshake& quit) {
  TrayDescription d;
  d.tooltip = product;
  d.icon = icon;
  d.on_icon = [&app](const IconEvent& ev) { on_tray_icon_event(app, ev); };
  d.on_menu = [&app, &quit](const std::string& id) { on_tray_menu_event(app, quit, id); };
  d.on_shown = [&app](bool shown) { on_tray_shown(app, shown); };
  auto backend = make(std::move(d));
  if (!backend) return err(backend.error());
  {
    std::lock_guard lk(menu_items().mu);
    menu_items().tray = backend.value();
  }
  auto rec = std::make_shared<TrayRecord>();
  rec->icon = backend.value();
  rec->default_icon = std::move(icon);
  rec->product = product;
  rec->quit = &quit;
  app.manage(rec);
  return {};
}

void on_tray_icon_event(shell::App& app, const IconEvent& ev) {
  if (ev.kind == IconEvent::Kind::Click && ev.button == Button::Left && ev.state == ButtonState::Up)
    show_main_window(app, "clique na bandeja");
}

void on_tray_menu_event(shell::App& app, QuitHandshake& quit, const std::string& id) {
  if (id == "open") show_main_window(app, "menu da bandeja");
  else if (id == "quit") quit.request_quit(app);
}

void set_tray_labels(const std::string& open, const std::string& quit) {
  std::lock_guard lk(menu_items().mu);
  auto& t = menu_items().tray;
  if (!t) return;
  (void)t->set_item_label("open", open);
  (void)t->set_item_label("quit", quit);
}

void set_tray_badge(shell::App& app, const std::optional<std::string>& color, uint32_t unread) {
  auto rec = app.state<TrayRecord>();
  if (!rec || !rec->icon) return;
  (void)rec->icon->set_tooltip(badge_tooltip(rec->product, unread));
  if (!rec->default_icon) return;
  auto rgb = parse_badge_color(color);
  (void)rec->icon->set_icon(rgb ? paint_badge(*rec->default_icon, *rgb) : *rec->default_icon);
}

// ---- Quit handshake ----

QuitHandshake::QuitHandshake(Sleep sleep) : state_(std::make_shared<State>()), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

void QuitHandshake::request_quit(shell::App& app) {
  uint64_t n = state_->requests.fetch_add(1) + 1;
  tv::log::info(kTray, "Sair pedido pela bandeja");
  app.emit("quit-requested", nullptr);
  // The shell's emission has no failure of its own: listeners that are gone are skipped.
  auto state = state_;
  auto sleep = sleep_;
  std::thread([&app, state, sleep, n] {
    try {
      sleep(std::chrono::seconds(3));
      if (state->acks.load() >= n) return;
      tv::log::warn(kTray, "A página não respondeu ao Sair em 3s; saindo assim mesmo");
      app.exit(0);
    } catch (...) {
    }
  }).detach();
}

void QuitHandshake::quit_ack() { state_->acks.store(state_->requests.load()); }

QuitHandshake& process_quit() {
  static QuitHandshake q;
  return q;
}

void app_quit(shell::App& app) {
  tv::log::info(kTray, "Saindo do Tellvane pela bandeja");
  app.exit(0);
}

std::function<void()> window_changes(shell::App& app, std::string label) {
  shell::App* a = &app;
  return [a, label = std::move(label)] {
    a->post([a, label] { a->window_event(label, shell::WindowEvent{"resized", nullptr}); });
  };
}

Result<void> register_tray(shell::App& app, std::optional<Image> icon) {
  // Called on the main thread: the tray host's calls are handled on the main loop's context.
  GMainContext* ctx = g_main_context_get_thread_default();
  auto make = [ctx](TrayDescription d) -> Result<std::shared_ptr<TrayBackend>> {
    auto r = platform::make_system_tray(std::move(d), ctx ? ctx : g_main_context_default());
    if (r) return r;
    // Without a session bus there is no tray host either: the program runs without a tray.
    log::warn("tellvane_windows::tray", "Bandeja indisponível: " + r.error());
    return std::shared_ptr<TrayBackend>();
  };
  return build_tray(app, make, config::package_info().name, std::move(icon), process_quit());
}

namespace {
struct NotifierRecord {
  std::shared_ptr<notify::Notifier> notifier;
};
}  // namespace

void register_notifications(shell::App& app) {
  GMainContext* ctx = g_main_context_get_thread_default();
  auto n = notify::Notifier::open(ctx ? ctx : g_main_context_default(), [&app](int64_t id) {
    app.emit("notification-clicked", nlohmann::ordered_json{{"id", id}});
  });
  if (!n) {
    log::warn("tellvane_windows::notification", "Notificações indisponíveis: " + n.error());
    return;
  }
  app.manage(std::make_shared<NotifierRecord>(NotifierRecord{n.value()}));
}

void notify(shell::App& app, int64_t id, const std::string& title, const std::string& body) {
  if (auto rec = app.state<NotifierRecord>()) rec->notifier->notify(id, title, body);
}

}  // namespace tv::tray
