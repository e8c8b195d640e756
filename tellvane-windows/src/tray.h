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

#include "shell/app.h"
#include "util/result.h"

namespace tv::tray {

// RGBA, 8 bits per channel, rows from the top, alpha not premultiplied.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// "#rrggbb" (hex digits of either case), else nothing.
std::optional<std::array<uint8_t, 3>> parse_badge_color(const std::optional<std::string>& color);
// A copy of `icon` with the badge disc painted in the bottom-right corner.
Image paint_badge(const Image& icon, const std::array<uint8_t, 3>& rgb);
// "Tellvane" for 0, else "Tellvane (N)".
std::string badge_tooltip(const std::string& product, uint32_t unread);

// The operations on the main window that this module uses; errors are values.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
};
// The record that holds the main window's operations.
struct MainWindow {
  std::shared_ptr<WindowOps> ops;
};

enum class Button { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// A tray icon of the platform, with a menu of items "open", separator, "quit".
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  virtual Result<void> set_icon(const Image& icon) = 0;
  virtual Result<void> set_item_label(const std::string& id, const std::string& label) = 0;
};

struct TrayDescription {
  std::string id = "main";
  std::string tooltip;
  std::optional<Image> icon;
  std::string open_label = "Abrir Tellvane";
  std::string quit_label = "Sair";
  std::function<void(const IconEvent&)> on_icon;
  std::function<void(const std::string& item)> on_menu;
};
using BackendFactory = std::function<Result<std::shared_ptr<TrayBackend>>(TrayDescription)>;

// The tray's record in the application: the icon and what the badge is painted from.
struct TrayRecord {
  std::shared_ptr<TrayBackend> icon;
  std::optional<Image> default_icon;
  std::string product;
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
void hide_main_window(shell::App& app, WindowOps& window);
void show_main_window(shell::App& app, const std::string& reason);
void handle_window_event(shell::App& app, const std::string& label, const shell::WindowEvent& ev);

// Builds the tray; registers the TrayRecord. `product` is the tooltip; `icon` the default icon.
Result<void> build_tray(shell::App& app, const BackendFactory& make, const std::string& product,
                        std::optional<Image> icon, QuitHandshake& quit);
void on_tray_icon_event(shell::App& app, const IconEvent& ev);
void on_tray_menu_event(shell::App& app, QuitHandshake& quit, const std::string& id);

// Command bodies.
void set_tray_labels(const std::string& open, const std::string& quit);
void set_tray_badge(shell::App& app, const std::optional<std::string>& color, uint32_t unread);
void app_quit(shell::App& app);

}  // namespace tv::tray
