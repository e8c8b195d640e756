/*
 * Publishes a tray icon and its small menu as two D-Bus objects on a private session bus
 * connection, and turns a tray host's calls into the description's handlers. make_sni_tray opens
 * the connection and calls start() once, which registers both objects and then watches for a
 * StatusNotifierWatcher. From there the path is a chain of callbacks: watcher_appeared sends the
 * registration, registered asks about a host, and host_answer or watcher_signal feeds set_shown.
 * The setters store new values under mu_ and emit a signal; hosts read the values back through the
 * property and menu callbacks, which take the same lock.
 */
#include "platform/linux/sni.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tv::tray {

namespace {

// GDBus checks incoming calls against this description before item_call or item_get runs, so names
// and types here must agree with the branches and GVariant formats used there.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewTitle"/>
 </interface>
</node>)XML";

// The argument types here are what the unpacking formats in menu_call rely on: GetLayout's i, i,
// as is read as "(ii@as)", for example. Change both together, since g_variant_get does not
// tolerate a mismatched format.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
 </interface>
</node>)XML";

// GDBus callbacks hold this object as a bare pointer, not a shared_ptr. The destructor therefore
// has to withdraw each registration and cancel pending calls before the members go away.
class SniTray final : public TrayBackend {
 public:
  // Takes over the caller's reference to conn, which the destructor closes and releases, but adds
  // its own reference to ctx, which must not be null.
  SniTray(TrayDescription d, GDBusConnection* conn, GMainContext* ctx)
      : d_(std::move(d)), conn_(conn), ctx_(g_main_context_ref(ctx)) {
    // The values that can change later are copied out of d_. The setters touch just these copies
    // under mu_, and d_ itself stays as constructed, so its id and handlers are read without the
    // lock.
    tooltip_ = d_.tooltip;
    icon_ = d_.icon;
    labels_[0] = d_.open_label;
    labels_[1] = d_.quit_label;
  }

  ~SniTray() override {
    // Cancelling comes first: a registration or host query still in flight then finishes with
    // G_IO_ERROR_CANCELLED, and its callback returns without touching this object.
    if (cancel_) g_cancellable_cancel(cancel_);
    if (host_signal_) g_dbus_connection_signal_unsubscribe(conn_, host_signal_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (item_reg_) g_dbus_connection_unregister_object(conn_, item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(conn_, menu_reg_);
    // No unregister call is made to the watcher. Closing the connection gives up the unique name
    // under which the item was registered. This is possible because the connection is not shared
    // with other code.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    if (item_info_) g_dbus_node_info_unref(item_info_);
    if (menu_info_) g_dbus_node_info_unref(menu_info_);
    if (cancel_) g_object_unref(cancel_);
    g_main_context_unref(ctx_);
  }

  // Success means the objects are exported and the watch is running, not that the icon is visible;
  // a desktop with no watcher still succeeds. After a failure, whatever was already set up is
  // released by the destructor, which tests each field.
  Result<void> start() {
    GError* e = nullptr;
    item_info_ = g_dbus_node_info_new_for_xml(kItemXml, &e);
    if (!item_info_) return fail(e);
    menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, &e);
    if (!menu_info_) return fail(e);
    // The null third slot is the property setter: both interfaces declare their properties as read
    // only.
    static const GDBusInterfaceVTable item_vt = {&SniTray::item_call, &SniTray::item_get, nullptr, {}};
    static const GDBusInterfaceVTable menu_vt = {&SniTray::menu_call, &SniTray::menu_get, nullptr, {}};
    // GDBus remembers the thread-default context at the moment of registering, subscribing or
    // watching, and delivers callbacks there. Everything up to the pop must stay inside this pair,
    // or its callbacks would land on another context.
    g_main_context_push_thread_default(ctx_);
    item_reg_ =
        g_dbus_connection_register_object(conn_, kItemPath, item_info_->interfaces[0], &item_vt, this, nullptr, &e);
    // Tried only when the first registration worked, so e never has to take a second error on top
    // of the first.
    if (item_reg_)
      menu_reg_ =
          g_dbus_connection_register_object(conn_, kMenuPath, menu_info_->interfaces[0], &menu_vt, this, nullptr, &e);
    // Must exist before the name watch starts, because watcher_appeared passes it to its call.
    cancel_ = g_cancellable_new();
    if (item_reg_ && menu_reg_) {
      // A host that comes or goes behind the same watcher.
      host_signal_ = g_dbus_connection_signal_subscribe(conn_, nullptr, "org.kde.StatusNotifierWatcher", nullptr,
                                                        "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &SniTray::watcher_signal, this, nullptr);
      // The watch also reports a watcher that is already on the bus, so start() needs no
      // registration call of its own; present and future watchers both go through
      // watcher_appeared.
      watch_ = g_bus_watch_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &SniTray::watcher_appeared, &SniTray::watcher_vanished, this, nullptr);
    }
    g_main_context_pop_thread_default(ctx_);
    if (!item_reg_ || !menu_reg_) return fail(e);
    return {};
  }

  // NewToolTip carries no text. The host reacts by reading the ToolTip property, which is why the
  // new value is stored before the signal goes out.
  Result<void> set_tooltip(const std::string& text) override {
    {
      std::lock_guard lk(mu_);
      tooltip_ = text;
    }
    signal(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    return {};
  }

  // Accepts an image of any shape; the check of pixel data against width and height happens later,
  // in pixmaps().
  Result<void> set_icon(const Image& icon) override {
    {
      std::lock_guard lk(mu_);
      icon_ = icon;
    }
    signal(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
    return {};
  }

  Result<void> set_item_label(const std::string& id, const std::string& label) override {
    // 0 can stand for "unknown" here because it is the id of the menu root, which has no label.
    int item = id == "open" ? kMenuOpenId : id == "quit" ? kMenuQuitId : 0;
    if (!item) return err("item de menu desconhecido: " + id);
    uint32_t rev;
    {
      // Label and revision change under one lock. The revision starts at 1, so the first label
      // change announces 2 and a later GetLayout reports at least that number.
      std::lock_guard lk(mu_);
      labels_[item == kMenuOpenId ? 0 : 1] = label;
      rev = ++revision_;
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    // Adding props by pointer ends and consumes that builder, as the g_variant_new call below does
    // with updated. The null there stands for an empty list of removed properties.
    g_variant_builder_add(&updated, "(ia{sv})", item, &props);
    signal(kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
           g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
    // Parent 0 is the root, so the host is told that the layout as a whole has the new revision.
    signal(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", rev, 0));
    return {};
  }

 private:
  // Takes ownership of e and frees it, so the caller must not use the pointer afterwards. A null
  // error gives the fallback text.
  static Result<void> fail(GError* e) {
    std::string m = e && e->message ? e->message : "erro desconhecido";
    if (e) g_error_free(e);
    return err(m);
  }

  // The null destination makes this a broadcast. A floating args value is consumed by the call,
  // and null means a signal without arguments. The emit result is dropped, which is why the
  // setters report success regardless.
  void signal(const char* path, const char* iface, const char* name, GVariant* args) {
    g_dbus_connection_emit_signal(conn_, nullptr, path, iface, name, args, nullptr);
  }

  bool shown() const override { return shown_.load(); }

  // The watcher's answer to our registration, then whether it has a host: both decide shown().
  void set_shown(bool now) {
    // The exchange lets the handler run on changes only. Starting from false, a failed
    // registration calls nothing; a host then found calls on_shown(true) once, and a repeated host
    // signal adds no second call.
    if (shown_.exchange(now) == now) return;
    if (d_.on_shown) d_.on_shown(now);
  }

  // Runs for each new owner of the watcher name, so a restarted watcher gets a fresh registration.
  // The call goes to the owner's unique name, which ties the answer to that very instance. What is
  // registered is our own unique name; the item is then found at the standard path, kItemPath.
  static void watcher_appeared(GDBusConnection* c, const gchar*, const gchar* owner, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->watcher_ = owner;
    // Answers come back on our context, whatever the thread's default is.
    g_main_context_push_thread_default(t->ctx_);
    g_dbus_connection_call(c, owner, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           "RegisterStatusNotifierItem", g_variant_new("(s)", g_dbus_connection_get_unique_name(c)),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, t->cancel_, &SniTray::registered, t);
    g_main_context_pop_thread_default(t->ctx_);
  }

  // Also called when no watcher exists at the start; shown_ is already false then, so no handler
  // runs. Clearing watcher_ makes watcher_signal and ask_host ignore anything that still arrives.
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->watcher_.clear();
    t->set_shown(false);
  }

  static void registered(GObject* src, GAsyncResult* res, gpointer self) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
    if (!r) {
      // Cancellation comes from the destructor, so self may no longer exist and must not be used
      // on that path. Other failures, such as the ten second timeout, mean the item is not shown.
      bool cancelled = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(e);
      if (!cancelled) static_cast<SniTray*>(self)->set_shown(false);
      return;
    }
    g_variant_unref(r);
    // An accepted registration alone does not make the item shown; the host query decides that.
    static_cast<SniTray*>(self)->ask_host();
  }

  void ask_host() {
    // The watcher can leave between the registration and its answer.
    if (watcher_.empty()) return;
    g_main_context_push_thread_default(ctx_);
    // Requiring "(v)" turns a reply of another shape into an error, so host_answer can unpack
    // without checking the outer type.
    g_dbus_connection_call(conn_, watcher_.c_str(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, cancel_, &SniTray::host_answer, this);
    g_main_context_pop_thread_default(ctx_);
  }

  static void host_answer(GObject* src, GAsyncResult* res, gpointer self) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
    bool host = true;  // a watcher without the property: taken to show its items
    if (!r) {
      bool cancelled = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(e);
      if (cancelled) return;
    } else {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      // A value that is not a boolean leaves the assumption of a host in place; only an explicit
      // false hides the item.
      if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v);
      if (v) g_variant_unref(v);
      g_variant_unref(r);
    }
    static_cast<SniTray*>(self)->set_shown(host);
  }

  static void watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                             GVariant*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    std::string n = name;
    // The subscription names no sender, so any bus client could emit these signals. Signals carry
    // the sender's unique name, which is also what watcher_ holds, so the two compare directly.
    if (t->watcher_.empty() || t->watcher_ != sender) return;
    // A new host settles the matter, but one host leaving does not: another may remain, so the
    // watcher is asked again.
    if (n == "StatusNotifierHostRegistered") t->set_shown(true);
    else if (n == "StatusNotifierHostUnregistered") t->ask_host();
  }

  // Builds the IconPixmap value with at most one image. With no icon, or pixel data that does not
  // fit its dimensions, the array is empty.
  GVariant* pixmaps() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    std::lock_guard lk(mu_);
    // The loop below indexes in steps of four and relies on this exact size: a 32 by 32 icon needs
    // 4096 bytes. The cast widens the width before the multiplication.
    if (icon_ && icon_->rgba.size() == size_t(icon_->width) * icon_->height * 4) {
      // ARGB32 in network byte order.
      std::vector<uint8_t> argb(icon_->rgba.size());
      // Moves alpha from last to first: the RGBA bytes 10, 20, 30, 40 become 40, 10, 20, 30.
      for (size_t i = 0; i < argb.size(); i += 4) {
        argb[i] = icon_->rgba[i + 3];
        argb[i + 1] = icon_->rgba[i];
        argb[i + 2] = icon_->rgba[i + 1];
        argb[i + 3] = icon_->rgba[i + 2];
      }
      // The bytes are copied into the variant, so argb may go out of scope right after.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", gint32(icon_->width), gint32(icon_->height), bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Returns floating values, which GDBus takes over. Only the properties a setter can change need
  // the lock.
  static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(t->d_.id.c_str());
    // Reads the description, not tooltip_, so the title stays at the starting text while ToolTip
    // follows set_tooltip.
    if (p == "Title") return g_variant_new_string(t->d_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return t->pixmaps();
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "ToolTip") {
      std::string tip;
      {
        std::lock_guard lk(t->mu_);
        tip = t->tooltip_;
      }
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), tip.c_str(),
                           "");
    }
    // Each property in kItemXml has a branch above, and GDBus turns away undeclared names itself.
    // A property added to the XML needs its branch here too.
    return nullptr;
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* inv, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    std::string m = method;
    // Answered before the handler runs, so the host does not wait for on_icon. The null value is
    // an empty reply, which fits because none of these methods declares an output.
    g_dbus_method_invocation_return_value(inv, nullptr);
    IconEvent ev;
    if (m == "Activate") ev = {IconEvent::Kind::Click, Button::Left, ButtonState::Up};
    else if (m == "SecondaryActivate") ev = {IconEvent::Kind::Click, Button::Middle, ButtonState::Up};
    else if (m == "ContextMenu") ev = {IconEvent::Kind::Click, Button::Right, ButtonState::Up};
    else return;
    // The host reports a finished click; the menu itself is the host's to show.
    if (t->d_.on_icon) t->d_.on_icon(ev);
  }

  // Takes mu_, which is not recursive, so callers must not hold it. Ids must have passed known():
  // any id other than the root, the separator or "open" gets the quit label.
  GVariant* item_props(int id) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    std::lock_guard lk(mu_);
    if (id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (id == kMenuSeparatorId) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      const std::string& l = labels_[id == kMenuOpenId ? 0 : 1];
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(l.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds one layout node. The menu is a single level deep, so only the root can have children,
  // and each entry is made with an empty child list, which ends the recursion.
  GVariant* node(int id, bool children) {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (id == 0 && children)
      for (int c : {kMenuOpenId, kMenuSeparatorId, kMenuQuitId}) g_variant_builder_add(&kids, "v", node(c, false));
    return g_variant_new("(i@a{sv}av)", id, item_props(id), &kids);
  }

  // Relies on the ids being contiguous from the root, 0, up to kMenuQuitId. An entry with a higher
  // id would be refused until this bound moves.
  static bool known(int id) { return id >= 0 && id <= kMenuQuitId; }

  // Each branch must answer inv exactly once, by value or by error, because answering gives up the
  // invocation.
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The null skips the requested property names; the reply carries all properties of each item
      // instead.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!known(parent)) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "unknown item");
        return;
      }
      uint32_t rev;
      {
        // The lock is released before node() runs, since item_props takes it again.
        std::lock_guard lk(t->mu_);
        rev = t->revision_;
      }
      // Depth 0 returns the item alone. Any other depth, such as 1 or -1 for no limit, gives the
      // same full answer, as there is just one level below the root.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", rev, t->node(parent, depth != 0)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id;
      // Unknown ids are left out without an error: asking for 1 and 9 returns the properties of 1.
      while (g_variant_iter_loop(ids, "i", &id))
        if (known(id)) g_variant_builder_add(&b, "(i@a{sv})", id, t->item_props(id));
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id;
      const gchar* name;
      g_variant_get(params, "(i&s)", &id, &name);
      // An unknown id and a property the item lacks end in the same error. For the separator,
      // "type" is found but "label" is not.
      GVariant* props = known(id) ? t->item_props(id) : nullptr;
      GVariant* v = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // item_props returns a floating value, so it is sunk first and then released. v holds its
      // own reference and survives this, which is why it is released separately after the reply.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (!v) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "unknown property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
      g_variant_unref(v);
    } else if (m == "Event") {
      gint32 id;
      const gchar* event;
      g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
      g_dbus_method_invocation_return_value(inv, nullptr);
      t->menu_event(id, event);
    } else if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      g_variant_get(params, "(a(isvu))", &it);
      // The strings read by the loop point into the message, so they are copied to outlive the
      // iterator. The events are then handled in the order sent, after the host has its reply.
      std::vector<std::pair<int, std::string>> evs;
      gint32 id;
      const gchar* event;
      GVariant* data;
      guint32 ts;
      while (g_variant_iter_loop(it, "(i&svu)", &id, &event, &data, &ts)) evs.emplace_back(id, event);
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (auto& [i, e] : evs) t->menu_event(i, e);
    } else if (m == "AboutToShow") {
      // No update is needed on opening, because set_item_label announces each change when it
      // happens.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // GDBus refuses methods missing from kMenuXml before this point, so this answers for a
      // method declared there without a branch here.
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // Maps ids back to the names set_item_label accepts. Events other than "clicked", such as
  // hovering, and clicks on the root or separator do nothing.
  void menu_event(int id, const std::string& event) {
    if (event != "clicked" || !d_.on_menu) return;
    if (id == kMenuOpenId) d_.on_menu("open");
    else if (id == kMenuQuitId) d_.on_menu("quit");
  }

  // These values are fixed, so neither the object nor its lock is needed.
  static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer) {
    std::string p = prop;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  TrayDescription d_;
  GDBusConnection* conn_;
  GMainContext* ctx_;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  // 0 means not registered; GDBus never hands out 0 as a valid id, and the destructor depends on
  // that.
  guint item_reg_ = 0, menu_reg_ = 0, watch_ = 0, host_signal_ = 0;
  GCancellable* cancel_ = nullptr;
  std::string watcher_;  // the watcher's unique name while one is on the bus (main loop only)
  // Atomic so that shown() can be read without mu_ while callbacks on ctx_ change it.
  std::atomic<bool> shown_{false};
  // Guards tooltip_, icon_, labels_ and revision_. It is released before signals are emitted and
  // is not held while the description's handlers run.
  std::mutex mu_;
  std::string tooltip_;
  std::optional<Image> icon_;
  // Index 0 is the "open" label and index 1 the "quit" label, unlike the menu ids, which are 1 and
  // 3.
  std::string labels_[2];
  uint32_t revision_ = 1;
};

}  // namespace

// Blocks until the bus accepts or refuses the connection. It opens a connection of its own instead
// of the process-wide shared one, so the tray has its own unique name and can close it on
// destruction.
Result<std::shared_ptr<TrayBackend>> make_sni_tray(TrayDescription d, GMainContext* context) {
  GError* e = nullptr;
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!addr) {
    std::string m = e->message;
    g_error_free(e);
    return err(m);
  }
  // The connection also remembers the thread-default context it was created under, so this is set
  // to the same one that start() uses.
  g_main_context_push_thread_default(context);
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(addr,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &e);
  g_main_context_pop_thread_default(context);
  g_free(addr);
  if (!conn) {
    std::string m = e->message;
    g_error_free(e);
    return err(m);
  }
  // From here the tray owns conn, so a failing start() needs no cleanup: dropping t closes the
  // connection. The object must be at its final address before start(), which hands that address
  // to GDBus.
  auto t = std::make_shared<SniTray>(std::move(d), conn, context);
  if (auto r = t->start(); !r) return err(r.error());
  return std::shared_ptr<TrayBackend>(t);
}

}  // namespace tv::tray

namespace tv::platform {

Result<std::shared_ptr<tray::TrayBackend>> make_system_tray(tray::TrayDescription d, GMainContext* context) {
  return tray::make_sni_tray(std::move(d), context);
}

}  // namespace tv::platform
