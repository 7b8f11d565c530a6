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

void Notifier::notify(const std::string& title, const std::string& body, std::function<void(Outcome)> done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    done(Outcome::error("Notifications are unavailable: no session bus"));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << QString::fromStdString(app_name_) << 0u << QString() << QString::fromStdString(title)
       << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done, watcher] {
    QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError())
      done(Outcome::error("Notifications are unavailable: " + reply.error().message().toStdString()));
    else
      done(Outcome::null());
    watcher->deleteLater();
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
