// The fifth road of a user: a client game over the peer engine. Two seeding
// engines (engine-node) hold the game's package and are announced to the
// simulator's search server; the simulator serves the game's seed but not
// its parts (its HTTP source is off). The user clicks the game's tile on
// "我的游戏" and opens the download manager from the title band's menu: the
// manager's row fills its bar as the parts come from the peers; the package
// unpacks, installs and the game starts (its program writes a file the test
// reads); the download page ends showing "解压完成". Then the user removes
// the game with "删除图标及本地文件" of the tile's menu, and its files go.
#include "e2e/E2eSession.h"

#include <QImage>

#include <memory>

#include "support/FileBytes.h"
#include "support/Rar4Writer.h"
#include "tools/engine-node/EngineNodeProcess.h"

namespace {

namespace fs = std::filesystem;

e2e::TSession& gSession = e2e::Session();

using e2e::TImage;
using e2e::TRect;
using enginenode::TNodeProcess;

constexpr int64_t kGameID = 3101;
// "峡谷赛车", URL-encoded.
constexpr const char* kGameNameQuery = "%E5%B3%A1%E8%B0%B7%E8%B5%9B%E8%BD%A6";
// The package's filler: enough data that the download takes some seconds at
// the seeders' pace, in two parts so that both seeders have work.
constexpr size_t kFillerSize = 3 * 1024 * 1024;
constexpr const char* kSeederPace = "128"; // KiB/s each
constexpr int32_t kFirstSeederUser = 5101;
// What the game's program writes when it starts: its path and arguments.
constexpr const char* kStartedFile = "road5-started.txt";

// Places in the main window (670 x 520), from its top-left corner.
constexpr TRect kMyGamesTab{8, 34, 86, 25};
constexpr TRect kListArea{0, 95, 498, 395};
// A point of the title band that no control takes: its menu opens there.
constexpr int kCaptionX = 240, kCaptionY = 14;
// The colour of a running task's bar in the download manager, and the
// shortest run of it that counts as a bar (a smoothed edge elsewhere may
// come near the colour in a pixel or two).
constexpr uint32_t kProgressColour = 0x98C3EC;
constexpr int kBarNoise = 4;

// Menu rows, counted from the first: "下载管理..." of the title band's
// menu; "删除图标及本地文件" of a played game's tile.
constexpr int kDownloadManagerRow = 3;
constexpr int kDeleteFilesRow = 5;
constexpr uint32_t kDown = 0xFF54;
// The caption of the question whether a game's files go.
constexpr const char* kQuestionCaption = "提示";

TRect At(const TRect& Window, const TRect& Part) {
    return {Window.X + Part.X, Window.Y + Part.Y, Part.W, Part.H};
}

// The game's icon: bands of colours no other game's icon has.
void WriteIcon(const fs::path& File) {
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y,
                           ((x / 16 + y / 16) % 2) ? 0xFFE0106Au : (y < 32 ? 0xFF10C0B0u : 0xFFF0D020u));
    ASSERT_TRUE(image.save(QString::fromStdString(File.string()), "JPG", 95));
}

// The package as two volumes of a RAR archive: "cfg.ini", the game's
// program and a filler that the volumes split between them.
void WritePackage(const fs::path& Folder) {
    const std::string started = std::string("\"$HOME/") + kStartedFile;
    const std::string script =
        "#!/bin/sh\necho \"$0 $*\" > " + started + ".tmp\" && mv " + started + ".tmp\" " + started + "\"\n";
    const std::vector<std::string> volumes =
        rar4::WriteVolumes({{"cfg.ini", "[game]\r\nmain=game.sh\r\nParamstr=--road5\r\n"},
                            {"game.sh", script},
                            {"data.bin", testsupport::PatternedContent(kFillerSize, 7)}},
                           kFillerSize / 2 + 4096);
    ASSERT_EQ(volumes.size(), 2u);
    fs::create_directories(Folder);
    for (size_t i = 0; i < volumes.size(); ++i)
        testsupport::WriteAll((Folder / ("road5.part" + std::to_string(i + 1) + ".rar")).string(),
                              volumes[i]);
}

// The widest horizontal run of the bar's colour in Picture (0: no bar filled).
int BarRun(const TImage& Picture) {
    int best = 0;
    for (int y = 0; y < Picture.Height; ++y) {
        int run = 0;
        for (int x = 0; x < Picture.Width; ++x) {
            run = e2e::ChannelDistance(Picture.At(x, y), kProgressColour) <= 6 ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}

// What the game's download page was told, state by state, without repeats.
std::vector<std::string> PageStates() {
    std::vector<std::string> out;
    const std::string log = gSession.Simulator().Control("/__sim/weblog");
    for (size_t at = log.find("\"kind\": \"downloadinfo\""); at != std::string::npos;
         at = log.find("\"kind\": \"downloadinfo\"", at + 1)) {
        const size_t state = log.find("\"state\": \"", at);
        if (state == std::string::npos) break;
        const size_t from = state + 10;
        const std::string value = log.substr(from, log.find('"', from) - from);
        if (out.empty() || out.back() != value) out.push_back(value);
    }
    return out;
}

// How long a click or a key waits for what it should do before the user
// gives it again (a program under load may not have taken it yet).
constexpr std::chrono::milliseconds kRetryPause = std::chrono::seconds(4);

// Clicks at X, Y until Done holds, once every kRetryPause; false past the deadline.
bool ClickUntil(e2e::TScreen& Screen, int X, int Y, const std::function<bool()>& Done,
                std::chrono::milliseconds Pause = kRetryPause) {
    const auto deadline = e2e::Clock::now() + e2e::kDeadline;
    do {
        Screen.Click(X, Y);
        if (e2e::WaitFor(Done, Pause)) return true;
    } while (e2e::Clock::now() < deadline);
    return false;
}

// Opens the context menu of the point X, Y of Pid's windows with a right
// click and picks its row Row (counted from 1) with the keys, until Done
// holds; false past the deadline.
bool PickFromMenu(e2e::TScreen& Screen, pid_t Pid, int X, int Y, int Row, const std::function<bool()>& Done) {
    const auto deadline = e2e::Clock::now() + e2e::kDeadline;
    do {
        const size_t before = Screen.ShownWindows(Pid).size();
        Screen.Click(X, Y, 3);
        if (!e2e::WaitFor([&] { return Screen.ShownWindows(Pid).size() > before; }, kRetryPause)) continue;
        for (int i = 0; i < Row; ++i)
            Screen.Press({kDown});
        Screen.Press({e2e::TScreen::kReturn});
        if (e2e::WaitFor(Done, 2 * kRetryPause)) return true;
        // A menu that did not take the keys goes.
        if (Screen.ShownWindows(Pid).size() > before) Screen.Press({e2e::TScreen::kEscape});
    } while (e2e::Clock::now() < deadline);
    return false;
}

struct TSeeder {
    std::unique_ptr<TNodeProcess> Proc;
    std::string IP;
    int32_t User = 0;
    int Port = 0;
};

TEST(ClientGameRoad, AGameComesFromThePeersInstallsStartsAndIsRemoved) {
    e2e::TScreen screen;
    ASSERT_TRUE(screen.Ok());
    lodratest::TMakerSim& sim = gSession.Simulator();

    // The game in the catalogue, its icon, and its package with two seeders.
    const fs::path parts = gSession.Root() / "road5-package";
    WritePackage(parts);
    WriteIcon(gSession.SimulatorData() / "icons" / (std::to_string(kGameID) + ".jpg"));
    const auto game = sim.AddGameParts(kGameID, parts.string(),
                                       std::string("type=2&downtype=1&recommended=1&name=") + kGameNameQuery);
    ASSERT_TRUE(game.Ok);
    ASSERT_FALSE(game.Parts.empty());
    const fs::path node = fs::read_symlink("/proc/self/exe").parent_path() / "engine-node";
    std::vector<TSeeder> seeders;
    for (int i = 0; i < 2; ++i) {
        TSeeder s;
        s.IP = "127.0.0." + std::to_string(81 + i);
        s.User = kFirstSeederUser + i;
        s.Proc = std::make_unique<TNodeProcess>(
            node.string(), (gSession.Root() / ("seeder" + std::to_string(i))).string(),
            std::vector<std::string>{"--ip", s.IP, "--user", std::to_string(s.User), "--ack",
                                     sim.AckServers().front().Text(), "--api", sim.BaseUrl() + "/", "--share",
                                     parts.string(), "--up-limit", kSeederPace});
        ASSERT_TRUE(s.Proc->Started());
        const auto ready = s.Proc->WaitFor("ready", e2e::kDeadline);
        ASSERT_TRUE(ready) << s.Proc->Transcript();
        s.Port = static_cast<int>(ready->Int("port"));
        ASSERT_TRUE(s.Proc->WaitFor("share-done", e2e::kDeadline)) << s.Proc->Transcript();
        for (const auto& p : game.Parts)
            ASSERT_TRUE(sim.AddOwner(p.Hash, s.User, s.IP, s.Port)) << p.Name;
        seeders.push_back(std::move(s));
    }
    // The simulator's HTTP source is off: it serves the seed, no part.
    ASSERT_NE(sim.Control("/__sim/set?path=/api/game/DownBigGame.aspx&mode=error&code=404&q.isseed=0")
                  .find("\"ok\": true"),
              std::string::npos);
    sim.ClearRequests();
    sim.Control("/__sim/weblog?clear=1");

    e2e::TClient client = gSession.StartClient();
    ASSERT_GT(client.Pid(), 0);
    const auto window = screen.WaitForWindow(client.Pid(), "Lodra游戏盒");
    ASSERT_TRUE(window) << "no main window shown";
    const TRect place = window->Place;
    const TImage icon = TImage::Load(gSession.SimulatorData() / "icons" / (std::to_string(kGameID) + ".jpg"));
    ASSERT_FALSE(icon.Empty());

    // "我的游戏": the game's tile; a click plays it: its download page opens
    // and the download starts.
    TImage shot;
    std::optional<TRect> tile;
    const auto tileShown = [&] {
        shot = screen.Shot();
        tile = e2e::FindIcon(shot, icon, At(place, kListArea));
        return tile.has_value();
    };
    ASSERT_TRUE(
        ClickUntil(screen, At(place, kMyGamesTab).CentreX(), At(place, kMyGamesTab).CentreY(), tileShown))
        << "no tile shows the game's icon; the screen: " << e2e::SaveShot(shot, "tile");
    ASSERT_TRUE(ClickUntil(
        screen, tile->CentreX(), tile->CentreY(),
        [&] { return sim.Control("/__sim/weblog").find("\"kind\": \"loaded\"") != std::string::npos; },
        3 * kRetryPause))
        << "the game's download page did not open; " << e2e::SaveShot(screen.Shot(), "page");

    // The download manager from the title band's menu.
    std::optional<e2e::TWindow> manager;
    ASSERT_TRUE(PickFromMenu(
        screen, client.Pid(), place.X + kCaptionX, place.Y + kCaptionY, kDownloadManagerRow,
        [&] {
            manager = screen.WaitForWindow(client.Pid(), "下载管理", std::chrono::milliseconds(0));
            return manager.has_value();
        }))
        << "no download manager; " << e2e::SaveShot(screen.Shot(), "manager");

    // Its row's bar grows as the parts come, until the game has started.
    const fs::path started = gSession.Home() / kStartedFile;
    std::vector<int> runs;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            shot = screen.Shot(manager->Place);
            const int run = BarRun(shot);
            if (run >= kBarNoise && (runs.empty() || run != runs.back())) runs.push_back(run);
            return fs::exists(started);
        },
        std::chrono::seconds(120)))
        << "the game did not start; bar widths seen: " << ::testing::PrintToString(runs) << "; "
        << e2e::SaveShot(screen.Shot(), "download");
    EXPECT_GE(runs.size(), 2u) << "the bar did not grow: " << ::testing::PrintToString(runs);
    EXPECT_TRUE(std::is_sorted(runs.begin(), runs.end())) << ::testing::PrintToString(runs);

    // The game's program ran from its installed folder.
    const std::string line = testsupport::ReadAll(started.string());
    const std::string suffix = "/Games/" + std::to_string(kGameID) + "/game.sh --road5\n";
    ASSERT_GE(line.size(), suffix.size());
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
    const fs::path installed =
        fs::path(line.substr(0, line.size() - std::string(" --road5\n").size())).parent_path();
    EXPECT_TRUE(fs::is_directory(installed)) << installed;

    // Every part came from the peers: the simulator served no part.
    for (const auto& r : sim.Requests()) {
        if (r.Path == "/api/game/DownBigGame.aspx" && r.Query.find("isseed=0") != std::string::npos) {
            EXPECT_NE(r.Status, 200) << "a part came by HTTP: " << r.Query;
        }
    }
    size_t served = 0;
    for (TSeeder& s : seeders)
        if (s.Proc->WaitFor(
                [](const enginenode::TEvent& e) { return e.Name == "stats" && e.Int("requests") > 0; },
                std::chrono::seconds(10)))
            ++served;
    EXPECT_GE(served, 1u) << "no seeder served a block";
    // The download page ends showing the unpack's end.
    std::vector<std::string> states;
    EXPECT_TRUE(e2e::WaitFor([&] {
        states = PageStates();
        return !states.empty() && states.back() == "6";
    })) << "the download page was told "
        << ::testing::PrintToString(states);

    // On "我的游戏" (in front again since the game was unpacked) the played
    // game's tile removes it with its files.
    ASSERT_TRUE(
        ClickUntil(screen, At(place, kMyGamesTab).CentreX(), At(place, kMyGamesTab).CentreY(), tileShown))
        << "no tile of the played game; the screen: " << e2e::SaveShot(shot, "played");
    std::optional<e2e::TWindow> question;
    ASSERT_TRUE(PickFromMenu(screen, client.Pid(), tile->CentreX(), tile->CentreY(), kDeleteFilesRow,
                             [&] {
                                 question = screen.WaitForWindowOver(client.Pid(), kQuestionCaption, *window,
                                                                     std::chrono::milliseconds(0));
                                 return question.has_value();
                             }))
        << "no question whether the files go; " << e2e::SaveShot(screen.Shot(), "question");
    // Yes, they go.
    const auto answered = [&] {
        const auto now = screen.Now(question->Id);
        return !now || !now->Viewable;
    };
    for (int i = 0; i < 5 && !answered(); ++i) {
        screen.Press({e2e::TScreen::kReturn});
        e2e::WaitFor(answered, kRetryPause);
    }
    ASSERT_TRUE(answered()) << "the question stayed; " << e2e::SaveShot(screen.Shot(), "answer");
    EXPECT_TRUE(e2e::WaitFor([&] { return !fs::exists(installed); }))
        << installed << " is still there; " << e2e::SaveShot(screen.Shot(), "removed");
    // No game is played now: the list shows the recommended games again,
    // and the played game's tile is gone from its place.
    const TRect played{tile->X - 4, tile->Y - 4, tile->W + 8, tile->H + 8};
    EXPECT_TRUE(e2e::WaitFor([&] {
        shot = screen.Shot();
        return !e2e::FindIcon(shot, icon, played);
    })) << "the played game's tile is still shown; "
        << e2e::SaveShot(shot, "tile-gone");

    EXPECT_EQ(gSession.StopCleanly(client), "");
}

} // namespace
