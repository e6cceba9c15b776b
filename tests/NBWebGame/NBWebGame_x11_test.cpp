// The real player (its test build, linked into a program folder of its own
// as "NBWebGame") on an X server of the test's own, with the maker's
// simulator serving the demo games' pages, seen from outside as a user and
// the main client see it. The test stands in for the main client with a
// hidden window in slot 0 of the shared window block.
// - The frame starts with its game in a page process whose window shows
//   inside the tab's host panel (the page's colour on the screen), and asks
//   the client (401).
// - A second start hands its text over (505) and ends; a new tab shows the
//   other game. The same game for the same user selects its tab; for another
//   user it opens Name(2).
// - A page takes no orders from a process other than its frame's.
// - Sizing the frame sizes every page window to exactly its host panel (501).
// - Closing a tab: 500 ends its page process, whose 601 removes the tab.
// - Killing the frame ends its pages within a second.
// - The frame, which shows no browser, loads no OpenGL driver; its pages do.
// - A trusted page's web login reaches the client (402) and the frame (603,
//   the tab's user); an untrusted page's gives neither.
// - Full screen moves the page's window out of its tab over the whole
//   screen; Escape typed on the display brings it back. A snapshot without a
//   folder from the client says it failed; with one, its centre is the
//   page's colour.
// - With no window manager, the maximise button fills the screen's work area
//   with the frame (and its page the page area), and a double click in the
//   title band puts it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QImage>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include "NBWebGame/main.h"
#include "NBWebGame/uPlayerValues.h"
#include "NBWebGame/ufrmFullScreen.h"
#include "Platform/Gdip/ImageCodecs.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/NamedMutex.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/WindowTable.h"
#include "support/ClientIsolation.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/UserFolders.h"
#include "support/Waiting.h"
#include "support/XTestKeys.h"
#include "support/XvfbDisplay.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
const fs::path kTestPlayer = fs::path(LODRA_BIN_DIR) / "NBWebGame_test";
// The test build's hooks.
constexpr const char* kRecordEnv = "LODRA_TEST_PLAYER_RECORD";
constexpr UINT kClosePageMessage = WM_APP + 77;
constexpr UINT kFullScreenMessage = WM_APP + 78;
constexpr UINT kSnapshotMessage = WM_APP + 79;
constexpr uint32_t kEscapeKeysym = 0xff1b;
// The demo pages' backgrounds.
constexpr uint32_t kColour1001 = 0xA0E6FF;
constexpr uint32_t kColour1002 = 0xBEFFBE;
// The frame's balloons: the body and the title band.
constexpr uint32_t kBalloonBody = 0xEAE9C8;
constexpr uint32_t kBalloonTitle = 0xB2B29C;
// The game buttons of the frame's bar, by their place in it.
constexpr int kSnapshotButton = 1, kFavoriteButton = 2, kRefreshButton = 4;

using TDisplayEnvironment = testsupport::TXvfbEnvironment;
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new TDisplayEnvironment);
using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("player-x11"));

bool Until(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    return testsupport::PumpUntil(Cond, Limit);
}
using testsupport::ReadAll;

template <class T> using TReply = std::unique_ptr<T, decltype(&std::free)>;

// The test's own connection to the display.
class TDisplay {
public:
    TDisplay() : c_(xcb_connect(nullptr, nullptr)) {}
    ~TDisplay() { xcb_disconnect(c_); }
    bool Ok() const { return !xcb_connection_has_error(c_); }

    bool Geometry(xcb_window_t W, int& X, int& Y, int& Width, int& Height) {
        TReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, W), nullptr),
                                           &std::free);
        if (!g) return false;
        X = g->x;
        Y = g->y;
        Width = g->width;
        Height = g->height;
        return true;
    }
    bool Viewable(xcb_window_t W) {
        TReply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, W), nullptr), &std::free);
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    // The colour (0xRRGGBB) the screen shows at a point of the window; -1 when it cannot be read.
    int64_t Colour(xcb_window_t W, int X, int Y) {
        if (!Viewable(W)) return -1;
        TReply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(c_,
                                xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, W, static_cast<int16_t>(X),
                                              static_cast<int16_t>(Y), 1, 1, ~0u),
                                nullptr),
            &std::free);
        if (!image || xcb_get_image_data_length(image.get()) < 4) return -1;
        const uint8_t* p = xcb_get_image_data(image.get()); // blue first
        return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
    bool Resize(xcb_window_t W, int Width, int Height) {
        const uint32_t values[] = {static_cast<uint32_t>(Width), static_cast<uint32_t>(Height)};
        xcb_configure_window(c_, W, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        return xcb_flush(c_) > 0;
    }

    // The window's X parent; 0 when it cannot be told.
    xcb_window_t Parent(xcb_window_t W) {
        TReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, W), nullptr),
                                            &std::free);
        return tree ? tree->parent : 0;
    }
    xcb_window_t Root() { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
    // The first button clicked Times at a point of the screen, as the user
    // clicks it (XTest); back once the server has taken the clicks.
    void Click(int X, int Y, int Times = 1) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, Root(), static_cast<int16_t>(X),
                            static_cast<int16_t>(Y), 0);
        for (int i = 0; i < Times; ++i) {
            xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
            xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
        }
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    // The pointer moved to a point of the screen, as the user moves it.
    void Move(int X, int Y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, Root(), static_cast<int16_t>(X),
                            static_cast<int16_t>(Y), 0);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    // The top-level windows that are viewable now.
    std::vector<xcb_window_t> ViewableTopLevels() {
        std::vector<xcb_window_t> shown;
        TReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, Root()), nullptr),
                                            &std::free);
        if (!tree) return shown;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
            if (Viewable(children[i])) shown.push_back(children[i]);
        return shown;
    }
    // The screen as the user sees it, written as a PNG (for a failure's record).
    void SaveScreen(const fs::path& File) {
        int x, y, w, h;
        if (!Geometry(Root(), x, y, w, h)) return;
        TReply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(c_,
                                xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, Root(), 0, 0,
                                              static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
                                nullptr),
            &std::free);
        if (!image || xcb_get_image_data_length(image.get()) < w * h * 4) return;
        QImage picture(xcb_get_image_data(image.get()), w, h, w * 4, QImage::Format_RGB32);
        picture.save(QString::fromStdString(File.string()));
    }
    xcb_connection_t* Connection() const { return c_; }

private:
    xcb_connection_t* c_;
};

bool NearColour(int64_t Seen, uint32_t Expected, int Tolerance = 3) {
    if (Seen < 0) return false;
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((Seen >> shift) & 0xFF),
                  b = static_cast<int>((Expected >> shift) & 0xFF);
        if (std::abs(a - b) > Tolerance) return false;
    }
    return true;
}

// The frame's tabs as its last record line has them.
struct TTab {
    std::string Caption;
    int32_t PageID = 0;
    pid_t Pid = 0;
    HWND PageWindow = 0;
    HWND HostWindow = 0;
    int32_t UserID = 0;
};
struct TState {
    int Current = -1;
    std::vector<TTab> Tabs;
};

TState ParseState(const std::string& Line) {
    TState state;
    std::vector<std::string> fields;
    SplitString(Line, "\t", fields);
    if (fields.empty()) return state;
    std::istringstream head(fields[0]);
    std::string word;
    int count = 0;
    head >> word >> count >> word >> state.Current;
    for (size_t i = 1; i < fields.size(); ++i) {
        std::vector<std::string> parts;
        SplitString(fields[i], "|", parts);
        if (parts.size() != 6) continue;
        TTab tab;
        tab.Caption = parts[0];
        tab.PageID = std::atoi(parts[1].c_str());
        tab.Pid = std::atoi(parts[2].c_str());
        tab.PageWindow = static_cast<HWND>(std::stoul(parts[3]));
        tab.HostWindow = static_cast<HWND>(std::stoul(parts[4]));
        tab.UserID = std::atoi(parts[5].c_str());
        state.Tabs.push_back(tab);
    }
    return state;
}

// The main client's window: what the player sends it.
struct TClientWindow {
    struct TReceived {
        uintptr_t Code;
        std::string Text;
        HWND Sender;
    };
    TClientWindow() {
        Handle = AllocateHWnd([this](UINT Msg, WPARAM W, LPARAM L) -> LRESULT {
            if (Msg != WM_COPYDATA) return 0;
            const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(L);
            Received.push_back({cds->dwData, CopyDataText(cds->lpData, cds->cbData), static_cast<HWND>(W)});
            return 0;
        });
        AllowWindowMessage(Handle, WM_COPYDATA);
    }
    ~TClientWindow() { DeallocateHWnd(Handle); }
    int Count(uintptr_t Code) const {
        int n = 0;
        for (const auto& r : Received)
            n += r.Code == Code;
        return n;
    }
    const TReceived* Find(uintptr_t Code) const {
        for (const auto& r : Received)
            if (r.Code == Code) return &r;
        return nullptr;
    }
    HWND Handle = 0;
    std::vector<TReceived> Received;
};

// Whether the process maps a library of the system's OpenGL drivers (the
// vendor GLX/EGL libraries and the DRI drivers they load).
bool MapsGlDriver(pid_t Pid) {
    std::istringstream maps(ReadAll("/proc/" + std::to_string(Pid) + "/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        const std::string file = fs::path(line.substr(line.find_last_of(' ') + 1)).filename().string();
        if (file.rfind("libGLX_", 0) == 0 || file.rfind("libEGL_", 0) == 0 ||
            file.find("_dri.so") != std::string::npos)
            return true;
    }
    return false;
}

class PlayerX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim = new lodratest::TMakerSim(
            lodratest::TMakerSimOptions{"", false, {"--untrusted-http", "127.0.0.2:0"}});
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTestPlayer)) << kTestPlayer << " is missing: build NBWebGame_test first";
        ASSERT_TRUE(display.Ok());
        ASSERT_TRUE(sim->Running());
        static int serial = 0;
        dir = TIsolation::root_ / ("case-" + std::to_string(++serial));
        fs::create_directories(dir / "prog");
        userFolders = testsupport::UserFolders(dir);
        program = dir / "prog" / "NBWebGame";
        testsupport::LinkOrCopy(kTestPlayer, program);
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir / "prog" / "SkinRes",
                 fs::copy_options::recursive);
        record = dir / "record.txt";
        client = std::make_unique<TClientWindow>();
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, client->Handle);
        WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, 0);
    }
    void TearDown() override {
        job.TerminateAll(500);
        client.reset();
    }

    static std::string Text(int64_t GameID, const std::string& Name, const std::string& Url, int32_t UserID) {
        TCmdLineParser args;
        args.SetInt64("gid", GameID);
        args.SetString("name", Name, false);
        args.SetString("url", Url, false);
        args.SetInt64("userid", UserID);
        args.SetString("machineid", "0123456789abcdef0123456789abcdef", false);
        args.SetInt64("parentid", 3);
        std::string text;
        args.BuildText(text);
        return text;
    }

    pid_t Start(const std::string& ArgumentText) {
        TProcessOptions options;
        options.extraEnv = TIsolation::ClientEnvironment();
        for (const auto& more : {TDisplayEnvironment::ClientEnvironment(), userFolders})
            options.extraEnv.insert(options.extraEnv.end(), more.begin(), more.end());
        options.extraEnv.insert(options.extraEnv.end(),
                                {{"LODRA_LOG_HOST", sim->BaseUrl()},
                                 {"LODRA_TRUSTED_HOSTS", "127.0.0.1:" + std::to_string(sim->HttpPort())},
                                 {kRecordEnv, record.string()},
                                 {ArgumentTextEnv, ArgumentText}});
        TProcessInfo info;
        if (!CreateProcess({program.string()}, options, info)) return 0;
        CloseProcessInfo(info);
        job.AssignProcess(info.pid);
        return info.pid;
    }

    // A later start: it must hand over and end without a window.
    void HandOver(const std::string& ArgumentText) {
        const pid_t pid = Start(ArgumentText);
        ASSERT_GT(pid, 0);
        int code = -1;
        ASSERT_TRUE(Until([&] { return WaitForProcess(pid, 0, &code); })) << "the later start did not end";
        EXPECT_EQ(code, 0);
    }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        SplitString(ReadAll(record), "\n", lines);
        return lines;
    }
    TState State() const {
        const std::vector<std::string> lines = Lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("tabs ", 0) == 0) return ParseState(*it);
        return {};
    }
    bool Recorded(const std::string& Line) const {
        for (const std::string& l : Lines())
            if (l == Line) return true;
        return false;
    }
    // The tabs once there are Count of them, each with its page window.
    bool TabsReady(size_t Count, TState& State_) {
        return Until([&] {
            State_ = State();
            if (State_.Tabs.size() != Count) return false;
            for (const TTab& tab : State_.Tabs)
                if (tab.PageWindow == 0 || tab.PageWindow == NBWebGame::ClosedPageWindow) return false;
            return true;
        });
    }
    // The host panel shows the page's colour near its bottom-left corner.
    bool Shows(const TTab& Tab, uint32_t Colour) {
        const auto host = static_cast<xcb_window_t>(GetWindowX11Id(Tab.HostWindow));
        return Until([&] {
            int x, y, w, h;
            return display.Geometry(host, x, y, w, h) && w > 20 && h > 20 &&
                   NearColour(display.Colour(host, 10, h - 10), Colour);
        });
    }

    // The frame's window on the screen.
    bool FrameGeometry(int& X, int& Y, int& Width, int& Height) {
        const HWND frame = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
        return IsWindow(frame) &&
               display.Geometry(static_cast<xcb_window_t>(GetWindowX11Id(frame)), X, Y, Width, Height);
    }
    // The top-left corner of a game button of the frame's bar on the screen.
    bool GameButton(int Index, int& X, int& Y) {
        using namespace NBWebGame;
        int fx, fy, fw, fh;
        if (!FrameGeometry(fx, fy, fw, fh)) return false;
        X = fx + FrameEdge + 2 + Index * (FrameGameButtonWidth + 2);
        Y = fy + fh - FrameEdge - FrameButtonBarHeight + (FrameButtonBarHeight - FrameGameButtonHeight) / 2;
        return true;
    }
    void ClickGameButton(int Index) {
        int x = 0, y = 0;
        ASSERT_TRUE(GameButton(Index, x, y));
        display.Click(x + NBWebGame::FrameGameButtonWidth / 2, y + NBWebGame::FrameGameButtonHeight / 2);
    }
    // The frame's balloon over a game button: its tail's tip is the
    // button's top-left corner, its body (just above the tail) and its title
    // band (higher up) show in their colours.
    bool BalloonOver(int Index) {
        int x = 0, y = 0;
        if (!GameButton(Index, x, y)) return false;
        const xcb_window_t root = display.Root();
        return Until([&] {
            if (!NearColour(display.Colour(root, x - 60, y - 26), kBalloonBody, 12)) return false;
            for (int row = y - 30; row > y - 200; --row)
                if (NearColour(display.Colour(root, x - 60, row), kBalloonTitle, 6)) return true;
            return false;
        });
    }

    static inline lodratest::TMakerSim* sim = nullptr;
    TDisplay display;
    fs::path dir, program, record;
    std::vector<std::pair<std::string, std::string>> userFolders;
    std::unique_ptr<TClientWindow> client;
    TJob job;
};

} // namespace

TEST_F(PlayerX11Test, PagesShowInTheFramesTabsFollowItAndEndWithIt) {
    const std::string base = sim->BaseUrl();
    const pid_t frame = Start(Text(1001, "星海弹珠", base + "/webgames/1001/index.html", 7));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    const HWND frameWindow = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
    ASSERT_TRUE(IsWindow(frameWindow));
    pid_t owner = 0;
    GetWindowThreadProcessId(frameWindow, &owner);
    EXPECT_EQ(owner, frame);
    EXPECT_EQ(state.Tabs[0].Caption, "星海弹珠(1)");
    ASSERT_TRUE(Until([&] { return client->Find(NBWebGame::cdPlayerQuery) != nullptr; }));
    EXPECT_EQ(client->Find(NBWebGame::cdPlayerQuery)->Sender, frameWindow);
    EXPECT_TRUE(Shows(state.Tabs[0], kColour1001)) << "the first page never showed in its tab";

    // A second start hands its game over and ends; its tab shows and the first one hides.
    HandOver(Text(1002, "月影迷宫", base + "/webgames/1002/index.html", 7));
    ASSERT_TRUE(TabsReady(2, state)) << ReadAll(record);
    EXPECT_EQ(state.Current, 1);
    EXPECT_EQ(state.Tabs[1].Caption, "月影迷宫(1)");
    EXPECT_TRUE(Shows(state.Tabs[1], kColour1002)) << "the second page never showed in its tab";
    EXPECT_FALSE(display.Viewable(static_cast<xcb_window_t>(GetWindowX11Id(state.Tabs[0].HostWindow))));

    // The same game for the same user selects its tab; another user gets a tab of their own.
    HandOver(Text(1001, "星海弹珠", base + "/webgames/1001/index.html", 7));
    ASSERT_TRUE(Until([&] { return State().Current == 0; }));
    EXPECT_EQ(State().Tabs.size(), 2u);
    EXPECT_TRUE(Shows(state.Tabs[0], kColour1001));
    HandOver(Text(1001, "星海弹珠", base + "/webgames/1001/index.html", 8));
    ASSERT_TRUE(TabsReady(3, state)) << ReadAll(record);
    EXPECT_EQ(state.Tabs[2].Caption, "星海弹珠(2)");
    EXPECT_EQ(state.Current, 2);

    // Orders from any process but the frame's are not taken.
    EXPECT_EQ(SendCopyData(state.Tabs[0].PageWindow, 0, NBWebGame::cdPageClose, 0, nullptr),
              NBWebGame::CopyDataAnswer);

    // Sizing the frame sizes every page window to exactly its host panel.
    const auto frameX11 = static_cast<xcb_window_t>(GetWindowX11Id(frameWindow));
    ASSERT_TRUE(display.Resize(frameX11, 700, 520));
    const int pageWidth = 700 - 2 * NBWebGame::FrameEdge;
    const int pageHeight =
        520 - NBWebGame::FrameBandHeight - NBWebGame::FrameButtonBarHeight - NBWebGame::FrameEdge;
    EXPECT_TRUE(Until([&] {
        for (const TTab& tab : state.Tabs) {
            int x, y, w, h;
            if (!display.Geometry(static_cast<xcb_window_t>(GetWindowX11Id(tab.PageWindow)), x, y, w, h))
                return false;
            if (x != 0 || y != 0 || w != pageWidth || h != pageHeight) return false;
        }
        return true;
    })) << "the pages did not take the panels' size "
        << pageWidth << "x" << pageHeight;
    for (const TTab& tab : state.Tabs)
        EXPECT_TRUE(IsProcessAlive(tab.Pid)) << "page " << tab.PageID;

    // Closing a tab: its page ends (500), and its end (601) removes the tab.
    const TTab closing = state.Tabs[2];
    ASSERT_TRUE(PostMessage(frameWindow, kClosePageMessage, static_cast<WPARAM>(closing.PageID), 0));
    EXPECT_TRUE(Until([&] { return !IsProcessAlive(closing.Pid); })) << "the closed page's process stays";
    ASSERT_TRUE(Until([&] { return State().Tabs.size() == 2; })) << ReadAll(record);
    EXPECT_EQ(State().Tabs[0].PageID, state.Tabs[0].PageID);
    EXPECT_EQ(State().Tabs[1].PageID, state.Tabs[1].PageID);

    // Killed, the frame takes its pages with it: within a second each has
    // left its loop and freed its window; its libraries' own end may take a
    // little longer.
    ASSERT_EQ(kill(frame, SIGKILL), 0);
    ASSERT_TRUE(WaitForProcess(frame, 10000));
    EXPECT_TRUE(
        Until([&] { return !IsWindow(state.Tabs[0].PageWindow) && !IsWindow(state.Tabs[1].PageWindow); },
              std::chrono::seconds(1)))
        << "the pages outlived their frame";
    EXPECT_TRUE(
        Until([&] { return !IsProcessAlive(state.Tabs[0].Pid) && !IsProcessAlive(state.Tabs[1].Pid); }));
}

TEST_F(PlayerX11Test, TheFrameLoadsNoOpenGlDriverItsPagesDo) {
    const pid_t frame = Start(Text(1001, "星海弹珠", sim->BaseUrl() + "/webgames/1001/index.html", 7));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    ASSERT_TRUE(Shows(state.Tabs[0], kColour1001)) << "the page never showed in its tab";
    // The page's browser draws through OpenGL where the machine has one (the
    // frame's start left the environment its pages inherit as it was); where
    // it has none, there is nothing the frame could have loaded either.
    if (!MapsGlDriver(state.Tabs[0].Pid)) GTEST_SKIP() << "this machine gives the page no OpenGL driver";
    EXPECT_FALSE(MapsGlDriver(frame)) << "the frame loaded an OpenGL driver";
}

TEST_F(PlayerX11Test, OnlyATrustedPagesWebLoginReachesTheClientAndTheFrame) {
    const std::string trusted = sim->Url("/__sim/webcall?cmd=101");
    const nlohmann::json web = nlohmann::json::parse(sim->Control("/__sim/web"));
    const std::string untrusted = web["untrusted"].get<std::string>() + "/__sim/webcall?cmd=101";

    const pid_t frame = Start(Text(2001, "登录", trusted, 0));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    ASSERT_TRUE(Until([&] { return Recorded("call 1 101 served"); })) << ReadAll(record);
    ASSERT_TRUE(Until([&] { return client->Find(NBWebGame::cdWebLogin) != nullptr; }));
    const auto* login = client->Find(NBWebGame::cdWebLogin);
    EXPECT_EQ(login->Sender, state.Tabs[0].PageWindow);
    const nlohmann::json json = nlohmann::json::parse(login->Text, nullptr, false);
    EXPECT_EQ(json.value("token", ""), "sim-token");
    EXPECT_EQ(json.value("uid", 0), 4242);
    EXPECT_TRUE(Until([&] {
        const TState s = State();
        return s.Tabs.size() == 1 && s.Tabs[0].UserID == 4242;
    })) << "the frame did not learn the page's user (603)";

    HandOver(Text(2002, "不可信", untrusted, 0));
    ASSERT_TRUE(TabsReady(2, state)) << ReadAll(record);
    ASSERT_TRUE(Until([&] { return Recorded("call 2 101 refused"); })) << ReadAll(record);
    EXPECT_EQ(client->Count(NBWebGame::cdWebLogin), 1);
    EXPECT_EQ(State().Tabs[1].UserID, 0);
}

TEST_F(PlayerX11Test, FullScreenTakesThePageUntilEscapeAndSnapshotsShowThePage) {
    const pid_t frame = Start(Text(1001, "星海弹珠", sim->BaseUrl() + "/webgames/1001/index.html", 7));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    ASSERT_TRUE(Shows(state.Tabs[0], kColour1001));
    const HWND frameWindow = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
    const auto page = static_cast<xcb_window_t>(GetWindowX11Id(state.Tabs[0].PageWindow));
    const auto host = static_cast<xcb_window_t>(GetWindowX11Id(state.Tabs[0].HostWindow));
    ASSERT_EQ(display.Parent(page), host);

    // No folder from the client yet: the snapshot fails, and says so.
    ASSERT_TRUE(PostMessage(frameWindow, kSnapshotMessage, 0, 0));
    ASSERT_TRUE(Until([&] { return Recorded("snapshot failed"); })) << ReadAll(record);
    // The folder comes without its separator; the frame adds it.
    const std::string folder = (dir / "shots").string();
    const std::string text = CopyDataTextBytes(folder);
    SendCopyData(frameWindow, client->Handle, NBWebGame::cdScreenSavePath, static_cast<uint32_t>(text.size()),
                 text.data());
    ASSERT_TRUE(PostMessage(frameWindow, kSnapshotMessage, 0, 0));
    std::string file;
    ASSERT_TRUE(Until([&] {
        for (const std::string& line : Lines())
            if (line.rfind("snapshot " + folder + "/", 0) == 0) file = line.substr(9);
        return !file.empty();
    })) << ReadAll(record);
    const std::string jpeg = ReadAll(file);
    QImage picture;
    ASSERT_TRUE(DecodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), picture)) << file;
    ASSERT_GT(picture.width(), 100);
    const QColor centre = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    const uint32_t rgb =
        (uint32_t(centre.red()) << 16) | (uint32_t(centre.green()) << 8) | uint32_t(centre.blue());
    EXPECT_TRUE(NearColour(rgb, kColour1001)) << std::hex << rgb;

    // Full screen: the page leaves its tab and fills the screen above the tool bar.
    ASSERT_TRUE(PostMessage(frameWindow, kFullScreenMessage, 0, 0));
    ASSERT_TRUE(Until([&] { return Recorded("fullscreen on"); })) << ReadAll(record);
    int rx, ry, rw, rh;
    ASSERT_TRUE(display.Geometry(display.Root(), rx, ry, rw, rh));
    EXPECT_TRUE(Until([&] {
        int x, y, w, h;
        return display.Parent(page) != host && display.Geometry(page, x, y, w, h) && w == rw &&
               h == rh - NBWebGame::FullScreenToolsHeight;
    })) << "the page did not fill the full-screen window";
    EXPECT_TRUE(
        Until([&] { return NearColour(display.Colour(display.Root(), rw / 2, rh / 3), kColour1001); }));

    // Escape typed on the display ends it: the page is back in its tab.
    testsupport::TypeKeys(display.Connection(), {kEscapeKeysym});
    ASSERT_TRUE(Until([&] { return Recorded("fullscreen off"); })) << ReadAll(record);
    EXPECT_TRUE(Until([&] { return display.Parent(page) == host; }));
    EXPECT_TRUE(Shows(state.Tabs[0], kColour1001));
    EXPECT_TRUE(IsProcessAlive(frame));
}

TEST_F(PlayerX11Test, MaximisedTheFrameFillsTheWorkAreaAndADoubleClickInTheTitleBandRestoresIt) {
    const pid_t frame = Start(Text(1001, "星海弹珠", sim->BaseUrl() + "/webgames/1001/index.html", 7));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    ASSERT_TRUE(Shows(state.Tabs[0], kColour1001));
    const auto frameX11 =
        static_cast<xcb_window_t>(GetWindowX11Id(ReadSharedWindow(&TSharedWindowBlock::PlayerWindow)));
    const auto page = static_cast<xcb_window_t>(GetWindowX11Id(state.Tabs[0].PageWindow));
    int x, y, w, h, rx, ry, rw, rh;
    ASSERT_TRUE(display.Geometry(frameX11, x, y, w, h));
    ASSERT_TRUE(display.Geometry(display.Root(), rx, ry, rw, rh));
    ASSERT_LT(w, rw);
    const auto placed = [&](int X, int Y, int Width, int Height) {
        return Until([&] {
            int gx, gy, gw, gh;
            return display.Geometry(frameX11, gx, gy, gw, gh) && gx == X && gy == Y && gw == Width &&
                   gh == Height;
        });
    };
    // Neither panels nor a window manager here: the work area is the screen.
    using namespace NBWebGame;
    const int maximizeFromRight =
        FrameEdge + FrameSysButtonGap + 2 * (FrameSysButtonWidth + FrameSysButtonGap);
    display.Click(x + w - maximizeFromRight + FrameSysButtonWidth / 2,
                  y + FrameTabStripTop + FrameSysButtonHeight / 2);
    EXPECT_TRUE(placed(0, 0, rw, rh)) << "the maximised frame does not fill the screen";
    EXPECT_TRUE(Until([&] {
        int px, py, pw, ph;
        return display.Geometry(page, px, py, pw, ph) && pw == rw - 2 * FrameEdge &&
               ph == rh - FrameBandHeight - FrameButtonBarHeight - FrameEdge;
    })) << "the page did not follow";

    // In the band, below the buttons of the web host's pages, lies no control.
    display.Click(rw - 140, FrameBandHeight - 3, 2);
    EXPECT_TRUE(placed(x, y, w, h)) << "the double click did not restore the frame";
    EXPECT_TRUE(IsProcessAlive(frame));
}

// The frame's own hints show in the skinned hint window (a plain tip with a
// black 1-pixel frame), and its favourite and snapshot buttons answer with
// the balloon in the frame's colours above the button.
TEST_F(PlayerX11Test, TheFramesHintsAreSkinnedAndItsButtonsAnswerWithABalloon) {
    const pid_t frame = Start(Text(1001, "星海弹珠", sim->BaseUrl() + "/webgames/1001/index.html", 7));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    ASSERT_TRUE(Shows(state.Tabs[0], kColour1001));

    int x = 0, y = 0;
    ASSERT_TRUE(GameButton(kRefreshButton, x, y));
    const std::vector<xcb_window_t> before = display.ViewableTopLevels();
    const int px = x + NBWebGame::FrameGameButtonWidth / 2, py = y + NBWebGame::FrameGameButtonHeight / 2;
    display.Move(px - 5, py);
    display.Move(px, py);
    xcb_window_t tip = XCB_WINDOW_NONE;
    EXPECT_TRUE(Until([&] {
        for (xcb_window_t w : display.ViewableTopLevels()) {
            if (std::find(before.begin(), before.end(), w) != before.end()) continue;
            int wx, wy, ww, wh;
            if (!display.Geometry(w, wx, wy, ww, wh) || std::abs(wx - px) > 100 || std::abs(wy - py) > 100)
                continue;
            tip = w;
            return NearColour(display.Colour(display.Root(), wx, wy), 0x000000) &&
                   NearColour(display.Colour(display.Root(), wx + ww - 1, wy + wh / 2), 0x000000);
        }
        return false;
    })) << (tip == XCB_WINDOW_NONE ? "no hint showed" : "the hint is not the skinned one");

    ClickGameButton(kFavoriteButton);
    EXPECT_TRUE(BalloonOver(kFavoriteButton)) << "no favourite balloon in the frame's colours";
    ClickGameButton(kSnapshotButton);
    EXPECT_TRUE(BalloonOver(kSnapshotButton)) << "no snapshot balloon in the frame's colours";
    EXPECT_TRUE(Until([&] { return Recorded("snapshot failed"); })) << ReadAll(record);
    EXPECT_TRUE(IsProcessAlive(frame));
}

// A game handed over while another is shown full screen opens in a tab of
// its own; leaving full screen puts back the page that was taken, into its
// own tab, and both games play on.
TEST_F(PlayerX11Test, AHandOverDuringFullScreenKeepsTheGameShownFullScreen) {
    const std::string base = sim->BaseUrl();
    const pid_t frame = Start(Text(1001, "星海弹珠", base + "/webgames/1001/index.html", 7));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    ASSERT_TRUE(Shows(state.Tabs[0], kColour1001));
    const HWND frameWindow = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
    const TTab first = state.Tabs[0];
    // The skin's look of a push button: the frame's snapshot button, its left edge and inside.
    int bx = 0, by = 0;
    ASSERT_TRUE(GameButton(kSnapshotButton, bx, by));
    const int half = NBWebGame::FrameGameButtonHeight / 2;
    const int64_t skinEdge = display.Colour(display.Root(), bx, by + half);
    const int64_t skinInside = display.Colour(display.Root(), bx + 3, by + half);
    ASSERT_GE(skinEdge, 0);
    const auto page = static_cast<xcb_window_t>(GetWindowX11Id(first.PageWindow));
    const auto host = static_cast<xcb_window_t>(GetWindowX11Id(first.HostWindow));

    ASSERT_TRUE(PostMessage(frameWindow, kFullScreenMessage, 0, 0));
    ASSERT_TRUE(Until([&] { return Recorded("fullscreen on"); })) << ReadAll(record);
    int rx, ry, rw, rh;
    ASSERT_TRUE(display.Geometry(display.Root(), rx, ry, rw, rh));
    ASSERT_TRUE(Until([&] {
        int px, py, pw, ph;
        return display.Parent(page) != host && display.Geometry(page, px, py, pw, ph) && pw == rw &&
               ph == rh - NBWebGame::FullScreenToolsHeight;
    }));

    HandOver(Text(1002, "月影迷宫", base + "/webgames/1002/index.html", 7));
    ASSERT_TRUE(TabsReady(2, state)) << ReadAll(record);
    {
        int px, py, pw, ph;
        ASSERT_TRUE(display.Geometry(page, px, py, pw, ph));
        EXPECT_EQ(pw, rw) << "the tabs sized the page shown full screen";
    }

    // The tool bar takes the skin: its snapshot button looks like the frame's.
    const int toolTop = rh - NBWebGame::FullScreenToolsHeight;
    const int snapLeft = NBWebGame::FullScreenToolButtonGap * 2 + NBWebGame::FullScreenToolButtonWidth;
    const int toolHalf = toolTop + NBWebGame::FullScreenToolsHeight / 2;
    EXPECT_TRUE(Until([&] {
        return NearColour(display.Colour(display.Root(), snapLeft, toolHalf), static_cast<uint32_t>(skinEdge),
                          6) &&
               NearColour(display.Colour(display.Root(), snapLeft + 3, toolHalf),
                          static_cast<uint32_t>(skinInside), 6);
    })) << "the full-screen tool bar is not skinned";
    // Its first button, "退出全屏模式", at the screen's bottom-left.
    display.Click(NBWebGame::FullScreenToolButtonGap + NBWebGame::FullScreenToolButtonWidth / 2, toolHalf);
    ASSERT_TRUE(Until([&] { return Recorded("fullscreen off"); })) << ReadAll(record);
    EXPECT_TRUE(Until([&] { return display.Parent(page) == host; })) << "the page did not go back to its tab";
    EXPECT_TRUE(IsProcessAlive(first.Pid)) << "the game shown full screen was destroyed";
    EXPECT_EQ(State().Tabs.size(), 2u) << ReadAll(record);
    EXPECT_EQ(display.Parent(static_cast<xcb_window_t>(GetWindowX11Id(state.Tabs[1].PageWindow))),
              static_cast<xcb_window_t>(GetWindowX11Id(state.Tabs[1].HostWindow)));
    EXPECT_TRUE(IsProcessAlive(frame));
}

// A later start while the first frame is still starting (it holds the
// frame's mutex, its window is not in the slot yet) waits for that window
// and hands its game over, instead of giving up.
TEST_F(PlayerX11Test, ALaterStartWaitsForAStartingFrameAndHandsItsGameOver) {
    TNamedMutex starting("{F525E280-8A21-4E8F-B950-FE8573F1F6A0}");
    ASSERT_EQ(starting.WaitFor(0), TWaitResult::wrSignaled);
    const std::string text = Text(1002, "月影迷宫", sim->BaseUrl() + "/webgames/1002/index.html", 7);
    const pid_t later = Start(text);
    ASSERT_GT(later, 0);
    // It waits for the mutex once it has its lock file open.
    const fs::path lock = starting.LockFilePath();
    ASSERT_TRUE(Until([&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(later) + "/fd", ec)) {
            std::error_code link;
            if (fs::read_symlink(fd.path(), link) == lock) return true;
        }
        return false;
    })) << "the later start never waited for the frame's mutex";

    // The starting frame's window comes.
    TClientWindow standIn;
    WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, standIn.Handle);
    int code = -1;
    ASSERT_TRUE(Until([&] { return WaitForProcess(later, 0, &code); })) << "the later start did not end";
    EXPECT_EQ(code, 0);
    const auto* handed = standIn.Find(NBWebGame::cdOpenInFrame);
    ASSERT_NE(handed, nullptr) << "the game was lost";
    EXPECT_EQ(handed->Text, text);
    EXPECT_EQ(handed->Sender, static_cast<HWND>(0));
    WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, 0);
    starting.Release();
}

// Hidden by the client's boss key, the frame can be shown again only by that
// client: when the client's window goes, the frame and its pages end too.
TEST_F(PlayerX11Test, AFrameTheBossKeyHidEndsWithTheClient) {
    const pid_t frame = Start(Text(1001, "星海弹珠", sim->BaseUrl() + "/webgames/1001/index.html", 7));
    ASSERT_GT(frame, 0);
    TState state;
    ASSERT_TRUE(TabsReady(1, state)) << ReadAll(record);
    ASSERT_TRUE(Until([&] { return client->Find(NBWebGame::cdPlayerQuery) != nullptr; }));
    const HWND frameWindow = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
    const auto frameX11 = static_cast<xcb_window_t>(GetWindowX11Id(frameWindow));
    const auto boss = [&](uint8_t Hide) {
        return SendCopyData(frameWindow, client->Handle, NBWebGame::cdBossHide, 1, &Hide) ==
               NBWebGame::CopyDataAnswer;
    };
    // Hidden and shown again while the client runs: it stays.
    ASSERT_TRUE(boss(1));
    EXPECT_TRUE(Until([&] { return !display.Viewable(frameX11); }));
    ASSERT_TRUE(boss(0));
    EXPECT_TRUE(Until([&] { return display.Viewable(frameX11); }));

    ASSERT_TRUE(boss(1));
    client.reset();
    int code = -1;
    EXPECT_TRUE(Until([&] { return WaitForProcess(frame, 0, &code); }))
        << "the hidden frame outlived its client";
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Until([&] { return !IsProcessAlive(state.Tabs[0].Pid); }));
}
