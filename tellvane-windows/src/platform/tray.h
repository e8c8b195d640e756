#pragma once
// The platform's tray icon: an icon with a tooltip and a menu of the items "open", separator,
// "quit", whose clicks come back through the description's handlers, and whether a tray host
// shows it at all (a desktop may have no notification area, or lose it). Backed by a
// StatusNotifierItem with a dbusmenu menu (platform/linux/sni.cpp).
#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tv::tray {

// RGBA, 8 bits per channel, rows from the top, alpha not premultiplied.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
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
  // True while a tray host shows the icon (the desktop has a notification area).
  virtual bool shown() const = 0;
};

struct TrayDescription {
  std::string id = "main";
  std::string tooltip;
  std::optional<Image> icon;
  std::string open_label = "Abrir Tellvane";
  std::string quit_label = "Sair";
  std::function<void(const IconEvent&)> on_icon;
  std::function<void(const std::string& item)> on_menu;
  // Each change of shown(): a tray host came or went.
  std::function<void(bool shown)> on_shown;
};

}  // namespace tv::tray

namespace tv::platform {

// The tray icon on the desktop's tray host; its handlers run on `context` (the main loop's
// context in the program). An error when there is no tray host to talk to.
Result<std::shared_ptr<tray::TrayBackend>> make_system_tray(tray::TrayDescription d, GMainContext* context);

}  // namespace tv::platform
