// The reference of client_start_bench: a bare Qt program with one window of
// the given size holding a QWebEngineView that shows the given address, and
// nothing else. It draws its page the way the client's views do (Qt Quick's
// software renderer, shared GL contexts, no renderer sandbox as root), so
// that the two starts differ in what the client does, not in how the engine
// is set up. It runs until it is ended.
//
//   client_start_reference URL WIDTH HEIGHT TITLE
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    setenv("QT_QUICK_BACKEND", "software", 0);
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    int appArgc = 1;
    QApplication app(appArgc, argv);
    QWebEngineView view;
    view.setWindowTitle(QString::fromUtf8(argv[4]));
    view.resize(std::atoi(argv[2]), std::atoi(argv[3]));
    view.load(QUrl(QString::fromUtf8(argv[1])));
    view.show();
    return app.exec();
}
