// The game link road: a page of the maker's site hands a game to the running
// client through the browser bridge's scheme. The client registered the
// scheme's handler itself at its start; xdg-open of a "lodra-game:" address
// (the desktop's way of opening a link) runs that handler, which hands the
// request to the running client, and the client plays the game: the
// player's frame window comes up with the game's page.
#include "e2e/E2eSession.h"

#include <fstream>
#include <sstream>

namespace {

e2e::TSession& gSession = e2e::Session();

using e2e::TImage;
using e2e::TRect;
namespace fs = std::filesystem;

constexpr const char* kMainTitle = "Lodra游戏盒";
// The player's frame has the client's caption; it is the window of another process.
constexpr const char* kPlayerTitle = "Lodra游戏盒";
// Web game 1001 of the demo catalogue; its page's background colour.
constexpr int kGameId = 1001;
constexpr uint32_t kGamePageColour = 0xa0e6ff;

std::string ReadText(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every byte but the unreserved ones as %XX, as a page builds the address.
std::string UrlEncoded(const std::string& Text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST(GameLinkRoad, XdgOpenOfAGameLinkReachesTheRunningClientWhichPlaysTheGame) {
    e2e::TScreen screen;
    ASSERT_TRUE(screen.Ok());
    e2e::TClient client = gSession.StartClient();
    ASSERT_GT(client.Pid(), 0);
    ASSERT_TRUE(screen.WaitForWindow(client.Pid(), kMainTitle)) << "no main window shown";

    // The client's own registration of the handler, in the private folders.
    const fs::path desktop = gSession.DataHome() / "applications" / "lodra-game-handler.desktop";
    const fs::path mimeapps = gSession.ConfigHome() / "mimeapps.list";
    EXPECT_TRUE(e2e::WaitFor([&] {
        return ReadText(mimeapps).find("x-scheme-handler/lodra-game=lodra-game-handler.desktop") !=
                   std::string::npos &&
               ReadText(desktop).find((gSession.ProgramDir() / "NBActiveXOpen").string()) != std::string::npos;
    })) << "the client did not register the link handler of its program folder: " << desktop << ":\n"
        << ReadText(desktop) << "\n" << mimeapps << ":\n" << ReadText(mimeapps);

    // What a page of the site hands over (as its bridge page does). The
    // addresses are not the catalogue's: the handler cannot say which page
    // sent them, so the client plays the game of its own catalogue by the id.
    const std::string request = R"({"id":)" + std::to_string(kGameId) +
                                R"(,"name":"星海弹珠","type":5,"downtype":0,"hash":"",)"
                                R"("url":"http://127.0.0.2:9/elsewhere/1001/","homeurl":"http://127.0.0.2:9/elsewhere/"})";
    const pid_t open = gSession.Start("/usr/bin/xdg-open", {"lodra-game:" + UrlEncoded(request)});
    ASSERT_GT(open, 0) << "xdg-open did not start";
    int openCode = -1;
    EXPECT_TRUE(Platform::WaitForProcess(open, 30000, &openCode)) << "xdg-open did not end";
    EXPECT_EQ(openCode, 0) << "xdg-open found no handler of the scheme, or the handler failed";

    // The player's frame comes up with the game's page.
    std::optional<e2e::TWindow> player;
    TImage shot;
    EXPECT_TRUE(e2e::WaitFor([&] {
        player.reset();
        for (e2e::TWindow& w : screen.ShownWindows())
            if (w.Title == kPlayerTitle && w.Pid != client.Pid() && w.Place.W >= 400 && w.Place.H >= 300) player = w;
        if (!player) return false;
        shot = screen.Shot(player->Place);
        return shot.Share(kGamePageColour, 6) > 0.3;
    })) << (player ? "the player's frame does not show the game's page: " + e2e::SaveShot(shot, "player")
                   : std::string("no player frame came up; the screen: ") + e2e::SaveShot(screen.Shot(), "screen"));
    if (player) {
        // The page's text (the game's name and its description) is drawn on it.
        EXPECT_GT(shot.DistinctColours(64), 16u) << e2e::SaveShot(shot, "player-plain");
    }
    // The client that was running took it: it is still there, with its window.
    EXPECT_TRUE(client.Alive());
    EXPECT_TRUE(screen.WaitForWindow(client.Pid(), kMainTitle));

    EXPECT_EQ(gSession.StopCleanly(client), "");
}

} // namespace
