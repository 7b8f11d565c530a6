// A desktop's GlobalShortcuts portal backend for the end-to-end tests, behind Debian's real
// xdg-desktop-portal (which no desktop of Debian 12 short of a whole Plasma session serves):
// owns the name given as the first argument, binds every shortcut asked for and names its keys
// with the second argument (as a desktop names what the user chose), prints "ready", then
// "bound <id> <preferred trigger>" for each one bound. Reads commands on standard input:
// "press <id>" (Activated, then Deactivated) and "rebind <id> <keys>" (ShortcutsChanged).
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QObject>
#include <QVariantMap>

// One shortcut as the portal carries it, an id plus a property map, marshalled as the (sa{sv})
// element of BindShortcuts' array.
struct Shortcut {
  QString id;
  QVariantMap properties;
};
Q_DECLARE_METATYPE(Shortcut)
using Shortcuts = QList<Shortcut>;

// Writes a struct of string then dictionary, matching the a(sa{sv}) signature declared in
// introspect.
QDBusArgument& operator<<(QDBusArgument& a, const Shortcut& s) {
  a.beginStructure();
  a << s.id << s.properties;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Shortcut& s) {
  a.beginStructure();
  a >> s.id >> s.properties;
  a.endStructure();
  return a;
}

// A virtual object: Qt's exported slots cannot take the object paths of these methods.
class Backend : public QDBusVirtualObject {
 public:
  explicit Backend(QString keys) : keys_(std::move(keys)) {}

  // Declares the three portal methods and the read-only version property that handleMessage
  // answers.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.impl.portal.GlobalShortcuts\">"
        "<method name=\"CreateSession\"><arg type=\"o\" direction=\"in\"/><arg type=\"o\" direction=\"in\"/>"
        "<arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
        "<arg type=\"u\" direction=\"out\"/><arg type=\"a{sv}\" direction=\"out\"/></method>"
        "<method name=\"BindShortcuts\"><arg type=\"o\" direction=\"in\"/><arg type=\"o\" direction=\"in\"/>"
        "<arg type=\"a(sa{sv})\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
        "<arg type=\"a{sv}\" direction=\"out\"/></method>"
        "<method name=\"ListShortcuts\"><arg type=\"o\" direction=\"in\"/><arg type=\"o\" direction=\"in\"/>"
        "<arg type=\"u\" direction=\"out\"/><arg type=\"a{sv}\" direction=\"out\"/></method>"
        "<property name=\"version\" type=\"u\" access=\"read\"/></interface>");
  }

  // Properties calls answer version 1. The three methods reply with response code 0 and a results
  // map, where 0 is the portal convention for success.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const QList<QVariant> args = m.arguments();
    QVariantMap results;
    if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
      // Get returns the bare version inside a variant; any other Properties member gets the whole
      // property map.
      if (m.member() == QLatin1String("Get"))
        bus.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant(1u)))));
      else
        bus.send(m.createReply(QVariant(QVariantMap{{QStringLiteral("version"), 1u}})));
      return true;
    }
    // args[1] is the session handle; only the most recent one is kept, and press and rebind stamp
    // their signals with it.
    if (m.member() == QLatin1String("CreateSession") && args.size() >= 2) {
      session_ = args[1].value<QDBusObjectPath>();
      results.insert(QStringLiteral("session_handle"), session_.path());
    } else if (m.member() == QLatin1String("BindShortcuts") && args.size() >= 3) {
      Shortcuts bound;
      // Each requested shortcut is printed with its preferred trigger and answered with its own
      // description and keys_ as the trigger the desktop chose.
      for (const auto& s : qdbus_cast<Shortcuts>(args[2])) {
        std::printf("bound %s %s\n", qPrintable(s.id),
                    qPrintable(s.properties.value(QStringLiteral("preferred_trigger")).toString()));
        bound.push_back({s.id,
                         {{QStringLiteral("description"), s.properties.value(QStringLiteral("description"))},
                          {QStringLiteral("trigger_description"), keys_}}});
      }
      std::fflush(stdout);
      results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(bound));
    } else if (m.member() == QLatin1String("ListShortcuts")) {
      // Always an empty list, however many shortcuts were bound.
      results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(Shortcuts{}));
    } else {
      // Unknown members are reported as not handled.
      return false;
    }
    bus.send(m.createReply({QVariant(0u), QVariant(results)}));
    return true;
  }

  void press(const QString& id) {
    // Sends two signals per press, Activated then Deactivated, each with the session, the id, a
    // millisecond timestamp and empty options.
    for (const char* name : {"Activated", "Deactivated"}) {
      QDBusMessage m = signal(QLatin1String(name));
      m << QVariant::fromValue(session_) << id << QVariant::fromValue<qulonglong>(QDateTime::currentMSecsSinceEpoch())
        << QVariantMap();
      QDBusConnection::sessionBus().send(m);
    }
  }

  void rebind(const QString& id, const QString& keys) {
    QDBusMessage m = signal(QStringLiteral("ShortcutsChanged"));
    // Only the changed shortcut is listed, carrying nothing but its new trigger description.
    Shortcuts list{{id, {{QStringLiteral("trigger_description"), keys}}}};
    m << QVariant::fromValue(session_) << QVariant::fromValue(list);
    QDBusConnection::sessionBus().send(m);
  }

 private:
  // Signals come from the same object path the backend is registered on.
  static QDBusMessage signal(const QString& name) {
    return QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                      QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts"), name);
  }

  QString keys_;
  QDBusObjectPath session_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BUS-NAME KEYS\n", argv[0]);
    return 2;
  }
  // Registration must precede any marshalling of Shortcut or Shortcuts, or qdbus_cast and
  // fromValue cannot convert them.
  qDBusRegisterMetaType<Shortcut>();
  qDBusRegisterMetaType<Shortcuts>();
  Backend backend{QString::fromUtf8(argv[2])};
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &backend) ||
      !bus.registerService(QString::fromUtf8(argv[1]))) {
    std::fprintf(stderr, "cannot own %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Standard input is read on a detached thread, and each command is queued onto the backend's
  // thread so that all D-Bus sends happen there.
  std::thread([&backend] {
    for (std::string line; std::getline(std::cin, line);) {
      const QString l = QString::fromStdString(line);
      const QStringList words = l.split(QLatin1Char(' '));
      QMetaObject::invokeMethod(&backend, [&backend, words] {
        // "press" needs exactly one id; "rebind s1 Ctrl Alt K" rejoins the remaining words, so the
        // keys become "Ctrl Alt K".
        if (words.size() == 2 && words[0] == QLatin1String("press")) backend.press(words[1]);
        if (words.size() >= 3 && words[0] == QLatin1String("rebind"))
          backend.rebind(words[1], words.mid(2).join(QLatin1Char(' ')));
      });
    }
  }).detach();
  return app.exec();
}
