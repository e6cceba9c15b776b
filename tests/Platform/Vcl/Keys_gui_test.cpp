// Keys through Qt: key presses arrive as WM_KEYDOWN, WM_CHAR and WM_KEYUP
// with virtual key codes; a handled key stops there; dialog keys go to the
// form first, which hands them to its controls until one takes them.
#include <gtest/gtest.h>

#include <vector>

#include <QTest>

#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

struct TKeySeen {
    UINT msg;
    WPARAM code;
    bool operator==(const TKeySeen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TKeySeen& k) {
    return os << std::hex << k.msg << ":" << k.code;
}

// A windowless control that takes the Escape key as a dialog key.
class TEscapeTaker : public TControl {
public:
    explicit TEscapeTaker(TComponent* owner) : TControl(owner) {
        SetMessageHandler(CM_DIALOGKEY, [this](TMessage& m) {
            if (m.WParam == VK_ESCAPE && Visible()) {
                ++taken;
                m.Result = 1;
            }
        });
    }
    int taken = 0;
};

class TKeysFixture : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 200, 100);
        edit = new TWinControl(form);
        edit->SetParent(form);
        edit->SetBounds(10, 10, 100, 20);
        edit->SetTabStop(true);
        const TWndMethod inherited = edit->WindowProc;
        edit->WindowProc = [this, inherited](TMessage& m) {
            if (m.Msg == WM_KEYDOWN || m.Msg == WM_KEYUP || m.Msg == WM_CHAR)
                seen.push_back({m.Msg, m.WParam});
            inherited(m);
        };
        form->Show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Widget()));
        edit->SetFocus();
        ASSERT_TRUE(VclTest::QtLoopUntil([this] { return edit->Focused(); }));
    }
    void TearDown() override { delete form; }
    TForm* form = nullptr;
    TWinControl* edit = nullptr;
    std::vector<TKeySeen> seen;
};

TEST_F(TKeysFixture, KeysArriveAsKeyDownCharAndKeyUp) {
    QTest::keyClick(edit->Widget(), Qt::Key_A);
    QTest::keyClick(edit->Widget(), Qt::Key_Return);
    QTest::keyClick(edit->Widget(), Qt::Key_F5);
    EXPECT_EQ(seen, (std::vector<TKeySeen>{{WM_KEYDOWN, 'A'},
                                           {WM_CHAR, 'a'},
                                           {WM_KEYUP, 'A'},
                                           {WM_KEYDOWN, VK_RETURN},
                                           {WM_CHAR, '\r'},
                                           {WM_KEYUP, VK_RETURN},
                                           {WM_KEYDOWN, VK_F1 + 4},
                                           {WM_KEYUP, VK_F1 + 4}}));
}

TEST_F(TKeysFixture, AKeyTheHandlerTakesGetsNoCharacterAndThePreviewingFormSeesItFirst) {
    std::vector<std::string> order;
    form->SetKeyPreview(true);
    form->OnKeyDown = [&](TObject*, uint16_t& key, TShiftState) {
        order.push_back("form");
        if (key == 'B') key = 0;
    };
    edit->OnKeyDown = [&](TObject*, uint16_t&, TShiftState) { order.push_back("edit"); };
    std::u16string typed;
    edit->OnKeyPress = [&](TObject*, char16_t& ch) { typed += ch; };
    QTest::keyClick(edit->Widget(), Qt::Key_A);
    QTest::keyClick(edit->Widget(), Qt::Key_B);
    EXPECT_EQ(order, (std::vector<std::string>{"form", "edit", "form"}));
    EXPECT_EQ(typed, u"a");
}

TEST_F(TKeysFixture, EscapeIsADialogKeyThatTheFormsControlsMayTake) {
    auto* taker = new TEscapeTaker(form);
    taker->SetParent(form);
    QTest::keyClick(edit->Widget(), Qt::Key_Escape);
    EXPECT_EQ(taker->taken, 1);
    EXPECT_TRUE(seen.empty() || seen.front().msg == WM_KEYUP);
    // Nobody takes it: it reaches the focused control as a key.
    taker->SetVisible(false);
    seen.clear();
    QTest::keyClick(edit->Widget(), Qt::Key_Escape);
    EXPECT_EQ(taker->taken, 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (TKeySeen{WM_KEYDOWN, VK_ESCAPE}));
    // A control that wants all keys keeps them from being dialog keys.
    taker->SetVisible(true);
    const TWndMethod inherited = edit->WindowProc;
    edit->WindowProc = [inherited](TMessage& m) {
        if (m.Msg == WM_GETDLGCODE)
            m.Result = DLGC_WANTALLKEYS;
        else
            inherited(m);
    };
    QTest::keyClick(edit->Widget(), Qt::Key_Escape);
    EXPECT_EQ(taker->taken, 1);
}

} // namespace
