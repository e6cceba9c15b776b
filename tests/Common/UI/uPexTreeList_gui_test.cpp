// The tree list on the offscreen platform: row layout and the hit test,
// the scroll clamp, selection by mouse and keys, the rubber band with nodes
// freed under it, check boxes, and the drop side walked with fake data
// objects (the list's own format from this process, from another process
// and from a list that is gone; files and links), and file lists with CJK
// names read within their bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QEvent>
#include <QObject>
#include <QWidget>

#include "Platform/Base/Text.h"
#include "Platform/Vcl/DragDrop.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "support/VclTestApp.h"
#include "uPexFlash.h"
#include "uPexTreeList.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

struct TListFixture : ::testing::Test {
    void SetUp() override {
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(0, 0, 300, 300);
        list = new TPexTreeList(form.get());
        list->SetParent(form.get());
        list->SetBounds(0, 0, 200, 90);
        list->HandleNeeded();
    }
    void Press(int x, int y, WPARAM keys = 0) { list->Perform(WM_LBUTTONDOWN, MK_LBUTTON | keys, MAKELPARAM(x, y)); }
    void Drag(int x, int y, WPARAM keys = 0) { list->Perform(WM_MOUSEMOVE, MK_LBUTTON | keys, MAKELPARAM(x, y)); }
    void Release(int x, int y, WPARAM keys = 0) { list->Perform(WM_LBUTTONUP, keys, MAKELPARAM(x, y)); }
    std::vector<TPexTreeNode*> Roots(int n) {
        std::vector<TPexTreeNode*> out;
        for (int i = 0; i < n; ++i)
            out.push_back(list->AddNode("row " + std::to_string(i), nullptr));
        return out;
    }
    std::vector<int> SelectedRows() {
        std::vector<int> out;
        for (int i = 0; i < list->GetVisibleCount(); ++i)
            if (list->GetVisibleNode(i)->Selected()) out.push_back(i);
        return out;
    }
    std::unique_ptr<TForm> form;
    TPexTreeList* list = nullptr; // owned by the form
};

// A data object that offers what the test puts in it.
class TFakeData : public IDataObject {
public:
    void Add(TClipFormat f, std::vector<uint8_t> bytes) { FItems.push_back({f, std::move(bytes)}); }
    HRESULT GetData(const TFormatEtc& Format, TStgMedium& Medium) override {
        for (const auto& [f, bytes] : FItems)
            if (f == Format.cfFormat) {
                Medium.tymed = TYMED_HGLOBAL;
                Medium.hGlobal = bytes;
                return S_OK;
            }
        return DV_E_FORMATETC;
    }
    HRESULT GetDataHere(const TFormatEtc&, TStgMedium&) override { return E_NOTIMPL; }
    HRESULT QueryGetData(const TFormatEtc&) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(const TFormatEtc&, TFormatEtc&) override { return E_NOTIMPL; }
    HRESULT SetData(const TFormatEtc&, TStgMedium&, bool) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(uint32_t, std::unique_ptr<IEnumFORMATETC>& Out) override {
        std::vector<TFormatEtc> formats;
        for (const auto& item : FItems) {
            TFormatEtc e;
            e.cfFormat = item.first;
            formats.push_back(e);
        }
        Out = std::make_unique<TFormatEnumerator>(formats);
        return S_OK;
    }
    HRESULT DAdvise() override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT DUnadvise() override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(void**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    std::vector<std::pair<TClipFormat, std::vector<uint8_t>>> FItems;
};

std::vector<uint8_t> ObjectBlock(uint32_t token, uint32_t pid) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 4; ++i) {
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(token >> (8 * i));
        b[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(pid >> (8 * i));
    }
    return b;
}

} // namespace

TEST_F(TListFixture, RowsOfTheirOwnHeightsAreHitWhereTheyLieAfterScrolling) {
    int part = 0;
    TPexTreeNode* node = nullptr;
    list->HitTest(50, 10, part, node);
    EXPECT_EQ(part, kHitNone) << "an empty list has no rows";
    EXPECT_EQ(node, nullptr);

    list->SetHeight(40);
    const auto rows = Roots(3);
    rows[1]->SetHeight(30);
    list->HitTest(50, 30, part, node);
    EXPECT_EQ(node, rows[1]);
    list->SetScrollPos(0, 20);
    EXPECT_EQ(list->ScrollY(), 20);
    list->HitTest(50, 30, part, node);
    EXPECT_EQ(node, rows[2]);

    // Parts across a child row at level 1: indent, button slot, check box, then the text.
    list->SetScrollPos(0, 0);
    TPexTreeNode* child = list->AddNode("child", rows[0]);
    rows[0]->SetExpanded(true);
    const struct {
        int x, part;
    } parts[] = {{5, kHitRow}, {20, kHitButton}, {40, kHitCheck}, {60, kHitRow}};
    for (const auto& c : parts) {
        list->HitTest(c.x, 20, part, node);
        EXPECT_EQ(node, child);
        EXPECT_EQ(part, c.part) << "x " << c.x;
    }
    list->HitTest(250, 20, part, node);
    EXPECT_EQ(part, kHitNone) << "outside the client area";
}

namespace {

// Counts the paint events that reach a widget.
class TPaintCounter : public QObject {
public:
    explicit TPaintCounter(QWidget* Widget) { Widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

} // namespace

// As in the game lists of the main window: a list that never gets a window
// of its own still repaints what the mouse and the scroll position change,
// and still clamps its scroll position after a size change.
TEST_F(TListFixture, WithoutAWindowOfItsOwnTheListRepaintsAndReclamps) {
    auto* bare = new TPexTreeList(form.get());
    bare->SetParent(form.get());
    bare->SetBounds(0, 100, 200, 90);
    for (int i = 0; i < 10; ++i)
        bare->AddNode("row " + std::to_string(i), nullptr); // 180 pixels
    form->Show();
    ASSERT_FALSE(bare->HandleAllocated());
    TPaintCounter paints(bare->Widget());
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return paints.count > 0; })) << "shown: painted once";

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"a new hot row", [&] { bare->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(50, 30)); }},
        {"another hot row", [&] { bare->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(50, 70)); }},
        {"a scroll", [&] { bare->SetScrollPos(0, 40); }},
        {"a new row", [&] { bare->AddNode("more", nullptr); }},
    };
    for (const auto& c : changes) {
        VclTest::QtLoopUntil([] { return true; });
        paints.count = 0;
        c.change();
        EXPECT_TRUE(VclTest::QtLoopUntil([&] { return paints.count > 0; })) << c.what;
    }

    bare->SetScrollPos(0, 500);
    ASSERT_GT(bare->ScrollY(), 0);
    bare->SetBounds(0, 100, 200, 250); // room for every row
    bare->SetBounds(0, 100, 200, 260);
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return bare->ScrollY() == 0; })) << "the scroll clamps to the new size";
}

TEST_F(TListFixture, ScrollPositionsClampToTheContentAndNeverBelowZero) {
    Roots(3); // 54 pixels in a list 90 high: nothing to scroll
    list->SetScrollPos(0, 40);
    EXPECT_EQ(list->ScrollY(), 0) << "content below the view height scrolls to 0, not to a negative top";
    Roots(7); // 180 pixels
    const struct {
        int asked, got;
    } cases[] = {{-5, 0}, {50, 50}, {90, 90}, {500, 90}};
    for (const auto& c : cases) {
        list->SetScrollPos(0, c.asked);
        EXPECT_EQ(list->ScrollY(), c.got) << c.asked;
    }
    EXPECT_EQ(list->ScrollX(), 0) << "no horizontal bar: no content width";
}

TEST_F(TListFixture, FreeingTheFocusedHotOrPressedNodeClearsThoseReferences) {
    const auto rows = Roots(4);
    int freed = 0;
    list->OnNodeFree = [&](TObject*, TPexTreeNode* n) {
        ++freed;
        EXPECT_NE(list->FocusedNode(), n) << "forgotten before the owner hears of it";
        EXPECT_NE(list->HotNode(), n);
        EXPECT_NE(list->PressedNode(), n);
    };
    Press(60, 5); // row 0: pressed and focused
    EXPECT_EQ(list->PressedNode(), rows[0]);
    EXPECT_EQ(list->FocusedNode(), rows[0]);
    delete rows[0];
    EXPECT_EQ(list->PressedNode(), nullptr);
    EXPECT_EQ(list->FocusedNode(), nullptr);
    Release(60, 5);
    list->Perform(WM_MOUSEMOVE, 0, MAKELPARAM(60, 5)); // the old row 1 is row 0 now
    EXPECT_EQ(list->HotNode(), rows[1]);
    delete rows[1];
    EXPECT_EQ(list->HotNode(), nullptr);
    EXPECT_EQ(list->HotPart(), kHitNone);
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(list->GetVisibleCount(), 2);
}

TEST_F(TListFixture, ARubberBandSelectsItsRangeAndSurvivesNodesFreedUnderIt) {
    list->SetMultiSelect(true);
    const auto rows = Roots(5);
    Press(60, 5);   // on row 0, not selected before
    Release(60, 5); // a click: row 0 alone
    EXPECT_EQ(SelectedRows(), (std::vector<int>{0}));
    Press(60, 23); // row 1, not selected: a drag from here is a band
    Drag(60, 60);  // row 3
    ASSERT_EQ(list->DragState(), 1);
    EXPECT_EQ(list->BandAnchor(), rows[3]) << "the band is anchored where the drag was decided";
    Drag(60, 80); // row 4
    EXPECT_EQ(SelectedRows(), (std::vector<int>{1, 3, 4})) << "the press selected row 1, the band 3 to 4";
    delete rows[3]; // the anchor goes during the band
    EXPECT_EQ(list->BandAnchor(), nullptr);
    Drag(60, 5);  // the band goes on from the row under the pointer
    Drag(60, 40); // row 2 (old row 2)
    EXPECT_EQ(list->BandAnchor(), rows[0]);
    EXPECT_EQ(SelectedRows(), (std::vector<int>{0, 1, 2}));
    list->Clear(); // everything goes during the band
    Drag(60, 60);
    Release(60, 60);
    EXPECT_EQ(list->DragState(), 0);
    EXPECT_EQ(list->GetVisibleCount(), 0);
}

TEST_F(TListFixture, PressAndReleaseOnASelectedRowKeepsOrDropsTheOthers) {
    list->SetMultiSelect(true);
    Roots(4);
    Press(60, 5);
    Release(60, 5);
    Press(60, 41, MK_SHIFT); // Shift: a range from the focused row
    Release(60, 41, MK_SHIFT);
    EXPECT_EQ(SelectedRows(), (std::vector<int>{0, 1, 2}));
    Press(60, 23, MK_CONTROL);
    Release(60, 23, MK_CONTROL);
    EXPECT_EQ(SelectedRows(), (std::vector<int>{0, 2})) << "Ctrl toggles one row";
    Press(60, 5);
    Release(60, 5);
    EXPECT_EQ(SelectedRows(), (std::vector<int>{0})) << "a click on a selected row drops the others";
}

TEST_F(TListFixture, KeysMoveTheFocusByRowsAndPagesAndCtrlASelectsTwoLevels) {
    list->SetMultiSelect(true);
    const auto rows = Roots(10);
    TPexTreeNode* child = list->AddNode("child", rows[0]);
    TPexTreeNode* grandchild = list->AddNode("grandchild", child);
    list->SelectNode(rows[0]);
    uint16_t key = VK_NEXT;
    list->Perform(WM_KEYDOWN, key, 0);
    EXPECT_EQ(list->FocusedNode(), rows[5]) << "a page of 90 pixels is five rows of 18";
    list->Perform(WM_KEYDOWN, VK_UP, 0);
    EXPECT_EQ(list->FocusedNode(), rows[4]);
    list->Perform(WM_KEYDOWN, VK_END, 0);
    EXPECT_EQ(list->FocusedNode(), rows[9]);
    EXPECT_EQ(list->ScrollY(), 10 * 18 - 90) << "the focused row is made visible";
    EXPECT_EQ(SelectedRows(), (std::vector<int>{9}));
    list->SelectAll();
    EXPECT_TRUE(child->Selected());
    EXPECT_FALSE(grandchild->Selected()) << "roots and their children only";
}

TEST_F(TListFixture, ACheckBoxClickChecksTheNodeAndItsDescendantsOnce) {
    TPexTreeNode* parent = list->AddNode("parent", nullptr);
    TPexTreeNode* child = list->AddNode("child", parent);
    TPexTreeNode* grandchild = list->AddNode("grandchild", child);
    int changes = 0;
    list->OnNodeCheckChange = [&](TObject*, TPexTreeNode* n) {
        ++changes;
        EXPECT_EQ(n, parent);
    };
    Press(20, 5); // the check box of a root: the slot after the button
    Release(20, 5);
    EXPECT_TRUE(parent->Checked());
    EXPECT_TRUE(child->Checked());
    EXPECT_TRUE(grandchild->Checked());
    EXPECT_EQ(changes, 1);
    list->SetItemHeight(20);
    child->SetHeight(25);
    list->SetItemHeight(22);
    EXPECT_EQ(parent->Height(), 22);
    EXPECT_EQ(child->Height(), 25) << "only rows of the old item height follow";
}

TEST_F(TListFixture, TheListOwnsAHiddenFlashControlOfThirtyTwoPixels) {
    TPexFlashControl* flash = list->FlashControl();
    ASSERT_NE(flash, nullptr);
    EXPECT_FALSE(flash->Visible());
    EXPECT_EQ(flash->Width(), 32);
    EXPECT_EQ(flash->Height(), 32);
    EXPECT_EQ(flash->Parent(), list);
    EXPECT_FALSE(flash->LoadMovie("LOADING", "FLASH"));
}

TEST_F(TListFixture, DropsAreAcceptedByKindAndTheOwnFormatOnlyFromALiveListOfThisProcess) {
    const auto rows = Roots(3);
    list->SetEnableDropTarget(true);
    auto* other = new TPexTreeList(form.get());
    std::vector<std::string> checked;
    TObject* dropped = nullptr;
    TOleDragEffect droppedEffect = odeNone;
    TPexTreeNode* droppedOn = nullptr;
    std::vector<std::string> files;
    std::string url;
    list->OnCheckDropSource = [&](TObject*, TObject* source, bool& accept) {
        checked.push_back(source == other ? "list" : source == PexDropFilesSource() ? "files" : "url");
        if (source == other) accept = true;
    };
    list->OnDropObject = [&](TObject*, TPexTreeNode* node, TObject* source, uint32_t&, TOleDragEffect& e) {
        dropped = source;
        droppedOn = node;
        droppedEffect = e;
    };
    list->OnDropFiles = [&](TObject*, const std::vector<std::string>& f, int, int, TPexTreeNode* node,
                            TOleDragEffect e) {
        files = f;
        droppedOn = node;
        droppedEffect = e;
    };
    list->OnDropUrl = [&](TObject*, const std::string& u, int, int, TPexTreeNode*, TOleDragEffect) { url = u; };
    const TClipFormat own = RegisterClipboardFormat("TObject");
    const auto pid = static_cast<uint32_t>(getpid());
    const TPoint origin = list->ClientToScreen(TPoint(0, 0));

    // From another list of this process, over the lower half of row 1.
    TFakeData fromList;
    fromList.Add(own, ObjectBlock(other->DragToken(), pid));
    uint32_t effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    EXPECT_EQ(list->DragEnter(&fromList, 0, origin, effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    list->DragOver(0, TPoint(origin.X + 60, origin.Y + 30), effect);
    EXPECT_EQ(list->DropIndicator(), odeBottom);
    list->Drop(&fromList, 0, TPoint(origin.X + 60, origin.Y + 30), effect);
    EXPECT_EQ(dropped, other);
    EXPECT_EQ(droppedOn, rows[1]);
    EXPECT_EQ(droppedEffect, odeBottom);
    EXPECT_EQ(list->DropIndicator(), odeNone);

    // The same token from another process, and a token of a list that is gone, are ignored;
    // files offered beside them are taken.
    const uint32_t goneToken = other->DragToken();
    delete other;
    other = nullptr;
    for (const uint32_t blockPid : {pid + 1, pid}) {
        SCOPED_TRACE(blockPid == pid ? "freed list" : "other process");
        TFakeData mixed;
        mixed.Add(own, ObjectBlock(goneToken, blockPid));
        mixed.Add(CF_HDROP, MakeDropFiles({"/tmp/游戏一.rar", "/tmp/第二个.zip"}));
        checked.clear();
        dropped = nullptr;
        effect = DROPEFFECT_COPY;
        ASSERT_EQ(list->DragEnter(&mixed, 0, origin, effect), S_OK);
        EXPECT_EQ(checked, (std::vector<std::string>{"files"}));
        // Below the rows: the last row, its lower half.
        list->DragOver(0, TPoint(origin.X + 60, origin.Y + 85), effect);
        list->Drop(&mixed, 0, TPoint(origin.X + 60, origin.Y + 85), effect);
        EXPECT_EQ(dropped, nullptr);
        EXPECT_EQ(files, (std::vector<std::string>{"/tmp/游戏一.rar", "/tmp/第二个.zip"}));
        EXPECT_EQ(droppedOn, rows[2]);
        EXPECT_EQ(droppedEffect, odeBottom);
    }

    // A link, in its wide form only.
    TFakeData link;
    link.Add(RegisterClipboardFormat("UniformResourceLocatorW"), [] {
        const std::string w = Utf8ToUtf16LEBytes("http://example.test/游戏", true);
        return std::vector<uint8_t>(w.begin(), w.end());
    }());
    effect = DROPEFFECT_COPY;
    ASSERT_EQ(list->DragEnter(&link, 0, origin, effect), S_OK);
    list->Drop(&link, 0, origin, effect);
    EXPECT_EQ(url, "http://example.test/游戏");

    // Nothing the list takes, or the target switched off.
    TFakeData nothing;
    nothing.Add(RegisterClipboardFormat("Something else"), {1, 2, 3});
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(list->DragEnter(&nothing, 0, origin, effect), E_UNEXPECTED);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    list->SetEnableDropTarget(false);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(list->DragEnter(&link, 0, origin, effect), E_UNEXPECTED);
}

TEST_F(TListFixture, TheListOffersItsTokenAndTheOwnersFilesAsItsDragData) {
    TStgMedium medium;
    TFormatEtc f;
    f.cfFormat = RegisterClipboardFormat("TObject");
    ASSERT_EQ(list->GetData(f, medium), S_OK);
    EXPECT_EQ(medium.hGlobal, ObjectBlock(list->DragToken(), static_cast<uint32_t>(getpid())));
    EXPECT_EQ(FindTreeListByToken(list->DragToken()), list);
    f.cfFormat = CF_HDROP;
    EXPECT_EQ(list->GetData(f, medium), E_UNEXPECTED) << "no names from the owner";
    EXPECT_EQ(list->QueryGetData(f), DV_E_FORMATETC);
    list->OnDragToBrowser = [](TObject*, std::vector<std::string>& files) {
        files = {"/游戏/一.exe", "/游戏/二.exe", "/游戏/三.exe"};
    };
    std::unique_ptr<IEnumFORMATETC> e;
    ASSERT_EQ(list->EnumFormatEtc(DATADIR_GET, e), S_OK);
    TFormatEtc got[3];
    uint32_t fetched = 0;
    EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    ASSERT_EQ(list->GetData(f, medium), S_OK);
    std::vector<std::string> names;
    ASSERT_TRUE(ReadDropFiles(medium.hGlobal.data(), medium.hGlobal.size(), names));
    EXPECT_EQ(names, (std::vector<std::string>{"/游戏/一.exe", "/游戏/二.exe", "/游戏/三.exe"}));
    // The header, three names of nine characters with their zeros, the closing zero.
    EXPECT_EQ(medium.hGlobal.size(), 20u + 2 * (3 * (9 + 1)) + 2);
    EXPECT_EQ(list->EnumFormatEtc(DATADIR_SET, e), E_NOTIMPL);
}

TEST(PexDropFiles, BlocksAreReadWithinTheirBytes) {
    const std::vector<uint8_t> whole = MakeDropFiles({"C:/游戏/甲.txt", "乙"});
    // Fixed layout: pFiles 20, pt (0, 0), fNC 0, fWide 1.
    const std::vector<uint8_t> header{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_GE(whole.size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), whole.begin()));
    std::vector<std::string> names;
    const struct {
        size_t size;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {whole.size(), true, {"C:/游戏/甲.txt", "乙"}},
        // Cut inside the second name (its zero gone): what the bytes hold, nothing past them.
        {whole.size() - 4, true, {"C:/游戏/甲.txt", "乙"}},
        // Half a character left: the second name is not there.
        {whole.size() - 5, true, {"C:/游戏/甲.txt"}},
        {20 + 2 * 12, true, {"C:/游戏/甲.txt"}},
        {20, true, {}},
        {19, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A copy of exactly that size, so that ASan sees any read past it.
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.size));
        EXPECT_EQ(ReadDropFiles(cut.data(), cut.size(), names), c.ok);
        EXPECT_EQ(names, c.names);
    }
    std::vector<uint8_t> hostile = whole;
    hostile[0] = 0xFF; // names would start past the end
    EXPECT_FALSE(ReadDropFiles(hostile.data(), hostile.size(), names));
    // An 8-bit block: GBK names.
    const std::string gbk = Utf8ToGbk("游戏.rar");
    std::vector<uint8_t> narrow(20, 0);
    narrow[0] = 20;
    narrow.insert(narrow.end(), gbk.begin(), gbk.end());
    narrow.insert(narrow.end(), {0, 0});
    ASSERT_TRUE(ReadDropFiles(narrow.data(), narrow.size(), names));
    EXPECT_EQ(names, (std::vector<std::string>{"游戏.rar"}));
}
