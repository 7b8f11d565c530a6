#include "framework/application.hpp"

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "core/local_paths.hpp"
#include "core/logging.hpp"
#include "core/path_bytes.hpp"
#include "core/utf8.hpp"
#include "framework/assets.hpp"
#include "framework/bridge.hpp"
#include "framework/platform/platform.hpp"
#include "framework/services.hpp"

namespace pt::fw {
namespace {

bool is_app_url(const QUrl& url) { return url.scheme() == kAppScheme && url.host() == kAppHost; }
bool is_web_url(const QUrl& url) { return url.scheme() == "http" || url.scheme() == "https"; }

void open_externally(Runtime& runtime, const QUrl& url) {
  if (!is_web_url(url)) return;
  std::string err;
  if (!open_with_default_app(runtime, url.toString(QUrl::FullyEncoded).toStdString(), err))
    logger().warn("Could not open a link in the browser: {}", escape_for_log(err));
}

// The page of window `main`: it never leaves the app's origin. Links to the web open in the
// system browser; frames may show only the app's own content.
class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent, Runtime& runtime)
      : QWebEnginePage(profile, parent), runtime_(runtime) {
    // The page's Copy buttons write to the clipboard; the engine refuses that by default, even
    // on a click. Writing only: reading (pasting) stays off.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature f) {
      bool grant = f == Notifications && is_app_url(origin);
      setFeaturePermission(origin, f, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
    });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
    if (is_app_url(url)) return true;
    if (!main_frame) return url.scheme() == "about";
    if (is_web_url(url) && type == NavigationTypeLinkClicked) open_externally(runtime_, url);
    return false;
  }

  // A request for a new window (a link with a target, window.open) opens in the browser.
  QWebEnginePage* createWindow(WebWindowType) override {
    auto* catcher = new Catcher(profile(), runtime_);
    return catcher;
  }

 private:
  class Catcher : public QWebEnginePage {
   public:
    Catcher(QWebEngineProfile* p, Runtime& runtime) : QWebEnginePage(p, p), runtime_(runtime) {}
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
      open_externally(runtime_, url);
      deleteLater();
      return false;
    }

   private:
    Runtime& runtime_;
  };

  Runtime& runtime_;
};

// Files dropped on the window become the page's drop event; the view never navigates to them.
class DropFilter : public QObject {
 public:
  DropFilter(std::function<void(std::vector<std::string>)> on_drop, QObject* parent)
      : QObject(parent), on_drop_(std::move(on_drop)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ChildAdded:
        if (auto* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType())
          child->installEventFilter(this);
        break;
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* e = static_cast<QDropEvent*>(event);
        if (!local_files(e->mimeData()).empty()) {
          e->acceptProposedAction();
          return true;
        }
        break;
      }
      case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        auto paths = local_files(e->mimeData());
        if (!paths.empty()) {
          e->acceptProposedAction();
          on_drop_(std::move(paths));
          return true;
        }
        break;
      }
      default: break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  static std::vector<std::string> local_files(const QMimeData* mime) {
    std::vector<std::string> out;
    if (!mime || !mime->hasUrls()) return out;
    for (const QUrl& u : mime->urls()) {
      if (!u.isLocalFile()) return {};
      // A name that is not UTF-8 stays percent-encoded in the URL: its bytes are kept, and the
      // page gets text that stands for them.
      const QByteArray bytes = QByteArray::fromPercentEncoding(u.path(QUrl::FullyEncoded).toLatin1());
      const std::string raw(bytes.constData(), static_cast<std::size_t>(bytes.size()));
      out.push_back(is_valid_utf8(raw) ? u.toLocalFile().toStdString() : path_text_for_page(raw));
    }
    return out;
  }
  std::function<void(std::vector<std::string>)> on_drop_;
};

QString bridge_script() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile bridge(QStringLiteral(":/framework/bridge.js"));
  channel.open(QIODevice::ReadOnly);
  bridge.open(QIODevice::ReadOnly);
  QString glue = QString::fromUtf8(bridge.readAll()).replace(QLatin1String("@ORIGIN@"), app_origin());
  // Wrapped so that QWebChannel stays out of the page's globals.
  return "(function () {\n'use strict';\n" + QString::fromUtf8(channel.readAll()) + "\n" + glue + "\n})();";
}

// Calls back when a StatusNotifierItem host registers on the bus (a slot for the bus's
// string-named signal).
class TrayWaiter : public QObject {
  Q_OBJECT

 public:
  TrayWaiter(QObject* parent, std::function<void()> look) : QObject(parent), look_(std::move(look)) {}

 public Q_SLOTS:
  void look() { look_(); }

 private:
  std::function<void()> look_;
};

// NOLINTNEXTLINE(cert-err58-cpp): a QStringLiteral's text is static data; nothing is allocated
const QString kSniWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// Hands each event of the objects it watches to a function (which may delete the watch later).
class EventWatch : public QObject {
 public:
  EventWatch(QObject* parent, std::function<void(QEvent*, EventWatch*)> on_event)
      : QObject(parent), on_event_(std::move(on_event)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    on_event_(event, this);
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(QEvent*, EventWatch*)> on_event_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Application::Impl : public AppHandle, public WindowOps {
  int* argc = nullptr;
  char** argv = nullptr;
  std::vector<std::string> args;
  std::unique_ptr<QApplication> qapp;
  // Ends with the application, before exit.
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2, Runtime::TransportSetup::OnLoop);
  AppManifest manifest;
  std::vector<std::string> facilities;
  CommandHandler commands;
  std::function<void(Application&)> setup;
  SecondLaunchHandler second_launch;
  // The startup notification id of the later launch being handled, for set_focus.
  std::string launch_startup_id;
  std::unique_ptr<SingleInstance> single_instance;
  std::unique_ptr<WindowActivator> activator;
  std::unique_ptr<GlobalShortcut> shortcut;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<CredentialStore> credentials;
  std::vector<std::string> first_links;

  QObject* hub = nullptr;  // the UI thread's context for queued work
  QWebEngineProfile* profile = nullptr;
  AppPage* page = nullptr;
  Bridge* bridge = nullptr;
  QMainWindow* window = nullptr;
  QSystemTrayIcon* tray = nullptr;
  QMenu* tray_menu = nullptr;
  // The tray icon waiting for a tray to appear.
  std::optional<TraySpec> tray_spec;
  TrayWaiter* tray_waiter = nullptr;
  std::unique_ptr<TrayWatch> xembed;
  // What the page's Keyboard Shortcuts panel shows of the global shortcut.
  Json shortcut_status = Json{{"state", "pending"}, {"keys", ""}, {"reason", ""}};
  std::vector<std::function<void()>> early_window_ops;
  std::atomic<bool> running{true};
  bool quitting = false;

  // AppHandle
  bool emit(const std::string& event, const std::string& payload_json, std::string* error) override {
    if (!running) {
      if (error) *error = "the application is shutting down";
      return false;
    }
    QMetaObject::invokeMethod(
        hub,
        [this, event, payload_json] {
          if (bridge) bridge->emit_event(event, payload_json);
        },
        Qt::QueuedConnection);
    return true;
  }
  bool deliver(const std::string& event, const std::string& payload_json) override {
    if (!running) return false;
    on_ui([this, event, payload_json] {
      if (bridge) bridge->deliver_event(event, payload_json);
    });
    return true;
  }
  std::optional<std::string> resolve_resource(const std::string& relative, std::string* error) override {
    QString rel = QString::fromStdString(relative);
    if (rel.isEmpty() || rel.startsWith('/') || rel.split('/').contains(QStringLiteral(".."))) {
      if (error) *error = "invalid resource path " + relative;
      return std::nullopt;
    }
    QDir exe(QCoreApplication::applicationDirPath());
    const QString beside = QDir::cleanPath(exe.absoluteFilePath(rel));
    const QString installed = QDir::cleanPath(exe.absoluteFilePath(QStringLiteral("../share/plumtrax-desktop/") + rel));
    if (!QFileInfo::exists(beside) && QFileInfo::exists(installed)) return installed.toStdString();
    // A missing resource still resolves: the caller tells the user what is missing.
    return beside.toStdString();
  }

  // WindowOps for `main`; each request is handed to the UI thread in order, and one made before
  // the window is there waits for it.
  void on_ui(std::function<void()> f) { QMetaObject::invokeMethod(hub, std::move(f), Qt::QueuedConnection); }
  void on_window(std::function<void()> f) {
    on_ui([this, f = std::move(f)] {
      if (window)
        f();
      else
        early_window_ops.push_back(f);
    });
  }
  void show() override {
    on_window([this] {
      window->show();
      window->raise();
    });
  }
  void unminimize() override {
    on_window([this] { window->setWindowState(window->windowState() & ~Qt::WindowMinimized); });
  }
  // Called on the UI thread (tray, menu, later launches).
  void set_focus() override {
    on_window([this, startup_id = std::exchange(launch_startup_id, {})] {
      if (!window->isVisible() || window->isMinimized()) return;
      window->raise();
      activator->activate(window, startup_id);
    });
  }

  void facility(const std::string& name, const Json& args, Respond respond);
  void find_notification_icon();
  void dock_tray();
  void wait_for_tray();
  void make_tray();
  void open_dialog(const Json& options, Respond respond);
  void build_window();
  void place_first_window(const WindowConfig& config);
  void start_gui();
  void begin_quit(int status);
};

namespace {

Application::Impl* g_starting = nullptr;
QtMessageHandler g_qt_handler = nullptr;

[[noreturn]] void fail_to_start(const std::string& why) {
  std::fprintf(stderr, "fatal error: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Qt aborts the process when its platform plugin cannot start; that ends as a fatal error instead.
void on_qt_message_while_starting(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) return g_qt_handler(type, context, message);
  if (g_starting && g_starting->single_instance) g_starting->single_instance->release();
  fail_to_start(message.toStdString());
}

}  // namespace

// The Qt application starts only once this launch is known to stay: a later launch hands itself
// over without a display connection or any of Qt's start-up.
void Application::Impl::start_gui() {
  if (qapp) return;
  std::string why;
  if (!gui_platform_reachable(why)) {
    if (single_instance) single_instance->release();
    fail_to_start(why);
  }
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setApplicationName(QStringLiteral("plumtrax-desktop"));
  g_starting = this;
  g_qt_handler = qInstallMessageHandler(on_qt_message_while_starting);
  qapp = std::make_unique<QApplication>(*argc, argv);
  qInstallMessageHandler(g_qt_handler);
  g_starting = nullptr;
  hub = new QObject(qapp.get());
  activator = make_window_activator();
  // Closing the window quits through begin_quit like every other way out.
  qapp->setQuitOnLastWindowClosed(false);
  QObject::connect(qapp.get(), &QGuiApplication::lastWindowClosed, hub, [this] { begin_quit(0); });
}

// Every way out begins here: the tray's Quit, closing the window, a termination signal.
void Application::Impl::begin_quit(int status) {
  if (quitting) return;
  quitting = true;
  // A launch from now on starts a new instance rather than handing itself to this one.
  if (single_instance) single_instance->release();
  logger().debug("Quitting; later launches start a new instance");
  QCoreApplication::exit(status);
}

void Application::Impl::facility(const std::string& name, const Json& a, Respond respond) {
  Args args(a, name);
  if (name == "deep-link:get-current") {
    if (first_links.empty()) return respond(Outcome::null());
    Json list = Json::array();
    for (const auto& l : first_links) list.push_back(l);
    return respond(Outcome::value_json(dump_json(list)));
  }
  if (name == "shell:open") {
    std::string path;
    if (!args.required("path", path)) return respond(args.failure());
    QUrl url(QString::fromStdString(path), QUrl::StrictMode);
    if (!url.isValid() || !is_web_url(url) || url.host().isEmpty())
      return respond(Outcome::error("Not allowed to open " + path + ": only http and https links are opened"));
    std::string err;
    if (!open_with_default_app(*runtime, url.toString(QUrl::FullyEncoded).toStdString(), err))
      return respond(Outcome::error("Failed to open " + path + ": " + err));
    return respond(Outcome::null());
  }
  if (name == "dialog:open") {
    std::optional<Json> options;
    if (!args.optional("options", options)) return respond(args.failure());
    return open_dialog(options.value_or(Json::object()), std::move(respond));
  }
  if (name == "local-paths:describe") {
    // Where the paths of an upload link really lead, for its consent; read-only. Off the UI
    // thread: a path on a slow mount must not hold the window.
    std::vector<std::string> paths;
    if (!args.required("paths", paths)) return respond(args.failure());
    LocalPathsDescription answer{QDir::homePath().toStdString(), {}};
    runtime->spawn([this, paths = std::move(paths), answer = std::move(answer),
                    respond = std::move(respond)]() mutable -> asio::awaitable<void> {
      answer.paths = co_await runtime->blocking([&paths] {
        std::vector<LocalPathFacts> out;
        out.reserve(paths.size());
        for (const auto& p : paths) out.push_back(describe_local_path(p));
        return out;
      });
      respond(Outcome::value(answer));
    });
    return;
  }
  if (name == "notification:is-permission-granted") return respond(Outcome::value_json("true"));
  // Whether a notification server runs (or starts on demand): without one nothing the page
  // shows as a desktop notification reaches the user.
  if (name == "desktop:notification-server")
    return notifier->server_available([respond](bool yes) { respond(Outcome::value_json(yes ? "true" : "false")); });
  if (name == "desktop:global-shortcut") return respond(Outcome::value_json(dump_json(shortcut_status)));
  if (name == "notification:request-permission") return respond(Outcome::value_json("\"granted\""));
  if (name == "notification:notify") {
    Json options;
    if (!args.required("options", options)) return respond(args.failure());
    Args o(options, name);
    std::string title;
    std::optional<std::string> body;
    if (!o.required("title", title) || !o.optional("body", body)) return respond(o.failure());
    return notifier->notify(title, body.value_or(""), std::move(respond));
  }
  if (name == "credentials:get" || name == "credentials:set" || name == "credentials:delete") {
    std::string key;
    if (!args.required("key", key)) return respond(args.failure());
    if (!CredentialStore::allowed_key(key)) return respond(Outcome::error("Unknown credential key " + key));
    if (name == "credentials:get") return credentials->get(key, std::move(respond));
    if (name == "credentials:delete") return credentials->remove(key, std::move(respond));
    std::string value;
    if (!args.required("value", value)) return respond(args.failure());
    return credentials->set(key, value, std::move(respond));
  }
  respond(Outcome::error("Command " + name + " is not available in this application"));
}

void Application::Impl::open_dialog(const Json& options, Respond respond) {
  Args o(options, "open");
  std::optional<bool> multiple, directory;
  std::optional<std::string> title;
  if (!o.optional("multiple", multiple) || !o.optional("directory", directory) || !o.optional("title", title))
    return respond(o.failure());
  auto* dialog = new QFileDialog(window, QString::fromStdString(title.value_or("")));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  bool many = multiple.value_or(false);
  if (directory.value_or(false)) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog->setFileMode(many ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  // The answer is the list the dialog accepted; the view's selection can change under it while
  // the folder is still being read.
  auto accepted = std::make_shared<QStringList>();
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                   [accepted](const QStringList& files) { *accepted = files; });
  QObject::connect(dialog, &QFileDialog::finished, dialog, [accepted, many, respond](int result) {
    QStringList files = result == QDialog::Accepted ? *accepted : QStringList();
    if (files.isEmpty()) return respond(Outcome::null());
    if (!many) return respond(Outcome::value_json(json_quote(files.first().toStdString())));
    Json list = Json::array();
    for (const QString& f : files) list.push_back(f.toStdString());
    respond(Outcome::value_json(dump_json(list)));
  });
  dialog->open();
}

// The first window fits the screen's available area with its frame, at any scale. The window
// manager's frame is known only once the window is up: placed first as if it had none, the
// window is fitted again when the frame shows it larger than the area, unless the user has
// moved or resized it meanwhile.
void Application::Impl::place_first_window(const WindowConfig& config) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  auto fit = [this, area, &config](FrameMargins m) {
    FirstWindow w = fit_first_window({area.x(), area.y(), area.width(), area.height()}, m,
                                     static_cast<int>(config.width), static_cast<int>(config.height),
                                     static_cast<int>(config.min_width), static_cast<int>(config.min_height));
    window->setMinimumSize(w.min_width, w.min_height);
    window->resize(w.width, w.height);
    window->move(w.frame_x, w.frame_y);
    return QRect(w.frame_x + m.left, w.frame_y + m.top, w.width, w.height);
  };
  const QRect placed = fit({});
  auto* refit = new EventWatch(window, [this, area, placed, fit](QEvent* e, EventWatch* self) {
    if (e->type() != QEvent::Move && e->type() != QEvent::Resize && e->type() != QEvent::Expose) return;
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    if (frame == inner) return;  // no frame yet
    self->deleteLater();
    // The window where we put it, give or take the frame the manager added around it.
    if (inner.size() != placed.size() || area.contains(frame)) return;
    FrameMargins m{inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                   frame.bottom() - inner.bottom()};
    // At a fractional scale the margins come rounded to logical pixels, maybe down.
    const qreal dpr = window->devicePixelRatioF();
    if (dpr != std::floor(dpr))
      for (int* side : {&m.left, &m.top, &m.right, &m.bottom})
        if (*side > 0) ++*side;
    fit(m);
  });
  window->installEventFilter(refit);
  // A window manager that adds no frame, or no window manager: nothing more to fit.
  QTimer::singleShot(10000, refit, [refit] { refit->deleteLater(); });
}

void Application::Impl::build_window() {
  const WindowConfig* config = manifest.window(kMainWindow);
  QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  profile = new QWebEngineProfile(QStringLiteral("main"), qapp.get());
  profile->setPersistentStoragePath(data + "/webview");
  profile->setCachePath(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/webview");
  profile->installUrlSchemeHandler(kAppScheme, new AssetHandler(profile));
  profile->setNotificationPresenter([this](std::unique_ptr<QWebEngineNotification> n) {
    n->show();
    notifier->notify(n->title().toStdString(), n->message().toStdString(), [](Outcome o) {
      if (!o.ok) logger().warn("{}", escape_for_log(o.text));
    });
  });

  page = new AppPage(profile, profile, *runtime);
  bridge = new Bridge(
      page, manifest,
      [this](std::string_view name, const Json& args, Respond respond) { commands(name, args, std::move(respond)); },
      [this](const std::string& name, const Json& args, Respond respond) { facility(name, args, std::move(respond)); },
      page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("ptBridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  QWebEngineScript script;
  script.setName(QStringLiteral("plumtrax-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(bridge_script());
  page->scripts().insert(script);

  window = new QMainWindow;
  window->setObjectName(QString::fromStdString(config->label));
  window->setWindowTitle(QString::fromStdString(config->title));
  // Read as the PNG it is: finding its format out first would load every image plugin.
  window->setWindowIcon(QIcon(
      QPixmap::fromImage(QImage(QStringLiteral(":/") + QString::fromStdString(manifest.default_window_icon), "PNG"))));
  auto* view = new QWebEngineView(window);
  view->setPage(page);
  auto* drop = new DropFilter(
      [this](std::vector<std::string> paths) {
        Json list = Json::array();
        for (auto& p : paths) list.push_back(p);
        emit("window://drag-drop", dump_json(Json{{"paths", list}}), nullptr);
      },
      view);
  view->installEventFilter(drop);
  for (QObject* child : view->children())
    if (child->isWidgetType()) child->installEventFilter(drop);
  window->setCentralWidget(view);
  window->resize(static_cast<int>(config->width), static_cast<int>(config->height));
  window->setMinimumSize(static_cast<int>(config->min_width), static_cast<int>(config->min_height));
  page->load(QUrl(app_origin() + "/" + QString::fromStdString(config->url)));
  place_first_window(*config);
  activator->before_first_show(window, launcher_startup_id());
  window->show();
  for (auto& op : std::exchange(early_window_ops, {})) op();
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string working_dir() {
  // None for a launch from a folder that has been deleted.
  char* cwd = ::getcwd(nullptr, 0);
  std::string out = cwd ? cwd : "";
  std::free(cwd);
  return out;
}

}  // namespace

std::optional<int> Builder::single_instance(SecondLaunchHandler handler) {
  auto& impl = *app_.impl_;
  impl.second_launch = std::move(handler);
  impl.single_instance = make_single_instance("plumtrax-desktop");
  std::string err;
  switch (impl.single_instance->start({impl.args, working_dir(), launcher_startup_id()}, err)) {
    case SingleInstance::Result::Forwarded: return 0;
    case SingleInstance::Result::Interrupted:
      logger().info("Termination signal received before the running instance took this launch, quitting");
      return 0;
    case SingleInstance::Result::Refused:
    case SingleInstance::Result::Unanswered: logger().error("This launch was not handed over: {}", err); return 1;
    case SingleInstance::Result::Unavailable:
      logger().warn("Single instance unavailable, running on its own: {}", err);
      impl.single_instance.reset();
      impl.start_gui();
      return std::nullopt;
    case SingleInstance::Result::Primary: break;
  }
  impl.start_gui();
  impl.single_instance->serve(impl.hub, [&impl](LaunchMessage m) {
    impl.launch_startup_id = m.startup_id;
    impl.second_launch(m.args, m.cwd);
    impl.launch_startup_id.clear();
    auto links = unforwarded_deep_links(m.args);
    if (!links.empty()) {
      Json list = Json::array();
      for (auto& l : links) list.push_back(l);
      impl.deliver("deep-link://new-url", dump_json(list));
    }
  });
  return std::nullopt;
}

Builder& Builder::facility(std::string name) {
  app_.impl_->facilities.push_back(std::move(name));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  app_.impl_->commands = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<void(Application&)> step) {
  app_.impl_->setup = std::move(step);
  return *this;
}

Application::Application(int& argc, char** argv, std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
  impl_->argc = &argc;
  impl_->argv = argv;
  impl_->args = std::move(args);
  impl_->first_links = deep_links_in_args(impl_->args);
}

Application::~Application() {
  impl_->running = false;
  impl_->runtime->shutdown();
  delete impl_->tray;
  delete impl_->tray_menu;
  delete impl_->window;
  // The page goes before its profile.
  delete impl_->page;
  delete impl_->profile;
  impl_->shortcut.reset();
  impl_->single_instance.reset();
}

int Application::run(AppManifest manifest) {
  impl_->start_gui();
  impl_->manifest = std::move(manifest);
  if (!impl_->manifest.window(kMainWindow)) throw std::runtime_error("the manifest has no window main");
  impl_->notifier = std::make_unique<Notifier>(impl_->manifest.product_name);
  impl_->find_notification_icon();
  impl_->credentials =
      std::make_unique<CredentialStore>(impl_->manifest.identifier, std::chrono::seconds(5), impl_->hub);
  // A termination signal during the start-up quits on the loop's first turn: nothing more is
  // put up for it.
  const bool starting = !termination_requested();
  if (starting) impl_->build_window();
  // The page's navigation starts its renderer on the first turns of the loop; the tray, the
  // shortcut and the watched folders are set up meanwhile, before any call from the page.
  std::exception_ptr setup_failure;
  if (impl_->setup && starting)
    QTimer::singleShot(0, impl_->qapp.get(), [this, &setup_failure] {
      try {
        impl_->setup(*this);
      } catch (...) {
        setup_failure = std::current_exception();
        QCoreApplication::exit(1);
      }
    });
  quit_on_termination_signals(impl_->hub, [impl = impl_.get()] { impl->begin_quit(0); });
  // A quit ends at once: the window goes, and calls still in flight are dropped unsent.
  QObject::connect(impl_->qapp.get(), &QCoreApplication::aboutToQuit, impl_->hub, [impl = impl_.get()] {
    impl->running = false;
    if (impl->window) impl->window->hide();
    impl->runtime->shutdown();
  });
  int status = impl_->qapp->exec();
  impl_->running = false;
  if (setup_failure) std::rethrow_exception(setup_failure);
  return status;
}

AppHandle& Application::app() { return *impl_; }
Runtime& Application::runtime() { return *impl_->runtime; }
const std::vector<std::string>& Application::launch_args() const { return impl_->args; }

WindowOps* Application::window(std::string_view label) {
  return label == kMainWindow && impl_->hub ? impl_.get() : nullptr;
}

// Notifications carry the installed icon theme's icon once it has been found (off the UI
// thread), the window icon's pixels until then or without one.
void Application::Impl::find_notification_icon() {
  const QString png = QStringLiteral(":/") + QString::fromStdString(manifest.default_window_icon);
  notifier->set_icon({{}, {}, QImage(png, "PNG").convertToFormat(QImage::Format_RGBA8888)});
  runtime->spawn([this, dir = QCoreApplication::applicationDirPath().toStdString()]() -> asio::awaitable<void> {
    // Named, not a temporary of the co_await (g++ 12 destroys such a capture twice).
    auto look = [dir] { return find_theme_icon("plumtrax-desktop", dir); };
    std::string file = co_await runtime->blocking(std::move(look));
    if (file.empty()) co_return;
    on_ui([this, file] {
      if (notifier) notifier->set_icon({QStringLiteral("plumtrax-desktop"), QString::fromStdString(file), {}});
    });
  });
}

bool Application::create_tray(TraySpec spec, std::string&) {
  impl_->tray_spec = std::move(spec);
  impl_->dock_tray();
  return true;
}

// The icon is made once a tray is there: Qt settles at the icon's creation whether it speaks to a
// StatusNotifierItem host or docks into an XEmbed tray, and from then on follows that tray's
// restarts. A login's autostarted programs race the panel, so no tray at start means waiting.
void Application::Impl::dock_tray() {
  if (tray || !tray_spec) return;
  if (!xembed) xembed = watch_xembed_tray(hub, [this] { dock_tray(); });
  if (xembed->present()) return make_tray();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return wait_for_tray();
  QDBusMessage ask =
      QDBusMessage::createMethodCall(kSniWatcher, QStringLiteral("/StatusNotifierWatcher"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  ask << kSniWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, 5000), hub);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, hub, [this, watcher] {
    watcher->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *watcher;
    if (!reply.isError() && reply.value().variant().toBool()) return make_tray();
    wait_for_tray();
  });
}

void Application::Impl::wait_for_tray() {
  if (tray_waiter || tray) return;
  logger().info("No system tray is there yet; the tray icon shows once one starts");
  tray_waiter = new TrayWaiter(hub, [this] { dock_tray(); });
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    auto* names = new QDBusServiceWatcher(kSniWatcher, bus, QDBusServiceWatcher::WatchForRegistration, tray_waiter);
    QObject::connect(names, &QDBusServiceWatcher::serviceRegistered, tray_waiter, &TrayWaiter::look);
    bus.connect(kSniWatcher, QStringLiteral("/StatusNotifierWatcher"), kSniWatcher,
                QStringLiteral("StatusNotifierHostRegistered"), tray_waiter, SLOT(look()));
  }
}

void Application::Impl::make_tray() {
  if (tray || !tray_spec) return;  // two answers that a tray is there
  TraySpec spec = std::move(*tray_spec);
  tray_spec.reset();
  // Qt follows the tray from here on, its restarts included. (This may run inside the watch.)
  if (TrayWatch* w = xembed.release()) QTimer::singleShot(0, hub, [w] { delete w; });
  if (tray_waiter) {
    tray_waiter->deleteLater();
    tray_waiter = nullptr;
    logger().info("A system tray started; the tray icon is shown");
  }
  auto* menu = new QMenu;
  auto on_menu = spec.on_menu;
  for (const auto& item : spec.menu) {
    QAction* action = menu->addAction(QString::fromStdString(item.label));
    action->setEnabled(item.enabled);
    QObject::connect(action, &QAction::triggered, menu, [on_menu, id = item.id] { on_menu(id); });
  }
  QImage image(spec.icon.rgba.data(), spec.icon.width, spec.icon.height, spec.icon.width * 4, QImage::Format_RGBA8888);
  tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image.copy())));
  tray->setToolTip(QString::fromStdString(spec.tooltip));
  tray->setContextMenu(menu);
  auto on_mouse = spec.on_mouse;
  QObject::connect(tray, &QSystemTrayIcon::activated, menu, [on_mouse, menu](QSystemTrayIcon::ActivationReason r) {
    switch (r) {
      case QSystemTrayIcon::Trigger:
        on_mouse({TrayMouseKind::Click, MouseButton::Left, ButtonState::Up});
        // The menu opens on a left click too.
        menu->popup(QCursor::pos());
        break;
      case QSystemTrayIcon::DoubleClick:
        on_mouse({TrayMouseKind::DoubleClick, MouseButton::Left, ButtonState::Up});
        break;
      case QSystemTrayIcon::MiddleClick: on_mouse({TrayMouseKind::Click, MouseButton::Middle, ButtonState::Up}); break;
      case QSystemTrayIcon::Context: on_mouse({TrayMouseKind::Click, MouseButton::Right, ButtonState::Up}); break;
      default: break;
    }
  });
  tray->show();
  tray_menu = menu;
}

void Application::register_shortcut(const Accelerator& accelerator, std::function<void(ShortcutState)> handler,
                                    std::function<void(const std::string& error)> done) {
  impl_->shortcut = make_global_shortcut(impl_->hub);
  impl_->shortcut_status["keys"] = accelerator_label(accelerator);
  auto settled = std::make_shared<bool>(false);
  impl_->shortcut->register_shortcut(accelerator, std::move(handler),
                                     [impl = impl_.get(), settled, done = std::move(done)](const ShortcutBinding& b) {
                                       using S = ShortcutBinding::State;
                                       impl->shortcut_status = Json{{"state", b.state == S::Registered ? "registered"
                                                                              : b.state == S::Pending  ? "pending"
                                                                                                       : "unavailable"},
                                                                    {"keys", b.keys},
                                                                    {"reason", b.error}};
                                       if (b.state == S::Pending) return;
                                       if (b.state == S::Registered && !b.keys.empty())
                                         logger().info("The global shortcut is {}", b.keys);
                                       if (!std::exchange(*settled, true))
                                         done(b.state == S::Registered ? std::string() : b.error);
                                     });
}

void Application::exit(int status) {
  QMetaObject::invokeMethod(
      impl_->hub, [impl = impl_.get(), status] { impl->begin_quit(status); }, Qt::QueuedConnection);
}

}  // namespace pt::fw

#include "application.moc"
