/*
 * Sends desktop notifications through the session bus's org.freedesktop.Notifications service and
 * runs a queue in front of the system credential store through QKeychain. A notification first
 * asks the server for its capabilities, then sends Notify with the body escaped when the server
 * reads markup, and with the icon given as a theme name plus either a file path or the raw pixels.
 * server_available asks whether the notification name has an owner, and only if not, whether the
 * bus can start it. The credential store runs one keychain job at a time; a timer per job can mark
 * the store not answering, and alive_ keeps late callbacks from touching a destroyed store.
 */
#include "framework/services.hpp"

#include <memory>
#include <utility>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <qt6keychain/keychain.h>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include "core/logging.hpp"

namespace pt::fw {

// Escapes in one pass, so the "&" of an inserted entity is never escaped again: "a<b & c" becomes
// "a&lt;b &amp; c". Quotes stay as they are. Without markup the body comes back unchanged.
QString notification_body(const QString& body, bool markup) {
  if (!markup) return body;
  QString out;
  // Only a lower bound: each escape grows the text past it.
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

// The notification hint "image-data": (iiibiiay) width, height, row stride, alpha, bits per
// sample, channels, pixels.
struct NotificationImage {
  // The serializer declares 8 bits per sample, 4 channels and alpha, so the bytes are read that
  // way whatever the image's format.
  QImage rgba;
};

// Writes the fields in the (iiibiiay) order of the hint. The stride comes from bytesPerLine, so
// padded rows are described as they lie in memory, and the byte array covers all sizeInBytes
// bytes.
QDBusArgument& operator<<(QDBusArgument& arg, const NotificationImage& i) {
  arg.beginStructure();
  arg << i.rgba.width() << i.rgba.height() << static_cast<int>(i.rgba.bytesPerLine()) << true << 8 << 4
      << QByteArray(reinterpret_cast<const char*>(i.rgba.constBits()), static_cast<int>(i.rgba.sizeInBytes()));
  arg.endStructure();
  return arg;
}

// Reads nothing: the image is only ever sent. qDBusRegisterMetaType still needs both operators to
// exist.
const QDBusArgument& operator>>(const QDBusArgument& arg, NotificationImage&) { return arg; }

}  // namespace pt::fw

// Lets QVariant::fromValue wrap the image for the "image-data" hint.
Q_DECLARE_METATYPE(pt::fw::NotificationImage)

namespace pt::fw {

// The bases come in this order: the user's data directory ($XDG_DATA_HOME only when it is
// absolute, else $HOME/.local/share), then each absolute entry of $XDG_DATA_DIRS, then the prefix
// beside the executable. The first base wins before size is weighed, so a 48x48 icon in the user's
// directory beats a 256x256 one in /usr/share.
std::string find_theme_icon(const std::string& name, const std::string& executable_dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> bases;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/')
    bases.push_back(data_home);
  else if (home && *home)
    bases.push_back(std::string(home) + "/.local/share");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  // An unset or empty variable falls back to the usual pair of system directories; empty and
  // relative entries are skipped below.
  std::stringstream dirs(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && d[0] == '/') bases.push_back(d);
  if (!executable_dir.empty()) bases.push_back(executable_dir + "/../share");
  for (const auto& base : bases)
    for (const char* size : {"256x256", "128x128", "96x96", "64x64", "48x48", "32x32"}) {
      const fs::path p = fs::path(base) / "icons/hicolor" / size / "apps" / (name + ".png");
      // The error_code forms keep an unreadable path from throwing, and such a path counts as not
      // found. weakly_canonical resolves the ".." of executable_dir/../share.
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) return fs::weakly_canonical(p, ec).string();
    }
  return {};
}

namespace {

// The call still needs its arguments appended before it is sent.
QDBusMessage notifications_call(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                        QStringLiteral("/org/freedesktop/Notifications"),
                                        QStringLiteral("org.freedesktop.Notifications"), method);
}

}  // namespace

void Notifier::notify(const std::string& title, const std::string& body, std::function<void(Outcome)> done) {
  // The image type must be registered before the hint below is marshalled.
  qDBusRegisterMetaType<NotificationImage>();
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a bus, done runs before notify returns; otherwise it runs later, from a reply.
  if (!bus.isConnected()) {
    done(Outcome::error("Notifications are unavailable: no session bus"));
    return;
  }
  // Asked every time: the server may have been replaced since the last notification.
  auto* asked = new QDBusPendingCallWatcher(bus.asyncCall(notifications_call(QStringLiteral("GetCapabilities")), 5000));
  // The watcher is the connection's context, so the slot goes away with it.
  QObject::connect(
      asked, &QDBusPendingCallWatcher::finished, asked,
      [asked, bus, app = QString::fromStdString(app_name_), icon = icon_, title = QString::fromStdString(title),
       body = QString::fromStdString(body), done = std::move(done)]() mutable {
        // Deletion waits until after this slot, so reading *asked below stays valid.
        asked->deleteLater();
        QDBusPendingReply<QStringList> caps = *asked;
        // A server that reads markup in the body would turn the service's text into links and
        // images; one whose capabilities cannot be read is taken to be such a server.
        const bool markup = caps.isError() || caps.value().contains(QStringLiteral("body-markup"));
        // The icon three ways, as servers differ in which they read: the theme's name, the file
        // (which a server that knows no themes opens) or, with neither installed, the pixels.
        QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("plumtrax-desktop")}};
        // A file is sent in preference to the pixels, and at most one of the two. The theme name
        // goes as the app_icon argument either way, even when it is empty.
        if (!icon.file.isEmpty())
          hints.insert(QStringLiteral("image-path"), QUrl::fromLocalFile(icon.file).toString(QUrl::FullyEncoded));
        else if (!icon.image.isNull())
          hints.insert(QStringLiteral("image-data"), QVariant::fromValue(NotificationImage{icon.image}));
        QDBusMessage call = notifications_call(QStringLiteral("Notify"));
        // The Notify arguments in order: app name, 0 to replace no earlier notification, icon,
        // summary, body, no actions, hints, and -1 for the server's own expiry time.
        call << app << 0u << icon.theme_name << title << notification_body(body, markup) << QStringList() << hints
             << -1;
        // A server that does not answer within 5 s gives an error reply, which reaches done as an
        // error.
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

// With no bus, answer runs at once with false; otherwise it runs from one or two replies.
void Notifier::server_available(std::function<void(bool)> answer) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return answer(false);
  const QString name = QStringLiteral("org.freedesktop.Notifications");
  // Each watcher this makes must be deleted by its finished slot, as both slots below do.
  auto ask = [bus](const QString& method, const QVariantList& args) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), method);
    m.setArguments(args);
    return new QDBusPendingCallWatcher(bus.asyncCall(m, 5000));
  };
  auto* owner = ask(QStringLiteral("NameHasOwner"), {name});
  QObject::connect(owner, &QDBusPendingCallWatcher::finished, owner, [owner, ask, name, answer]() mutable {
    owner->deleteLater();
    QDBusPendingReply<bool> has = *owner;
    // An owned name answers true without the second call. An error here is not taken as false: it
    // falls through to the activation check.
    if (!has.isError() && has.value()) return answer(true);
    auto* activatable = ask(QStringLiteral("ListActivatableNames"), {});
    QObject::connect(activatable, &QDBusPendingCallWatcher::finished, activatable, [activatable, name, answer] {
      activatable->deleteLater();
      QDBusPendingReply<QStringList> names = *activatable;
      // A failed list counts as no server.
      answer(!names.isError() && names.value().contains(name));
    });
  });
}

// Only these two exact keys pass; any other string, the empty one included, does not.
bool CredentialStore::allowed_key(const std::string& key) {
  return key == "pt_desktop_access_token" || key == "pt_desktop_refresh_token";
}

namespace {

constexpr const char* kNotAnswering = "The credential store did not answer in time (is the keyring unlocked?)";

// The text check catches a missing Secret Service that the keychain reports as an ordinary error
// rather than as NoBackendAvailable.
std::string job_error(QKeychain::Job* j) {
  const std::string why = j->errorString().toStdString();
  // The bus answers for a Secret Service that nobody provides.
  if (j->error() == QKeychain::NoBackendAvailable ||
      why.find("org.freedesktop.secrets was not provided") != std::string::npos)
    return "No credential store is available (no Secret Service is running): " + why;
  return "Credential store error: " + why;
}

}  // namespace

// make builds the job only when the request reaches the front of the queue, so a request answered
// early never starts one unless it is a removal. read turns the finished job into the answer.
// answered keeps done to a single call, since both the time-out and the job's end may answer.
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

// The callbacks hold weak pointers to alive_, which expire when the store and its member go away;
// a job or timer that fires after that does nothing.
CredentialStore::~CredentialStore() { *alive_ = false; }

void CredentialStore::submit(std::shared_ptr<Request> request) {
  // While the store is not answering, reads and writes get the error at once and are never queued.
  // A removal gets the error too but is queued anyway.
  if (not_answering_) {
    request->answer(Outcome::error(kNotAnswering));
    // A removal still follows the hung job, in case that one lands after all.
    if (!request->removal) return;
  }
  queue_.push_back(std::move(request));
  run_next();
}

// Removals stay queued although answered; answered keeps their done from running again when their
// job ends.
void CredentialStore::answer_waiting(const Outcome& outcome) {
  for (auto& r : queue_) r->answer(outcome);
  std::erase_if(queue_, [](const auto& r) { return !r->removal; });
}

void CredentialStore::run_next() {
  // busy_ holds the queue to one job at a time. The loop moves past skipped requests without
  // starting anything.
  while (!busy_ && !queue_.empty()) {
    auto request = queue_.front();
    queue_.pop_front();
    // A request answered by a time-out while it waited is dropped here; a removal runs even though
    // it was already answered.
    if (request->answered && !request->removal) continue;
    busy_ = true;
    QKeychain::Job* job = request->make();
    std::weak_ptr<bool> alive = alive_;
    // Shared by the finish and time-out handlers, so a timer that fires after the job ended does
    // nothing.
    auto finished = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, context_, [this, alive, request, finished](QKeychain::Job* j) {
      // The alive check comes first: past it, the handler uses `this`.
      if (alive.expired()) return;
      *finished = true;
      request->answer(request->read(j));
      // A time-out leaves busy_ set, so the queue stays blocked until the hung job ends. Its end
      // clears the not-answering state here and resumes the queue.
      busy_ = false;
      // exchange logs the recovery once, only for the job that ends the not-answering state.
      if (std::exchange(not_answering_, false)) logger().info("The credential store answers again");
      run_next();
    });
    // Example: a set hangs past the time-out while a get waits behind it. Both are answered with
    // the error, the get is erased, and later reads fail at once until the set finally ends.
    QTimer::singleShot(timeout_, context_, [this, alive, request, finished] {
      if (alive.expired() || *finished) return;
      logger().warn("The credential store did not answer within {} ms; until it does, nothing waits for it again",
                    timeout_.count());
      request->answer(Outcome::error(kNotAnswering));
      not_answering_ = true;
      answer_waiting(Outcome::error(kNotAnswering));
    });
    // The job deletes itself after finished is emitted, so j is valid only inside that handler.
    // Auto-deletion is set before start.
    job->setAutoDelete(true);
    job->start();
  }
}

// The key is not checked against allowed_key here. A missing entry answers null, and a found one
// answers its text as a JSON string.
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
    // The cast holds because this request's make built a ReadPasswordJob.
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

// A missing entry counts as success, so removing the same key twice answers null both times.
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
