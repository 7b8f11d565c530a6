// The global shortcut on Linux: through the desktop portal's GlobalShortcuts interface where the
// session offers it (the desktop binds the keys, may ask the user to confirm or change them, and
// signals each press), else with the X11 key grab in an X11 session. In a Wayland session
// without the portal nothing can deliver it: a grab on the XWayland display fires only while an
// X11 program has the focus, so none is made and the failure says why.
#include <cstdlib>
#include <memory>
#include <random>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include "core/logging.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcutEntry {
  // The shortcut's id as the portal knows it; only entries whose id equals kShortcutId are acted
  // on. `properties` carries description and preferred_trigger out to the portal, and
  // trigger_description back from it.
  QString id;
  QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcutEntry>;

// Writes one entry as the D-Bus struct (sa{sv}), id first. qDBusRegisterMetaType needs this and
// the reader below to marshal the entry and the list of entries.
QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcutEntry& e) {
  arg.beginStructure();
  arg << e.id << e.properties;
  arg.endStructure();
  return arg;
}

// Reads the struct back in the same field order as the writer, so the two must change together.
const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcutEntry& e) {
  arg.beginStructure();
  arg >> e.id >> e.properties;
  arg.endStructure();
  return arg;
}

}  // namespace pt::fw

// Lets QVariant hold an entry, which QVariant::fromValue(wanted) and value<PortalShortcutList>()
// in this file rely on.
Q_DECLARE_METATYPE(pt::fw::PortalShortcutEntry)

namespace pt::fw {

// True for Qt's Wayland plugin, and also for a program on xcb whose environment names a Wayland
// display or session. For example, platform "xcb" with XDG_SESSION_TYPE set to "wayland" gives
// true. An empty WAYLAND_DISPLAY counts as unset.
bool wayland_session() {
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return true;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string(type) == "wayland");
}

namespace {

// NOLINTBEGIN(cert-err58-cpp): a QStringLiteral's text is static data; nothing is allocated
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
// The one shortcut this program binds; signals about any other id are dropped.
const QString kShortcutId = QStringLiteral("quick-invoke");
// NOLINTEND(cert-err58-cpp)

// The form the desktop portal takes a combination in: "CTRL+ALT+space".
QString portal_trigger(const Accelerator& a) {
  // Modifiers are written in the fixed order CTRL, ALT, SHIFT, LOGO, each followed by '+'. For
  // example, Control+Alt with key "K" gives "CTRL+ALT+k".
  QString out;
  if (a.modifiers & kModControl) out += QLatin1String("CTRL+");
  if (a.modifiers & kModAlt) out += QLatin1String("ALT+");
  if (a.modifiers & kModShift) out += QLatin1String("SHIFT+");
  if (a.modifiers & kModSuper) out += QLatin1String("LOGO+");
  QString key = QString::fromStdString(a.key);
  // Multi-character names other than "Space", such as "F5", pass through unchanged.
  if (key == QLatin1String("Space"))
    key = QStringLiteral("space");
  else if (key.size() == 1)
    key = key.toLower();  // the key's keysym name
  return out + key;
}

// Builds the handle tokens the portal uses to name session and request objects: the prefix and a
// decimal number below 10^9. The generator is seeded once and then shared by every call.
QString token() {
  static std::mt19937 rng{std::random_device{}()};
  return QStringLiteral("plumtrax%1").arg(rng() % 1000000000u);
}

// A session handle can arrive either as an object path or as a plain string. Both yield the path
// text; anything else yields the QVariant's string conversion.
QString object_path_text(const QVariant& v) {
  if (v.canConvert<QDBusObjectPath>() && v.metaType() == QMetaType::fromType<QDBusObjectPath>())
    return v.value<QDBusObjectPath>().path();
  return v.toString();
}

// A list taken from an incoming message is still a QDBusArgument and needs qdbus_cast. A list
// already stored as a QVariant value is read directly.
PortalShortcutList shortcut_list(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) return qdbus_cast<PortalShortcutList>(v);
  return v.value<PortalShortcutList>();
}

// Drives the portal sequence CreateSession, Response, on_session, BindShortcuts, Response,
// on_bound. It then keeps following Activated, Deactivated and ShortcutsChanged for its session.
// Only one request is awaited at a time; next_ holds the step to run when its Response arrives.
class PortalShortcut : public QObject {
  Q_OBJECT

 public:
  using Failed = std::function<void(const std::string& error, bool refused_by_user)>;

  PortalShortcut(QObject* parent, Accelerator accelerator, std::function<void(ShortcutState)> handler,
                 std::function<void(const ShortcutBinding&)> changed, Failed failed)
      : QObject(parent),
        bus_(QDBusConnection::sessionBus()),
        accelerator_(std::move(accelerator)),
        handler_(std::move(handler)),
        changed_(std::move(changed)),
        failed_(std::move(failed)) {
    // Registered here so the list can be marshalled for BindShortcuts and read back from responses
    // and signals.
    qDBusRegisterMetaType<PortalShortcutEntry>();
    qDBusRegisterMetaType<PortalShortcutList>();
  }

  // Call once after construction. The signal subscriptions are made before the session exists so
  // no early press is lost. They match every session on the portal path, and on_signal filters by
  // session_.
  void start() {
    for (const char* signal : {"Activated", "Deactivated", "ShortcutsChanged"})
      bus_.connect(kPortal, kPortalPath, kShortcuts, QLatin1String(signal), this, SLOT(on_signal(QDBusMessage)));
    QVariantMap options{{QStringLiteral("session_handle_token"), token()}};
    request(QStringLiteral("CreateSession"), {}, options, &PortalShortcut::on_session);
  }

 private Q_SLOTS:
  // Answers for other request paths, or without the code and results arguments, are ignored. A
  // request object answers once, so the subscription is dropped at once. Code 0 is success, 1 is
  // the user dismissing the request, anything else is failure. next_ is cleared before the step
  // runs, because on_session issues the next request, which sets next_ again.
  void on_response(const QDBusMessage& m) {
    if (m.path() != request_path_ || m.arguments().size() < 2) return;
    bus_.disconnect(kPortal, request_path_, kRequest, QStringLiteral("Response"), this,
                    SLOT(on_response(QDBusMessage)));
    request_path_.clear();
    const uint code = m.arguments()[0].toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(m.arguments()[1]);
    auto next = std::exchange(next_, nullptr);
    if (code == 1) return failed_("the desktop's request to bind it was dismissed", true);
    if (code != 0) return failed_("the desktop portal did not bind it", false);
    if (next) (this->*next)(results);
  }

  // args[0] is the session handle. Signals arrive before session_ is set, or for other sessions,
  // are dropped. For ShortcutsChanged, args[1] is the new list; for the other signals it is the
  // shortcut id. pressed_ pairs the events, so two Activated in a row report one Pressed.
  void on_signal(const QDBusMessage& m) {
    const auto args = m.arguments();
    if (args.size() < 2 || session_.isEmpty() || object_path_text(args[0]) != session_) return;
    if (m.member() == QLatin1String("ShortcutsChanged")) return report(shortcut_list(args[1]));
    if (args[1].toString() != kShortcutId) return;
    if (m.member() == QLatin1String("Activated") && !pressed_) {
      pressed_ = true;
      handler_(ShortcutState::Pressed);
    } else if (m.member() == QLatin1String("Deactivated") && pressed_) {
      pressed_ = false;
      handler_(ShortcutState::Released);
    }
  }

 private:
  using Next = void (PortalShortcut::*)(const QVariantMap&);

  // A portal request: its answer comes as the Response signal of a request object whose path
  // follows from our bus name and the token, listened to before the call so it cannot be missed.
  void request(const QString& method, QList<QVariant> args, QVariantMap options, Next next) {
    // The request object's path is built from the unique bus name without its ':' and with '.'
    // replaced by '_', plus the token. For example, ":1.42" becomes ".../request/1_42/<token>".
    const QString handle = token();
    options.insert(QStringLiteral("handle_token"), handle);
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    listen_for_response(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, handle));
    // Set before the call, since the Response may arrive before the call's own reply.
    next_ = next;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kShortcuts, method);
    // The options dictionary a{sv} always goes last, after the method's own arguments.
    args << options;
    call.setArguments(args);
    // The 30 s timeout covers only the method reply (the request object's path), not the user's
    // later answer in Response.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 30000), this);
    // A failed call clears next_, so a late Response for the abandoned request runs no step.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
      watcher->deleteLater();
      QDBusPendingReply<QDBusObjectPath> reply = *watcher;
      if (reply.isError()) {
        next_ = nullptr;
        return failed_("the desktop portal refused it: " + reply.error().message().toStdString(), false);
      }
      // An older portal names its own request object.
      if (reply.value().path() != request_path_) listen_for_response(reply.value().path());
    });
  }

  // Keeps a single Response subscription: the previous path is dropped before the new one is
  // connected. request_path_ is also what on_response compares against.
  void listen_for_response(const QString& path) {
    if (!request_path_.isEmpty())
      bus_.disconnect(kPortal, request_path_, kRequest, QStringLiteral("Response"), this,
                      SLOT(on_response(QDBusMessage)));
    request_path_ = path;
    bus_.connect(kPortal, path, kRequest, QStringLiteral("Response"), this, SLOT(on_response(QDBusMessage)));
  }

  // Fails when the results carry no session_handle. Otherwise it binds one entry, with a
  // description and the preferred trigger, to the session. The trailing empty string is the parent
  // window identifier.
  void on_session(const QVariantMap& results) {
    session_ = object_path_text(results.value(QStringLiteral("session_handle")));
    if (session_.isEmpty()) return failed_("the desktop portal gave no session", false);
    PortalShortcutList wanted{{kShortcutId,
                               {{QStringLiteral("description"), QStringLiteral("Open Plumtrax Quick Task")},
                                {QStringLiteral("preferred_trigger"), portal_trigger(accelerator_)}}}};
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(wanted), QString()}, {},
            &PortalShortcut::on_bound);
  }

  // The portal answers BindShortcuts with the bound entries under "shortcuts".
  void on_bound(const QVariantMap& results) { report(shortcut_list(results.value(QStringLiteral("shortcuts")))); }

  // Runs after binding and on every ShortcutsChanged, so changed_ fires again each time the
  // desktop rebinds. An entry with our id means Registered, with keys from trigger_description
  // (possibly empty). A list without it means Unavailable.
  void report(const PortalShortcutList& list) {
    ShortcutBinding b;
    for (const auto& e : list) {
      if (e.id != kShortcutId) continue;
      b.state = ShortcutBinding::State::Registered;
      b.keys = e.properties.value(QStringLiteral("trigger_description")).toString().toStdString();
    }
    if (b.state != ShortcutBinding::State::Registered) {
      b.state = ShortcutBinding::State::Unavailable;
      b.error = "the desktop did not bind it";
    }
    changed_(b);
  }

  QDBusConnection bus_;
  Accelerator accelerator_;
  std::function<void(ShortcutState)> handler_;
  std::function<void(const ShortcutBinding&)> changed_;
  Failed failed_;
  // Path of the request whose Response is awaited; empty when none is.
  QString request_path_;
  // Empty until CreateSession is answered.
  QString session_;
  Next next_ = nullptr;
  bool pressed_ = false;
};

// Asks whether the session's portal offers the interface (a portal started on demand included),
// then registers there, or with the X11 grab where that can fire.
class LinuxShortcut : public GlobalShortcut {
 public:
  explicit LinuxShortcut(QObject* parent) : parent_(parent) {}

  // Probes the portal by reading the GlobalShortcuts interface's "version" property with a 25 s
  // timeout; the value itself is not examined. Any error falls back to without_portal. The watcher
  // and the connection's context are parent_, and the lambda uses this.
  void register_shortcut(const Accelerator& acc, std::function<void(ShortcutState)> handler,
                         std::function<void(const ShortcutBinding&)> changed) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus no portal can be reached, so the fallback decides at once.
    if (!bus.isConnected()) return without_portal(acc, std::move(handler), std::move(changed), "no session bus");
    QDBusMessage ask = QDBusMessage::createMethodCall(
        kPortal, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << kShortcuts << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, 25000), parent_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, parent_,
                     [this, watcher, acc, handler = std::move(handler), changed = std::move(changed)]() mutable {
                       watcher->deleteLater();
                       QDBusPendingReply<QDBusVariant> reply = *watcher;
                       if (reply.isError()) {
                         logger().debug("No GlobalShortcuts desktop portal: {}",
                                        escape_for_log(reply.error().message().toStdString()));
                         return without_portal(acc, std::move(handler), std::move(changed),
                                               "no desktop portal with the GlobalShortcuts interface");
                       }
                       with_portal(acc, std::move(handler), std::move(changed));
                     });
  }

 private:
  // First reports a Pending binding labelled with the requested keys. Then PortalShortcut reports
  // the outcome through the same changed.
  void with_portal(const Accelerator& acc, std::function<void(ShortcutState)> handler,
                   std::function<void(const ShortcutBinding&)> changed) {
    logger().info("Asking the desktop portal to bind the global shortcut");
    ShortcutBinding pending;
    pending.keys = accelerator_label(acc);
    changed(pending);
    // The failure callback captures handler and changed by copy, since the fallback may need them
    // after the portal attempt fails.
    portal_ = new PortalShortcut(parent_, acc, handler, changed,
                                 [this, acc, handler, changed](const std::string& why, bool refused_by_user) {
                                   // The user's no stands; a portal that failed leaves the X11 grab where it can fire.
                                   if (refused_by_user) return unavailable(acc, changed, why);
                                   without_portal(acc, handler, changed, why);
                                 });
    portal_->start();
  }

  // In a Wayland session this reports Unavailable, embedding portal_why. Otherwise it hands over
  // to the X11 grab, whose register_shortcut calls changed before returning.
  void without_portal(const Accelerator& acc, std::function<void(ShortcutState)> handler,
                      std::function<void(const ShortcutBinding&)> changed, const std::string& portal_why) {
    if (wayland_session())
      return unavailable(acc, changed,
                         "this Wayland session offers no global shortcuts to applications (" + portal_why +
                             "), and an X11 key grab would fire only while an X11 program has the focus");
    x11_ = make_x11_global_shortcut(parent_);
    x11_->register_shortcut(acc, std::move(handler), std::move(changed));
  }

  // Static: it uses only its arguments and reports the requested keys with the reason.
  static void unavailable(const Accelerator& acc, const std::function<void(const ShortcutBinding&)>& changed,
                          std::string why) {
    ShortcutBinding b;
    b.state = ShortcutBinding::State::Unavailable;
    b.keys = accelerator_label(acc);
    b.error = std::move(why);
    changed(b);
  }

  QObject* parent_;
  // Becomes null if parent_ deletes the PortalShortcut first.
  QPointer<PortalShortcut> portal_;
  std::unique_ptr<GlobalShortcut> x11_;
};

}  // namespace

// Registration is deferred to register_shortcut; construction does no D-Bus or X11 work.
std::unique_ptr<GlobalShortcut> make_global_shortcut(QObject* parent) {
  return std::make_unique<LinuxShortcut>(parent);
}

}  // namespace pt::fw

#include "global_shortcut_portal.moc"
