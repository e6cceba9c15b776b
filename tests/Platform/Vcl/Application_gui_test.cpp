// The application's pump and forms: layer messages posted or sent to a
// control's handle from other threads reach its WindowProc while only Qt's
// loop runs; TTimer follows the tick clock; modal forms return their result;
// closing hides or frees a form; message boxes without a display answer
// with their default button; the screen reports its monitors at 96 dpi.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QTest>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

constexpr UINT kPosted = WM_USER + 7;
constexpr UINT kSent = WM_USER + 8;
constexpr UINT kSetResult = WM_USER + 9;

class TPartner : public TComponent {
public:
    TPartner() : TComponent(nullptr) {}
    bool removed = false;

protected:
    void Notification(TComponent*, TOperation op) override {
        if (op == opRemove) removed = true;
    }
};

} // namespace

TEST(ApplicationPumpTest, MessagesFromOtherThreadsReachTheWindowProcThroughQtsLoop) {
    std::vector<std::pair<UINT, WPARAM>> seen;
    TForm form(nullptr);
    const TWndMethod inherited = form.WindowProc;
    form.WindowProc = [&seen, inherited](TMessage& m) {
        if (m.Msg == kPosted) seen.emplace_back(m.Msg, m.WParam);
        if (m.Msg == kSent) {
            m.Result = static_cast<LRESULT>(m.WParam * 2);
            return;
        }
        inherited(m);
    };
    const HWND h = form.Handle();
    ASSERT_TRUE(IsWindow(h));
    EXPECT_EQ(FindControl(h), &form);

    std::atomic<LRESULT> answer{0};
    std::thread other([&] {
        PostMessage(h, kPosted, 1, 0);
        PostMessage(h, kPosted, 2, 0);
        answer = SendMessage(h, kSent, 21, 0);
    });
    // Only Qt's loop runs here: the sent message is answered by the pump.
    const bool served = VclTest::QtLoopUntil([&] { return answer.load() != 0; });
    other.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(answer.load(), 42);
    EXPECT_EQ(seen, (std::vector<std::pair<UINT, WPARAM>>{{kPosted, 1}, {kPosted, 2}}));
}

TEST(ApplicationPumpTest, TimerFiresOnTheTickClock) {
    TScopedFakeClock clock(1000);
    TTimer timer(nullptr);
    int fired = 0;
    timer.SetInterval(100);
    timer.SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++fired;
    });
    Application().ProcessMessages();
    clock.clock.Advance(99);
    Application().ProcessMessages();
    EXPECT_EQ(fired, 0);
    clock.clock.Advance(1);
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return fired == 1; }));
    clock.clock.Advance(250); // a late loop gets one tick, not two
    Application().ProcessMessages();
    EXPECT_EQ(fired, 2);
    timer.SetEnabled(false);
    clock.clock.Advance(1000);
    Application().ProcessMessages();
    EXPECT_EQ(fired, 2);
    timer.SetEnabled(true);
    timer.SetInterval(0); // 0 stops it as well
    clock.clock.Advance(1000);
    Application().ProcessMessages();
    EXPECT_EQ(fired, 2);
}

TEST(ApplicationFormsTest, ShowModalReturnsTheModalResultOnceCloseQueryAgrees) {
    TForm form(nullptr);
    const TWndMethod inherited = form.WindowProc;
    form.WindowProc = [&form, inherited](TMessage& m) {
        if (m.Msg == kSetResult)
            form.SetModalResult(static_cast<TModalResult>(m.WParam));
        else
            inherited(m);
    };
    int queries = 0;
    form.OnCloseQuery = [&](TObject*, bool& canClose) {
        // The first result is refused: the form stays up for the next one.
        canClose = ++queries > 1;
        if (!canClose) PostMessage(form.Handle(), kSetResult, mrOk, 0);
    };
    std::vector<TCloseAction> closes;
    form.OnClose = [&](TObject*, TCloseAction& a) { closes.push_back(a); };
    PostMessage(form.Handle(), kSetResult, mrYes, 0);
    EXPECT_EQ(form.ShowModal(), mrOk);
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(closes, (std::vector<TCloseAction>{caHide}));
    EXPECT_FALSE(form.Visible());
    EXPECT_FALSE(form.IsModal());
    form.Show();
    EXPECT_THROW(form.ShowModal(), Exception);
}

TEST(ApplicationFormsTest, ClosingHidesTheFormOrFreesItLater) {
    auto* form = new TForm(nullptr);
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
    // The window manager's close button arrives as WM_CLOSE.
    form->Widget()->close();
    EXPECT_FALSE(form->Visible());
    EXPECT_FALSE(form->Widget()->isVisible());

    TPartner partner;
    partner.FreeNotification(form);
    form->OnClose = [](TObject*, TCloseAction& a) { a = caFree; };
    form->Show();
    form->Close();
    EXPECT_FALSE(partner.removed); // not inside Close
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return partner.removed; }));
}

TEST(ApplicationDialogsTest, WithoutADisplayABoxAnswersItsDefaultButtonAndLogsItsText) {
    std::vector<std::string> lines;
    SetMessageBoxLog([&](const std::string& line) { lines.push_back(line); });
    struct Case {
        UINT flags;
        int answer;
    };
    const Case cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON3, IDYES}, // no third button: the first
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_RETRYCANCEL, IDRETRY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageBox(0, "确认退出?", "Lodra", c.flags), c.answer) << std::hex << c.flags;
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_NE(lines.front().find("确认退出?"), std::string::npos);
    EXPECT_NE(lines.front().find("Lodra"), std::string::npos);

    SetMessageBoxHandler([](const TMessageBoxRequest& r) { return r.Text == "yes?" ? IDNO : IDOK; });
    EXPECT_EQ(MessageBox("yes?", "", MB_YESNO), IDNO);
    SetMessageBoxHandler({});
    SetMessageBoxLog({});
}

TEST(ApplicationScreenTest, ScreenHasAPrimaryMonitorAt96PixelsPerInch) {
    EXPECT_EQ(Screen().PixelsPerInch(), 96);
    ASSERT_GE(Screen().MonitorCount(), 1);
    const TMonitor primary = Screen().PrimaryMonitor();
    EXPECT_TRUE(primary.Primary);
    EXPECT_FALSE(primary.BoundsRect.IsEmpty());
    EXPECT_FALSE(Screen().WorkAreaRect().IsEmpty());
    EXPECT_EQ(Screen().MonitorFromPoint(primary.BoundsRect.TopLeft()).MonitorNum, primary.MonitorNum);

    TForm form(nullptr);
    form.SetPosition(poScreenCenter);
    form.SetBounds(0, 0, 100, 50);
    form.Show();
    const TRect area = Screen().WorkAreaRect();
    EXPECT_EQ(form.Left(), area.Left + (area.Width() - 100) / 2);
    EXPECT_EQ(form.Top(), area.Top + (area.Height() - 50) / 2);
}
