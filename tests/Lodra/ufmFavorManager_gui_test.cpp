// The favourites tab on the offscreen platform, over real game lists: the
// two sort buttons exclude each other and sort by plays or by the time
// added (newest first), unchecking both gives the stored order again, and
// the server buttons pass the ticked option on and do nothing on cancel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GameListViewParts.h"
#include "support/VclTestApp.h"
#include "uPexButton.h"
#include "ufmFavorManager.h"
#include "ufmSimpleList.h"

using namespace Platform;
using namespace gamelistview;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class FavouritesTab : public TViewFixture {
protected:
    void SetUp() override {
        TViewFixture::SetUp();
        TFakeHost* fake = host.get();
        frame = new TfmFavorManager(form.get(), std::move(host));
        host.reset();
        calls = &fake->calls;
        frame->SetParent(form.get());
        frame->HandleNeeded();
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& entry : frame->fmFavorList->Group(0).Entries)
            out.push_back(entry->Name);
        return out;
    }

    TfmFavorManager* frame = nullptr; // owned by the form
    std::vector<std::string>* calls = nullptr;
};

} // namespace

TEST_F(FavouritesTab, SortButtonsExcludeEachOtherAndResort) {
    const std::vector<std::pair<int64_t, int>> plays = {{501, 3}, {502, 1}, {503, 4}, {504, 2}};
    for (const auto& [id, count] : plays) {
        Game(id, gtFlashGame);
        for (int i = 0; i < count; ++i)
            FGames->IncPlayCount(id);
    }
    for (const int64_t id : {503, 501, 504, 502}) {
        AddTo(FLists->GetFavoritesListID(), {id});
        FNow += 1;
    }
    frame->LoadOnce();
    EXPECT_TRUE(frame->ListLoaded());
    EXPECT_EQ(frame->fmFavorList->KindMask(), NoMultiOpenMask);
    const std::vector<std::string> stored = Names();
    const std::vector<std::string> byPlays = {"game 503", "game 501", "game 504", "game 502"};
    const std::vector<std::string> byTime = {"game 502", "game 504", "game 501", "game 503"};

    frame->chkPlayCountClick();
    EXPECT_TRUE(frame->chkPlayCount->Checked());
    EXPECT_EQ(Names(), byPlays);
    frame->chkAddTimeClick();
    EXPECT_TRUE(frame->chkAddTime->Checked());
    EXPECT_FALSE(frame->chkPlayCount->Checked());
    EXPECT_EQ(Names(), byTime);
    frame->chkPlayCountClick();
    EXPECT_FALSE(frame->chkAddTime->Checked());
    EXPECT_EQ(Names(), byPlays);
    frame->chkPlayCountClick();
    EXPECT_FALSE(frame->chkPlayCount->Checked());
    EXPECT_EQ(Names(), stored);
}

TEST_F(FavouritesTab, ServerButtonsPassTheTickedOption) {
    std::vector<std::string> asked;
    int answer = 2;
    frame->OnAskOption = [&](const std::string& Caption, const std::string& One, const std::string& Two) {
        asked.push_back(Caption + "|" + One + "|" + Two);
        return answer;
    };
    std::vector<std::string> ran;
    frame->OnDownload = [&](int Mode) { ran.push_back("down " + std::to_string(Mode)); };
    frame->OnUpload = [&](int Mode) { ran.push_back("up " + std::to_string(Mode)); };
    frame->btnDownClick();
    answer = 1;
    frame->btnUpLoadClick();
    answer = 0;
    frame->btnDownClick();
    frame->btnUpLoadClick();
    EXPECT_EQ(ran, (std::vector<std::string>{"down 2", "up 1"}));
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], "请选择下载后保存方式|下载后添加到本地收藏夹|清空本地收藏后再下载服务器上的收藏");
    EXPECT_EQ(asked[1], "请选择上传更新的方式|将新收藏添加到服务器|用本地收藏夹替换服务器上收藏");
    frame->EnableServerButtons(false);
    EXPECT_FALSE(frame->btnDown->Enabled());
    EXPECT_FALSE(frame->btnUpLoad->Enabled());
}
