// The payload forms of the copied-data messages the client handles: game ids
// of at least 8 bytes, flags of at least 1 byte, texts up to their first zero
// character or their end, JSON objects for the web sign-in; and who may send
// what (the judgement itself is tested against real processes in
// uCopyDataMessages_integration_test).
#include "GameRoadFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Platform/Base/Text.h"
#include "uCopyDataMessages.h"
#include "uGameManager.h"
#include "uGlobalFunc.h"
#include "uOptions.h"
#include "uQXLog.h"

using namespace Platform;
using namespace gameroadtest;

namespace {

const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation);

bool LogHas(const std::string& Part) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text.find(Part) != std::string::npos) return true;
    return false;
}

std::string Id8(uint64_t Id) {
    std::string bytes(8, '\0');
    for (size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(Id >> (8 * i));
    return bytes;
}

class CopyDataPayloads : public GameRoadTest {
protected:
    void SetUp() override {
        GameRoadTest::SetUp();
        m_ = GlobalManager();
        TGameRoadParts& parts = m_->GameRoadParts();
        parts.AddToFavorites = [this](int64_t Id) { favorites_.push_back(Id); };
        parts.OnWebLogin = [this](int32_t Uid, const std::string& Name, const std::string& Token) {
            logins_.emplace_back(Uid, Name, Token);
        };
        parts.OpenFromArguments = [this](const std::string& Text, bool) { opened_.push_back(Text); };
        parts.HandlePageGameCall = [this](const std::string& Text) { calls_.push_back(Text); };
        // A window of the player stands behind every message of the player here.
        player_ = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    }
    void TearDown() override {
        DeallocateHWnd(player_);
        GameRoadTest::TearDown();
    }
    void Handle(uintptr_t Code, const std::string& Data, TCopyDataSender Sender = TCopyDataSender::Player,
                bool WithWindow = true) {
        TCopyDataMessage message;
        message.Code = Code;
        message.Data = Data;
        message.Sender = Sender;
        message.SenderWindow = WithWindow ? player_ : 0;
        message.SenderPid = getpid();
        HandleCopyData(*m_, message);
    }

    TGlobalManager* m_ = nullptr;
    HWND player_ = 0;
    std::vector<int64_t> favorites_;
    std::vector<std::tuple<int32_t, std::string, std::string>> logins_;
    std::vector<std::string> opened_;
    std::vector<std::string> calls_;
};

TEST_F(CopyDataPayloads, GameIdsNeedEightBytes) {
    // Little-endian, signed 64 bits; bytes beyond the eighth are ignored.
    const struct {
        std::string Data;
        std::vector<int64_t> Added;
    } cases[] = {
        {"", {}},
        {Id8(7).substr(0, 7), {}},
        {Id8(4294967298ull), {4294967298ll}},
        {Id8(5) + "tail", {5}},
        {Id8(0xFFFFFFFFFFFFFFFFull), {-1}},
    };
    for (const auto& c : cases) {
        favorites_.clear();
        Handle(cdAddFavorite, c.Data);
        EXPECT_EQ(favorites_, c.Added) << StrToHex(c.Data);
    }
    Handle(cdPlayGame, Id8(61001).substr(0, 7));
    EXPECT_FALSE(LogHas("no description of game 61001")) << "a short id plays nothing";
    Handle(cdPlayGame, Id8(61001));
    EXPECT_TRUE(LogHas("no description of game 61001")) << "a whole id is played (no API host here)";
}

// 405 can only turn the client's close-tabs prompt off.
TEST_F(CopyDataPayloads, TheCloseTabsFlagOnlyTurnsThePromptOff) {
    bool& tip = m_->GetOptions()->General().CloseTabTip;
    ASSERT_TRUE(tip);
    const struct {
        std::string Data;
        bool After;
    } steps[] = {
        {"", true},     // no flag: dropped
        {"\x01", true}, // the player's prompt is on: ours stays
        {"\x02", true}, // any value but 0 is on
        {std::string(1, '\0'), false},
        {"\x01", false}, // turned off for good
    };
    for (const auto& s : steps) {
        Handle(cdSetCloseTabTip, s.Data);
        EXPECT_EQ(tip, s.After) << StrToHex(s.Data);
    }
}

TEST_F(CopyDataPayloads, WebSignInsComeAsJsonObjects) {
    const struct {
        std::string Data;
        bool Called;
        int32_t Uid;
        std::string Name;
    } cases[] = {
        {Utf8ToUtf16LEBytes(R"({"uid":5,"uname":"小明","token":"tok-secret-1"})", true), true, 5, "小明"},
        {Utf8ToUtf16LEBytes(R"({"uid":"6","uname":"b","token":"tok-secret-2"})"), true, 6,
         "b"}, // no zero at the end
        {Utf8ToUtf16LEBytes(R"({"uid":7})") + std::string(2, '\0') + Utf8ToUtf16LEBytes("garbage"), true, 7,
         ""},
        {Utf8ToUtf16LEBytes("[5]", true), false, 0, ""},
        {Utf8ToUtf16LEBytes("not json", true), false, 0, ""},
        {Utf8ToUtf16LEBytes(R"({"uid":99999999999})", true), false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        logins_.clear();
        Handle(cdWebLogin, c.Data);
        ASSERT_EQ(logins_.size(), c.Called ? 1u : 0u) << CopyDataText(c.Data);
        if (!c.Called) continue;
        EXPECT_EQ(std::get<0>(logins_[0]), c.Uid);
        EXPECT_EQ(std::get<1>(logins_[0]), c.Name);
    }
    EXPECT_FALSE(LogHas("tok-secret")) << "tokens are not logged";
}

// 10 only from the client program, 701 only from the bridge's handler; an
// empty text only brings the window forward. 401 to 405 need the player and its window.
TEST_F(CopyDataPayloads, WhoMaySendWhat) {
    const std::string text = Utf8ToUtf16LEBytes("id:123|name:x", true);
    Handle(cdCommandLine, text, TCopyDataSender::Client, false);
    Handle(cdCommandLine, std::string(), TCopyDataSender::Client, false);
    Handle(cdCommandLine, text, TCopyDataSender::Other, false);
    Handle(cdCommandLine, text, TCopyDataSender::Player);
    EXPECT_EQ(opened_, std::vector<std::string>{"id:123|name:x"});

    const std::string call = Utf8ToUtf16LEBytes(R"({"gameid":1001})", true);
    // 701 counts only from the bridge's scheme handler of our program folder,
    // which this test program is not.
    Handle(cdGameCall, call, TCopyDataSender::Other, false);
    Handle(cdGameCall, Utf8ToUtf16LEBytes(R"({"id":1001})", true), TCopyDataSender::Client, false);
    EXPECT_TRUE(calls_.empty());

    favorites_.clear();
    Handle(cdAddFavorite, Id8(9), TCopyDataSender::Player, false);
    Handle(cdAddFavorite, Id8(9), TCopyDataSender::Client);
    Handle(cdAddFavorite, Id8(9), TCopyDataSender::Other);
    EXPECT_TRUE(favorites_.empty());
    Handle(cdAddFavorite, Id8(9));
    EXPECT_EQ(favorites_, std::vector<int64_t>{9});

    // Codes outside the table change nothing.
    for (uintptr_t code : {0u, 11u, 300u, 307u, 400u, 406u, 505u, 700u, 702u})
        Handle(code, Id8(9));
    EXPECT_EQ(favorites_.size(), 1u);
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(calls_.empty());
}

} // namespace
