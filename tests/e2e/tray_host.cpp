// A minimal tray host for the end-to-end tests: owns org.kde.StatusNotifierWatcher on the
// session bus, prints "ready", then "item <service> <path>" for every tray icon registered.
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

// QDBusContext gives the slots access to the calling message, which is needed to learn the
// sender's bus name.
class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  // The watcher always claims a host is present and reports protocol version 0.
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }
  QStringList items() const { return items_; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    // An argument starting with "/" is an object path on the caller's own connection, so a call of
    // "/tray" from :1.42 prints "item :1.42 /tray"; otherwise the default path is assumed.
    QString name = service.startsWith('/') ? message().service() : service;
    QString path = service.startsWith('/') ? service : QStringLiteral("/StatusNotifierItem");
    // There is no duplicate check, so an item that registers twice is listed twice.
    items_ << name;
    std::printf("item %s %s\n", qPrintable(name), qPrintable(path));
    std::fflush(stdout);
    Q_EMIT StatusNotifierItemRegistered(name);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Watcher watcher;
  if (!bus.registerObject(
          QStringLiteral("/StatusNotifierWatcher"), &watcher,
          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    std::fprintf(stderr, "cannot own org.kde.StatusNotifierWatcher\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "tray_host.moc"
