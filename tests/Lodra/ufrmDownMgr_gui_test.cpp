// The download manager, the download-complete toast and the exit tip on the
// offscreen platform, with a fake task list and client: what each row shows
// by status, the bar's fill, the row buttons' hit parts, the centring after a
// removal, the clear button that leaves finished tasks, the toast's slide on
// the fake clock (also where the tick count wraps), its don't-remind box, and
// the exit tip's quadrants, placement and don't-show-again area.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QTimer>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Messages.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "support/WindowBlock.h"
#include "uDesktopTips.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexTreeList.h"
#include "uShareMem.h"
#include "ufrmDownCompleteNotify.h"
#include "ufrmDownMgr.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// The shared window block and the message sockets of the test program's own.
const auto* const gBlock =
    ::testing::AddGlobalTestEnvironment(new testsupport::TWindowBlockEnvironment("downmgr-test"));

void Pump() {
    Application().ProcessMessages();
}

class TFakeTasks : public IDownMgrSource {
public:
    uint8_t AppState() override { return State; }
    int GetTaskCount() override { return static_cast<int>(Tasks.size()); }
    bool GetTaskInformationByIndex(int Index, TDownTaskInformation& Info) override {
        if (Index < 0 || Index >= static_cast<int>(Tasks.size()) || Index == FailAt) return false;
        Info = Tasks[static_cast<size_t>(Index)];
        return true;
    }
    void StopTaskByID(int32_t TaskID) override { Calls.push_back("stop " + std::to_string(TaskID)); }
    void ResumeTask(int32_t TaskID) override { Calls.push_back("resume " + std::to_string(TaskID)); }
    void DeleteTaskByID(int32_t TaskID) override { Calls.push_back("delete " + std::to_string(TaskID)); }
    TGPImage* GetGameImage(int64_t) override { return nullptr; }
    int MessageBox(HWND, const std::string&, const std::string&, uint32_t) override { return Answer; }

    uint8_t State = 1;
    int FailAt = -1;
    int Answer = IDOK;
    std::vector<TDownTaskInformation> Tasks;
    std::vector<std::string> Calls;
};

TDownTaskInformation Task(int32_t Id, uint8_t Status, uint8_t Type = 0, int64_t Total = 100, int64_t Recv = 50,
                          uint32_t Speed = 0) {
    TDownTaskInformation info;
    info.TaskID = Id;
    info.GameID = (int64_t{1} << 40) + Id; // beyond 32 bits
    info.TaskName = "game " + std::to_string(Id);
    info.TaskType = Type;
    info.Status = Status;
    info.TotalSize = Total;
    info.RecvSize = Recv;
    info.Speed = Speed;
    return info;
}

class DownMgrTest : public ::testing::Test {
protected:
    void SetUp() override { SetDownMgrSourceForTesting(&tasks); }
    void TearDown() override {
        delete form;
        SetDownMgrSourceForTesting(nullptr);
    }
    TfrmDownMgr* Make() {
        form = new TfrmDownMgr(&Application());
        form->AfterConstruction();
        return form;
    }
    TRecordData* Record(int Index) { return static_cast<TRecordData*>(form->lst1->GetRootNode(Index)->Data); }
    // Draws the whole list once, so that the rows store their button rectangles.
    void Draw() {
        TGPBitmap bitmap(form->lst1->Width(), form->lst1->Height());
        TGPGraphics g(bitmap);
        form->lst1->Paint(g);
    }

    TFakeTasks tasks;
    TfrmDownMgr* form = nullptr;
};

TEST(DownMgrHelpers, PercentStateTextAndFill) {
    EXPECT_EQ(DownMgrPercent(3, 1), 33);
    EXPECT_EQ(DownMgrPercent(0, 10), 0);
    EXPECT_EQ(DownMgrPercent(-5, 10), 0);
    EXPECT_EQ(DownMgrPercent(INT64_MAX, INT64_MAX / 2), 49); // no overflow of received × 100
    EXPECT_EQ(DownMgrStateText(3, 1536), "[1.50K/秒]");
    EXPECT_EQ(DownMgrStateText(6, 1536), "[完成]");
    EXPECT_EQ(DownMgrStateText(9, 0), "");
    // round((width - 3) / 100 × percent)
    EXPECT_EQ(DownMgrProgressFill(203, 50), 100);
    EXPECT_EQ(DownMgrProgressFill(103, 33), 33);
    EXPECT_EQ(DownMgrProgressFill(103, 0), 0);
}

TEST(DownMgrHelpers, BarFillIsDrawnAtItsWidth) {
    TGPBitmap bitmap(120, 20);
    {
        TGPGraphics g(bitmap);
        DrawProgressBar(g, TGPRect(0, 0, 103, 14), 50, 0xFFFF0000, 0xFF0000FF);
    }
    const QImage& image = bitmap.Image();
    // The fill starts at x 2 and is round(100 / 100 × 50) = 50 wide.
    EXPECT_EQ(image.pixel(2, 7), 0xFFFF0000u);
    EXPECT_EQ(image.pixel(51, 7), 0xFFFF0000u);
    EXPECT_NE(image.pixel(53, 7), 0xFFFF0000u);
}

TEST_F(DownMgrTest, RowsByStatus) {
    tasks.Tasks = {Task(1, 6), Task(2, 5), Task(3, 3, 0, 3, 1, 1536), Task(4, 1, 3), Task(5, 3, 0, 0, 0)};
    Make();
    // The upgrade package (type 3) is not listed.
    ASSERT_EQ(form->lst1->GetRootCount(), 4);
    EXPECT_EQ(Record(0)->GameID, (int64_t{1} << 40) + 1);
    EXPECT_EQ(Record(2)->Percent, 33);
    EXPECT_EQ(Record(3)->Percent, 0);
    const TGPRect row(0, 0, 485, DownMgrRowHeight);

    const TDownRowLayout done = form->LayoutRow(*Record(0), row);
    EXPECT_EQ(done.StateText, "[完成]");
    EXPECT_FALSE(done.ShowBar);
    EXPECT_EQ(done.LowerText, "[完成]");
    EXPECT_TRUE(done.Button1Text.empty());

    const TDownRowLayout paused = form->LayoutRow(*Record(1), row);
    EXPECT_TRUE(paused.ShowBar);
    EXPECT_EQ(paused.BarColor, form->Colors().ProgressDisableColor);
    EXPECT_EQ(paused.Button1Text, "恢复");
    EXPECT_EQ(paused.Button2Text, "删除");

    const TDownRowLayout running = form->LayoutRow(*Record(2), row);
    EXPECT_EQ(running.StateText, "[1.50K/秒]");
    EXPECT_TRUE(running.ShowBar);
    EXPECT_EQ(running.BarColor, form->Colors().ProgressColor);
    EXPECT_EQ(running.Button1Text, "暂停");
    // The bar: from x 58 to 80 before the right edge, 14 high, centred in the lower half.
    EXPECT_EQ(running.Bar.X, 58);
    EXPECT_EQ(running.Bar.Width, 485 - 80 - 58);
    EXPECT_EQ(running.Bar.Y, 29 + (29 - 14) / 2);
    EXPECT_EQ(running.BarFillWidth, DownMgrProgressFill(running.Bar.Width, 33));
}

TEST_F(DownMgrTest, HitPartsAndClicks) {
    tasks.Tasks = {Task(1, 3), Task(2, 5), Task(3, 6)};
    Make();
    Draw();
    for (int i = 0; i < 3; ++i) {
        TPexTreeNode* node = form->lst1->GetRootNode(i);
        const TRecordData* rec = Record(i);
        int top = 0;
        ASSERT_TRUE(form->lst1->GetNodeTop(node, top));
        if (rec->Status == 6) {
            EXPECT_TRUE(rec->Button1.IsEmptyArea());
            EXPECT_EQ(form->NodePart(node, form->lst1->Width() - 60, top + 40), DownMgrPartRow);
            continue;
        }
        ASSERT_FALSE(rec->Button1.IsEmptyArea());
        const int b1x = rec->Button1.X + rec->Button1.Width / 2, b1y = rec->Button1.Y + rec->Button1.Height / 2;
        const int b2x = rec->Button2.X + rec->Button2.Width / 2, b2y = rec->Button2.Y + rec->Button2.Height / 2;
        EXPECT_EQ(form->NodePart(node, b1x, b1y), rec->Status == 5 ? DownMgrPartResume : DownMgrPartPause);
        EXPECT_EQ(form->NodePart(node, b2x, b2y), DownMgrPartDelete);
        EXPECT_EQ(form->NodePart(node, 10, b1y), DownMgrPartRow);
        // The buttons sit in the row's lower half, in 40-pixel slots 80 and 40 before its right edge.
        EXPECT_GE(rec->Button1.Y, top + DownMgrRowHeight / 2 - 1);
        EXPECT_GE(rec->Button1.X, form->lst1->ClientWidth() - 80);
        EXPECT_GE(rec->Button2.X, form->lst1->ClientWidth() - 40);
        form->RunPart(node, form->NodePart(node, b1x, b1y));
        form->RunPart(node, form->NodePart(node, b2x, b2y));
    }
    EXPECT_EQ(tasks.Calls, (std::vector<std::string>{"stop 1", "delete 1", "resume 2", "delete 2"}));
}

TEST_F(DownMgrTest, RemovalCentresThePreviousRowAndClearKeepsFinished) {
    for (int i = 0; i < 10; ++i)
        tasks.Tasks.push_back(Task(100 + i, i == 3 ? 6 : 1));
    Make();
    ASSERT_EQ(form->lst1->GetRootCount(), 10);
    form->lst1->SetScrollPos(0, 0);
    tasks.Tasks.erase(tasks.Tasks.begin() + 5);
    form->RefreshList();
    ASSERT_EQ(form->lst1->GetRootCount(), 9);
    // The row at index 4 stands in the middle of the list.
    EXPECT_EQ(form->lst1->ScrollY(), 4 * DownMgrRowHeight - form->lst1->ClientHeight() / 2);

    // A failed read ends the refresh: the rows not seen go.
    tasks.FailAt = 2;
    form->RefreshList();
    EXPECT_EQ(form->lst1->GetRootCount(), 2);
    tasks.FailAt = -1;
    form->RefreshList();

    // "清空下载列表" deletes every unfinished task; the finished one stays.
    tasks.Answer = IDCANCEL;
    form->ClearAll();
    EXPECT_TRUE(tasks.Calls.empty());
    tasks.Answer = IDOK;
    form->ClearAll();
    EXPECT_EQ(tasks.Calls.size(), 8u);
    for (const std::string& call : tasks.Calls) {
        EXPECT_NE(call, "delete 103");
    }
    EXPECT_TRUE(form->Timer1->Enabled());

    tasks.Tasks.clear();
    form->RefreshList();
    EXPECT_EQ(form->lst1->GetRootCount(), 0);
    EXPECT_FALSE(form->btnClear->Enabled());
}

TEST_F(DownMgrTest, TimerClosesOutsideRunningState) {
    TScopedFakeClock clock(1000);
    tasks.Tasks = {Task(1, 1)};
    Make();
    form->Show();
    tasks.Tasks.push_back(Task(2, 1));
    clock.clock.Advance(DownMgrRefreshMs);
    Pump();
    EXPECT_EQ(form->lst1->GetRootCount(), 2);
    tasks.State = 2;
    clock.clock.Advance(DownMgrRefreshMs);
    Pump();
    EXPECT_FALSE(form->Visible());
    EXPECT_EQ(form->lst1->GetRootCount(), 2);
}

// --- The toast ------------------------------------------------------------------------

class TFakeNotifyHost : public IDownNotifyHost {
public:
    explicit TFakeNotifyHost(const std::string& OptionsFile) : FOptions(OptionsFile) {}
    uint8_t AppState() override { return State; }
    TOptions* Options() override { return &FOptions; }
    bool CursorPos(TPoint& Point) override {
        Point = Cursor;
        return true;
    }
    TGPImage* GetGameImage(int64_t) override { return nullptr; }
    bool CheckGamePackage(const std::string& PackagePath, uint8_t DownType, std::vector<std::string>& Parts,
                          const std::string& Folders) override {
        Calls.push_back("check " + PackagePath + " " + std::to_string(DownType) + " " + Folders);
        Parts = {PackagePath};
        return true;
    }
    void UnpackGame(const std::vector<std::string>& Parts, int64_t GameID) override {
        Calls.push_back("unpack " + Parts.front() + " " + std::to_string(GameID));
    }

    uint8_t State = 1;
    TPoint Cursor{-10000, -10000};
    std::vector<std::string> Calls;
    TOptions FOptions;
};

class DownNotifyTest : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override { SetDownNotifyHostForTesting(&host); }
    void TearDown() override {
        CloseDownCompleteNotifies();
        SetDownNotifyHostForTesting(nullptr);
    }
    testsupport::TempDir dir;
    TFakeNotifyHost host{dir.Path() + "/Lodra.xml"};
};

TEST_P(DownNotifyTest, SlidesInWaitsUnderTheMouseAndSlidesOut) {
    TScopedFakeClock clock(GetParam());
    const int64_t id = (int64_t{1} << 33) + 7;
    ShowDownCompleteNotify(id, "赛道飞车", "/games/a.qx", "/games/", 0);
    ASSERT_EQ(DownCompleteNotifies().size(), 1u);
    TfrmDownCompleteNotify* toast = DownCompleteNotifies().front();
    EXPECT_EQ(toast->GameID(), id);
    EXPECT_EQ(toast->SlideState(), 1);
    const TMonitor monitor = Screen().MonitorFromRect(toast->BoundsRect());
    EXPECT_EQ(toast->Top(), monitor.BoundsRect.Bottom);
    EXPECT_EQ(toast->Left() + toast->Width(), monitor.BoundsRect.Right);

    const int target = monitor.WorkareaRect.Bottom - toast->Height();
    int steps = 0;
    while (toast->SlideState() == 1 && steps < 1000) {
        const int before = toast->Top();
        clock.clock.Advance(DownNotifySlideMs);
        Pump();
        if (toast->SlideState() == 1) {
            EXPECT_EQ(toast->Top(), before - DownNotifySlideStep);
        }
        ++steps;
    }
    EXPECT_EQ(toast->SlideState(), 0);
    // Steps of 10 until the toast is no longer below its place.
    EXPECT_LE(toast->Top(), target);
    EXPECT_GT(toast->Top(), target - DownNotifySlideStep);
    const int placed = toast->Top();

    // Under the mouse it stays through the next check.
    host.Cursor = TPoint(toast->Left() + 5, toast->Top() + 5);
    clock.clock.Advance(DownNotifyCursorCheckMs - 1);
    Pump();
    clock.clock.Advance(1);
    Pump();
    EXPECT_EQ(toast->SlideState(), 0);
    EXPECT_EQ(toast->Top(), placed);

    host.Cursor = TPoint(-10000, -10000);
    clock.clock.Advance(DownNotifyCursorCheckMs);
    Pump();
    EXPECT_EQ(toast->SlideState(), 2);
    for (int i = 0; i < 1000 && !DownCompleteNotifies().empty(); ++i) {
        clock.clock.Advance(DownNotifySlideMs);
        Pump();
    }
    EXPECT_TRUE(DownCompleteNotifies().empty());
    // Closed unticked: reminders stay on.
    EXPECT_TRUE(host.FOptions.General().DownNotify);
}

INSTANTIATE_TEST_SUITE_P(AcrossTickWraps, DownNotifyTest,
                         ::testing::Values(uint64_t{5000}, (uint64_t{1} << 31) - 300, (uint64_t{1} << 32) - 300));

TEST_F(DownNotifyTest, TickedBoxTurnsRemindersOffAndStartGameUnpacks) {
    ShowDownCompleteNotify(42, "A", "/games/a.qx", "/games/", 1);
    ShowDownCompleteNotify(43, "B", "/games/b.qx", "/p/\n/q/", 0);
    ASSERT_EQ(DownCompleteNotifies().size(), 2u);
    TfrmDownCompleteNotify* second = DownCompleteNotifies().back();
    second->StartGame();
    Pump();
    EXPECT_EQ(host.Calls, (std::vector<std::string>{"check /games/b.qx 0 /p/\n/q/", "unpack /games/b.qx 43"}));
    ASSERT_EQ(DownCompleteNotifies().size(), 1u);

    DownCompleteNotifies().front()->chkNoNotify->SetChecked(true);
    DownCompleteNotifies().front()->Close();
    Pump();
    EXPECT_TRUE(DownCompleteNotifies().empty());
    EXPECT_FALSE(host.FOptions.General().DownNotify);

    // While the client shuts down the options are left alone.
    host.FOptions.General().DownNotify = true;
    host.State = 2;
    ShowDownCompleteNotify(44, "C", "/games/c.qx", "", 0);
    DownCompleteNotifies().front()->chkNoNotify->SetChecked(true);
    DownCompleteNotifies().front()->Close();
    Pump();
    EXPECT_TRUE(host.FOptions.General().DownNotify);
}

// --- The exit tip ----------------------------------------------------------------------

TEST(DesktopTips, QuadrantTableAndPlacement) {
    const TRect work(0, 0, 1000, 800);
    struct Case {
        TRect Icon;
        uint8_t Quadrant;
    };
    const Case cases[] = {
        {TRect(10, 10, 58, 58), 0},      {TRect(900, 10, 948, 58), 1},   {TRect(10, 700, 58, 748), 2},
        {TRect(900, 700, 948, 748), 3}, {TRect(476, 376, 524, 424), 3}, // centre exactly on the work centre
        {TRect(475, 10, 523, 58), 0},   // centre x 499: left
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopTipQuadrant(c.Icon, work), c.Quadrant) << c.Icon.Left << "," << c.Icon.Top;
    }
    EXPECT_NE(DesktopTipPicture(3).find("Images/TipsRightBottom.png"), std::string::npos);

    const TRect icon(100, 100, 148, 148);
    EXPECT_EQ(DesktopTipPosition(0, icon, 170, 90).X, 138);
    EXPECT_EQ(DesktopTipPosition(0, icon, 170, 90).Y, 138);
    EXPECT_EQ(DesktopTipPosition(1, icon, 170, 90).X + 170, 110);
    EXPECT_EQ(DesktopTipPosition(2, icon, 170, 90).Y + 90, 110);
    EXPECT_EQ(DesktopTipPosition(3, icon, 170, 90).X + 170, 110);
    EXPECT_EQ(DesktopTipPosition(3, icon, 170, 90).Y + 90, 110);
}

class DesktopTipWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPathRootsForTesting(dir.Path() + "/program", dir.Path() + "/user");
        std::filesystem::create_directories(dir.Path() + "/program/Images");
        QImage picture(170, 90, QImage::Format_ARGB32);
        picture.fill(0x80336699);
        for (const TDesktopTipLayout& row : DesktopTipLayouts)
            ASSERT_TRUE(picture.save(QString::fromStdString(dir.Path() + "/program/" + row.Picture), "PNG"));
    }
    void TearDown() override {
        SetDesktopIconLocatorForTesting(nullptr);
        SetPathRootsForTesting("", "");
    }
    bool StoredDesktopIcoNotify() {
        TOptions options(DefaultOptionsFile());
        return options.General().DesktopIcoNotify;
    }
    testsupport::TempDir dir;
};

TEST_F(DesktopTipWindowTest, AreasAndTheDontShowAgainClick) {
    const TRect work = Screen().PrimaryMonitor().WorkareaRect;
    TDesktopTips tip(TRect(work.Right - 60, work.Bottom - 60, work.Right - 12, work.Bottom - 12));
    ASSERT_EQ(tip.Quadrant(), 3);
    ASSERT_TRUE(tip.ShowTip());
    ASSERT_NE(tip.TipWindow(), 0u);
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::TipWindow), tip.TipWindow());
    EXPECT_EQ(tip.WndProc(WM_NCHITTEST, 0, PointToLParam(TPoint(30, 20))), DesktopTipHitClose);
    EXPECT_EQ(tip.WndProc(WM_NCHITTEST, 0, PointToLParam(TPoint(60, 75))), DesktopTipHitNoShow);
    EXPECT_EQ(tip.WndProc(WM_NCHITTEST, 0, PointToLParam(TPoint(150, 50))), HTCLIENT);
    EXPECT_EQ(tip.WndProc(WM_MOUSEACTIVATE, 0, 0), DesktopTipNoActivate);
    WINDOWPOS pos;
    tip.WndProc(WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    EXPECT_EQ(pos.hwndInsertAfter, HWND_BOTTOM);

    // A click elsewhere on the picture does nothing.
    tip.WndProc(WM_LBUTTONDOWN, 0, PointToLParam(TPoint(150, 50)));
    Pump();
    EXPECT_TRUE(tip.WindowAlive());
    EXPECT_TRUE(StoredDesktopIcoNotify());

    tip.WndProc(WM_NCLBUTTONDOWN, static_cast<WPARAM>(DesktopTipHitNoShow), PointToLParam(TPoint(60, 75)));
    EXPECT_FALSE(StoredDesktopIcoNotify());
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !tip.WindowAlive(); }));
}

TEST_F(DesktopTipWindowTest, ShowDesktopTipReturnsWhenClosed) {
    // No icon: no tip, at once.
    SetDesktopIconLocatorForTesting([](const std::string&, TRect&) { return false; });
    ShowDesktopTip("Lodra");

    const TRect work = Screen().PrimaryMonitor().WorkareaRect;
    std::string asked;
    SetDesktopIconLocatorForTesting([&](const std::string& Name, TRect& Rect) {
        asked = Name;
        Rect = TRect(work.Left + 10, work.Top + 10, work.Left + 58, work.Top + 58);
        // A later client closes the tip through the shared block.
        QTimer::singleShot(0, [] { PostMessage(ReadSharedWindow(&TSharedWindowBlock::TipWindow), WM_CLOSE, 0, 0); });
        return true;
    });
    ShowDesktopTip("Lodra");
    EXPECT_EQ(asked, "Lodra");
    EXPECT_FALSE(IsWindow(ReadSharedWindow(&TSharedWindowBlock::TipWindow)));
}

} // namespace
