// Multi-open groups and their file "NBGroup.bin", and the web-game server
// list "WebGames.xml" with its once-a-day refresh.
#include "UserWebGameGroupManager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Text.h"
#include "QXMD5.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "uGlobalFunc.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr const char* kGuid = "{6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8}";

std::string Md5(const std::string& Bytes) {
    TMD5Digest d;
    MD5String(Bytes, d);
    return MD5DigestToStr(d);
}

// A group file made from the layout: digest of (8-bit JSON + identity) in
// hexadecimal, then the DES text of the JSON, upper-case hexadecimal.
std::string GroupFileFor(const std::string& Utf8Json, const std::string& Identity, bool UpperDigest) {
    const std::string text = Platform::Utf8ToGbk(Utf8Json);
    std::string digest = Md5(text + Identity);
    if (UpperDigest) digest = Platform::UpperCase(digest);
    return digest + EncryptStrDES(text, GetTextEncryptionIV(), GetTextEncryptionKey());
}

class GroupFile : public ::testing::Test {
protected:
    std::string File() const { return Dir / GroupFileName; }
    std::unique_ptr<TUserWebGameGroupManager> Open(const std::string& Identity = kGuid) {
        return std::make_unique<TUserWebGameGroupManager>(File(), Identity);
    }
    static void AddAccounts(TUserWebGameGroupManager& M, const std::string& Name,
                            const std::vector<std::pair<std::string, std::string>>& Accounts) {
        TUserWebGameGroup g(gtAccounts);
        ASSERT_TRUE(g.SetGroupName(Name));
        g.SetGameID(7);
        g.SetWebGameID(9000000001LL);
        g.SetGameName(" 神仙道 ");
        g.SetServerName(" 双线1服 ");
        int32_t id = 100;
        for (const auto& [user, password] : Accounts)
            ASSERT_GE(g.AddAccount(user, password, id++), 0);
        M.AddGroup(g);
    }

    testsupport::TempDir Dir;
};

TEST_F(GroupFile, SavedGroupsComeBackInOrderWithTrimmedNamesAndPasswordsAsTyped) {
    {
        auto m = Open();
        int changes = 0;
        m->OnChange = [&](TUserWebGameGroupManager*) { ++changes; };
        AddAccounts(*m, "  第一组  ", {{" alice ", " pw 1 "}, {"张三", "密码"}});
        AddAccounts(*m, "second", {{"bob", "x"}});
        EXPECT_EQ(changes, 2);
    }
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = ReadAll(File());
    EXPECT_EQ(content.substr(0, 32), Platform::UpperCase(content.substr(0, 32)));

    auto m = Open();
    ASSERT_EQ(m->Count(), 2);
    TUserWebGameGroup* first = m->GetGroup(0);
    TUserWebGameGroup* second = m->GetGroup(1);
    EXPECT_EQ(first->GroupID(), 1);
    EXPECT_EQ(second->GroupID(), 2);
    EXPECT_EQ(first->GroupName(), "第一组");
    EXPECT_EQ(first->GameName(), "神仙道");
    EXPECT_EQ(first->ServerName(), "双线1服");
    EXPECT_EQ(first->WebGameID(), 9000000001LL);
    ASSERT_EQ(first->ItemCount(), 2);
    EXPECT_EQ(first->GetItem(0)->UserName, "alice");
    EXPECT_EQ(first->GetItem(0)->Password, " pw 1 ");
    EXPECT_EQ(first->GetItem(0)->UserID, 100);
    EXPECT_EQ(first->GetItem(1)->UserName, "张三");
    EXPECT_EQ(first->GetItem(1)->Password, "密码");
    EXPECT_EQ(second->GroupName(), "second");
    EXPECT_EQ(m->FindGroupByName(" SECOND "), second);
    EXPECT_EQ(m->FindGroup(2), second);
    EXPECT_FALSE(m->GetGroup(2));
}

// A file written from the layout: the digest may be lower case, keys may be
// missing, a group without items is dropped, a type 2 group reads servers.
TEST_F(GroupFile, FileOfTheLayoutLoadsAndEmptyGroupsDisappear) {
    const std::string json =
        R"j({"gc":3,)j"
        R"j("gi0":{"gt":1,"gn":"新建多开组(3)","gpw":"abc","ggn":"G","gsn":"S","gigi":5,"gwgi":77,"ic":0},)j"
        R"j("gi1":{"gt":1,"gn":"新建多开组","ic":1,"ii0":{"iun":"u","iupw":"p"}},)j"
        R"j("gi2":{"gt":2,"gn":"servers","ic":2,"ii0":{"iigi":5,"ign":"G","isn":"S1","iwgi":901},)j"
        R"j("ii1":{"iigi":5,"ign":"G","isn":"zero"}}})j";
    WriteAll(File(), GroupFileFor(json, kGuid, false));
    auto m = Open();
    ASSERT_EQ(m->Count(), 2);
    EXPECT_EQ(m->GetGroup(0)->GroupName(), "新建多开组");
    EXPECT_EQ(m->GetGroup(0)->GetItem(0)->UserID, 0) << "a missing key reads as 0";
    EXPECT_EQ(m->GetGroup(0)->GroupID(), 1);
    TUserWebGameGroup* servers = m->GetGroup(1);
    EXPECT_EQ(servers->GroupType(), gtServers);
    ASSERT_EQ(servers->ItemCount(), 1) << "a server item without WebGameID is not added";
    EXPECT_EQ(servers->GetItem(0)->WebGameID, 901);
    EXPECT_EQ(servers->GetItem(0)->ServerName, "S1");
    // The dropped group's name still counted for nothing: only loaded names do.
    EXPECT_EQ(m->GetNewGroupName(), "新建多开组(1)");
}

TEST_F(GroupFile, ForeignTamperedOrShortFilesGiveNoGroupsAndStayAsTheyAre) {
    {
        auto m = Open();
        AddAccounts(*m, "g", {{"a", "b"}});
    }
    const std::string good = ReadAll(File());
    EXPECT_EQ(Open("{00000000-0000-4000-8000-000000000000}")->Count(), 0) << "another installation";
    EXPECT_EQ(ReadAll(File()), good);

    std::string tampered = good;
    tampered[40] = tampered[40] == 'A' ? 'B' : 'A';
    WriteAll(File(), tampered);
    EXPECT_EQ(Open()->Count(), 0) << "one changed byte of the cipher text";
    EXPECT_EQ(ReadAll(File()), tampered);

    for (const std::string& bad : {good.substr(0, 32), std::string("xyz"), good.substr(0, 32) + "ZZ"}) {
        WriteAll(File(), bad);
        EXPECT_EQ(Open()->Count(), 0) << bad.size();
    }
    WriteAll(File(), good);
    EXPECT_EQ(Open()->Count(), 1);
}

TEST_F(GroupFile, FailedSaveRaisesAndKeepsTheOldFile) {
    auto m = Open();
    AddAccounts(*m, "kept", {{"a", "b"}});
    const std::string old = ReadAll(File());

    TUserWebGameGroup g(gtAccounts);
    g.SetGroupName("lost");
    g.AddAccount("c", "d", 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool raised = false;
    try {
        m->AddGroup(g);
    } catch (const std::exception&) {
        raised = true;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(raised);
    EXPECT_EQ(ReadAll(File()), old);
    std::vector<std::string> strays;
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
        if (e.path().filename() != GroupFileName) strays.push_back(e.path().filename());
    EXPECT_TRUE(strays.empty());
}

TEST_F(GroupFile, TextsTheCodePageLacksAreRefusedAtEntry) {
    TUserWebGameGroup g(gtAccounts);
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_EQ(g.AddAccount("user" + emoji, "pw", 1), -1);
    EXPECT_EQ(g.AddAccount("user", "pw" + emoji, 1), -1);
    EXPECT_EQ(g.AddAccount("   ", "pw", 1), -1);
    EXPECT_EQ(g.AddAccount("user", "pw", 1), 0);
    EXPECT_EQ(g.UpdateAccount("USER", "new" + emoji, 2), -1);
    EXPECT_EQ(g.GetItem(0)->Password, "pw");
    EXPECT_FALSE(g.SetGroupName("组" + emoji));
    EXPECT_FALSE(g.SetOpenPassword("\xFF"));
    EXPECT_TRUE(g.SetGroupName(" 组 "));
    EXPECT_EQ(g.GroupName(), "组");
    EXPECT_TRUE(IsGroupTextStorable("漢字 and ?"));
}

TEST_F(GroupFile, AccountsAreFoundByNameAndGroupsCopied) {
    TUserWebGameGroup g(gtAccounts);
    g.AddAccount("Alice", "1", 5);
    g.AddServer(3, "G", "S", 42);
    g.AddAccount("bob", "2", 6);
    EXPECT_EQ(g.AddServer(3, "G", "S", 0), -1);
    EXPECT_EQ(g.IndexOfAccount(" alice "), 0);
    EXPECT_EQ(g.UpdateAccount("BOB", "3", 7), 2);
    EXPECT_EQ(g.GetItem(2)->Password, "3");
    EXPECT_EQ(g.DeleteAccount("alice"), 0);
    EXPECT_EQ(g.IndexOfAccount("alice"), -1);
    EXPECT_FALSE(g.GetItem(5));

    TUserWebGameGroup copy(gtServers);
    copy.SetGroupID(9);
    g.SetGroupID(4);
    copy.Assign(g, true);
    EXPECT_EQ(copy.GroupID(), 9);
    EXPECT_EQ(copy.GroupType(), gtAccounts);
    EXPECT_EQ(copy.ItemCount(), 2);
    copy.Assign(g, false);
    EXPECT_EQ(copy.GroupID(), 4);
}

TEST_F(GroupFile, NewNamesCountPastTheDefaultNamesTaken) {
    auto m = Open();
    EXPECT_EQ(m->GetNewGroupName(), "新建多开组");
    AddAccounts(*m, "新建多开组", {{"a", "b"}});
    EXPECT_EQ(m->GetNewGroupName(), "新建多开组(1)");
    AddAccounts(*m, "新建多开组(2)", {{"a", "b"}});
    EXPECT_EQ(m->GetNewGroupName(), "新建多开组(3)");
    for (const char* other : {"新建多开组(x)", "新建多开组-1", "另一组(9)"})
        m->NoteGroupName(other);
    EXPECT_EQ(m->GetNewGroupName(), "新建多开组(3)");
    m->NoteGroupName("新建多开组7");
    EXPECT_EQ(m->GetNewGroupName(), "新建多开组(8)");

    const int32_t id = m->GetGroup(0)->GroupID();
    TUserWebGameGroup changed(gtAccounts);
    changed.Assign(*m->GetGroup(0), false);
    changed.SetGroupName("renamed");
    EXPECT_EQ(m->UpdateGroup(changed), 0);
    EXPECT_EQ(m->DeleteGroup(id), 0);
    EXPECT_EQ(m->DeleteGroup(id), -1);
    auto again = Open();
    ASSERT_EQ(again->Count(), 1);
    EXPECT_EQ(again->GetGroup(0)->GroupName(), "新建多开组(2)");
}

// --- The server list ---------------------------------------------------------------

class ServerList : public ::testing::Test {
protected:
    std::string File() const { return Dir / ServerListFileName; }
    std::unique_ptr<TServerMsgManager> Make() {
        return std::make_unique<TServerMsgManager>(
            File(), "http://api.test",
            [this](const std::string& Url, const std::string& FileName, std::function<void(bool)> Done) {
                Requests.push_back(Url);
                EXPECT_EQ(FileName, File());
                Pending = std::move(Done);
            },
            [this] { return Today; });
    }
    void WriteList(const std::string& Stamp) {
        WriteAll(File(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Games updatetime=\"" + Stamp +
                             "\" version=\"v 7\"><Game id=\"12\" caption=\"神仙道\">"
                             "<Server gameid=\"9000000001\" caption=\"双线1服\"/>"
                             "<Server gameid=\"9000000002\" caption=\"双线2服\"/></Game>"
                             "<Game id=\"0\" caption=\"skipped\"/><Game caption=\"no id\"/></Games>");
    }

    testsupport::TempDir Dir;
    Platform::TDateTime Today = Platform::EncodeDateTime(2024, 3, 5, 9, 0, 0, 0);
    std::vector<std::string> Requests;
    std::function<void(bool)> Pending;
};

TEST_F(ServerList, StampedTodayAsksNothing) {
    WriteList("2024-3-5");
    auto m = Make();
    EXPECT_TRUE(m->Load(true));
    EXPECT_TRUE(Requests.empty());
    ASSERT_EQ(m->Count(), 1);
    int32_t game = 0;
    std::string caption, server;
    EXPECT_TRUE(m->FindWebGameServer(9000000002LL, game, caption, server));
    EXPECT_EQ(game, 12);
    EXPECT_EQ(caption, "神仙道");
    EXPECT_EQ(server, "双线2服");
    EXPECT_FALSE(m->FindWebGameServer(5, game, caption, server));
    EXPECT_EQ(game, -1);
    EXPECT_TRUE(caption.empty() && server.empty());
}

TEST_F(ServerList, StampedYesterdayAsksOncePerRunAndReadsTheAnswer) {
    WriteList("2024-3-4");
    auto m = Make();
    int loaded = 0, cleared = 0;
    EXPECT_TRUE(m->Load(true));
    m->OnLoaded = [&](TServerMsgManager*) { ++loaded; };
    m->OnClear = [&](TServerMsgManager*) { ++cleared; };
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0],
              "http://api.test/api/game/Handler.ashx?fun=GetGameList&version=v%207&clientver=1201");
    EXPECT_NE(ReadAll(File()).find("updatetime=\"2024-3-5\""), std::string::npos)
        << "stamped before the answer";

    // The answer replaces the file and is read at once.
    WriteAll(File(), "<Games updatetime=\"2024-3-1\" version=\"8\"><Game id=\"13\" caption=\"新\">"
                     "<Server gameid=\"77\" caption=\"一服\"/></Game></Games>");
    Pending(true);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(cleared, 1);
    ASSERT_EQ(m->Count(), 1);
    EXPECT_EQ(m->GetItem(0)->GameID, 13);
    EXPECT_FALSE(m->LastDownloadFailed());

    // A later load in the same run, or the next day, asks no more in this run.
    Today += 1;
    EXPECT_TRUE(m->Load(true));
    EXPECT_EQ(Requests.size(), 1u);
}

TEST_F(ServerList, MissingFileAsksAndAFailureIsRemembered) {
    auto m = Make();
    EXPECT_FALSE(m->Load(true));
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_NE(Requests[0].find("version=0&"), std::string::npos);
    Pending(false);
    EXPECT_TRUE(m->LastDownloadFailed());
    EXPECT_FALSE(m->Load(false)) << "loaded once: the count answers";
    EXPECT_EQ(Requests.size(), 1u);

    // An answer that comes after the manager went reaches nothing.
    auto late = Make();
    late->Load(true);
    auto done = Pending;
    late.reset();
    done(true);
}

} // namespace
