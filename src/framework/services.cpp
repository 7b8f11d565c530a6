#include "framework/services.hpp"

#include <memory>
#include <utility>

#include <qt6keychain/keychain.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>

#include "core/logging.hpp"

namespace pt::fw {

QString notification_body(const QString& body, bool markup) {
  if (!markup) return body;
  QString out;
  out.reserve(body.size());
  for (QChar c : body) {
    if (c == u'&')
      out += QLatin1String("&amp;");
    else if (c == u'<')
      out += QLatin1String("&lt;");
    else if (c == u'>')
      out += QLatin1String("&gt;");
    else
      out += c;
  }
  return out;
}

namespace {

QDBusMessage notifications_call(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                        QStringLiteral("/org/freedesktop/Notifications"),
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
  auto* asked = new QDBusPendingCallWatcher(bus.asyncCall(notifications_call(QStringLiteral("GetCapabilities")), 5000));
  QObject::connect(
      asked, &QDBusPendingCallWatcher::finished, asked,
      [asked, bus, app = QString::fromStdString(app_name_), title = QString::fromStdString(title),
       body = QString::fromStdString(body), done = std::move(done)]() mutable {
        asked->deleteLater();
        QDBusPendingReply<QStringList> caps = *asked;
        // A server that reads markup in the body would turn the service's text into links and
        // images; one whose capabilities cannot be read is taken to be such a server.
        const bool markup = caps.isError() || caps.value().contains(QStringLiteral("body-markup"));
        QDBusMessage call = notifications_call(QStringLiteral("Notify"));
        call << app << 0u << QString() << title << notification_body(body, markup) << QStringList() << QVariantMap()
             << -1;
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

constexpr const char* kNotAnswering = "The credential store did not answer in time (is the keyring unlocked?)";

std::string job_error(QKeychain::Job* j) {
  const std::string why = j->errorString().toStdString();
  // The bus answers for a Secret Service that nobody provides.
  if (j->error() == QKeychain::NoBackendAvailable ||
      why.find("org.freedesktop.secrets was not provided") != std::string::npos)
    return "No credential store is available (no Secret Service is running): " + why;
  return "Credential store error: " + why;
}

}  // namespace

struct CredentialStore::Request {
  bool removal = false;
  std::function<QKeychain::Job*()> make;
  std::function<Outcome(QKeychain::Job*)> read;
  std::function<void(Outcome)> done;
  bool answered = false;
  void answer(Outcome o) {
    if (answered) return;
    answered = true;
    done(std::move(o));
  }
};

CredentialStore::~CredentialStore() { *alive_ = false; }

void CredentialStore::submit(std::shared_ptr<Request> request) {
  if (not_answering_) {
    request->answer(Outcome::error(kNotAnswering));
    // A removal still follows the hung job, in case that one lands after all.
    if (!request->removal) return;
  }
  queue_.push_back(std::move(request));
  run_next();
}

void CredentialStore::answer_waiting(const Outcome& outcome) {
  for (auto& r : queue_) r->answer(outcome);
  std::erase_if(queue_, [](const auto& r) { return !r->removal; });
}

void CredentialStore::run_next() {
  while (!busy_ && !queue_.empty()) {
    auto request = queue_.front();
    queue_.pop_front();
    if (request->answered && !request->removal) continue;
    busy_ = true;
    QKeychain::Job* job = request->make();
    std::weak_ptr<bool> alive = alive_;
    auto finished = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, context_, [this, alive, request, finished](QKeychain::Job* j) {
      if (alive.expired()) return;
      *finished = true;
      request->answer(request->read(j));
      busy_ = false;
      if (std::exchange(not_answering_, false)) logger().info("The credential store answers again");
      run_next();
    });
    QTimer::singleShot(timeout_, context_, [this, alive, request, finished] {
      if (alive.expired() || *finished) return;
      logger().warn("The credential store did not answer within {} ms; until it does, nothing waits for it again",
                    timeout_.count());
      request->answer(Outcome::error(kNotAnswering));
      not_answering_ = true;
      answer_waiting(Outcome::error(kNotAnswering));
    });
    job->setAutoDelete(true);
    job->start();
  }
}

void CredentialStore::get(const std::string& key, std::function<void(Outcome)> done) {
  auto r = std::make_shared<Request>();
  r->make = [this, key] {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    return job;
  };
  r->read = [](QKeychain::Job* j) {
    if (j->error() == QKeychain::EntryNotFound) return Outcome::null();
    if (j->error() != QKeychain::NoError) return Outcome::error(job_error(j));
    return Outcome::value_json(json_quote(static_cast<QKeychain::ReadPasswordJob*>(j)->textData().toStdString()));
  };
  r->done = std::move(done);
  submit(std::move(r));
}

void CredentialStore::set(const std::string& key, const std::string& value, std::function<void(Outcome)> done) {
  auto r = std::make_shared<Request>();
  r->make = [this, key, value] {
    auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    job->setTextData(QString::fromStdString(value));
    return job;
  };
  r->read = [](QKeychain::Job* j) {
    if (j->error() != QKeychain::NoError) return Outcome::error(job_error(j));
    return Outcome::null();
  };
  r->done = std::move(done);
  submit(std::move(r));
}

void CredentialStore::remove(const std::string& key, std::function<void(Outcome)> done) {
  auto r = std::make_shared<Request>();
  r->removal = true;
  r->make = [this, key] {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
    job->setKey(QString::fromStdString(key));
    return job;
  };
  r->read = [](QKeychain::Job* j) {
    if (j->error() != QKeychain::NoError && j->error() != QKeychain::EntryNotFound) return Outcome::error(job_error(j));
    return Outcome::null();
  };
  r->done = std::move(done);
  submit(std::move(r));
}

}  // namespace pt::fw
