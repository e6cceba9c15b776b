// The road of a web game: on the game centre page of the shipped client the
// user presses "开始游戏" of a web game; the player's frame opens and the
// game's page renders in its tab; keys typed on the display reach the game;
// "全屏模式" shows the page over the whole screen and Escape typed there
// brings it back into its tab; closing the tab (the frame's only one, by the frame's close
// button) ends the player while the client plays on.
//
// The game is the real HTML5 game of the shared fixtures (html5/hextris),
// served from where it lies by a loopback HTTP server of this test and
// entered first in the simulator's catalogue. Without the shared fixtures
// the road runs on the simulator's demo web game, which takes no keys.
#include "e2e/E2eSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using e2e::TImage;
using e2e::TRect;

constexpr const char* kCaption = "Lodra游戏盒";
constexpr int64_t kHextrisId = 1000; // below the demo games: the first row

// What the test serves the game with: Python's threading HTTP server on a
// loopback port of its choice, which it writes into PortFile once it listens.
constexpr const char* kServerScript = R"(
import functools, http.server, os, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
with open(sys.argv[2] + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
)";

// The game of the road and how its page looks.
struct TRoadGame {
    bool Real = false;       // the shared fixtures' game, which takes keys
    uint32_t Background = 0; // the colour most of its page shows
};
TRoadGame gGame;

e2e::TSession& gSession = []() -> e2e::TSession& {
    e2e::TSession& session = e2e::Session();
    session.OnSimulatorData([](const e2e::fs::path& Data) {
        const e2e::fs::path fixtures =
            e2e::TSession::SharedFixtures("the web-game road plays the demo web game");
        const e2e::fs::path game = fixtures.empty() ? e2e::fs::path() : fixtures / "html5" / "hextris";
        if (game.empty() || !e2e::fs::exists(game / "index.html")) {
            if (!fixtures.empty())
                std::printf("e2e: no html5/hextris in the shared fixtures: the demo web game plays\n");
            gGame = {false, 0xa0e6ff};
            return;
        }
        const e2e::fs::path portFile = Data / "hextris-port";
        const pid_t server =
            e2e::Session().Start(LODRA_PYTHON, {"-c", kServerScript, game.string(), portFile.string()});
        ASSERT_GT(server, 0) << "the game's HTTP server did not start";
        ASSERT_TRUE(e2e::WaitFor([&] { return e2e::fs::exists(portFile); }))
            << "the game's HTTP server never listened";
        const std::string port = testsupport::ReadAll(portFile);
        // The game centre lists the games by id: this one comes first.
        const e2e::fs::path file = Data / "catalogue.json";
        nlohmann::json catalogue = nlohmann::json::parse(testsupport::ReadAll(file));
        nlohmann::json entry = catalogue["games"][0];
        entry["id"] = kHextrisId;
        entry["name"] = "Hextris";
        entry["type"] = 5;
        entry["downtype"] = 0;
        entry["recommended"] = false;
        entry["info"] = "六边形的俄罗斯方块。";
        entry["tips"] = "左右键转动六边形，回车开始。";
        entry["gameurl"] = "http://127.0.0.1:" + port + "/index.html";
        catalogue["games"].insert(catalogue["games"].begin(), entry);
        testsupport::WriteAll(file, catalogue.dump(2));
        gGame = {true, 0xecf0f1};
    });
    return session;
}();

// Places in the main window, from its top-left corner: the game centre's
// band and the column of its games' names.
constexpr TRect kCentreBand{20, 80, 620, 45};
constexpr TRect kCentreNames{45, 145, 75, 150};
// The player's frame, from its top-left corner: the band above the pages,
// the game buttons' bar below them, the frame's close button at the band's
// right end, and the game buttons in the bar.
constexpr int kFrameBand = 30, kFrameBar = 30, kFrameEdge = 1;
constexpr int kCloseFromRight = 15, kCloseFromTop = 14;
constexpr int kGameButtonLeft = 3, kGameButtonWidth = 64, kFullScreenButton = 0;
// The full-screen window's tool bar at the bottom of the screen.
constexpr int kFullScreenTools = 48;

TRect At(const TRect& Window, const TRect& Part) {
    return {Window.X + Part.X, Window.Y + Part.Y, Part.W, Part.H};
}

// The player frame's page area.
TRect PageArea(const TRect& Frame) {
    return {Frame.X + kFrameEdge, Frame.Y + kFrameBand, Frame.W - 2 * kFrameEdge,
            Frame.H - kFrameBand - kFrameBar - kFrameEdge};
}

// The top of the first row of dark text in Picture and the right end of its
// first word (dark columns, ended by a gap of 4 columns); nothing when none.
std::optional<std::pair<int, int>> FirstName(const TImage& Picture) {
    const auto dark = [&](int X, int Y) { return e2e::Luminance(Picture.At(X, Y)) < 110; };
    int top = -1, bottom = -1;
    for (int y = 0; y < Picture.Height && bottom < 0; ++y) {
        bool text = false;
        for (int x = 0; x < Picture.Width && !text; ++x)
            text = dark(x, y);
        if (text && top < 0) top = y;
        if (!text && top >= 0) bottom = y;
    }
    if (top < 0 || bottom - top < 6) return std::nullopt;
    int end = -1, gap = 0;
    for (int x = 0; x < Picture.Width; ++x) {
        bool column = false;
        for (int y = top; y < bottom && !column; ++y)
            column = dark(x, y);
        if (column) {
            end = x;
            gap = 0;
        } else if (end >= 0 && ++gap >= 4) {
            return std::pair{(top + bottom) / 2, end};
        }
    }
    return std::nullopt;
}

// The game's page shows in Area: its background on a good part of it, and
// more than that (text, pictures); "" when it does, else what it shows. A
// blank, black or other page fails.
std::string GameShows(const TImage& Screen, const TRect& Area) {
    const TImage page = Screen.Crop(Area);
    if (page.Empty()) return "nothing at " + e2e::ToText(Area);
    const double share = page.Share(gGame.Background, 6);
    if (share < 0.3)
        return "the game's background covers " + std::to_string(static_cast<int>(share * 100)) + "%";
    if (page.PlainShare() > 0.995 || page.DistinctColours(8) < 8) return "a plain picture";
    return "";
}
// Area shows mostly the game's background.
bool GameCovers(const TImage& Screen, const TRect& Area) {
    return Screen.Crop(Area).Share(gGame.Background, 6) > 0.5;
}

// The player's frame: a shown window of the frame's caption of a process
// other than the client.
std::optional<e2e::TWindow> PlayerFrame(e2e::TScreen& Screen, pid_t Client) {
    for (e2e::TWindow& w : Screen.ShownWindows())
        if (w.Title == kCaption && w.Pid != Client && w.Pid != 0) return w;
    return std::nullopt;
}

TEST(WebGameRoad, AGameFromTheGameCentrePlaysInThePlayerFullScreenAndBackAndItsTabCloses) {
    e2e::TScreen screen;
    ASSERT_TRUE(screen.Ok());
    e2e::TClient client = gSession.StartClient();
    ASSERT_GT(client.Pid(), 0);
    const auto window = screen.WaitForWindow(client.Pid(), kCaption);
    ASSERT_TRUE(window) << "no main window shown";
    const TRect main = window->Place;

    // The game centre (the start page), the road's game in its first row.
    TImage shot;
    std::optional<std::pair<int, int>> name;
    ASSERT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        if (shot.Crop(At(main, kCentreBand)).Share(0x2e7bcf, 14) < 0.6) return false;
        name = FirstName(shot.Crop(At(main, {kCentreNames.X, kCentreNames.Y, 400, kCentreNames.H})));
        return name.has_value();
    })) << "no game centre with its games; the screen: "
        << e2e::SaveShot(shot, "centre");
    // "开始游戏" follows the name after a blank.
    const int playX = main.X + kCentreNames.X + name->second + 36,
              playY = main.Y + kCentreNames.Y + name->first;
    screen.Click(playX, playY);

    // The player opens and the game's page renders in its tab.
    std::optional<e2e::TWindow> frame;
    ASSERT_TRUE(e2e::WaitFor([&] { return (frame = PlayerFrame(screen, client.Pid())).has_value(); }))
        << "no player after pressing 开始游戏 at " << playX << "," << playY
        << "; the screen: " << e2e::SaveShot(screen.Shot(), "no-player");
    const pid_t player = frame->Pid;
    // The left half: the first-runs tip may cover the page area's bottom-right corner.
    const TRect area = PageArea(frame->Place);
    const TRect left{area.X, area.Y, area.W / 2, area.H};
    std::string shows = "no picture";
    EXPECT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        return (shows = GameShows(shot, left)).empty();
    })) << "the game's page did not render: "
        << shows << "; the screen: " << e2e::SaveShot(shot, "page");

    // Keys reach the game: its start screen stands still until Enter starts the game.
    if (gGame.Real) {
        const TImage before = screen.Shot(left);
        screen.Press({e2e::TScreen::kReturn});
        EXPECT_TRUE(e2e::WaitFor([&] {
            shot = screen.Shot();
            return !e2e::Compare(shot.Crop(left), before, 24, 0.02).Match;
        })) << "the game did not take the keys; the screen: "
            << e2e::SaveShot(shot, "keys");
    }

    // Full screen: the page fills the screen above the tool bar.
    screen.Click(frame->Place.X + kFrameEdge + kGameButtonLeft + kFullScreenButton * (kGameButtonWidth + 2) +
                     kGameButtonWidth / 2,
                 frame->Place.Bottom() - kFrameEdge - kFrameBar / 2);
    const TImage whole = screen.Shot();
    const TRect screenArea{0, 0, whole.Width, whole.Height - kFullScreenTools};
    EXPECT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        // The screen's top-left corner, far from the frame, shows the game too.
        return (shows = GameShows(shot, screenArea)).empty() &&
               GameCovers(shot, {0, 0, screenArea.W / 4, screenArea.H / 4});
    })) << "the page did not fill the screen: "
        << shows << "; the screen: " << e2e::SaveShot(shot, "fullscreen");

    // Escape brings it back into its tab.
    screen.Press({e2e::TScreen::kEscape});
    EXPECT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        return !GameCovers(shot, {0, 0, screenArea.W / 4, screenArea.H / 4}) &&
               (shows = GameShows(shot, left)).empty();
    })) << "the page did not come back into its tab: "
        << shows << "; the screen: " << e2e::SaveShot(shot, "back");

    // Closing the tab, the frame's only one: the player ends, the client plays on.
    screen.Click(frame->Place.Right() - kCloseFromRight, frame->Place.Y + kCloseFromTop);
    EXPECT_TRUE(e2e::WaitFor([&] { return !Platform::IsProcessAlive(player); }))
        << "the player did not end; the screen: " << e2e::SaveShot(screen.Shot(), "closed");
    EXPECT_FALSE(PlayerFrame(screen, client.Pid()).has_value());
    EXPECT_TRUE(client.Alive());

    EXPECT_EQ(gSession.StopCleanly(client), "");
}

} // namespace
