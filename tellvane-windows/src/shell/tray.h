#pragma once
// The tray icon and its menu, the main window's hide-to-tray and show, the badge, and the
// quit handshake with the page. The platform tray (StatusNotifierItem here) and the window's
// operations sit behind small interfaces so the rules run the same against fakes in tests.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "platform/window.h"
#include "shell/app.h"
#include "util/result.h"

namespace tv::tray {

// "#rrggbb" (hex digits of either case), else nothing.
std::optional<std::array<uint8_t, 3>> parse_badge_color(const std::optional<std::string>& color);
// A copy of `icon` with the badge disc painted in the bottom-right corner.
Image paint_badge(const Image& icon, const std::array<uint8_t, 3>& rgb);
// "Tellvane" for 0, else "Tellvane (N)".
std::string badge_tooltip(const std::string& product, uint32_t unread);

// The record that holds the main window's operations.
struct MainWindow {
  std::shared_ptr<WindowOps> ops;
};

using BackendFactory = std::function<Result<std::shared_ptr<TrayBackend>>(TrayDescription)>;

class QuitHandshake;

// The tray's record in the application: the icon and what the badge is painted from.
struct TrayRecord {
  std::shared_ptr<TrayBackend> icon;
  std::optional<Image> default_icon;
  std::string product;
  QuitHandshake* quit = nullptr;  // the handshake the tray's quit starts
};

// The quit handshake's counters and its watchdog's wait.
class QuitHandshake {
 public:
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  explicit QuitHandshake(Sleep sleep = {});
  // Tray quit: tells the page and starts a watchdog that quits after 3 s without an ack.
  void request_quit(shell::App& app);
  void quit_ack();
  uint64_t requests() const { return state_->requests.load(); }
  uint64_t acks() const { return state_->acks.load(); }

 private:
  struct State {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> acks{0};
  };
  std::shared_ptr<State> state_;
  Sleep sleep_;
};
QuitHandshake& process_quit();

// Window and tray operations.
// Reports changes of the window `label` as its "resized" window events, posted to the main
// thread (from any thread).
std::function<void()> window_changes(shell::App& app, std::string label);
// Hides the window to the tray; said and announced only once it is hidden. False when it could
// not be hidden (the caller keeps the close from being swallowed).
bool hide_main_window(shell::App& app, WindowOps& window);
// A close that cannot hide the window (no notification area, or the hide failed, as `why` says):
// the window is minimised, so it stays on the taskbar; closing it again from there (it is
// minimised), or a window that cannot be minimised either, asks to quit, as the tray's quit.
void minimize_main_window(shell::App& app, WindowOps& window, const std::string& why);
// Whether the tray icon is shown by a tray host (closing the window then hides it there).
bool tray_shown(shell::App& app);
// A tray host came or went: logged; a window hidden in a tray that is gone is shown again.
void on_tray_shown(shell::App& app, bool shown);
// Shows, restores and raises the window; said and announced only when it is shown again.
void show_main_window(shell::App& app, const std::string& reason);
void handle_window_event(shell::App& app, const std::string& label, const shell::WindowEvent& ev);

// Builds the tray; registers the TrayRecord. `product` is the tooltip; `icon` the default icon.
Result<void> build_tray(shell::App& app, const BackendFactory& make, const std::string& product,
                        std::optional<Image> icon, QuitHandshake& quit);
void on_tray_icon_event(shell::App& app, const IconEvent& ev);
// Builds the tray on the desktop's tray host, with its handlers on the main loop's context
// (call it on the main thread): the product name as tooltip, `icon` as the default icon. Without
// a session bus the program runs without a tray (a warning); other errors end start-up. A bus
// without a tray host is no error: the icon appears when a host does.
Result<void> register_tray(shell::App& app, std::optional<Image> icon);
void on_tray_menu_event(shell::App& app, QuitHandshake& quit, const std::string& id);

// Command bodies.
void set_tray_labels(const std::string& open, const std::string& quit);
void set_tray_badge(shell::App& app, const std::optional<std::string>& color, uint32_t unread);
void app_quit(shell::App& app);

// Toast notifications: connects them (clicks come back as "notification-clicked" with the
// page's id); none without a session bus (a warning).
void register_notifications(shell::App& app);
// Shows one notification; nothing without notifications.
void notify(shell::App& app, int64_t id, const std::string& title, const std::string& body);

}  // namespace tv::tray
