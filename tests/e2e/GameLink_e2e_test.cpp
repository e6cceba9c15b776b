// The game link road: a page of the maker's site hands a game to the running
// client through the browser bridge's scheme. The client registered the
// scheme's handler itself at its start; xdg-open of a "lodra-game:" address
// (the desktop's way of opening a link) runs that handler, which hands the
// request to the running client. The client asks its user first, in its own
// question in front of its main window: "取消" starts nothing, "确定" plays
// the game, and the player's frame window comes up with the game's page.
#include "e2e/E2eSession.h"

#include <algorithm>
#include <cctype>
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
// The client's question (its skinned prompt with two lines of text) and its
// two buttons, from its top-left corner.
constexpr const char* kQuestionTitle = "提示";
constexpr TRect kQuestionOk{88, 114, 75, 24};
constexpr TRect kQuestionCancel{179, 114, 75, 24};
// Its title band (right of the caption) in the skin's colour, and its text's place.
constexpr TRect kQuestionTitleBand{60, 3, 250, 18};
constexpr uint32_t kTitleColour = 0x1e6fd9;
constexpr TRect kQuestionText{60, 40, 220, 60};

TRect At(const TRect& Window, const TRect& Part) {
    return {Window.X + Part.X, Window.Y + Part.Y, Part.W, Part.H};
}

// The processes that run the program folder's player.
std::vector<pid_t> PlayerProcesses() {
    std::vector<pid_t> out;
    const fs::path player = fs::weakly_canonical(gSession.Program("NBWebGame"));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c) != 0; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::string program = Platform::ProcessProgramPath(pid);
        if (!program.empty() && fs::weakly_canonical(program, ec) == player) out.push_back(pid);
    }
    return out;
}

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

TEST(GameLinkRoad, XdgOpenOfAGameLinkReachesTheRunningClientWhichPlaysTheGameOnlyWhenTheUserSaysOk) {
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
    const auto openLink = [&] {
        const pid_t open = gSession.Start("/usr/bin/xdg-open", {"lodra-game:" + UrlEncoded(request)});
        ASSERT_GT(open, 0) << "xdg-open did not start";
        int openCode = -1;
        EXPECT_TRUE(Platform::WaitForProcess(open, 30000, &openCode)) << "xdg-open did not end";
        EXPECT_EQ(openCode, 0) << "xdg-open found no handler of the scheme, or the handler failed";
    };
    // The client's question comes up in front of its main window, which is
    // shown, and is drawn (the skin's title band, and its text) before the
    // user answers it.
    const auto question = [&](const std::string& Shot) -> std::optional<e2e::TWindow> {
        const auto main = screen.WaitForWindow(client.Pid(), kMainTitle);
        if (!main) {
            ADD_FAILURE() << "the main window is not shown; the screen: "
                          << e2e::SaveShot(screen.Shot(), "no-main-" + Shot);
            return std::nullopt;
        }
        const auto asked = screen.WaitForWindowOver(client.Pid(), kQuestionTitle, *main);
        if (!asked) {
            ADD_FAILURE() << "no question; the screen: " << e2e::SaveShot(screen.Shot(), "no-" + Shot);
            return asked;
        }
        // Both places in the stacking order from one look at the screen.
        std::optional<e2e::TWindow> questionNow, mainNow;
        for (e2e::TWindow& w : screen.TopLevels()) {
            if (w.Id == asked->Id) questionNow = w;
            if (w.Id == main->Id) mainNow = w;
        }
        EXPECT_TRUE(mainNow && mainNow->Viewable) << "the main window is not shown with the question";
        if (mainNow && questionNow) {
            EXPECT_GT(questionNow->Stack, mainNow->Stack) << "the question is behind the main window";
        }
        TImage drawn;
        if (!e2e::WaitFor([&] {
                drawn = screen.Shot(asked->Place);
                return drawn.Crop(kQuestionTitleBand).Share(kTitleColour, 12) > 0.8 &&
                       drawn.Crop(kQuestionText).DistinctColours(64) > 8;
            })) {
            ADD_FAILURE() << "the question is not drawn: " << e2e::SaveShot(drawn, Shot);
            return std::nullopt;
        }
        return asked;
    };

    // The first time the user answers "取消": nothing is started.
    openLink();
    const auto declined = question("declined");
    ASSERT_TRUE(declined);
    screen.Click(At(declined->Place, kQuestionCancel).CentreX(),
                 At(declined->Place, kQuestionCancel).CentreY());
    EXPECT_TRUE(e2e::WaitFor([&] {
        const auto now = screen.Now(declined->Id);
        return !now || !now->Viewable;
    })) << "the question stayed after \"取消\"";

    // The same link again. The client takes its messages in order, so by the
    // time it asks again it has done all it does for the first answer: had
    // it started the game, its player would run now.
    openLink();
    const auto agreed = question("agreed");
    ASSERT_TRUE(agreed);
    EXPECT_TRUE(PlayerProcesses().empty()) << "\"取消\" started the player";
    screen.Click(At(agreed->Place, kQuestionOk).CentreX(), At(agreed->Place, kQuestionOk).CentreY());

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
