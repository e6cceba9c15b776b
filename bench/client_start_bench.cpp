// The client's start as a user sees it, against a bare Qt program, on the
// ground of the e2e tests (tests/e2e/E2eSession.h: a private /dev/shm,
// private HOME and XDG folders, an X server of its own, the maker's
// simulator on loopback, a program folder made from the shipped programs).
//
// Client: from the exec of bin/Lodra of that program folder (its options set
// to open on "我的游戏") to the first picture of the screen in which its main
// window shows a tile with the icon of every game of the simulator's demo
// catalogue in the recommended band of "我的游戏". Those icons reach the
// screen only after the client made its database, fetched and imported the
// catalogue's package, loaded the pictures and painted the list, so neither
// a blank window nor the loading look can pass.
// Reference: from the exec of client_start_reference (a window of the size of
// the client's main window with one QWebEngineView showing the simulator's
// game centre page) to the first picture in which that window shows the
// page's title band in its colour and the games' names under it.
//
// Two databases: none (the client makes a new one, as on a first start) and
// one with 100,000 rows of games made beforehand by the database layer, which
// the client reads whole at its start. Every round starts from the same state
// (program folder as shipped plus the prepared files, empty user folders);
// preparing and ending are outside the timed part. Each database has
// kRounds rounds, client and reference in turns, each side from that state,
// after one start of each that is not timed (it warms the disk cache for
// both); every round and the medians are printed with the ratio client /
// reference.
#include "e2e/E2eSession.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Base/Paths.h"
#include "uQXDbMgr.h"

namespace fs = std::filesystem;
using e2e::TImage;
using e2e::TRect;

namespace {

// Rounds a database; the first argument may ask for 1 to 9.
constexpr int kRounds = 3;
constexpr int kBigRows = 100000;
constexpr auto kRoundDeadline = std::chrono::seconds(60);
constexpr const char* kClientTitle = "Lodra游戏盒";
constexpr const char* kReferenceTitle = "client_start_reference";
// The games of the demo catalogue, whose icons the simulator's data holds.
constexpr std::array<int, 5> kDemoGames = {1001, 1002, 2001, 3001, 3002};
// The game list of "我的游戏" in the main window, from its top-left corner.
constexpr TRect kListArea{0, 95, 498, 395};
// The game centre page's title band (#2e7bcf, 64 pixels high from 8 down)
// and the names of its games under it, from the view's top-left corner.
constexpr uint32_t kBandColour = 0x2e7bcf;
constexpr TRect kBand{20, 16, 200, 48};
constexpr TRect kNames{20, 90, 200, 100};
// The client's main window, used for the reference's window until the first
// client round has measured it.
constexpr int kDefaultWidth = 670, kDefaultHeight = 520;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration D) {
    return std::chrono::duration<double, std::milli>(D).count();
}

TRect At(const TRect& Window, const TRect& Part) {
    return {Window.X + Part.X, Window.Y + Part.Y, Part.W, Part.H};
}

double Median(std::vector<double> V) {
    if (V.empty()) return 0;
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

// The 100,000 games, written by the database layer into a new client
// database, as the client's own queue writes them.
bool MakeBigDatabase(const fs::path& Dir) {
    fs::create_directories(Dir);
    Platform::SetPathRootsForTesting(Dir.string(), Dir.string());
    bool ok = false;
    {
        TQXDatabase db;
        if (db.OpenDatabase((Dir / "NBGame.db").string())) {
            const char* sql =
                "INSERT INTO GameItems (GameID, GameName, GameType, GameUrl, HomePage, UpdateTime, "
                "PlayCount) VALUES (?, ?, ?, ?, ?, ?, ?)";
            for (int i = 0; i < kBigRows; ++i) {
                const int64_t id = 3000000000LL + i;
                const std::string n = std::to_string(id);
                db.AddInsertSQL("GameItems", id, sql,
                                QXDbPack(id, "仙剑奇缘 第" + std::to_string(i % 97) + "章 " + n,
                                         int64_t(i % 5 + 1), "http://127.0.0.1/webgames/" + n + "/index.html",
                                         "http://127.0.0.1/game/" + n + ".html", 45000.0 + i / 1440.0,
                                         int64_t(i % 50)));
            }
            ok = db.FlushSQLCache();
        }
    }
    Platform::SetPathRootsForTesting("", "");
    return ok;
}

void ClearFolder(const fs::path& Dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Dir, ec))
        fs::remove_all(entry.path(), ec);
}

class TBench {
public:
    explicit TBench(e2e::TSession& Session) : session_(Session) {
        for (const auto& entry : fs::directory_iterator(session_.ProgramDir()))
            shipped_.insert(entry.path().filename().string());
        for (int id : kDemoGames)
            icons_.push_back(
                TImage::Load(session_.SimulatorData() / "icons" / (std::to_string(id) + ".jpg")));
        reference_ = fs::path(Platform::ExecutablePath()).parent_path() / "client_start_reference";
    }

    bool Ready(std::string& Error) const {
        if (!screen_.Ok()) Error = "no connection to the X server";
        for (const TImage& icon : icons_)
            if (icon.Empty()) Error = "a demo icon is missing from the simulator's data";
        if (!fs::exists(reference_)) Error = "the reference program is missing: " + reference_.string();
        return Error.empty();
    }

    // The program folder as shipped, with Database (when given) as the
    // client's database; empty user folders.
    void Reset(const fs::path& Database) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(session_.ProgramDir(), ec))
            if (!shipped_.count(entry.path().filename().string())) fs::remove_all(entry.path(), ec);
        for (const fs::path& dir : {session_.Home(), session_.DataHome(), session_.ConfigHome(),
                                    session_.Root() / "cache", session_.Root() / "runtime"})
            ClearFolder(dir);
        testsupport::WriteAll((session_.ProgramDir() / "Lodra.xml").string(),
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                              "<Options><General><StartPage>0</StartPage></General></Options>\n");
        if (!Database.empty() && !fs::copy_file(Database, session_.ProgramDir() / "NBGame.db", ec))
            std::printf("  (the database was not put in place: %s)\n", ec.message().c_str());
    }

    // Milliseconds from the client's exec to its games painted; -1 when not
    // within the deadline.
    double Client() {
        const auto start = Clock::now();
        e2e::TClient client = session_.StartClient();
        if (client.Pid() <= 0) return -1;
        const double ms = MsUntilShown(start, "client", [&](const TImage& Shot) {
            const auto window = MainWindow(client.Pid());
            if (!window || !ShowsTheGames(Shot, At(window->Place, kListArea))) return false;
            width_ = window->Place.W;
            height_ = window->Place.H;
            return true;
        });
        const std::string stop = session_.StopCleanly(client);
        if (!stop.empty()) std::printf("  (the client's end: %s)\n", stop.c_str());
        return ms;
    }

    // Milliseconds from the reference's exec to its page painted; -1 when not
    // within the deadline.
    double Reference() {
        const std::string url = session_.Simulator().Url("/minihome/?version=1201");
        const auto start = Clock::now();
        const pid_t pid = session_.Start(
            reference_, {url, std::to_string(width_), std::to_string(height_), kReferenceTitle});
        if (pid <= 0) return -1;
        const double ms = MsUntilShown(start, "reference", [&](const TImage& Shot) {
            std::optional<e2e::TWindow> window;
            for (e2e::TWindow& w : screen_.ShownWindows(pid))
                if (w.Title == kReferenceTitle) window = w;
            return window && ShowsThePage(Shot, window->Place);
        });
        Platform::TJob job;
        if (job.AssignProcess(pid)) job.TerminateProcess(pid, Platform::ProcessStartTime(pid));
        Platform::WaitForProcess(pid, Platform::TJob::kKillWaitMs);
        return ms;
    }

private:
    // Milliseconds from Start to the screenshot in which Shows first sees
    // what it waits for (the time it was taken, not when the check ended);
    // -1 when none does within the round's deadline, whose last picture is saved.
    double MsUntilShown(Clock::time_point Start, const char* Who,
                        const std::function<bool(const TImage&)>& Shows) {
        double ms = -1;
        TImage shot;
        const bool seen = e2e::WaitFor(
            [&] {
                const auto taken = Clock::now();
                shot = screen_.Shot();
                if (!Shows(shot)) return false;
                ms = Ms(taken - Start);
                return true;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kRoundDeadline));
        if (!seen) std::printf("  (the %s's last picture: %s)\n", Who, e2e::SaveShot(shot, Who).c_str());
        return seen ? ms : -1;
    }

    std::optional<e2e::TWindow> MainWindow(pid_t Pid) {
        for (e2e::TWindow& w : screen_.ShownWindows(Pid))
            if (w.Title == kClientTitle) return w;
        return std::nullopt;
    }

    // A tile with its icon for every demo game in the list area.
    bool ShowsTheGames(const TImage& Shot, const TRect& Area) {
        for (const TImage& icon : icons_)
            if (!e2e::FindIcon(Shot, icon, Area, &side_)) return false;
        return true;
    }

    // The title band in its colour and dark text (the names) under it.
    static bool ShowsThePage(const TImage& Shot, const TRect& Window) {
        if (Shot.Crop(At(Window, kBand)).Share(kBandColour, 14) < 0.6) return false;
        const TImage names = Shot.Crop(At(Window, kNames));
        size_t dark = 0;
        for (uint32_t p : names.Pixels)
            if (e2e::Luminance(p) < 110) ++dark;
        return dark >= 100;
    }

    e2e::TSession& session_;
    e2e::TScreen screen_;
    std::set<std::string> shipped_;
    std::vector<TImage> icons_;
    fs::path reference_;
    // The size the icons were found at, kept for the later looks.
    int side_ = 0;
    int width_ = kDefaultWidth, height_ = kDefaultHeight;
};

struct TSide {
    std::vector<double> Client, Reference;
    int Missed = 0;
};

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 9) : kRounds;
    e2e::TSession& session = e2e::Session();
    session.SetUp();
    if (session.Root().empty() || !fs::exists(session.Program()) || !std::getenv("LODRA_ACK_SERVER")) {
        std::fprintf(stderr, "client_start_bench: the session did not start (see above)\n");
        session.TearDown();
        return 1;
    }
    std::string error;
    TBench bench(session);
    const fs::path big = session.Root() / "db100k";
    const auto prepared = Clock::now();
    if (!bench.Ready(error) || !MakeBigDatabase(big)) {
        std::fprintf(stderr, "client_start_bench: %s\n",
                     error.empty() ? "the database was not made" : error.c_str());
        session.TearDown();
        return 1;
    }
    std::printf("client_start_bench: %d rounds a database, Xvfb, the maker's simulator on loopback "
                "(the database of %d games made in %.0f ms, not timed)\n",
                rounds, kBigRows, Ms(Clock::now() - prepared));

    // One start of each, not timed: the first start after the session's set-up
    // reads the programs' libraries from the disk, and that must not fall
    // on whichever side goes first.
    bench.Reset({});
    bench.Client();
    bench.Reset({});
    bench.Reference();

    const std::vector<std::pair<std::string, fs::path>> databases = {
        {"demo catalogue, new database", {}},
        {"demo catalogue, database of 100,000 games", big / "NBGame.db"}};
    std::vector<TSide> sides(databases.size());
    for (size_t d = 0; d < databases.size(); ++d) {
        for (int round = 0; round < rounds; ++round) {
            // Each side from the same state: what one program leaves in the
            // user folders (font, shader and web caches) must not serve the other.
            bench.Reset(databases[d].second);
            const double client = bench.Client();
            bench.Reset(databases[d].second);
            const double reference = bench.Reference();
            std::printf("  %s, round %d: client %.0f ms, reference %.0f ms\n", databases[d].first.c_str(),
                        round + 1, client, reference);
            std::fflush(stdout);
            if (client < 0 || reference < 0) {
                ++sides[d].Missed;
                continue;
            }
            sides[d].Client.push_back(client);
            sides[d].Reference.push_back(reference);
        }
    }
    int failed = 0;
    for (size_t d = 0; d < databases.size(); ++d) {
        const TSide& s = sides[d];
        if (s.Client.empty()) {
            std::printf("%s: no round completed\n", databases[d].first.c_str());
            ++failed;
            continue;
        }
        const double c = Median(s.Client), r = Median(s.Reference);
        std::printf("%s: client (exec -> \"我的游戏\" painted with the games) median %.0f ms, reference "
                    "(exec -> bare QWebEngineView painted with the game centre) median %.0f ms, "
                    "client / reference %.2f (wanted <= 1.2; missed %d)\n",
                    databases[d].first.c_str(), c, r, c / r, s.Missed);
    }
    session.TearDown();
    return failed == 0 ? 0 : 1;
}
