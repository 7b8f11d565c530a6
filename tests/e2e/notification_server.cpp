// A fake notification daemon for the end-to-end tests: owns org.freedesktop.Notifications on
// the session bus, prints "ready", then one JSON line per notification shown. With
// "--body-markup" it says it reads markup in the body, as many desktop servers do.
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// Every public slot becomes a method of the interface named in the class info, because main
// registers the object with ExportAllSlots.
class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public Q_SLOTS:
  uint Notify(const QString& app_name, uint replaces_id, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
    Q_UNUSED(replaces_id);
    Q_UNUSED(icon);
    Q_UNUSED(actions);
    Q_UNUSED(hints);
    Q_UNUSED(timeout);
    QJsonObject line{{"app", app_name}, {"summary", summary}, {"body", body}};
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    // Ids start at 1 and rise by one per call; replaces_id is ignored, so each notification gets a
    // fresh id.
    return ++last_;
  }
  QStringList GetCapabilities() {
    // The command line is read on every call, so the flag decides the answer for the process's
    // whole life.
    if (QCoreApplication::arguments().contains(QStringLiteral("--body-markup")))
      return {QStringLiteral("body"), QStringLiteral("body-markup")};
    return {QStringLiteral("body")};
  }
  void CloseNotification(uint) {}
  // The reference parameters become extra D-Bus output arguments after the returned server name.
  QString GetServerInformation(QString& vendor, QString& version, QString& spec_version) {
    vendor = QStringLiteral("plumtrax-tests");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
  }

 private:
  uint last_ = 0;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Notifications server;
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    std::fprintf(stderr, "cannot own org.freedesktop.Notifications\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "notification_server.moc"
