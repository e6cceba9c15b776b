// The share library: folder relations and the share filter, scanning a tree
// of folders into the database, digests and the rules that follow them, the
// report batches and their budget in the bytes sent, the answers, and the
// batches whose answer never comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXMD5.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uQXCriticalSection.h"
#include "uQXDbMgr.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uShareLibrary.h"

namespace fs = std::filesystem;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("sharelib-test");

void WriteFile(const std::string& Path, const std::string& Data) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Data;
}

THashServerSlot Slot(uint32_t IP, uint16_t Port) {
    THashServerSlot slot;
    slot.IP = IP;
    slot.Port = Port;
    return slot;
}

TMD5Digest DigestOf(const std::string& Data) {
    TMD5Digest d;
    MD5String(Data, d);
    return d;
}

// The answer (command 38) to the batch of a sent report, with one owner count per file.
std::vector<uint8_t> AnswerTo(const std::vector<uint8_t>& Report, int32_t OwnerCount) {
    std::vector<uint8_t> answer = {38, 0, Report[6], Report[7], Report[8], Report[9]};
    for (int i = 0; i < Report[15]; ++i)
        for (int b = 0; b < 4; ++b)
            answer.push_back(uint8_t(uint32_t(OwnerCount) >> (8 * b)));
    return answer;
}

TEST(ShareRulesTest, FolderRelationsArePrefixesAtSeparators) {
    using namespace ShareRules;
    struct Case {
        const char *A, *B;
        bool Related;
    } cases[] = {
        {"/games/a/", "/games/a/b/", true},    {"/games/a/b/", "/games/a/", true},
        {"/games/a/", "/games/ab/", false},    {"/games/a/", "/games/a/", true},
        {"/games/a/", "/games/b/", false},     {"/Games/a/", "/games/a/b/", false},
        {"/games/abc/", "/games/ab/c/", false}, {"/", "/games/", true},
    };
    for (const Case& c : cases) {
        const std::string a = NormaliseFolder(c.A), b = NormaliseFolder(c.B);
        EXPECT_EQ(FoldersRelated(a, FolderDepth(a), b, FolderDepth(b)), c.Related) << c.A << " " << c.B;
    }
    EXPECT_EQ(NormaliseFolder("/games//a/./b/../c"), "/games/a/c/");
    EXPECT_EQ(FolderDepth("/"), 0);
    EXPECT_EQ(FolderDepth("/games/a/"), 2);
}

TEST(ShareRulesTest, FilterAndDigestNames) {
    using namespace ShareRules;
    for (const char* yes : {"a.qx", "A.QX", "b.Qrs", "x.y.qx"}) EXPECT_TRUE(PassesFilter(yes)) << yes;
    for (const char* no : {"a.q", "a.qxz", "a.xqx", "qx", "a.", "a.exe"}) EXPECT_FALSE(PassesFilter(no)) << no;
    EXPECT_TRUE(IsDigestName("0123456789abcdefABCDEF0123456789.qx"));
    EXPECT_FALSE(IsDigestName("0123456789abcdefABCDEF012345678g.qx")); // letters beyond hex
    EXPECT_FALSE(IsDigestName("0123456789abcdef0123456789abcde.qx"));  // 31 digits
    EXPECT_TRUE(IsSkippedFolderName("Temp"));
    EXPECT_FALSE(IsSkippedFolderName("temps"));
    EXPECT_EQ(ShareTypeOf("Game_VARLU3UP.qx"), 1);
}

// --- The report batches ---

TEST(HashUpdaterTest, BatchBudgetCountsTheGbkBytesSent) {
    THashUpdater updater(nullptr);
    updater.SetSlots({Slot(0x0100007F, 9000)});
    std::vector<std::vector<uint8_t>> sent;
    updater.OnSendReport = [&](uint32_t, uint16_t, const std::vector<uint8_t>& Data) {
        sent.push_back(Data);
        return true;
    };
    // 25 Chinese characters: 50 GBK bytes (the limit) but 75 bytes of UTF-8.
    std::string name;
    for (int i = 0; i < 25; ++i)
        name += "游";
    name += ".qx";
    // The name with its extension is 53 GBK bytes: sent empty. Without it, 50: sent whole.
    const std::string atLimit = name.substr(0, name.size() - 3);
    ASSERT_EQ(Platform::Utf8ToGbk(atLimit).size(), 50u);
    EXPECT_EQ(ShareReportName(name), "");
    EXPECT_EQ(ShareReportName(atLimit), Platform::Utf8ToGbk(atLimit));

    for (int i = 0; i < 18; ++i) {
        TUpdateHashFileInfo info;
        info.ShareFileID = i + 1;
        info.FileSize = 1000u + i;
        info.Name = atLimit;
        ASSERT_TRUE(updater.AddFile(info));
    }
    // 17 entries of 75 bytes make 1275; an 18th would pass 1300.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), size_t(ShareReportHeaderSize + 17 * 75));
    EXPECT_LE(sent[0].size(), size_t(ShareReportBufferSize));
    EXPECT_EQ(sent[0][15], 17);
    updater.SendAll();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][15], 1);

    // The first entry, byte by byte: digest, size, time length, type, name.
    const std::vector<uint8_t>& b = sent[0];
    EXPECT_EQ(b[0] | b[1] << 8, 38);
    EXPECT_EQ(b[6] | b[7] << 8, 1); // the first batch's sequence
    EXPECT_EQ(b[10] & b[11] & b[12] & b[13], 0xFF);
    EXPECT_EQ(b[16 + 16] | b[16 + 17] << 8, 1000);
    EXPECT_EQ(b[16 + 24], 50);
    EXPECT_EQ(std::string(b.begin() + 16 + 25, b.begin() + 16 + 75), Platform::Utf8ToGbk(atLimit));
}

TEST(HashUpdaterTest, ThirtyFilesMakeABatchAndAnswersComeOnlyFromTheSlotsServer) {
    THashUpdater updater(nullptr);
    updater.SetSlots({Slot(0x0100007F, 9000)});
    int sent = 0;
    updater.OnSendReport = [&](uint32_t, uint16_t, const std::vector<uint8_t>&) { return ++sent, true; };
    std::vector<THashAnswerItem> answered;
    updater.OnAnswerReceived = [&](const std::vector<THashAnswerItem>& Items, bool) { answered = Items; };
    for (int i = 0; i < 31; ++i) {
        TUpdateHashFileInfo info;
        info.ShareFileID = i + 1;
        info.Name = "a.qx";
        updater.AddFile(info);
    }
    EXPECT_EQ(sent, 1);
    // Sequence 1, counts 5, -1, 7 and nothing for the other 27 files.
    std::vector<uint8_t> answer = {38, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0};
    EXPECT_FALSE(updater.HandleAnswer(0x0200007F, 9000, answer.data(), int32_t(answer.size())));
    EXPECT_FALSE(updater.HandleAnswer(0x0100007F, 9001, answer.data(), int32_t(answer.size())));
    EXPECT_TRUE(answered.empty());
    EXPECT_TRUE(updater.HandleAnswer(0x0100007F, 9000, answer.data(), int32_t(answer.size())));
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0].ShareFileID, 1);
    EXPECT_EQ(answered[0].OwnerCount, 5);
    EXPECT_EQ(answered[1].ShareFileID, 3);
    // Taken once only.
    EXPECT_FALSE(updater.HandleAnswer(0x0100007F, 9000, answer.data(), int32_t(answer.size())));
}

// A batch expires when its answer time-out has passed, not before; a file
// that a newer batch holds is not given back; an answer to an expired batch
// is ignored, and one that was never swept does not keep the last live
// batch's answer from being the last one awaited.
// On the tick clock, far from and just before the wraps of 2^31 and 2^32 ms.
class HashUpdaterExpiry : public ::testing::TestWithParam<uint64_t> {};

TEST_P(HashUpdaterExpiry, UnansweredBatchesExpireAndTheirLateAnswersAreIgnored) {
    Platform::TScopedFakeClock Clock(GetParam());
    THashUpdater updater(nullptr);
    updater.SetSlots({Slot(0x0100007F, 9000)});
    std::vector<std::vector<uint8_t>> reports;
    updater.OnSendReport = [&](uint32_t, uint16_t, const std::vector<uint8_t>& Data) {
        reports.push_back(Data);
        return true;
    };
    std::vector<std::pair<std::vector<int32_t>, bool>> expired;
    updater.OnBatchesExpired = [&](const std::vector<int32_t>& IDs, bool NonePending) {
        expired.emplace_back(IDs, NonePending);
    };
    std::vector<bool> answeredNonePending;
    updater.OnAnswerReceived = [&](const std::vector<THashAnswerItem>&, bool NonePending) {
        answeredNonePending.push_back(NonePending);
    };
    auto send = [&](std::initializer_list<int32_t> IDs) {
        for (int32_t id : IDs) {
            TUpdateHashFileInfo info;
            info.ShareFileID = id;
            info.Name = "f.qx";
            ASSERT_TRUE(updater.AddFile(info));
        }
        updater.SendAll();
    };
    auto answer = [&](size_t Report) {
        const std::vector<uint8_t> a = AnswerTo(reports.at(Report), 2);
        return updater.HandleAnswer(0x0100007F, 9000, a.data(), int32_t(a.size()));
    };

    send({1, 2});
    Clock.clock.Advance(1000);
    send({2, 3});
    ASSERT_EQ(reports.size(), 2u);
    Clock.clock.Advance(ShareReportAnswerTimeoutMs - 1000 - 1);
    EXPECT_FALSE(updater.ExpirePending());
    EXPECT_TRUE(expired.empty()) << "not before its time-out";
    Clock.clock.Advance(1);
    EXPECT_FALSE(updater.ExpirePending()) << "the second batch still awaits its answer";
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].first, std::vector<int32_t>{1}) << "file 2 is in the second batch";
    EXPECT_FALSE(expired[0].second);
    EXPECT_EQ(updater.PendingCount(), 1);
    EXPECT_FALSE(answer(0)) << "the first batch has expired";
    EXPECT_TRUE(answeredNonePending.empty());

    // A batch that expired unswept and the answer of a live one: the answer
    // counts, and nothing is awaited afterwards.
    Clock.clock.Advance(1000);
    send({4});
    ASSERT_EQ(reports.size(), 3u);
    Clock.clock.Advance(ShareReportAnswerTimeoutMs - 1000);
    EXPECT_TRUE(answer(2));
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[1].first, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(answeredNonePending, std::vector<bool>{true});
    EXPECT_EQ(updater.PendingCount(), 0);
    EXPECT_TRUE(updater.ExpirePending());
    EXPECT_EQ(expired.size(), 2u) << "nothing more to expire";
}

INSTANTIATE_TEST_SUITE_P(AcrossTheTickWrap, HashUpdaterExpiry,
                         ::testing::Values(uint64_t{5000}, (uint64_t{1} << 31) - 20000,
                                           (uint64_t{1} << 32) - 20000));

TEST(HashUpdaterTest, AnswersOfBothCommandsReachItThroughTheNetworksDispatcher) {
    CreateCriticalSectionList();
    CreateThreadMgr();
    CreateMultiNotifierManager();
    {
        TNetwork net(nullptr);
        THashUpdater updater(&net);
        updater.SetSlots({Slot(0x0100007F, 9000)});
        updater.OnSendReport = [](uint32_t, uint16_t, const std::vector<uint8_t>&) { return true; };
        std::atomic<int> answers{0};
        updater.OnAnswerReceived = [&](const std::vector<THashAnswerItem>&, bool) { ++answers; };
        TUpdateHashFileInfo info;
        info.ShareFileID = 1;
        updater.AddFile(info);
        updater.SendAll();
        info.ShareFileID = 2;
        updater.AddFile(info);
        updater.SendAll();
        ASSERT_EQ(updater.PendingCount(), 2);
        // Batch 1 answered as command 38, batch 2 as command 46.
        for (uint8_t command : {uint8_t(38), uint8_t(46)}) {
            auto m = std::make_unique<TNetMessage>();
            m->IP = 0x0100007F;
            m->Port = 9000;
            const uint8_t payload[] = {command, 0, uint8_t(command == 38 ? 1 : 2), 0, 0, 0, 3, 0, 0, 0};
            std::memcpy(m->Payload, payload, sizeof payload);
            m->PayloadLength = sizeof payload;
            net.DispatchMessage(*m);
        }
        EXPECT_TRUE(testsupport::WaitUntil([&] { return answers.load() == 2; }));
        EXPECT_EQ(updater.PendingCount(), 0);
    }
    FreeThreadMgr();
    FreeMultiNotifierManager();
    FreeCriticalSectionList();
}

// --- The library ---

class ShareLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FDb.OpenDatabase(FDir / "NBGame.db"));
        FRoot = FDir / "games";
    }
    void TearDown() override {
        FLib.reset();
        FDb.Close();
    }
    void MakeLibrary() {
        TShareLibrary::TOptions options;
        options.StartWorker = false;
        FLib = std::make_unique<TShareLibrary>(nullptr, nullptr, &FDb, options);
        FLib->OnDeleteFile = [this](const std::string& Path) {
            FDeleted.push_back(Path);
            fs::remove(Path);
        };
    }
    // A pass, then the digests it queued.
    void PassAndHash() {
        FLib->RunPass();
        ASSERT_TRUE(testsupport::PumpUntil([&] {
            for (const auto& f : FLib->Files())
                if (f.HashState == hsQueued) return false;
            return true;
        }));
    }
    std::map<std::string, TShareLibrary::TFileView> ByPath() {
        std::map<std::string, TShareLibrary::TFileView> m;
        for (const auto& f : FLib->Files())
            m[f.Path] = f;
        return m;
    }
    std::vector<std::string> Column(const std::string& SQL) {
        FDb.FlushSQLCache();
        std::vector<std::string> out;
        auto q = FDb.CreateQuery(SQL);
        for (; q && !q->Eof(); q->Next())
            out.push_back(q->AsString(0));
        return out;
    }

    testsupport::TempDir FDir;
    std::string FRoot;
    TQXDatabase FDb;
    std::unique_ptr<TShareLibrary> FLib;
    std::vector<std::string> FDeleted;
};

TEST_F(ShareLibraryTest, ScansATreeHashesStoresAndFindsALaterFile) {
    WriteFile(FRoot + "/a.qx", "alpha");
    WriteFile(FRoot + "/sub/b.QRS", "beta");
    WriteFile(FRoot + "/sub/deeper/c.qx", "gamma");
    WriteFile(FRoot + "/sub/readme.txt", "not shared");
    WriteFile(FRoot + "/Temp/t.qx", "skipped in a walk");
    WriteFile(FRoot + "/.hidden/h.qx", "hidden");
    MakeLibrary();
    // A download saved into the root makes it a shared folder.
    ASSERT_GT(FLib->AddShareFile(FRoot + "/a.qx"), 0);
    EXPECT_EQ(FLib->AddShareFile(FRoot + "/sub/readme.txt"), 0);
    PassAndHash();

    auto files = ByPath();
    ASSERT_EQ(files.size(), 3u);
    for (const char* rel : {"/a.qx", "/sub/b.QRS", "/sub/deeper/c.qx"})
        ASSERT_EQ(files.count(FRoot + rel), 1u) << rel;
    EXPECT_EQ(files[FRoot + "/sub/deeper/c.qx"].Hash, DigestOf("gamma"));
    EXPECT_EQ(files[FRoot + "/sub/deeper/c.qx"].HashState, hsHashed);
    EXPECT_EQ(FLib->FindFileByHash(DigestOf("beta")), FRoot + "/sub/b.QRS");
    EXPECT_EQ(FLib->FindFileByHash(TMD5Digest{}), "");

    // The folder rows and the file rows with their digests reach the database.
    const auto folders = Column("Select FolderPath From ShareFolders Order By FolderPath");
    EXPECT_EQ(folders, (std::vector<std::string>{FRoot + "/", FRoot + "/sub/", FRoot + "/sub/deeper/"}));
    EXPECT_EQ(Column("Select Hash From ShareFiles Where FileName = 'c.qx'"),
              std::vector<std::string>{Platform::LowerCase(MD5DigestToStr(DigestOf("gamma")))});

    // A file in a skipped folder is shared when added, though no walk reaches it.
    EXPECT_GT(FLib->AddShareFile(FRoot + "/Temp/t.qx"), 0);

    // A file added later is found with the next pass, once its folder changed.
    WriteFile(FRoot + "/sub/deeper/later.qx", "delta");
    PassAndHash();
    EXPECT_EQ(FLib->FindFileByHash(DigestOf("delta")), FRoot + "/sub/deeper/later.qx");

    // A new library on the same database loads what was stored.
    FDb.FlushSQLCache();
    MakeLibrary();
    PassAndHash();
    EXPECT_EQ(FLib->FindFileByHash(DigestOf("gamma")), FRoot + "/sub/deeper/c.qx");
    EXPECT_EQ(FLib->Files().size(), 5u);
}

TEST_F(ShareLibraryTest, DigestRulesSameContentAndBrokenCacheFiles) {
    WriteFile(FRoot + "/one.qx", "same");
    WriteFile(FRoot + "/two.qx", "same");
    // Named after a digest its content does not have, in a folder named "cache".
    const std::string wrong = Platform::LowerCase(MD5DigestToStr(DigestOf("other"))) + ".qx";
    const std::string right = Platform::LowerCase(MD5DigestToStr(DigestOf("fits"))) + ".qx";
    WriteFile(FRoot + "/cache/" + wrong, "content");
    WriteFile(FRoot + "/cache/" + right, "fits");
    MakeLibrary();
    ASSERT_GT(FLib->AddShareFile(FRoot + "/one.qx"), 0);
    PassAndHash();

    auto files = ByPath();
    // Of two files with one content only one stays.
    EXPECT_EQ(files.count(FRoot + "/one.qx") + files.count(FRoot + "/two.qx"), 1u);
    EXPECT_EQ(files.count(FRoot + "/cache/" + right), 1u);
    EXPECT_EQ(files.count(FRoot + "/cache/" + wrong), 0u);
    EXPECT_EQ(FDeleted, std::vector<std::string>{FRoot + "/cache/" + wrong});
    EXPECT_FALSE(fs::exists(FRoot + "/cache/" + wrong));
}

TEST_F(ShareLibraryTest, PathsOffFixedDrivesAreNotShared) {
    WriteFile(FRoot + "/a.qx", "alpha");
    TShareLibrary::TOptions options;
    options.StartWorker = false;
    options.IsFixedDrive = [](const std::string&) { return false; };
    TShareLibrary lib(nullptr, nullptr, &FDb, options);
    EXPECT_EQ(lib.AddShareFile(FRoot + "/a.qx"), 0);
    EXPECT_TRUE(lib.Folders().empty());
}

TEST_F(ShareLibraryTest, ReportAnswersSetOwnersAndAShortAnswerLeavesTheRest) {
    for (int i = 0; i < 3; ++i)
        WriteFile(FRoot + "/f" + std::to_string(i) + ".qx", "content " + std::to_string(i));
    MakeLibrary();
    ASSERT_GT(FLib->AddShareFile(FRoot + "/f0.qx"), 0);
    PassAndHash();
    // Answered on another thread while the pass waits: the pass must not
    // hold the library's lock then, or the answer could not be stored.
    FLib->Updater().SetSlots({Slot(0x0100007F, 9000)});
    std::vector<std::thread> answerers;
    FLib->Updater().OnSendReport = [&](uint32_t IP, uint16_t Port, const std::vector<uint8_t>& Data) {
        const uint32_t seq = Data[6] | Data[7] << 8 | Data[8] << 16 | uint32_t(Data[9]) << 24;
        answerers.emplace_back([this, IP, Port, seq] {
            // Two counts for three files.
            const uint8_t answer[] = {38, 0, uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24),
                                      4, 0, 0, 0, 9, 0, 0, 0};
            FLib->Updater().HandleAnswer(IP, Port, answer, sizeof answer);
        });
        return true;
    };
    const auto started = std::chrono::steady_clock::now();
    FLib->RunPass();
    for (auto& t : answerers)
        t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    int upToDate = 0, waiting = 0;
    std::vector<int32_t> owners;
    for (const auto& f : FLib->Files()) {
        if (f.HashState == hsUpToDate) ++upToDate, owners.push_back(f.OwnerCount);
        if (f.HashState == hsReported) ++waiting;
    }
    EXPECT_EQ(upToDate, 2);
    EXPECT_EQ(waiting, 1);
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<int32_t>{4, 9}));
    EXPECT_TRUE(FLib->ReportAnswered());
    // Answered files are not due again the same day; the one left without
    // a count is reported again.
    std::vector<int> batchSizes;
    FLib->Updater().OnSendReport = [&](uint32_t, uint16_t, const std::vector<uint8_t>& Data) {
        batchSizes.push_back(Data[15]);
        return true;
    };
    FLib->UpdateHashServer();
    EXPECT_EQ(batchSizes, std::vector<int>{1});
    EXPECT_FALSE(FLib->ReportAnswered());
}

// A batch without answer gives its files back once it expires: they are
// sent again with the next report, a pass does not wait for it, and its late
// answer changes nothing.
TEST_F(ShareLibraryTest, AnUnansweredBatchExpiresAndItsFilesAreReportedAgain) {
    for (int i = 0; i < 3; ++i)
        WriteFile(FRoot + "/f" + std::to_string(i) + ".qx", "content " + std::to_string(i));
    MakeLibrary();
    ASSERT_GT(FLib->AddShareFile(FRoot + "/f0.qx"), 0);
    PassAndHash();
    Platform::TScopedFakeClock Clock(1000);
    FLib->Updater().SetSlots({Slot(0x0100007F, 9000)});
    std::vector<std::vector<uint8_t>> reports;
    FLib->Updater().OnSendReport = [&](uint32_t, uint16_t, const std::vector<uint8_t>& Data) {
        reports.push_back(Data);
        return true;
    };
    auto states = [&] {
        std::multiset<int> s;
        for (const auto& f : FLib->Files())
            s.insert(f.HashState);
        return s;
    };
    const std::multiset<int> allReported = {hsReported, hsReported, hsReported};
    const std::multiset<int> allDue = {hsDue, hsDue, hsDue};

    // A pass whose batch expires at once ends without waiting for it.
    FLib->Updater().SetAnswerTimeout(0);
    FLib->RunPass();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0][15], 3);
    EXPECT_TRUE(FLib->ReportAnswered());
    EXPECT_EQ(FLib->Updater().PendingCount(), 0);
    EXPECT_EQ(states(), allDue);

    FLib->Updater().SetAnswerTimeout(ShareReportAnswerTimeoutMs);
    FLib->UpdateHashServer();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1][15], 3) << "the files of the expired batch are sent again";
    EXPECT_FALSE(FLib->ReportAnswered());
    Clock.clock.Advance(ShareReportAnswerTimeoutMs - 1);
    EXPECT_FALSE(FLib->Updater().ExpirePending());
    EXPECT_EQ(states(), allReported);
    Clock.clock.Advance(1);
    FLib->UpdateHashServer();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2][15], 3);
    EXPECT_EQ(FLib->Updater().PendingCount(), 1) << "the expired batch is no longer awaited";

    // The late answer to the expired batch is not taken; the live batch's is.
    const std::vector<uint8_t> late = AnswerTo(reports[1], 9);
    EXPECT_FALSE(FLib->Updater().HandleAnswer(0x0100007F, 9000, late.data(), int32_t(late.size())));
    EXPECT_EQ(states(), allReported);
    EXPECT_FALSE(FLib->ReportAnswered());
    const std::vector<uint8_t> current = AnswerTo(reports[2], 4);
    EXPECT_TRUE(FLib->Updater().HandleAnswer(0x0100007F, 9000, current.data(), int32_t(current.size())));
    EXPECT_TRUE(FLib->ReportAnswered());
    for (const auto& f : FLib->Files()) {
        EXPECT_EQ(f.HashState, hsUpToDate) << f.Path;
        EXPECT_EQ(f.OwnerCount, 4) << f.Path;
    }
}

// The engine is told where a digest's copy lies only while it is the file the
// library recorded: a file put in its place with the same size and
// last-write time, or a link to another file of that size and time, is a
// different file (another inode; no regular file) and is not offered.
TEST_F(ShareLibraryTest, ACopySwappedForALinkOrAnotherFileIsNotLocated) {
    const std::string secret = FDir / "secret.bin";
    struct TCase {
        const char* Name;
        const char* File;
        const char* Content;
        bool Link; // else another file of the same size and time
    } cases[] = {{"a link to another file", "/a.qx", "alpha", true},
                 {"another file renamed over it", "/b.qx", "bravo", false}};
    for (const TCase& c : cases)
        WriteFile(FRoot + c.File, c.Content);
    TShareLibrary::TOptions options;
    FLib = std::make_unique<TShareLibrary>(nullptr, nullptr, &FDb, options);
    for (const TCase& c : cases)
        ASSERT_GT(FLib->AddShareFile(FRoot + c.File), 0) << c.Name;
    const auto Located = [&](const char* Content) {
        std::string path;
        int64_t size = 0;
        int32_t timeLength = 0;
        FLib->LocateCurrentCopy(DigestOf(Content), path, size, timeLength);
        return path;
    };
    ASSERT_TRUE(testsupport::PumpUntil([&] {
        return !Located("alpha").empty() && !Located("bravo").empty();
    })) << "both digests were computed and the copies are found";

    for (const TCase& c : cases) {
        const std::string path = FRoot + c.File;
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // Another file of the same size, given the shared file's last-write time.
        const std::string other = c.Link ? secret : path + ".new";
        WriteFile(other, std::string(std::strlen(c.Content), 'S'));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
        if (c.Link) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        }
        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size) << c.Name;
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.Name;
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.Name;
        EXPECT_EQ(Located(c.Content), "") << c.Name;
    }
}

TEST_F(ShareLibraryTest, DestructionEndsTheRunningWorkerAtOnce) {
    WriteFile(FRoot + "/a.qx", "alpha");
    TShareLibrary::TOptions options;
    auto lib = std::make_unique<TShareLibrary>(nullptr, nullptr, &FDb, options);
    ASSERT_GT(lib->AddShareFile(FRoot + "/a.qx"), 0);
    EXPECT_TRUE(lib->Active());
    const auto started = std::chrono::steady_clock::now();
    lib.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

} // namespace
