// The rendezvous is a local socket in a folder only this user can reach: $XDG_RUNTIME_DIR, else
// a 0700 folder of our own under the temporary folder. The running instance also checks that
// each peer runs as the same user.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "framework/platform/platform.hpp"

namespace pt::fw {
namespace {

constexpr qint64 kMaxMessage = 1 << 20;

bool private_dir(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> rendezvous_dir(std::string& error) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && private_dir(xdg)) return xdg;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/plumtrax-desktop-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!private_dir(dir)) {
    error = dir + " is not a private folder of this user";
    return std::nullopt;
  }
  return dir;
}

QByteArray encode(const LaunchMessage& m) {
  Json args = Json::array();
  for (const auto& a : m.args) args.push_back(a);
  QByteArray body = QByteArray::fromStdString(dump_json(Json{{"args", args}, {"cwd", m.cwd}}));
  return QByteArray::number(body.size()) + '\n' + body;
}

std::optional<LaunchMessage> decode(const QByteArray& body) {
  auto v = parse_json_value(body.toStdString());
  if (!v || !v->is_object()) return std::nullopt;
  auto args = v->find("args");
  auto cwd = v->find("cwd");
  if (args == v->end() || !args->is_array() || cwd == v->end() || !cwd->is_string()) return std::nullopt;
  LaunchMessage m;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  m.cwd = cwd->get<std::string>();
  return m;
}

bool peer_is_same_user(qintptr fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

class LocalSocketInstance : public SingleInstance {
 public:
  LocalSocketInstance(std::string app_id, QObject* parent) : app_id_(std::move(app_id)), parent_(parent) {}

  Result start(const LaunchMessage& self, std::function<void(LaunchMessage)> on_launch, std::string& error) override {
    auto dir = rendezvous_dir(error);
    if (!dir) return Result::Unavailable;
    path_ = QString::fromStdString(*dir + "/" + app_id_ + ".sock");
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (forward(self)) return Result::Forwarded;
      // Nobody answered: a socket file left by an instance that crashed is removed.
      QLocalServer::removeServer(path_);
      server_ = new QLocalServer(parent_);
      server_->setSocketOptions(QLocalServer::UserAccessOption);
      if (server_->listen(path_)) break;
      error = "cannot listen on " + path_.toStdString() + ": " + server_->errorString().toStdString();
      delete server_;
      server_ = nullptr;
    }
    if (!server_) return Result::Unavailable;
    on_launch_ = std::move(on_launch);
    QObject::connect(server_, &QLocalServer::newConnection, parent_, [this] { accept(); });
    return Result::Primary;
  }

 private:
  bool forward(const LaunchMessage& self) {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(1000)) return false;
    socket.write(encode(self));
    if (!socket.waitForBytesWritten(3000)) return false;
    // The running instance acknowledges once it has taken the launch.
    while (socket.bytesAvailable() < 1)
      if (!socket.waitForReadyRead(5000)) return false;
    return socket.read(1) == "1";
  }

  void accept() {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      if (!peer_is_same_user(s->socketDescriptor())) {
        logger().warn("Refused a launch message from another user");
        s->abort();
        s->deleteLater();
        continue;
      }
      QPointer<QLocalSocket> socket(s);
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [this, socket, buffer] {
        if (!socket) return;
        buffer->append(socket->readAll());
        int nl = buffer->indexOf('\n');
        if (nl < 0) {
          if (buffer->size() > 32) socket->abort();
          return;
        }
        bool ok = false;
        qint64 size = buffer->left(nl).toLongLong(&ok);
        if (!ok || size < 0 || size > kMaxMessage) {
          socket->abort();
          return;
        }
        if (buffer->size() - nl - 1 < size) return;
        auto message = decode(buffer->mid(nl + 1, size));
        if (!message) {
          socket->abort();
          return;
        }
        socket->write("1");
        socket->flush();
        socket->disconnectFromServer();
        on_launch_(std::move(*message));
      });
    }
  }

  std::string app_id_;
  QObject* parent_;
  QString path_;
  QLocalServer* server_ = nullptr;
  std::function<void(LaunchMessage)> on_launch_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_single_instance(const std::string& app_id, QObject* parent) {
  return std::make_unique<LocalSocketInstance>(app_id, parent);
}

}  // namespace pt::fw
