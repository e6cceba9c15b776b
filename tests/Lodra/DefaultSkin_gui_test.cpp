// The default skin (SkinRes) as the main client's windows look their parts
// up, by the chains of component names they have: the title band's maximise
// check button gets the band's eight button cells, the game lists of 我的游戏
// (and of the favourites window) their hover, delete and group pictures with
// the tree list's colours, and the panels and frames along those chains keep
// the looks they had without elements of their own.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"
#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "uPexTreeList.h"

using namespace Platform;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

template <class T>
T* Named(TComponent* Owner, TWinControl* Parent, const char* Name) {
    auto* c = new T(Owner);
    c->SetName(Name);
    c->SetParent(Parent);
    return c;
}

class DefaultSkin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SkinManager()->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");
    }
    void SetUp() override { ASSERT_NE(SkinManager()->GetCurrentSkin(), nullptr); }

    static TGPImage* Image(TComponent* Control, const char* Key) {
        const auto item = SkinManager()->FindSkinItem(Control, "");
        TGPImage* image = nullptr;
        return item && item->GetImage(Key, image) ? image : nullptr;
    }
    static bool HasKey(TComponent* Control, const char* Key) {
        const auto item = SkinManager()->FindSkinItem(Control, "");
        std::string text;
        return item && item->GetString(Key, text);
    }
    static std::string Text(TComponent* Control, const char* Key) {
        const auto item = SkinManager()->FindSkinItem(Control, "");
        std::string text;
        if (item) item->GetString(Key, text);
        return text;
    }
};

TEST_F(DefaultSkin, TheMaximiseButtonGetsTheTitleBandsEightButtonCells) {
    TForm main(nullptr);
    main.SetName("frmMain");
    auto* maximize = Named<TPexCheckButton>(&main, &main, "btnMaximize");
    maximize->SetAutoSize(false);
    maximize->SetBounds(0, 0, 26, 20);
    auto* other = Named<TPexCheckButton>(&main, &main, "chkOther");
    for (TPexCheckButton* button : {maximize, other})
        button->Perform(PM_SKINCHANGED, reinterpret_cast<WPARAM>(SkinManager()), 1);
    ASSERT_NE(maximize->Image(), nullptr);
    EXPECT_EQ(maximize->Image()->GetWidth(), 8u * 26u) << "four states, unchecked then checked";
    EXPECT_EQ(maximize->Image()->GetHeight(), 20u);
    EXPECT_EQ(maximize->BoundsRect(), Bounds(0, 0, 26, 20));
    // Any other check button of the window stays a check box.
    ASSERT_NE(other->Image(), nullptr);
    EXPECT_EQ(Text(other, "Image"), "CheckBox.png");
}

TEST_F(DefaultSkin, TheGameListsGetTheirPartsAndTheTreeListsColours) {
    TForm main(nullptr);
    main.SetName("frmMain");
    auto* pnlMain = Named<TPexPanel>(&main, &main, "pnlMain");
    auto* gameList = Named<TFrame>(&main, pnlMain, "fmGameList");
    auto* listPanel = Named<TPexPanel>(&main, gameList, "pnlMain");
    auto* fmList = Named<TFrame>(&main, listPanel, "fmList");
    auto* lstGame = Named<TPexTreeList>(&main, fmList, "lstGame");
    auto* pnlRight = Named<TPexPanel>(&main, gameList, "pnlRight");
    auto* fmSimpleList = Named<TFrame>(&main, pnlRight, "fmSimpleList");
    auto* lstList = Named<TPexTreeList>(&main, fmSimpleList, "lstList");
    auto* pnlMainTop = Named<TPexPanel>(&main, listPanel, "pnlMainTop");

    TForm favourites(nullptr);
    favourites.SetName("FrmFavorManager");
    auto* favPanel = Named<TPexPanel>(&favourites, &favourites, "pnlMain");
    auto* favFrame = Named<TFrame>(&favourites, favPanel, "fmFavorManager");
    auto* favRight = Named<TPexPanel>(&favourites, favFrame, "pnlRight");
    auto* favList = Named<TFrame>(&favourites, favRight, "fmFavorList");
    auto* favLstList = Named<TPexTreeList>(&favourites, favList, "lstList");

    for (const char* key : {"HotImage", "CloseBtn"})
        EXPECT_NE(Image(lstGame, key), nullptr) << key;
    for (TPexTreeList* side : {lstList, favLstList}) {
        for (const char* key : {"SelectBack", "ImageExpand", "ImageBarBack"})
            EXPECT_NE(Image(side, key), nullptr) << key;
        EXPECT_TRUE(HasKey(side, "BarFontColor"));
        EXPECT_TRUE(HasKey(side, "HotFontColor"));
        TGPImage* expand = Image(side, "ImageExpand");
        ASSERT_NE(expand, nullptr);
        EXPECT_EQ(expand->GetWidth(), 8 * expand->GetHeight()) << "eight square cells";
    }
    // The lists keep the tree list's colours and font.
    const auto common = SkinManager()->FindCommonSkinItem("TPexTreeList");
    ASSERT_TRUE(common);
    for (TPexTreeList* list : {lstGame, lstList, favLstList})
        for (const char* key : {"BackColor1", "BackColor2", "HotColor", "SelectColor1", "SelectColor2", "FontColor",
                                "FontName", "FontSize"}) {
            std::string expected;
            common->GetString(key, expected);
            EXPECT_EQ(Text(list, key), expected) << list->Name() << " " << key;
        }
    // Panels and frames along the chains look as before: the panel's common
    // look, and nothing for a frame without a look of its own.
    for (TPexPanel* panel : {pnlMain, listPanel, pnlRight, favPanel, favRight, pnlMainTop})
        EXPECT_EQ(Text(panel, "Image"), "PanelBack.png") << panel->Name();
    EXPECT_EQ(Text(favFrame, "Image"), "FrameBack.png");
    for (TFrame* frame : {gameList, fmList, fmSimpleList, favList})
        EXPECT_FALSE(HasKey(frame, "Image")) << frame->Name();
}

} // namespace
