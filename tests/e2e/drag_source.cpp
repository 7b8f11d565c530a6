// A drag source in its own X client for the end-to-end tests: a small window at the screen's
// top-left corner that starts a drag of the given content when the mouse is pressed on it.
//   pt_drag_source --urls URL...   |   pt_drag_source --text TEXT
// Prints "ready" once shown, then "result <action>" (copy, move, link or none) when the drag
// ends, and keeps running: the target fetches the dropped data from this process after the drop.
#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QList>
#include <QMimeData>
#include <QMouseEvent>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class Source : public QWidget {
 public:
  explicit Source(QStringList args) : args_(std::move(args)) {}

 protected:
  void showEvent(QShowEvent*) override {
    // Once mapped, so the pointer can be put on it.
    QTimer::singleShot(200, this, [] {
      std::printf("ready\n");
      std::fflush(stdout);
    });
  }

  void mousePressEvent(QMouseEvent*) override {
    auto* mime = new QMimeData;
    if (args_.value(0) == QStringLiteral("--text")) {
      mime->setText(args_.value(1));
    } else {
      QList<QUrl> urls;
      for (qsizetype i = 1; i < args_.size(); ++i) urls << QUrl(args_[i]);
      mime->setUrls(urls);
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    const char* name = action == Qt::CopyAction   ? "copy"
                       : action == Qt::MoveAction ? "move"
                       : action == Qt::LinkAction ? "link"
                                                  : "none";
    std::printf("result %s\n", name);
    std::fflush(stdout);
  }

 private:
  QStringList args_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = QApplication::arguments().mid(1);
  if (args.size() < 2 || (args[0] != QStringLiteral("--urls") && args[0] != QStringLiteral("--text"))) {
    std::fprintf(stderr, "usage: pt_drag_source --urls URL... | --text TEXT\n");
    return 2;
  }
  Source source(args);
  source.setWindowFlags(Qt::FramelessWindowHint);
  source.setGeometry(0, 0, 120, 120);
  source.show();
  return app.exec();
}
