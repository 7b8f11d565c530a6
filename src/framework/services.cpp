#include "framework/services.hpp"

#include <memory>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>
#include <qt6keychain/keychain.h>

namespace pt::fw {

QString notification_body(const QString& body, bool markup) {
  if (!markup) return body;
  QString out;
  out.reserve(body.size());
  for (QChar c : body) {
    if (c == u'&') out += QLatin1String("&amp;");
    else if (c == u'<') out += QLatin1String("&lt;");
    else if (c == u'>') out += QLatin1String("&gt;");
    else out += c;
  }
  return out;
}

namespace {

QDBusMessage notifications_call(const QString& method) {
  return QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), method);
}

}  // namespace

void Notifier::notify(const std::string& title, const std::string& body, std::function<void(Outcome)> done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    done(Outcome::error("Notifications are unavailable: no session bus"));
    return;
  }
  // Asked every time: the server may have been replaced since the last notification.
  auto* asked =
      new QDBusPendingCallWatcher(bus.asyncCall(notifications_call(QStringLiteral("GetCapabilities")), 5000));
  QObject::connect(asked, &QDBusPendingCallWatcher::finished, asked,
                   [asked, bus, app = QString::fromStdString(app_name_), title = QString::fromStdString(title),
                    body = QString::fromStdString(body), done = std::move(done)]() mutable {
    asked->deleteLater();
    QDBusPendingReply<QStringList> caps = *asked;
    // A server that reads markup in the body would turn the service's text into links and
    // images; one whose capabilities cannot be read is taken to be such a server.
    const bool markup = caps.isError() || caps.value().contains(QStringLiteral("body-markup"));
    QDBusMessage call = notifications_call(QStringLiteral("Notify"));
    call << app << 0u << QString() << title << notification_body(body, markup)
         << QStringList() << QVariantMap() << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done, watcher] {
      QDBusPendingReply<uint> reply = *watcher;
      if (reply.isError())
        done(Outcome::error("Notifications are unavailable: " + reply.error().message().toStdString()));
      else
        done(Outcome::null());
      watcher->deleteLater();
    });
  });
}

bool CredentialStore::allowed_key(const std::string& key) {
  return key == "pt_desktop_access_token" || key == "pt_desktop_refresh_token";
}

namespace {

// Answers once: from the job, or from the timer when the job takes too long.
struct Once {
  std::function<void(Outcome)> done;
  bool answered = false;
  void operator()(Outcome o) {
    if (answered) return;
    answered = true;
    done(std::move(o));
  }
};

void start(QKeychain::Job* job, std::chrono::milliseconds timeout, QObject* context,
           std::function<void(Outcome)> done, std::function<Outcome(QKeychain::Job*)> read) {
  auto once = std::make_shared<Once>(Once{std::move(done)});
  QObject::connect(job, &QKeychain::Job::finished, context, [once, read](QKeychain::Job* j) { (*once)(read(j)); });
  QTimer::singleShot(timeout, context, [once] {
    (*once)(Outcome::error("The credential store did not answer in time (is the keyring unlocked?)"));
  });
  job->setAutoDelete(true);
  job->start();
}

std::string job_error(QKeychain::Job* j) { return "Credential store error: " + j->errorString().toStdString(); }

}  // namespace

void CredentialStore::get(const std::string& key, std::function<void(Outcome)> done) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(key));
  start(job, timeout_, context_, std::move(done), [](QKeychain::Job* j) {
    if (j->error() == QKeychain::EntryNotFound) return Outcome::null();
    if (j->error() != QKeychain::NoError) return Outcome::error(job_error(j));
    return Outcome::value_json(json_quote(static_cast<QKeychain::ReadPasswordJob*>(j)->textData().toStdString()));
  });
}

void CredentialStore::set(const std::string& key, const std::string& value, std::function<void(Outcome)> done) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(key));
  job->setTextData(QString::fromStdString(value));
  start(job, timeout_, context_, std::move(done), [](QKeychain::Job* j) {
    if (j->error() != QKeychain::NoError) return Outcome::error(job_error(j));
    return Outcome::null();
  });
}

void CredentialStore::remove(const std::string& key, std::function<void(Outcome)> done) {
  auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(key));
  start(job, timeout_, context_, std::move(done), [](QKeychain::Job* j) {
    if (j->error() != QKeychain::NoError && j->error() != QKeychain::EntryNotFound) return Outcome::error(job_error(j));
    return Outcome::null();
  });
}

}  // namespace pt::fw
