// The baseline of the start-up benchmark: a bare Qt web view showing one static page.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1100, 750);
  view.setHtml(
      QStringLiteral("<!doctype html><html><head><title>bare</title></head>"
                     "<body><h1>A static page</h1><p>Nothing else.</p></body></html>"));
  view.show();
  return app.exec();
}
