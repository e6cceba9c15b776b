// Messages (WindowProc replacement, Perform, Dispatch and chained handlers),
// layout (Align, Anchors, Padding, Constraints, AutoSize) and the lifetime
// of controls (parents free their children, partners hear of it).
#include "Platform/Vcl/Controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

constexpr UINT kMsg = WM_USER + 1;
constexpr UINT kUnknown = WM_USER + 2;
constexpr UINT kSwallowed = WM_USER + 3;

class TBaseProbe : public TControl {
public:
    explicit TBaseProbe(TComponent* owner) : TControl(owner) {
        SetMessageHandler(kMsg, [this](TMessage& m) {
            log.push_back("base");
            m.Result += 1;
        });
    }
    void DefaultHandler(TMessage& m) override { log.push_back("default " + std::to_string(m.Msg - WM_USER)); }
    std::vector<std::string> log;
};

class TDerivedProbe : public TBaseProbe {
public:
    explicit TDerivedProbe(TComponent* owner) : TBaseProbe(owner) {
        auto inherited = MessageHandler(kMsg);
        SetMessageHandler(kMsg, [this, inherited](TMessage& m) {
            log.push_back("derived");
            m.Result += 10;
            inherited(m);
        });
        auto inheritedUnknown = MessageHandler(kUnknown);
        SetMessageHandler(kUnknown, [inheritedUnknown](TMessage& m) {
            m.Result = 5;
            inheritedUnknown(m);
        });
    }
};

class TRecordingPartner : public TComponent {
public:
    TRecordingPartner() : TComponent(nullptr) {}
    std::vector<TComponent*> removed;

protected:
    void Notification(TComponent* c, TOperation op) override {
        if (op == opRemove) removed.push_back(c);
    }
};

TRect BoundsOf(const TControl* c) {
    return c->BoundsRect();
}

} // namespace

TEST(ControlMessagesTest, ReplacedWindowProcsSeeMessagesFirstAndChainToTheSavedOne) {
    TBaseProbe probe(nullptr);
    std::vector<std::string>& log = probe.log;
    const TWndMethod original = probe.WindowProc;
    probe.WindowProc = [&](TMessage& m) {
        log.push_back("first");
        original(m);
    };
    const TWndMethod first = probe.WindowProc;
    probe.WindowProc = [&](TMessage& m) {
        log.push_back("second");
        if (m.Msg == kSwallowed) {
            m.Result = 7;
            return;
        }
        first(m);
    };
    EXPECT_EQ(probe.Perform(kMsg), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first", "base"}));
    log.clear();
    EXPECT_EQ(probe.Perform(kSwallowed), 7);
    EXPECT_EQ(log, (std::vector<std::string>{"second"}));
    log.clear();
    // Dispatch goes straight to the handlers, past every WindowProc.
    TMessage m{kMsg, 0, 0, 0};
    probe.Dispatch(m);
    EXPECT_EQ(log, (std::vector<std::string>{"base"}));
    log.clear();
    probe.WindowProc = first;
    probe.Perform(kMsg);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "base"}));
}

TEST(ControlMessagesTest, DerivedHandlersReplaceAndChainTheInheritedOnes) {
    TDerivedProbe probe(nullptr);
    EXPECT_EQ(probe.Perform(kMsg), 11);
    EXPECT_EQ(probe.Perform(kUnknown), 5);
    EXPECT_EQ(probe.Perform(WM_USER + 9, 1, 2), 0);
    EXPECT_EQ(probe.log, (std::vector<std::string>{"derived", "base", "default 2", "default 9"}));
    // A control is hit everywhere unless its class says otherwise.
    EXPECT_EQ(probe.Perform(CM_HITTEST, 0, MAKELPARAM(3, 4)), HTCLIENT);
}

TEST(ControlLayoutTest, AlignAndAnchorsFollowTheParentsSize) {
    TWinControl panel(nullptr);
    panel.SetBounds(0, 0, 400, 300);
    panel.Padding().SetBounds(5, 5, 5, 5);
    struct Child {
        TAlign align;
        TAnchors anchors;
        TRect start; // bounds given before the layout
        TRect at400x300;
        TRect at500x400;
        TControl* control = nullptr;
    };
    std::vector<Child> children = {
        {alTop, {akLeft, akTop}, Bounds(0, 0, 10, 20), Bounds(5, 5, 390, 20), Bounds(5, 5, 490, 20)},
        {alTop, {akLeft, akTop}, Bounds(0, 50, 10, 10), Bounds(5, 25, 390, 10), Bounds(5, 25, 490, 10)},
        {alBottom, {akLeft, akTop}, Bounds(0, 0, 10, 30), Bounds(5, 265, 390, 30), Bounds(5, 365, 490, 30)},
        {alLeft, {akLeft, akTop}, Bounds(0, 0, 50, 10), Bounds(5, 35, 50, 230), Bounds(5, 35, 50, 330)},
        {alRight, {akLeft, akTop}, Bounds(0, 0, 40, 10), Bounds(355, 35, 40, 230), Bounds(455, 35, 40, 330)},
        {alClient, {akLeft, akTop}, Bounds(0, 0, 1, 1), Bounds(55, 35, 300, 230), Bounds(55, 35, 400, 330)},
        {alNone,
         {akTop, akRight},
         Bounds(300, 100, 50, 20),
         Bounds(300, 100, 50, 20),
         Bounds(400, 100, 50, 20)},
        {alNone,
         {akLeft, akTop, akRight},
         Bounds(10, 150, 380, 20),
         Bounds(10, 150, 380, 20),
         Bounds(10, 150, 480, 20)},
        {alNone,
         {akRight, akBottom},
         Bounds(350, 270, 40, 20),
         Bounds(350, 270, 40, 20),
         Bounds(450, 370, 40, 20)},
        {alNone, {}, Bounds(180, 140, 40, 20), Bounds(180, 140, 40, 20), Bounds(230, 190, 40, 20)},
        {alNone, {akLeft, akTop}, Bounds(7, 8, 9, 10), Bounds(7, 8, 9, 10), Bounds(7, 8, 9, 10)},
    };
    for (Child& c : children) {
        c.control = new TControl(nullptr);
        c.control->SetBoundsRect(c.start);
        c.control->SetParent(&panel);
        c.control->SetAnchors(c.anchors);
        c.control->SetAlign(c.align);
    }
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(BoundsOf(children[i].control), children[i].at400x300) << "child " << i;
    panel.SetBounds(0, 0, 500, 400);
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(BoundsOf(children[i].control), children[i].at500x400) << "child " << i;
    panel.SetBounds(0, 0, 400, 300);
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(BoundsOf(children[i].control), children[i].at400x300)
            << "child " << i << " after shrinking back";

    // Padding and hiding realign at once; DisableAlign holds the layout back.
    panel.Padding().SetLeft(15);
    EXPECT_EQ(BoundsOf(children[0].control), Bounds(15, 5, 380, 20));
    children[1].control->SetVisible(false);
    EXPECT_EQ(BoundsOf(children[3].control), Bounds(15, 25, 50, 240));
    panel.DisableAlign();
    panel.SetBounds(0, 0, 600, 300);
    EXPECT_EQ(BoundsOf(children[0].control), Bounds(15, 5, 380, 20));
    panel.EnableAlign();
    EXPECT_EQ(BoundsOf(children[0].control), Bounds(15, 5, 580, 20));
}

TEST(ControlLayoutTest, ConstraintsApplyInWindowPosChangingBeforeTheMove) {
    TWinControl c(nullptr);
    c.Constraints().SetMaxWidth(100);
    c.Constraints().SetMinHeight(10);
    c.SetBounds(0, 0, 150, 5);
    EXPECT_EQ(c.BoundsRect(), Bounds(0, 0, 100, 10));

    // A handler that moves the left edge by what the constraints took keeps
    // the right edge where a left-edge sizing asked for it.
    const TWndMethod inherited = c.WindowProc;
    c.WindowProc = [&](TMessage& m) {
        if (m.Msg != WM_WINDOWPOSCHANGING) return inherited(m);
        auto* wp = reinterpret_cast<WINDOWPOS*>(m.LParam);
        const int requestedCx = wp->cx;
        inherited(m);
        if (!(wp->flags & SWP_NOSIZE) && wp->cx != requestedCx && wp->x != c.Left())
            wp->x += requestedCx - wp->cx;
    };
    c.SetBounds(100, 0, 80, 10);
    c.SetBounds(40, 0, 140, 10);
    EXPECT_EQ(c.BoundsRect(), Bounds(80, 0, 100, 10));

    int asked = 0;
    c.OnCanResize = [&](TObject*, int& w, int&, bool& resize) {
        asked = w;
        resize = false;
    };
    c.SetBounds(0, 5, 60, 60);
    EXPECT_EQ(asked, 60);
    EXPECT_EQ(c.BoundsRect(), Bounds(0, 5, 100, 10));
}

TEST(ControlLayoutTest, AutoSizeFitsTheChildrenAndThePadding) {
    TWinControl parent(nullptr);
    parent.SetBounds(0, 0, 300, 300);
    parent.Padding().SetBounds(1, 2, 3, 4);
    auto* a = new TControl(nullptr);
    a->SetBounds(10, 10, 20, 20);
    a->SetParent(&parent);
    auto* b = new TControl(nullptr);
    b->SetBounds(0, 40, 5, 5);
    b->SetParent(&parent);
    parent.SetAutoSize(true);
    EXPECT_EQ(parent.BoundsRect(), Bounds(0, 0, 33, 49));
    a->SetBounds(10, 10, 60, 20);
    EXPECT_EQ(parent.Width(), 73);
    b->SetVisible(false);
    EXPECT_EQ(parent.Height(), 34);
}

TEST(ControlLifetimeTest, FreeingAParentFreesItsChildrenAndTellsTheirPartners) {
    TComponent owner(nullptr);
    auto* form = new TForm(&owner);
    auto* panel = new TWinControl(&owner);
    panel->SetParent(form);
    auto* child = new TControl(&owner);
    child->SetParent(panel);
    auto* sibling = new TControl(&owner);
    sibling->SetParent(panel);
    TRecordingPartner partner;
    partner.FreeNotification(child);
    EXPECT_EQ(owner.ComponentCount(), 4);
    EXPECT_THROW(panel->SetParent(panel), Exception);

    delete sibling;
    EXPECT_EQ(panel->ControlCount(), 1);
    delete panel;
    EXPECT_EQ(partner.removed, (std::vector<TComponent*>{child}));
    EXPECT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(form->ControlCount(), 0);
}
