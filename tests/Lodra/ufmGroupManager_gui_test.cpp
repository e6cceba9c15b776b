// The multi-open group windows on the offscreen platform: the account check
// against the simulator's CheckUser (a match, a name that matches neither the
// typed name nor the id, an error object, a text that is no JSON, a failed
// request, and in the add dialog a time-out on the fake clock), the limit of
// ten accounts in the frame that the add dialog does not apply, the 20-byte
// cut of group names, the two password dialogs' rules, the parts of a group
// row, and the favourites and groups window asking before half-entered
// edits are lost.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QTimer>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Dialogs.h"
#include "UserWebGameGroupManager.h"
#include "support/MakerSim.h"
#include "support/VclTestApp.h"
#include "uFrmFavorManager.h"
#include "uGlobalManager_PageCalls.h"
#include "uInternetDownloader.h"
#include "uPexButton.h"
#include "uPexComboBox.h"
#include "uPexEdit.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexScrollBar.h"
#include "uPexTreeList.h"
#include "ufmFavorManager.h"
#include "ufmGroupManager.h"
#include "ufrmAddToGroup.h"
#include "ufrmInputPassword.h"
#include "ufrmModifyPassword.h"

using namespace Platform;
namespace fs = std::filesystem;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr int64_t kServer1 = 7001;
constexpr int64_t kServer2 = 7002;
constexpr const char* kHandlerPath = "/api/game/Handler.ashx";

std::string Chinese(int Count) {
    std::string out;
    for (int i = 0; i < Count; ++i)
        out += "组";
    return out;
}

class GroupWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SimProcess = std::make_unique<lodratest::TMakerSim>(); }
    static void TearDownTestSuite() { SimProcess.reset(); }
    static lodratest::TMakerSim& Sim() { return *SimProcess; }

    void SetUp() override {
        ASSERT_TRUE(Sim().Running());
        char tmpl[] = "/tmp/lodra-groupwin-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        SetPathRootsForTesting(dir + "/prog", dir + "/user/");
        fs::create_directories(dir + "/user");
        {
            std::ofstream xml(dir + "/WebGames.xml");
            xml << R"(<?xml version="1.0" encoding="utf-8"?>
<Games updatetime="2000-1-1" version="1">
  <Game id="70" caption=" 仙侠传 "><Server gameid="7001" caption=" 1服 "/><Server gameid="7002" caption="2服"/></Game>
  <Game id="80" caption="三国"><Server gameid="8001" caption="风云"/></Game>
</Games>)";
        }
        groups = std::make_unique<TUserWebGameGroupManager>(dir + "/NBGroup.bin", "test-guid");
        servers = std::make_unique<TServerMsgManager>(dir + "/WebGames.xml", "", nullptr);
        servers->Load(true);
        downloader = std::make_unique<TInternetDownloader>();
        SetCheckUserApiHost(Sim().BaseUrl());
        SetCheckUserFetch([this](const std::string& Url, TCheckUserDone Done) {
            ++fetches;
            FetchCheckUserOver(*downloader, this, Url, std::move(Done));
        });
        SetGroupNameTip([this](TPexEdit*, const std::string& Text) { tips.push_back(Text); });
        SetMessageBoxHandler([this](const TMessageBoxRequest& Box) {
            boxes.push_back(Box);
            if (answers.empty()) return DefaultMessageBoxButton(Box.Flags);
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        });
        Sim().Control("/__sim/clear");
        form = std::make_unique<TForm>(nullptr);
        form->SetBounds(0, 0, 600, 500);
    }

    void TearDown() override {
        form.reset();
        SetMessageBoxHandler({});
        SetGroupNameTip({});
        SetCheckUserFetch({});
        SetCheckUserApiHost("");
        downloader.reset();
        servers.reset();
        groups.reset();
        Sim().Control("/__sim/clear");
        SetPathRootsForTesting("", "");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    TfmGroupManager* MakeFrame() {
        auto* frame = new TfmGroupManager(form.get(), groups.get(), servers.get(), nullptr);
        frame->SetParent(form.get());
        frame->HandleNeeded();
        frame->lstGroups->HandleNeeded();
        return frame;
    }

    // A stored group of server kServer1 with Accounts accounts named u0, u1, ...
    int32_t StoreGroup(const std::string& Name, int Accounts, const std::string& Password = "") {
        TUserWebGameGroup group;
        group.SetGroupName(Name);
        group.SetWebGameID(kServer1);
        group.SetGameID(70);
        group.SetGameName("仙侠传");
        group.SetServerName("1服");
        group.SetOpenPassword(Password);
        for (int i = 0; i < Accounts; ++i)
            group.AddAccount("u" + std::to_string(i), "pw", 100 + i);
        const int index = groups->AddGroup(group);
        return groups->GetGroup(index)->GroupID();
    }

    void Account(const std::string& Name, const std::string& Password, int32_t ID,
                 const std::string& Answer = "") {
        std::string q = "/__sim/account?username=" + EncodeQueryValue(Name) +
                        "&password=" + EncodeQueryValue(Password) + "&varloid=" + std::to_string(ID);
        if (!Answer.empty()) q += "&answer=" + EncodeQueryValue(Answer);
        Sim().Control(q);
    }

    // Types an account into the frame, presses "添  加" and waits for the answer.
    void CheckInFrame(TfmGroupManager* Frame, const std::string& User, const std::string& Password) {
        Frame->edtUser->SetText(User);
        Frame->edtPassword->SetText(Password);
        Frame->btnCheckAddClick();
        ASSERT_TRUE(Frame->Checking());
        EXPECT_EQ(Frame->btnCheckAdd->Caption(), "验证中...");
        EXPECT_FALSE(Frame->edtUser->Enabled());
        ASSERT_TRUE(VclTest::QtLoopUntil([Frame] { return !Frame->Checking(); }));
    }

    std::vector<std::string> Accounts(TUserWebGameGroup* Group) {
        std::vector<std::string> out;
        for (int i = 0; Group && i < Group->ItemCount(); ++i)
            out.push_back(Group->GetItem(i)->UserName);
        return out;
    }

    static inline std::unique_ptr<lodratest::TMakerSim> SimProcess;
    std::string dir;
    std::unique_ptr<TUserWebGameGroupManager> groups;
    std::unique_ptr<TServerMsgManager> servers;
    std::unique_ptr<TInternetDownloader> downloader;
    std::unique_ptr<TForm> form;
    std::vector<TMessageBoxRequest> boxes;
    std::deque<int> answers;
    std::vector<std::string> tips;
    int fetches = 0;
};

// --- The frame's account check ---------------------------------------------------------------

TEST_F(GroupWindows, FrameAccountCheckAgainstCheckUser) {
    Account("alice", "secret", 1234);
    Account("bob", "pw", 55, "someone");
    TfmGroupManager* frame = MakeFrame();
    frame->ShowPage(GroupPageNew, 0);
    EXPECT_FALSE(frame->Modified());

    // The answer's name equals the typed one (without regard to case): added and selected.
    CheckInFrame(frame, " Alice ", "secret");
    EXPECT_EQ(Accounts(frame->WorkCopy()), std::vector<std::string>{"alice"});
    EXPECT_EQ(frame->WorkCopy()->GetItem(0)->UserID, 1234);
    EXPECT_EQ(frame->WorkCopy()->GetItem(0)->Password, "secret");
    ASSERT_EQ(frame->lstHistory->GetRootCount(), 1);
    EXPECT_EQ(frame->lstHistory->GetRootNode(0)->Text(), "al**e(12**)");
    EXPECT_TRUE(frame->lstHistory->GetRootNode(0)->Selected());
    EXPECT_TRUE(frame->Modified());
    EXPECT_EQ(frame->edtUser->Text(), "");
    EXPECT_EQ(frame->edtPassword->Text(), "");
    EXPECT_TRUE(frame->edtUser->Enabled());
    EXPECT_EQ(frame->btnCheckAdd->Caption(), "添  加");
    EXPECT_TRUE(boxes.empty());

    struct TCase {
        const char* What;
        std::string User, Password;
        std::string SetQuery; // a misbehaviour of the handler page
    } cases[] = {
        {"a name that matches neither the typed name nor the id", "bob", "pw", ""},
        {"an error object (wrong password)", "alice", "nope", ""},
        {"a text that is no JSON", "carol", "pw", "&mode=error&code=200"},
    };
    for (const TCase& c : cases) {
        if (!c.SetQuery.empty()) Sim().Control(std::string("/__sim/set?path=") + kHandlerPath + c.SetQuery);
        CheckInFrame(frame, c.User, c.Password);
        EXPECT_EQ(frame->WorkCopy()->ItemCount(), 1) << c.What;
        EXPECT_EQ(frame->lstHistory->GetRootCount(), 1) << c.What;
        EXPECT_EQ(frame->edtUser->Text(), "") << c.What;
        EXPECT_EQ(frame->edtPassword->Text(), "") << c.What;
        EXPECT_TRUE(boxes.empty()) << c.What;
        Sim().Control("/__sim/clear");
    }

    // A failed request: the message, the password emptied, the name kept.
    Sim().Control(std::string("/__sim/set?path=") + kHandlerPath + "&mode=error&code=500");
    CheckInFrame(frame, "dave", "pw");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "用户名和密码验证失败，请修改后重试！");
    EXPECT_EQ(boxes[0].Caption, "Lodra游戏盒");
    EXPECT_EQ(frame->edtUser->Text(), "dave");
    EXPECT_EQ(frame->edtPassword->Text(), "");
    EXPECT_EQ(frame->WorkCopy()->ItemCount(), 1);
    Sim().Control("/__sim/clear");

    // The same account again updates it (new password) instead of adding a row.
    Account("alice", "second", 1234);
    CheckInFrame(frame, "ALICE", "second");
    EXPECT_EQ(frame->lstHistory->GetRootCount(), 1);
    EXPECT_EQ(frame->WorkCopy()->GetItem(0)->Password, "second");

    // Saved on page 1: no open password, the server's id and captions; then the list.
    frame->cbbGames->SetItemIndex(1);
    ASSERT_TRUE(frame->cbbServers->Enabled());
    ASSERT_EQ(frame->cbbServers->ItemCount(), 3);
    EXPECT_EQ(frame->cbbServers->Item(1), "1服");
    frame->cbbServers->SetItemIndex(2);
    frame->edtGroupName->SetText("我的组");
    frame->btnOKClick();
    EXPECT_EQ(frame->Page(), GroupPageList);
    ASSERT_EQ(groups->Count(), 1);
    TUserWebGameGroup* stored = groups->GetGroup(0);
    EXPECT_EQ(stored->GroupName(), "我的组");
    EXPECT_EQ(stored->WebGameID(), kServer2);
    EXPECT_EQ(stored->ServerName(), "2服");
    EXPECT_EQ(stored->GameName(), "仙侠传");
    EXPECT_EQ(stored->OpenPassword(), "");
    EXPECT_EQ(frame->lstGroups->GetRootCount(), 1);
    EXPECT_EQ(frame->WorkCopy(), nullptr);
}

TEST_F(GroupWindows, FrameRefusesTheEleventhAccountAndSavesInOrder) {
    const int32_t id = StoreGroup("十个", GroupFrameMaxAccounts, "abcd");
    TfmGroupManager* frame = MakeFrame();
    frame->ShowPage(GroupPageEdit, id);
    EXPECT_EQ(frame->lstHistory->GetRootCount(), GroupFrameMaxAccounts);
    EXPECT_EQ(frame->edtGroupName->Text(), "十个");
    EXPECT_EQ(frame->edtPasswordSet->Text(), "abcd");
    EXPECT_EQ(frame->cbbServers->Text(), "1服");
    frame->edtUser->SetText("eleven");
    frame->edtPassword->SetText("pw");
    frame->btnCheckAddClick();
    EXPECT_FALSE(frame->Checking());
    EXPECT_EQ(fetches, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "添加的帐号不能超过10个，请重试！");
    EXPECT_EQ(boxes[0].Caption, "提示");

    // Saving checks the server first, then the name; a name another group has is refused.
    StoreGroup("别的组", 1);
    boxes.clear();
    frame->cbbServers->SetItemIndex(0);
    frame->btnOKClick();
    frame->cbbServers->SetItemIndex(1);
    frame->edtGroupName->SetText("");
    frame->btnOKClick();
    frame->edtGroupName->SetText("别的组");
    frame->btnOKClick();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].Text, "请选择游戏服务器，然后重试！");
    EXPECT_EQ(boxes[1].Text, "多开组名称不能为空，请设置后重试！");
    EXPECT_EQ(boxes[2].Text, "该多开组名称已经存在，请重新设置！");
    EXPECT_EQ(frame->edtGroupName->Text(), "");
    EXPECT_EQ(frame->Page(), GroupPageEdit);
    EXPECT_EQ(groups->FindGroup(id)->GroupName(), "十个");

    // A new open password from the dialog is saved on page 2.
    frame->OnModifyPassword = [](const std::string& Old, const std::string&, std::string& New) {
        EXPECT_EQ(Old, "abcd");
        New = "wxyz1";
        return true;
    };
    frame->lblModifyPassClick();
    EXPECT_EQ(frame->edtPasswordSet->Text(), "wxyz1");
    frame->edtGroupName->SetText("改名");
    frame->btnOKClick();
    EXPECT_EQ(frame->Page(), GroupPageList);
    EXPECT_EQ(groups->FindGroup(id)->GroupName(), "改名");
    EXPECT_EQ(groups->FindGroup(id)->OpenPassword(), "wxyz1");
}

TEST_F(GroupWindows, DeletingTheLastAccountOnPage2AsksToDeleteTheGroup) {
    const int32_t id = StoreGroup("单个", 1);
    TfmGroupManager* frame = MakeFrame();
    frame->ShowPage(GroupPageEdit, id);
    ASSERT_EQ(frame->lstHistory->GetRootCount(), 1);
    answers = {IDCANCEL};
    frame->DeleteAccount(frame->lstHistory->GetRootNode(0));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "本组必须包含一个账号才可正常运行，\r\n是否清空账号并自动删除本组？");
    EXPECT_NE(groups->FindGroup(id), nullptr);
    EXPECT_EQ(frame->WorkCopy()->ItemCount(), 1);
    answers = {IDOK};
    frame->DeleteAccount(frame->lstHistory->GetRootNode(0));
    EXPECT_EQ(groups->FindGroup(id), nullptr);
    EXPECT_EQ(frame->Page(), GroupPageList);
    EXPECT_EQ(frame->lstGroups->GetRootCount(), 0);

    // With more accounts one just leaves the work copy.
    const int32_t two = StoreGroup("两个", 2);
    frame->ShowPage(GroupPageEdit, two);
    boxes.clear();
    frame->DeleteAccount(frame->lstHistory->GetRootNode(0));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Accounts(frame->WorkCopy()), std::vector<std::string>{"u1"});
    EXPECT_TRUE(frame->lstHistory->GetRootNode(0)->Selected());
    EXPECT_TRUE(frame->Modified());
    EXPECT_EQ(groups->FindGroup(two)->ItemCount(), 2);

    // Leaving with unsaved edits asks; Cancel stays.
    answers = {IDCANCEL};
    frame->btnCancelSetClick();
    EXPECT_EQ(frame->Page(), GroupPageEdit);
    EXPECT_EQ(boxes.back().Text, "离开多开组编辑界面将会丢失未保存的改动，\n\r是否继续？");
    answers = {IDOK};
    frame->btnPageClick();
    EXPECT_EQ(frame->Page(), GroupPageList);
    EXPECT_THROW(frame->ShowPage(GroupPageEdit, 999), std::exception);
}

TEST_F(GroupWindows, GroupNamesAreCutAtTwentyGbkBytes) {
    TfmGroupManager* frame = MakeFrame();
    frame->ShowPage(GroupPageNew, 0);
    EXPECT_EQ(frame->edtGroupName->Text(), "新建多开组");
    struct TCase {
        std::string Typed, Kept;
        bool Tip;
    } cases[] = {
        {Chinese(11), Chinese(10), true},
        {"ab" + Chinese(10), "ab" + Chinese(9), true},
        {"a" + Chinese(10), "a" + Chinese(9), true},
        {"abcdefghij" + Chinese(5), "abcdefghij" + Chinese(5), false},
        {std::string(21, 'x'), std::string(20, 'x'), true},
    };
    for (const TCase& c : cases) {
        tips.clear();
        frame->edtGroupName->SetText(c.Typed);
        EXPECT_EQ(frame->edtGroupName->Text(), c.Kept) << c.Typed;
        EXPECT_EQ(tips,
                  c.Tip ? std::vector<std::string>{"组名称不能超过20个英文字符"} : std::vector<std::string>{})
            << c.Typed;
        if (c.Tip) {
            EXPECT_EQ(frame->edtGroupName->LineEdit()->cursorPosition(),
                      static_cast<int>(Utf8ToUtf16(c.Kept).size()));
        }
    }
    // The add dialog's name field follows the same limit.
    TfrmAddToGroup dialog(form.get(), kServer1, *groups, servers.get());
    tips.clear();
    dialog.edtGroupName->SetText(Chinese(11));
    EXPECT_EQ(dialog.edtGroupName->Text(), Chinese(10));
    EXPECT_EQ(tips.size(), 1u);
}

// --- Group rows ----------------------------------------------------------------------------------

TEST_F(GroupWindows, GroupRowPartsAndWhatTheyRun) {
    const int32_t first = StoreGroup("第一", 1);
    const int32_t second = StoreGroup("第二", 2);
    const int32_t third = StoreGroup("第三", 1);
    TfmGroupManager* frame = MakeFrame();
    frame->ShowPage(GroupPageList, 0);
    TPexTreeList* list = frame->lstGroups;
    ASSERT_EQ(list->GetRootCount(), 3);
    // From the last group to the first.
    EXPECT_EQ(list->GetRootNode(0)->Text(), "第三");
    EXPECT_EQ(list->GetRootNode(2)->Text(), "第一");
    EXPECT_EQ(static_cast<TGroupRowData*>(list->GetRootNode(1)->Data)->Accounts, "u0**,u1**");

    // Without skin images the buttons are GroupButtonFallbackSize square.
    TPexTreeNode* row = list->GetRootNode(1);
    const TRect r = list->GetNodeRect(row, -1);
    const int width = frame->GroupRowWidth();
    struct TCase {
        int X, Y, Part;
    } cases[] = {
        {width - 80, GroupButtonTop, GroupPartDelete},
        {width - 80 + GroupButtonFallbackSize - 1, GroupButtonTop + GroupButtonFallbackSize - 1,
         GroupPartDelete},
        {width - 40 + 1, GroupButtonTop + 1, GroupPartModify},
        {width - GroupStartWidth + 1, GroupStartBottom - GroupButtonFallbackSize, GroupPartStart},
        {width - 1, GroupStartBottom - 1, GroupPartStart},
        {width - 50, GroupButtonTop + 2, kHitRow},
        {10, 40, kHitRow},
        {width - 50, GroupStartBottom + 1, kHitRow},
    };
    for (const TCase& c : cases) {
        int part = kHitNone;
        TPexTreeNode* node = nullptr;
        list->HitTest(r.Left + c.X, r.Top + c.Y, part, node);
        EXPECT_EQ(node, row) << c.X << "," << c.Y;
        EXPECT_EQ(part, c.Part) << c.X << "," << c.Y;
    }

    // Start opens the group; edit shows page 2 for it.
    std::vector<int32_t> opened;
    frame->OnOpenGroup = [&](int32_t ID) { opened.push_back(ID); };
    frame->GroupPartClicked(row, GroupPartStart);
    EXPECT_EQ(opened, std::vector<int32_t>{second});
    frame->GroupPartClicked(list->GetRootNode(1), GroupPartModify);
    EXPECT_EQ(frame->Page(), GroupPageEdit);
    EXPECT_EQ(frame->EditID(), second);
    frame->ShowPage(GroupPageList, 0);

    // Delete asks; Cancel keeps, OK deletes and selects the row that followed.
    answers = {IDCANCEL};
    frame->GroupPartClicked(list->GetRootNode(1), GroupPartDelete);
    EXPECT_EQ(boxes.back().Text, "是否确定要删除多开组“第二”？");
    EXPECT_EQ(groups->Count(), 3);
    answers = {IDOK};
    frame->GroupPartClicked(list->GetRootNode(1), GroupPartDelete);
    EXPECT_EQ(groups->FindGroup(second), nullptr);
    ASSERT_EQ(list->GetRootCount(), 2);
    EXPECT_TRUE(list->GetRootNode(1)->Selected());
    EXPECT_EQ(static_cast<TGroupRowData*>(list->GetRootNode(1)->Data)->GroupID, first);
    EXPECT_EQ(static_cast<TGroupRowData*>(list->GetRootNode(0)->Data)->GroupID, third);
}

// --- The add dialog ---------------------------------------------------------------------------

TEST_F(GroupWindows, AddDialogCreatesAndAddsBeyondTenAccounts) {
    Account("alice", "secret", 1234);
    Account("zero", "pw", 0);
    {
        // No group of the server: create mode only.
        TfrmAddToGroup dialog(form.get(), kServer1, *groups, servers.get());
        EXPECT_FALSE(dialog.rbAdd->Enabled());
        EXPECT_TRUE(dialog.rbCreate->Checked());
        EXPECT_FALSE(dialog.edtGroupPassWord->Visible());
        dialog.edtGroupName->SetText("新组");
        dialog.edtUserName->SetText("alice");
        dialog.edtPassWord->SetText("secret");
        dialog.btnOKClick();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, "创建多开组成功！");
        EXPECT_EQ(boxes[0].Caption, "Lodra游戏盒");
        EXPECT_EQ(dialog.ModalResult(), mrOk);
    }
    ASSERT_EQ(groups->Count(), 1);
    TUserWebGameGroup* created = groups->GetGroup(0);
    EXPECT_EQ(created->GroupName(), "新组");
    EXPECT_EQ(created->WebGameID(), kServer1);
    EXPECT_EQ(created->ServerName(), "1服");
    EXPECT_EQ(Accounts(created), std::vector<std::string>{"alice"});

    // An existing group of ten accounts takes an eleventh here.
    const int32_t ten = StoreGroup("十个", GroupFrameMaxAccounts, "abcd");
    boxes.clear();
    {
        TfrmAddToGroup dialog(form.get(), kServer1, *groups, servers.get());
        ASSERT_TRUE(dialog.rbAdd->Checked());
        dialog.cbbGroups->SetItemIndex(1);
        ASSERT_EQ(dialog.cbbGroups->Text(), "十个");
        dialog.edtUserName->SetText("eleven");
        dialog.edtPassWord->SetText("pw");
        // A wrong security password changes nothing and asks nobody.
        dialog.edtGroupPassWord->SetText("ABCD");
        dialog.btnOKClick();
        EXPECT_EQ(fetches, 1);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, "安全密码输入错误，请重新输入。");
        EXPECT_EQ(dialog.edtGroupPassWord->Text(), "");
        EXPECT_EQ(groups->FindGroup(ten)->ItemCount(), GroupFrameMaxAccounts);
        dialog.edtGroupPassWord->SetText("abcd");
        dialog.btnOKClick();
        EXPECT_EQ(boxes.back().Text, "添加到多开组成功！");
    }
    EXPECT_EQ(groups->FindGroup(ten)->ItemCount(), GroupFrameMaxAccounts + 1);
    EXPECT_EQ(Accounts(groups->FindGroup(ten)).back(), "eleven");

    // An account the server answers with user id 0 is not taken.
    boxes.clear();
    {
        TfrmAddToGroup dialog(form.get(), kServer1, *groups, servers.get());
        dialog.cbbGroups->SetItemIndex(0);
        dialog.edtUserName->SetText("zero");
        dialog.edtPassWord->SetText("pw");
        dialog.btnOKClick();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, "用户名或密码错误！请重新输入。");
        EXPECT_EQ(dialog.edtPassWord->Text(), "");
        EXPECT_EQ(dialog.ModalResult(), mrNone);
    }
    EXPECT_EQ(Accounts(groups->GetGroup(0)), std::vector<std::string>{"alice"});
}

TEST_F(GroupWindows, AddDialogGivesUpAfterFifteenSeconds) {
    TFakeClock clock((uint64_t{1} << 32) - 5000); // the wait spans the tick count's wrap
    SetTickClock(&clock);
    Sim().Control(std::string("/__sim/set?path=") + kHandlerPath + "&mode=trickle&chunk=1&interval=3000");
    {
        TfrmAddToGroup dialog(form.get(), kServer1, *groups, servers.get());
        dialog.edtGroupName->SetText("慢组");
        dialog.edtUserName->SetText("slow");
        dialog.edtPassWord->SetText("pw");
        // 14.999 s on the clock keep waiting; the 15th second ends it.
        QTimer::singleShot(30, [&] { clock.Advance(AddToGroupCheckTimeoutMs - 1); });
        QTimer::singleShot(80, [&] {
            EXPECT_TRUE(dialog.Waiting());
            clock.Advance(1);
        });
        dialog.btnOKClick();
        EXPECT_FALSE(dialog.Waiting());
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].Text, "用户名或密码错误！请重新输入。");
        EXPECT_EQ(dialog.RequestNo(), 1);
    }
    SetTickClock(nullptr);
    EXPECT_EQ(groups->Count(), 0);
}

// Answers handed back by hand, in any order, to see which request they meet.
TEST_F(GroupWindows, LateAnswersAreDroppedAndAClosedDialogStopsWaiting) {
    std::vector<TCheckUserDone> pending;
    SetCheckUserFetch([&](const std::string&, TCheckUserDone Done) { pending.push_back(std::move(Done)); });
    const std::string alice = R"({"Code": 0, "username": "alice", "varloid": 1234})";
    TFakeClock clock(1000);
    SetTickClock(&clock);
    {
        TfrmAddToGroup dialog(form.get(), kServer1, *groups, servers.get());
        dialog.edtGroupName->SetText("迟到");
        dialog.edtUserName->SetText("alice");
        dialog.edtPassWord->SetText("pw");
        QTimer::singleShot(10, [&] { clock.Advance(AddToGroupCheckTimeoutMs); });
        dialog.btnOKClick();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(boxes.size(), 1u);
        // The first request's answer comes during the second check of the same
        // name: it would verify it, but it is not the second's.
        dialog.edtPassWord->SetText("pw");
        QTimer::singleShot(10, [&] { pending[0](true, alice); });
        QTimer::singleShot(30, [&] {
            EXPECT_TRUE(dialog.Waiting());
            pending[1](true, R"({"Code": 0, "username": "someone", "varloid": 5})");
        });
        dialog.btnOKClick();
        EXPECT_EQ(dialog.RequestNo(), 2);
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[1].Text, "用户名或密码错误！请重新输入。");
        EXPECT_EQ(groups->Count(), 0);

        // Closed while it waits: the wait ends, nothing is shown or stored.
        dialog.edtPassWord->SetText("pw");
        QTimer::singleShot(10, [&] { dialog.SetModalResult(mrCancel); });
        dialog.btnOKClick();
        EXPECT_FALSE(dialog.Waiting());
        EXPECT_EQ(boxes.size(), 2u);
        ASSERT_EQ(pending.size(), 3u);
        pending[2](true, alice);
        EXPECT_EQ(groups->Count(), 0);
    }
    SetTickClock(nullptr);

    // The frame drops an answer to a check of a page it has left.
    TfmGroupManager* frame = MakeFrame();
    frame->ShowPage(GroupPageNew, 0);
    frame->edtUser->SetText("alice");
    frame->edtPassword->SetText("pw");
    frame->btnCheckAddClick();
    ASSERT_TRUE(frame->Checking());
    frame->ShowPage(GroupPageNew, 0);
    EXPECT_FALSE(frame->Checking());
    pending.back()(true, alice);
    EXPECT_EQ(frame->WorkCopy()->ItemCount(), 0);
    EXPECT_EQ(frame->lstHistory->GetRootCount(), 0);
}

// --- Password dialogs ---------------------------------------------------------------------------

TEST_F(GroupWindows, ModifyPasswordRules) {
    for (char16_t key : {u'0', u'9', u'a', u'z', u'A', u'Z', u'\b'})
        EXPECT_TRUE(TfrmModifyPassword::IsPasswordKey(key));
    for (char16_t key : {u' ', u'-', u'_', u'\r', u'组', u'@'})
        EXPECT_FALSE(TfrmModifyPassword::IsPasswordKey(key));

    TfrmModifyPassword dialog(form.get());
    std::vector<std::string> changed;
    dialog.OnPasswordChanged = [&](TObject*, const std::string& Value) { changed.push_back(Value); };
    dialog.Start("", "无密码组");
    EXPECT_FALSE(dialog.edtOld->Enabled());
    EXPECT_FALSE(dialog.btnOK->Enabled());
    EXPECT_FALSE(dialog.btnStatus->Visible());
    EXPECT_EQ(dialog.lblGroup->Caption(), "当前多开组为：无密码组");
    struct TCase {
        const char *New1, *New2;
        bool Valid;
    } cases[] = {
        {"abc", "abc", false}, {"abcd", "abce", false}, {"abcd", "ABCD", false}, {"abcd", "abcd", true}};
    for (const TCase& c : cases) {
        dialog.edtNew1->SetText(c.New1);
        dialog.edtNew2->SetText(c.New2);
        EXPECT_EQ(dialog.btnOK->Enabled(), c.Valid) << c.New1 << "/" << c.New2;
        EXPECT_TRUE(dialog.btnStatus->Visible());
        EXPECT_EQ(dialog.btnStatus->ImageIndex(), c.Valid ? 0 : 1);
    }
    dialog.btnOKClick();
    EXPECT_EQ(changed, std::vector<std::string>{"abcd"});
    EXPECT_TRUE(dialog.pnlTip->Visible());
    EXPECT_EQ(dialog.lbltip->Caption(), "多开组 “无密码组” 密码修改成功！");
    EXPECT_TRUE(dialog.btnClose->Visible());
    EXPECT_FALSE(dialog.btnReset->Visible());

    // A wrong old password: the tip, then "返回重设" gives empty fields again.
    dialog.Start("Old1", "组");
    EXPECT_TRUE(dialog.edtOld->Enabled());
    dialog.edtOld->SetText("old1");
    dialog.edtNew1->SetText("wxyz");
    dialog.edtNew2->SetText("wxyz");
    dialog.btnOKClick();
    EXPECT_EQ(dialog.lbltip->Caption(), "当前密码不正确！");
    EXPECT_TRUE(dialog.btnReset->Visible());
    EXPECT_TRUE(dialog.btnQuit->Visible());
    EXPECT_FALSE(dialog.btnClose->Visible());
    EXPECT_EQ(changed.size(), 1u);
    dialog.btnResetClick();
    EXPECT_TRUE(dialog.pnlSet->Visible());
    EXPECT_EQ(dialog.edtOld->Text(), "");
    EXPECT_EQ(dialog.edtNew1->Text(), "");
    EXPECT_FALSE(dialog.btnOK->Enabled());
}

TEST_F(GroupWindows, InputPasswordIsExactAndStaysOnAMistake) {
    TfrmInputPassword dialog(form.get(), "保护组", "Secret", "多开组密码验证");
    EXPECT_EQ(dialog.Caption(), "多开组密码验证");
    EXPECT_EQ(dialog.lblTitle->Caption(), "请输入“保护组” 启动密码");
    dialog.edtPassword->SetText("secret");
    dialog.btnOKClick();
    EXPECT_EQ(dialog.ModalResult(), mrNone);
    EXPECT_TRUE(dialog.lblWrong->Visible());
    EXPECT_TRUE(dialog.lblRetry->Visible());
    EXPECT_FALSE(dialog.lblTitle->Visible());
    EXPECT_EQ(dialog.edtPassword->Text(), "");
    dialog.edtPassword->SetText("Secret");
    dialog.btnOKClick();
    EXPECT_EQ(dialog.ModalResult(), GroupPasswordRight);
    TfrmInputPassword other(form.get(), "保护组", "", "多开组密码验证");
    other.btnCancelClick();
    EXPECT_EQ(other.ModalResult(), GroupPasswordCancelled);
}

// --- The favourites and groups window -------------------------------------------------------------

TEST_F(GroupWindows, WindowAsksBeforeHalfEnteredGroupIsLost) {
    ShowGroupManager(12345); // no such group: the list page
    TFrmFavorManager* window = FavoritesWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->IsGroupTabShown());
    TfmGroupManager* frame = window->GetGroupFrame();
    EXPECT_EQ(frame->Page(), GroupPageList);
    EXPECT_TRUE(frame->Visible());

    frame->btnPageClick();
    ASSERT_EQ(frame->Page(), GroupPageNew);
    char16_t key = u'x';
    frame->edtGroupName->OnKeyPress(frame->edtGroupName, key);
    ASSERT_TRUE(frame->Modified());

    // Another tab and closing both ask; Cancel keeps everything.
    answers = {IDCANCEL, IDCANCEL};
    window->SelectTab(FavorTabFavorites);
    EXPECT_EQ(window->TabIndex(), FavorTabGroups);
    window->Close();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].Text, "离开多开组编辑界面将会丢失未保存的改动，\n\r是否继续？");
    EXPECT_EQ(boxes[1].Caption, "提示");
    EXPECT_EQ(FavoritesWindow(), window);
    EXPECT_EQ(frame->Page(), GroupPageNew);
    EXPECT_TRUE(frame->Modified());

    // The server buttons follow the busy state of a favourites request.
    EnableServerButtons(false);
    EXPECT_FALSE(window->GetFavoritesFrame()->btnDown->Enabled());
    EnableServerButtons(true);
    EXPECT_TRUE(window->GetFavoritesFrame()->btnUpLoad->Enabled());

    answers = {IDOK};
    window->Close();
    ASSERT_TRUE(VclTest::QtLoopUntil([] { return FavoritesWindow() == nullptr; }));
    EnableServerButtons(false); // no window: nothing
}

} // namespace
