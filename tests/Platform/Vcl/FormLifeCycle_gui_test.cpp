// A form's life and the window manager: actions of the window manager
// (close, minimise, maximise, restore) reach the form as system commands
// before WM_CLOSE or WM_SIZE, so a form may veto them; size limits come from
// WM_GETMINMAXINFO; the end of the session asks every form; OnCreate and
// OnDestroy run while the derived form is whole, and no message reaches it
// once it is going; controls refuse other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <QWidget>
#include <QWindow>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

// A form that records its system commands and size messages, and lets a
// test swallow one system command.
class TRecordingForm : public TForm {
public:
    explicit TRecordingForm(TComponent* AOwner) : TForm(AOwner) {
        auto sysCommand = MessageHandler(WM_SYSCOMMAND);
        SetMessageHandler(WM_SYSCOMMAND, [this, sysCommand](TMessage& m) {
            log.push_back("syscommand " + std::to_string(m.WParam & 0xFFF0));
            if ((m.WParam & 0xFFF0) == swallowed) return;
            sysCommand(m);
        });
        auto close = MessageHandler(WM_CLOSE);
        SetMessageHandler(WM_CLOSE, [this, close](TMessage& m) {
            log.push_back("close");
            close(m);
        });
        auto size = MessageHandler(WM_SIZE);
        SetMessageHandler(WM_SIZE, [this, size](TMessage& m) {
            log.push_back("size " + std::to_string(m.WParam));
            size(m);
        });
    }
    ~TRecordingForm() override { Destroying(); }
    std::vector<std::string> log;
    WPARAM swallowed = 0;
};

bool Contains(const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// The system command comes before the size message of the new state (a
// platform may report the new geometry, in the old state, even earlier).
bool CommandFirst(const std::vector<std::string>& log, const std::string& command, const std::string& size) {
    const auto c = std::find(log.begin(), log.end(), command);
    const auto s = std::find(log.begin(), log.end(), size);
    return c != log.end() && c < s;
}

} // namespace

TEST(WindowManagerActionTest, EachActionArrivesAsItsSystemCommandFirst) {
    struct TCase {
        const char* name;
        Qt::WindowStates asked;
        WPARAM command;
        WPARAM sizeKind;
        TWindowState result;
    };
    const TCase cases[] = {
        {"minimise", Qt::WindowMinimized, SC_MINIMIZE, SIZE_MINIMIZED, wsMinimized},
        {"maximise", Qt::WindowMaximized, SC_MAXIMIZE, SIZE_MAXIMIZED, wsMaximized},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingForm form(nullptr);
        form.Show();
        form.log.clear();
        // What a window manager does: the native window's state changes.
        form.Widget()->windowHandle()->setWindowStates(c.asked);
        const std::string command = "syscommand " + std::to_string(c.command);
        const std::string size = "size " + std::to_string(c.sizeKind);
        ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Contains(form.log, size); }));
        EXPECT_TRUE(CommandFirst(form.log, command, size)) << testing::PrintToString(form.log);
        EXPECT_EQ(form.WindowState(), c.result);

        // Back to normal: SC_RESTORE first.
        form.log.clear();
        form.Widget()->windowHandle()->setWindowStates(Qt::WindowNoState);
        const std::string restored = "size " + std::to_string(SIZE_RESTORED);
        ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Contains(form.log, restored); }));
        EXPECT_TRUE(CommandFirst(form.log, "syscommand " + std::to_string(SC_RESTORE), restored))
            << testing::PrintToString(form.log);
        EXPECT_EQ(form.WindowState(), wsNormal);
    }
}

TEST(WindowManagerActionTest, AFormThatSwallowsTheCommandKeepsItsWindow) {
    TRecordingForm form(nullptr);
    form.swallowed = SC_MINIMIZE;
    form.Show();
    form.log.clear();
    form.Widget()->windowHandle()->setWindowStates(Qt::WindowMinimized);
    const std::string command = "syscommand " + std::to_string(SC_MINIMIZE);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Contains(form.log, command); }));
    // Let whatever the platform still delivers arrive.
    VclTest::QtLoopUntil([&] { return form.Widget()->windowHandle()->windowStates() == Qt::WindowNoState; },
                         std::chrono::seconds(10));
    Application().ProcessMessages();
    EXPECT_FALSE(Contains(form.log, "size " + std::to_string(SIZE_MINIMIZED)));
    EXPECT_EQ(form.WindowState(), wsNormal);
    EXPECT_FALSE(form.Widget()->isMinimized());

    // Closing from the title bar: SC_CLOSE, which a form may swallow (close to the tray) ...
    form.swallowed = SC_CLOSE;
    form.log.clear();
    form.Widget()->windowHandle()->close();
    EXPECT_EQ(form.log, (std::vector<std::string>{"syscommand " + std::to_string(SC_CLOSE)}));
    EXPECT_TRUE(form.Visible());
    // ... and whose default handling closes the form through WM_CLOSE.
    form.swallowed = 0;
    form.log.clear();
    form.Widget()->windowHandle()->close();
    EXPECT_EQ(form.log, (std::vector<std::string>{"syscommand " + std::to_string(SC_CLOSE), "close"}));
    EXPECT_FALSE(form.Visible());
}

TEST(WindowManagerActionTest, SizeLimitsComeFromGetMinMaxInfo) {
    class TLimitedForm : public TForm {
    public:
        explicit TLimitedForm(TComponent* AOwner) : TForm(AOwner) {
            SetMessageHandler(WM_GETMINMAXINFO, [](TMessage& m) {
                auto* info = reinterpret_cast<MINMAXINFO*>(m.LParam);
                info->ptMinTrackSize = {200, 150};
                info->ptMaxTrackSize = {640, 480};
            });
        }
    } form(nullptr);
    form.SetBounds(10, 10, 50, 40);
    EXPECT_EQ(form.Width(), 200);
    EXPECT_EQ(form.Height(), 150);
    form.SetBounds(10, 10, 2000, 300);
    EXPECT_EQ(form.Width(), 640);
    EXPECT_EQ(form.Height(), 300);
}

TEST(EndSessionTest, OneFormThatMayNotCloseKeepsTheSession) {
    // What the forms' handlers use outlives the forms.
    bool mayClose = false;
    std::vector<WPARAM> ended;
    TForm willing(nullptr);
    TForm unwilling(nullptr);
    unwilling.OnCloseQuery = [&](TObject*, bool& CanClose) { CanClose = mayClose; };
    for (TForm* form : {&willing, &unwilling}) {
        const TWndMethod inherited = form->WindowProc;
        form->WindowProc = [&ended, inherited](TMessage& m) {
            if (m.Msg == WM_ENDSESSION) ended.push_back(m.WParam);
            inherited(m);
        };
    }
    EXPECT_FALSE(Application().QueryEndSession());
    EXPECT_EQ(ended, (std::vector<WPARAM>{0, 0}));
    ended.clear();
    mayClose = true;
    EXPECT_TRUE(Application().QueryEndSession());
    EXPECT_EQ(ended, (std::vector<WPARAM>{1, 1}));
}

namespace {

std::vector<std::string> gEvents;

// A derived form with a member that its OnDestroy handler reads and a window
// procedure that uses the member, to show the order and that nothing reaches
// the form once it is going.
class TWholeForm : public TForm {
public:
    explicit TWholeForm(TComponent* AOwner) : TForm(AOwner), FName("whole") {
        OnCreate = [this](TObject*) { gEvents.push_back("create " + FName); };
        OnDestroy = [this](TObject*) { gEvents.push_back("destroy " + FName); };
        SetMessageHandler(WM_USER + 1, [this](TMessage&) { gEvents.push_back("message " + FName); });
    }
    ~TWholeForm() override {
        Destroying();
        gEvents.push_back("~TWholeForm");
        FName = "gone";
    }

protected:
    void CreateWnd() override {
        TForm::CreateWnd();
        gEvents.push_back(HandleAllocated() ? "handle published" : "no handle");
    }
    void DestroyWnd() override {
        gEvents.push_back("handle forgotten " + FName);
        TForm::DestroyWnd();
    }

private:
    std::string FName;
};

} // namespace

TEST(FormLifeCycleTest, CreateAndDestroyRunWhileTheDerivedFormIsWhole) {
    gEvents.clear();
    auto* form = Application().CreateForm<TWholeForm>();
    const HWND h = form->Handle();
    PostMessage(h, WM_USER + 1, 0, 0);
    Application().ProcessMessages();
    PostMessage(h, WM_USER + 1, 0, 0); // still queued when the form goes
    form->Show();                      // OnCreate ran already: not again
    delete form;
    Application().ProcessMessages();
    EXPECT_EQ(gEvents, (std::vector<std::string>{"create whole", "handle published", "message whole",
                                                 "destroy whole", "handle forgotten whole", "~TWholeForm"}));
    EXPECT_FALSE(IsWindow(h));
}

TEST(FormLifeCycleTest, ReleaseAndTheApplicationsEndFreeAFormWhole) {
    gEvents.clear();
    auto* released = new TWholeForm(nullptr);
    released->Show(); // a form made without CreateForm hears OnCreate on its first show
    released->Release();
    ASSERT_TRUE(VclTest::QtLoopUntil([] { return !gEvents.empty() && gEvents.back() == "~TWholeForm"; }));
    EXPECT_EQ(gEvents, (std::vector<std::string>{"create whole", "handle published", "destroy whole",
                                                 "handle forgotten whole", "~TWholeForm"}));
}

TEST(MainThreadTest, ControlsAndMessageBoxesRefuseOtherThreads) {
    std::vector<std::string> refused;
    std::thread other([&] {
        try {
            TForm form(nullptr);
        } catch (const Exception& e) {
            refused.push_back(e.what());
        }
        try {
            MessageBox("text", "caption", MB_OK);
        } catch (const Exception& e) {
            refused.push_back(e.what());
        }
    });
    other.join();
    EXPECT_EQ(refused.size(), 2u);
}
