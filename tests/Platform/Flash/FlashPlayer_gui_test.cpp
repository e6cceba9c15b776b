// The Flash player on Qt's offscreen platform with the pinned Ruffle files
// from the program folder: a movie written by the test plays, its stage
// background and its shape show in a grab of the host, transparency lets
// the host show through instead of the stage background, the scale modes
// place a square movie in a wide host, FSCommand reaches the owner, the
// sound switch mutes the page, and the network switch keeps the page's
// requests off a loopback server until it is turned on.
//
// Each web engine start costs a second and a few hundred megabytes, so the
// cases share two tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Flash/FlashTestSetup.h"
#include "Platform/Flash/TestSwf.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

const bool gFlashPrepared = testflash::PrepareFlashPlayers();

constexpr auto kEngineWait = std::chrono::seconds(60);

bool LoopUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kEngineWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

constexpr int kWidth = 200;
constexpr int kHeight = 100;
const QColor kHostColour(0, 0, 255);
const QColor kStageColour(255, 0, 0);
const QColor kShapeColour(0, 255, 0);

// Red stage, a green rectangle in its middle, and FSCommand("ping", "one") in frame 1.
std::vector<uint8_t> TestMovie() {
    using namespace testswf;
    return Movie(6, kWidth, kHeight,
                 {SetBackgroundColor(255, 0, 0), DefineRectangleShape(50, 25, 100, 50, 0, 255, 0),
                  PlaceCharacter(), DoActionFSCommand("ping", "one"), ShowFrame(), End()});
}

bool Near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

struct THost {
    THost() {
        widget.resize(kWidth, kHeight);
        QPalette p = widget.palette();
        p.setColor(QPalette::Window, kHostColour);
        widget.setPalette(p);
        widget.setAutoFillBackground(true);
        widget.show();
    }
    // True once the corner shows Corner and the middle Middle.
    bool Shows(const QColor& corner, const QColor& middle) {
        const QImage image = widget.grab().toImage();
        last = "corner " + image.pixelColor(10, 10).name().toStdString() + ", middle " +
               image.pixelColor(kWidth / 2, kHeight / 2).name().toStdString();
        return Near(image.pixelColor(10, 10), corner) &&
               Near(image.pixelColor(kWidth / 2, kHeight / 2), middle);
    }
    QWidget widget;
    std::string last;
};

// Runs Script in the page and waits for what it leaves in window.__result.
QString PageResult(QWebEnginePage* page, const QString& script) {
    page->runJavaScript(QStringLiteral("window.__result = undefined;") + script);
    QString result;
    LoopUntil([&] {
        bool done = false;
        page->runJavaScript(QStringLiteral("window.__result === undefined ? null : String(window.__result)"),
                            [&](const QVariant& v) {
                                if (!v.isNull()) result = v.toString();
                                done = true;
                            });
        LoopUntil([&] { return done; });
        return !result.isEmpty();
    });
    return result;
}

} // namespace

TEST(FlashPlayer, PlaysAMovieShowsItOpaqueOrTransparentAndPassesItsFSCommand) {
    ASSERT_TRUE(FlashSchemesRegistered());
    ASSERT_EQ(FlashPlayerMissing(), "") << "the build copies the Ruffle files into the program folder";
    THost host;
    TFlashPlayer player(&host.widget);
    EXPECT_EQ(FlashViewCount(), 1);
    std::vector<std::pair<std::string, std::string>> commands;
    std::vector<int> states;
    std::vector<std::string> errors;
    player.OnFSCommand = [&](const std::string& c, const std::string& a) { commands.emplace_back(c, a); };
    player.OnReadyStateChange = [&](int s) { states.push_back(s); };
    player.OnError = [&](const std::string& m) { errors.push_back(m); };
    ASSERT_TRUE(LoopUntil([&] { return player.PageReady(); })) << "the page and Ruffle load from the scheme";

    player.SetScaleMode(fsmExactFit);
    player.LoadMovie(TestMovie());
    EXPECT_TRUE(player.HasMovie());
    EXPECT_FALSE(player.Playing());
    player.Play();
    ASSERT_TRUE(LoopUntil([&] { return (player.MovieReady() && !commands.empty()) || !errors.empty(); }))
        << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(commands.front(), std::make_pair(std::string("ping"), std::string("one")));
    EXPECT_EQ(states, (std::vector<int>{kFlashReadyLoading, kFlashReadyComplete}));
    EXPECT_TRUE(LoopUntil([&] { return host.Shows(kStageColour, kShapeColour); })) << host.last;

    // Transparent: no stage background, the host shows around the shape.
    player.SetTransparent(true);
    EXPECT_TRUE(LoopUntil([&] { return host.Shows(kHostColour, kShapeColour); })) << host.last;
    EXPECT_GE(commands.size(), 2u) << "the movie was loaded again";
    EXPECT_EQ(FlashViewCount(), 1);

    // A square movie in the wide host: shown whole in the middle, or stretched over it.
    using namespace testswf;
    player.LoadMovie(Movie(
        6, kHeight, kHeight,
        {DefineRectangleShape(0, 0, kHeight, kHeight, 0, 255, 0), PlaceCharacter(), ShowFrame(), End()}));
    player.SetScaleMode(fsmShowAll);
    player.Play();
    EXPECT_TRUE(LoopUntil([&] { return host.Shows(kHostColour, kShapeColour); })) << host.last;
    player.SetScaleMode(fsmExactFit);
    EXPECT_EQ(player.ScaleMode(), fsmExactFit);
    EXPECT_TRUE(LoopUntil([&] { return host.Shows(kShapeColour, kShapeColour); })) << host.last;

    player.Stop();
    EXPECT_FALSE(player.Playing());
    player.SetSoundOn(false);
    EXPECT_TRUE(static_cast<QWebEngineView*>(player.View())->page()->isAudioMuted());
    player.SetSoundOn(true);
    EXPECT_FALSE(static_cast<QWebEngineView*>(player.View())->page()->isAudioMuted());
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(FlashPlayer, TheNetworkSwitchBlocksThePagesRequestsAndNoWindowOpens) {
    THost host;
    TFlashPlayer player(&host.widget);
    ASSERT_TRUE(LoopUntil([&] { return player.PageReady(); }));
    QWebEnginePage* page = static_cast<QWebEngineView*>(player.View())->page();

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            ++connections;
            s->write("HTTP/1.0 204 No Content\r\nConnection: close\r\n\r\n");
            s->disconnectFromHost();
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    const QString fetch =
        QStringLiteral("fetch('http://127.0.0.1:%1/x', {mode: 'no-cors'})"
                       ".then(() => window.__result = 'fetched', () => window.__result = 'failed');")
            .arg(server.serverPort());
    player.SetNetworkOn(false);
    EXPECT_EQ(PageResult(page, fetch).toStdString(), "failed");
    EXPECT_EQ(connections, 0);
    player.SetNetworkOn(true);
    EXPECT_EQ(PageResult(page, fetch).toStdString(), "fetched");
    EXPECT_EQ(connections, 1);

    EXPECT_EQ(
        PageResult(page, QStringLiteral(
                             "window.__result = String(window.open('lodra-flash://player/player.html'));"))
            .toStdString(),
        "null");
}
