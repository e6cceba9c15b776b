// Download tasks and files without a network: the files in "Temp", the resume
// file, the records, the seed file and its expansion, the whole-file check,
// block counting, and what a task deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "DOWNObject.h"
#include "FtpManager.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/Waiting.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

const auto* const gTable = testsupport::PrivateWindowTable("downobject-test");

TMD5Digest DigestOf(const std::string& Data) {
    TMD5Digest d{};
    MD5Buffer(Data.data(), static_cast<int64_t>(Data.size()), d);
    return d;
}

std::string Bytes(std::initializer_list<int> List) {
    std::string s;
    for (int b : List)
        s.push_back(static_cast<char>(b));
    return s;
}

// Collects the notifications of the engine, delivered in the firing thread.
class TRecorder : public Platform::TObject {
public:
    void Attach(TFtpManager& M) {
        M.RegisterVerifyStartNotify(this, -1, -1, NotifyModeDirect,
                                    MakeExecuteMethod<&TRecorder::OnStart>(this));
        M.RegisterVerifyOKNotify(this, -1, -1, NotifyModeDirect, MakeExecuteMethod<&TRecorder::OnOK>(this));
        M.RegisterVerifyFailedNotify(this, -1, -1, NotifyModeDirect,
                                     MakeExecuteMethod<&TRecorder::OnFailed>(this));
        M.RegisterFileSavedNotify(this, -1, -1, NotifyModeDirect,
                                  MakeExecuteMethod<&TRecorder::OnSaved>(this));
        M.RegisterTaskHeldNotify(this, -1, -1, NotifyModeDirect, MakeExecuteMethod<&TRecorder::OnHeld>(this));
        M.RegisterFileCreateFailNotify(this, -1, -1, NotifyModeDirect,
                                       MakeExecuteMethod<&TRecorder::OnCreateFail>(this));
    }
    void OnStart(Platform::TThread*, void* P, int32_t S) { Add(fnVerifyStart, P, S); }
    void OnOK(Platform::TThread*, void* P, int32_t S) { Add(fnVerifyOK, P, S); }
    void OnFailed(Platform::TThread*, void* P, int32_t S) { Add(fnVerifyFailed, P, S); }
    void OnSaved(Platform::TThread*, void* P, int32_t S) { Add(fnFileSaved, P, S); }
    void OnHeld(Platform::TThread*, void* P, int32_t S) { Add(fnTaskHeld, P, S); }
    void OnCreateFail(Platform::TThread*, void* P, int32_t S) { Add(fnFileCreateFail, P, S); }

    int Count(TFtpNotifyEvent E) {
        std::lock_guard<std::mutex> g(FLock);
        int n = 0;
        for (auto& e : FEvents)
            n += e.first == E;
        return n;
    }
    std::vector<uint8_t> Last(TFtpNotifyEvent E) {
        std::lock_guard<std::mutex> g(FLock);
        for (auto it = FEvents.rbegin(); it != FEvents.rend(); ++it)
            if (it->first == E) return it->second;
        return {};
    }

private:
    void Add(TFtpNotifyEvent E, void* P, int32_t S) {
        std::lock_guard<std::mutex> g(FLock);
        const auto* b = static_cast<const uint8_t*>(P);
        FEvents.emplace_back(E, std::vector<uint8_t>(b, b + S));
    }
    std::mutex FLock;
    std::vector<std::pair<TFtpNotifyEvent, std::vector<uint8_t>>> FEvents;
};

class DownObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Dir / "prog");
        Platform::SetPathRootsForTesting(Dir / "prog", Dir / "user");
        Mgr.SetAutoSchedule(false);
        Rec.Attach(Mgr);
    }
    void TearDown() override { Platform::SetPathRootsForTesting("", ""); }

    // A game task of one file of Size bytes at Dest, peer method.
    TDownTaskParams GameTask(const std::string& Dest, const TMD5Digest& Digest, int64_t Size) {
        TDownTaskParams p;
        p.GameID = 5;
        p.TaskType = DownTaskTypeGame;
        p.TaskName = "game";
        TDownItemEx item;
        item.FileName = fs::path(Dest).filename().string();
        item.DestFileName = Dest;
        item.FileHash = Digest;
        item.FileSize = Size;
        item.InetSize = Size;
        p.Items.push_back(item);
        return p;
    }

    testsupport::TempDir Dir;
    TRecorder Rec;
    TFtpManager Mgr;
};

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

} // namespace

TEST(DownFileNames, FollowTheDestinationAndTheDigest) {
    const TMD5Digest h = MD5StrToDigest(kHash);
    const std::string H = kHash;
    struct {
        std::string Dest, Data;
    } cases[] = {
        {"D/game.rar", "D/Temp/game" + H + ".qx!"},
        {"/g/a.b.rar", "/g/Temp/a.b" + H + ".qx!"},
        {"/g/setup", "/g/Temp/setup" + H + ".qx!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DownDataFileName(c.Dest, h), c.Data) << c.Dest;
        EXPECT_EQ(DownResumeFileName(c.Dest, h), c.Data + ".cfg") << c.Dest;
        EXPECT_EQ(DownHttpFileName(c.Dest, h), c.Data + ".hqx") << c.Dest;
    }
}

TEST(ResumeFile, IsTheCrcOfTheMapThenTheMap) {
    // CRC-32 of FF FF 00 FF (start FFFFFFFF, no final inversion) is 9324FD72.
    const std::string layout = Bytes({0x72, 0xFD, 0x24, 0x93, 0xFF, 0xFF, 0x00, 0xFF});
    std::vector<uint8_t> map;
    ASSERT_TRUE(ParseResumeFile(layout, map));
    EXPECT_EQ(map, (std::vector<uint8_t>{255, 255, 0, 255}));
    EXPECT_EQ(BuildResumeFile(map), layout);

    std::string badCrc = layout;
    badCrc[0] ^= 1;
    std::vector<uint8_t> untouched{7};
    EXPECT_FALSE(ParseResumeFile(badCrc, untouched));
    EXPECT_FALSE(ParseResumeFile(layout.substr(0, 4), untouched));
    EXPECT_EQ(untouched, std::vector<uint8_t>{7});
}

TEST_F(DownObjectTest, ResumeFileIsAppliedWhenTheFileObjectIsMade) {
    const std::string good = Bytes({0x72, 0xFD, 0x24, 0x93, 0xFF, 0xFF, 0x00, 0xFF});
    std::string bad = good;
    bad[1] ^= 0x40;
    struct {
        const char* Name;
        int64_t Size;
        std::string Resume;
        std::vector<uint8_t> Map;
        int32_t PrefixEnd;
        int64_t Received;
    } cases[] = {
        {"good", 4096, good, {255, 255, 0, 255}, 1, 3072},
        {"bad crc", 4096, bad, {0, 0, 0, 0}, -1, 0},
        // The last block of a 3500-byte file holds 428 bytes.
        {"short last block", 3500, good, {255, 255, 0, 255}, 1, 2476},
    };
    const TMD5Digest h = MD5StrToDigest(kHash);
    for (const auto& c : cases) {
        const std::string dest = Dir / (std::string(c.Name) + "/game.rar");
        WriteAll(DownResumeFileName(dest, h), c.Resume);
        TDownTask task(Mgr, GameTask(dest, h, c.Size));
        task.Execute();
        TDownFile* f = task.FileOf(0);
        ASSERT_NE(f, nullptr) << c.Name;
        EXPECT_EQ(f->BlockMap(), c.Map) << c.Name;
        EXPECT_EQ(f->PrefixEnd(), c.PrefixEnd) << c.Name;
        EXPECT_EQ(f->RecvSize(), c.Received) << c.Name;
        EXPECT_FALSE(f->Complete()) << c.Name;
        EXPECT_EQ(fs::file_size(DownDataFileName(dest, h)), uint64_t(c.Size)) << c.Name;
    }
}

TEST(DownRecords, TaskRecordFollowsItsLayout) {
    const std::vector<uint8_t> expected = {
        0x07, 0x00, 0x00, 0x00,                         // task id
        0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // game id
        0x01,                                           // type
        0x02, 0x00, 0x00, 0x00,                         // n
        0x00, 0x00, 0x00, 0x00,                         // always 0
        'D',  0x00, '/',  0x00, 'a',  0x00, 0x00, 0x00, // "D/a"
        0x2D, 0x4E, 0x00, 0x00,                         // "中"
    };
    EXPECT_EQ(BuildDownTaskRecord(7, 0x0000000100000002LL, 1, {"D/a", "中"}), expected);

    const std::vector<uint8_t> file = {0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                                       'D',  0x00, '/',  0x00, 'a',  0x00, 0x00, 0x00};
    EXPECT_EQ(BuildDownFileRecord(7, 0x0000000100000002LL, 0, "D/a"), file);
}

TEST(DownRecords, PathsOfAnyLengthTravelWhole) {
    const std::string longPath = "/" + std::string(300, 'x') + "/" + std::string(300, 'y') + ".rar";
    const auto task = BuildDownTaskRecord(3, 9, 1, {longPath, "/b"});
    TDownTaskRecordView view;
    ASSERT_TRUE(ReadDownTaskRecord(task.data(), int32_t(task.size()), view));
    EXPECT_EQ(view.Paths, (std::vector<std::string>{longPath, "/b"}));
    EXPECT_EQ(view.GameID, 9);
    EXPECT_FALSE(ReadDownTaskRecord(task.data(), int32_t(task.size()) - 2, view));

    const auto file = BuildDownFileRecord(3, 9, 0, longPath);
    TDownFileRecordView fileView;
    ASSERT_TRUE(ReadDownFileRecord(file.data(), int32_t(file.size()), fileView));
    EXPECT_EQ(fileView.Path, longPath);
    EXPECT_FALSE(ReadDownFileRecord(file.data(), int32_t(file.size()) - 1, fileView));
}

TEST(SeedFile, ParsesItemsAndRejectsWhatCannotBeChecked) {
    const std::string H = kHash, Z(32, '0');
    struct {
        const char* Name;
        std::string Text;
        bool Valid;
        int Count;
    } cases[] = {
        {"two items",
         "<Seed Count=\"2\"><File1 Hash=\"" + H + "\" FileSize=\"10\"/><File2 Hash=\"" +
             Platform::UpperCase(H) + "\"/></Seed>",
         true, 2},
        {"File2 missing", "<Seed Count=\"3\"><File1 Hash=\"" + H + "\"/><File3 Hash=\"" + H + "\"/></Seed>",
         false, 0},
        {"short hash", "<Seed Count=\"1\"><File1 Hash=\"" + H.substr(1) + "\"/></Seed>", false, 0},
        {"not hex", "<Seed Count=\"1\"><File1 Hash=\"" + H.substr(1) + "g\"/></Seed>", false, 0},
        {"zero digest", "<Seed Count=\"1\"><File1 Hash=\"" + Z + "\"/></Seed>", false, 0},
        {"no hash", "<Seed Count=\"1\"><File1 FileSize=\"4\"/></Seed>", false, 0},
        {"count 0", "<Seed Count=\"0\"/>", false, 0},
        {"no xml", "Count=1", false, 0},
    };
    for (const auto& c : cases) {
        std::vector<TSeedItem> items;
        EXPECT_EQ(TSeedFileParser::ParseText(c.Text, items), c.Valid) << c.Name;
        EXPECT_EQ(int(items.size()), c.Count) << c.Name;
    }
    std::vector<TSeedItem> items;
    ASSERT_TRUE(TSeedFileParser::ParseText(cases[0].Text, items));
    EXPECT_EQ(items[0].Digest, MD5StrToDigest(H));
    EXPECT_EQ(items[0].FileSize, 10);
    EXPECT_EQ(items[1].FileSize, 0);
}

TEST_F(DownObjectTest, SeedExpandsWithFallbackUrlsAndDeletesOnlyWhatTheTaskMade) {
    const std::string a = "part A", b = "part B and more", c = "part C";
    const TMD5Digest da = DigestOf(a), db = DigestOf(b), dc = DigestOf(c);
    const std::string A = MD5DigestToStr(da), B = MD5DigestToStr(db), C = MD5DigestToStr(dc);
    const std::string folder = Dir / "games/77/";
    const std::string seed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Seed Count=\"3\"><File1 Hash=\"" +
                             A + "\" FileSize=\"6\"/><File2 Hash=\"" + B +
                             "\" FileSize=\"15\"/><File3 Hash=\"" + C + "\" FileSize=\"6\"/></Seed>";
    WriteAll(folder + "seed.qx", seed);
    // Part A is already on this machine, in somebody else's folder.
    const std::string shared = Dir / "share/a.bin";
    WriteAll(shared, a);
    Mgr.OnLocateFile = [&](TFtpManager*, const TMD5Digest& d, std::string& name, int64_t& size, int32_t&) {
        if (d == da) {
            name = shared;
            size = int64_t(a.size());
        }
    };
    Mgr.SetApiHost("http://api.example");

    TDownTaskParams p;
    p.GameID = 77;
    p.TaskType = DownTaskTypeSeed;
    TDownItemEx item;
    item.FileName = "seed.qx";
    item.DestFileName = folder + "seed.qx";
    item.FileHash = DigestOf(seed);
    item.Method = DownMethodHttp;
    item.Finish = true;
    p.Items.push_back(item);
    TDownTask task(Mgr, p);

    EXPECT_FALSE(task.Execute());
    ASSERT_EQ(task.ItemCount(), 4);
    const TDownItemEx one = task.Item(1), two = task.Item(2);
    EXPECT_EQ(one.FileName, A + ".qx");
    EXPECT_EQ(one.FileOrder, 1);
    EXPECT_EQ(one.InetSize, 6);
    EXPECT_EQ(one.Url,
              "http://api.example/api/game/DownBigGame.aspx?id=77&hash=" + A + "&isseed=0&ClientVer=1201");
    EXPECT_EQ(one.DestFileName, shared);
    EXPECT_TRUE(one.Finish);
    EXPECT_TRUE(one.Borrowed);
    EXPECT_EQ(one.RecvSize, 6);
    EXPECT_EQ(two.DestFileName, folder + B + ".qx");
    EXPECT_EQ(two.Method, DownMethodP2P);
    EXPECT_FALSE(two.Finish);
    EXPECT_FALSE(two.Borrowed);
    const auto record = task.TaskRecord();
    TDownTaskRecordView view;
    ASSERT_TRUE(ReadDownTaskRecord(record.data(), int32_t(record.size()), view));
    EXPECT_EQ(view.Paths,
              (std::vector<std::string>{folder + "seed.qx", shared, folder + B + ".qx", folder + C + ".qx"}));

    // The parts not on this machine get their files; their data goes to "Temp".
    task.Execute();
    task.Execute();
    const std::string dataB = DownDataFileName(folder + B + ".qx", db);
    ASSERT_TRUE(fs::exists(dataB));

    task.Delete();
    EXPECT_TRUE(fs::exists(shared)) << "a located copy belongs to somebody else";
    EXPECT_FALSE(fs::exists(folder + "seed.qx"));
    EXPECT_FALSE(fs::exists(dataB));
    EXPECT_FALSE(fs::exists(DownDataFileName(folder + C + ".qx", dc)));
}

TEST_F(DownObjectTest, AnInvalidSeedHoldsItsTaskWithAnError) {
    const std::string H = kHash;
    const std::string seeds[] = {
        "<Seed Count=\"3\"><File1 Hash=\"" + H + "\"/><File3 Hash=\"" + H + "\"/></Seed>",
        "<Seed Count=\"1\"><File1 Hash=\"" + H.substr(2) + "\"/></Seed>",
        "<Seed Count=\"0\"/>",
    };
    int held = 0;
    for (const std::string& seed : seeds) {
        const std::string dest = Dir / ("seed" + std::to_string(held) + "/s.qx");
        WriteAll(dest, seed);
        TDownTaskParams p;
        p.TaskType = DownTaskTypeSeed;
        TDownItemEx item;
        item.DestFileName = dest;
        item.FileHash = DigestOf(seed);
        item.Finish = true;
        p.Items.push_back(item);
        TDownTask task(Mgr, p);
        task.SetStatus(DownStatusDownloading);
        task.Execute();
        EXPECT_TRUE(task.Held()) << seed;
        EXPECT_EQ(task.ErrorCode(), DownErrorSeedInvalid) << seed;
        EXPECT_EQ(task.ItemCount(), 1) << seed;
        EXPECT_EQ(Rec.Count(fnTaskHeld), ++held) << seed;
        TDownTaskInformation info;
        task.GetInformation(info);
        EXPECT_EQ(info.ErrorCode, DownErrorSeedInvalid);
        // A held task stops at its next step and does not read the seed again.
        task.Execute();
        EXPECT_EQ(task.Status(), DownStatusStopped);
        EXPECT_EQ(task.ItemCount(), 1);
    }
}

TEST_F(DownObjectTest, FirstDigestMismatchStartsAgainTheSecondHoldsTheTask) {
    const std::string good(3000, 'g');
    const std::string wrong(3000, 'w');
    const std::string dest = Dir / "d/game.rar";
    TDownTask task(Mgr, GameTask(dest, DigestOf(good), int64_t(good.size())));
    task.Execute(); // the file object
    TDownFile* f = task.FileOf(0);
    ASSERT_NE(f, nullptr);
    auto feed = [&] {
        task.Execute();
        for (int i = 0; i < 3; ++i)
            f->ReceiveBlock(i, wrong.data() + i * DownBlockSize, DownBlockSize);
        ASSERT_TRUE(f->Complete());
        task.Execute(); // the check starts
    };

    feed();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Rec.Count(fnVerifyFailed) == 1; }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return f->State() != DownStatusVerifying; }));
    EXPECT_EQ(f->State(), DownStatusConnecting);
    EXPECT_EQ(f->ErrorCode(), DownErrorDigestMismatch);
    EXPECT_EQ(f->FileSize(), 0) << "the size is learnt anew";
    EXPECT_EQ(f->RecvSize(), 0);
    EXPECT_FALSE(task.Held());
    EXPECT_EQ(Rec.Count(fnVerifyStart), 1);
    const auto info = f->InfoLog();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(),
              "文件校验失败 " + MD5DigestToStr(DigestOf(wrong)) + " <> " + MD5DigestToStr(DigestOf(good)));

    ASSERT_TRUE(f->LearnFileSize(int64_t(good.size())));
    feed();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return task.Held(); }));
    EXPECT_EQ(f->FailedChecks(), 2);
    EXPECT_EQ(f->State(), DownStatusStopped) << "a resume starts it again";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Rec.Count(fnVerifyFailed) == 2; }));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Rec.Count(fnTaskHeld) == 1; }));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(Rec.Count(fnVerifyOK), 0);
}

TEST_F(DownObjectTest, AMatchingFileIsSavedAndTheTaskCompletes) {
    const std::string good(2500, 'g');
    const std::string dest = Dir / "d/game.rar";
    const TMD5Digest h = DigestOf(good);
    TDownTask task(Mgr, GameTask(dest, h, int64_t(good.size())));
    task.Execute();
    task.Execute();
    TDownFile* f = task.FileOf(0);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 3; ++i)
        f->ReceiveBlock(i, good.data() + i * DownBlockSize, DownBlockSize);
    EXPECT_FALSE(task.Execute());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Rec.Count(fnVerifyOK) == 1; }));
    EXPECT_EQ(ReadAll(dest), good);
    EXPECT_FALSE(fs::exists(DownDataFileName(dest, h)));
    TDownFileRecordView saved;
    const auto bytes = Rec.Last(fnFileSaved);
    ASSERT_TRUE(ReadDownFileRecord(bytes.data(), int32_t(bytes.size()), saved));
    EXPECT_EQ(saved.Path, dest);
    EXPECT_EQ(saved.TaskID, task.TaskID());

    // The finished file leaves its entry, and with it the task is complete.
    task.SetStatus(DownStatusDownloading);
    EXPECT_TRUE(task.Execute());
    EXPECT_TRUE(task.Item(0).Finish);
    EXPECT_EQ(task.FileOf(0), nullptr);
    EXPECT_EQ(task.Status(), DownStatusDone);
}

TEST_F(DownObjectTest, AnEntryWithoutADigestIsNeverDownloaded) {
    const std::string dest = Dir / "d/game.rar";
    TDownTaskParams p = GameTask(dest, TMD5Digest{}, 100);
    p.Items[0].Url = "http://127.0.0.1:9/game.rar";
    TDownTask task(Mgr, p);
    task.Execute();
    EXPECT_EQ(task.FileOf(0), nullptr);
    EXPECT_TRUE(task.Held());
    EXPECT_EQ(task.ErrorCode(), DownErrorNoDigest);
    EXPECT_FALSE(fs::exists(Dir / "d/Temp"));
}

TEST_F(DownObjectTest, BlocksCountOnceAndNeverPastTheFileSize) {
    const std::string dest = Dir / "d/game.rar";
    const TMD5Digest h = MD5StrToDigest(kHash);
    TDownTask task(Mgr, GameTask(dest, h, 2500));
    task.Execute();
    task.Execute();
    TDownFile* f = task.FileOf(0);
    ASSERT_NE(f, nullptr);
    const std::string big(2000, 'b'), one(DownBlockSize, '1'), zero(DownBlockSize, '0');
    struct {
        int32_t Index;
        const std::string* Data;
        int32_t Length;
        bool New;
        int64_t Received;
    } steps[] = {
        {0, &zero, DownBlockSize, true, 1024},
        {0, &one, DownBlockSize, false, 1024},      // again
        {2, &big, DownBlockSize, true, 1476},       // the last block ends with the file
        {3, &big, 10, false, 1476},                 // at the file's end
        {1, &big, int32_t(big.size()), true, 2500}, // longer than a block
        {-1, &one, DownBlockSize, false, 2500},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(f->ReceiveBlock(s.Index, s.Data->data(), s.Length), s.New) << s.Index;
        EXPECT_EQ(f->RecvSize(), s.Received) << s.Index;
    }
    EXPECT_TRUE(f->Complete());
    EXPECT_FALSE(f->ReceiveBlock(1, one.data(), DownBlockSize)) << "a complete file takes nothing";
    EXPECT_EQ(f->BlocksArrivedAgain.load(), 1);
    EXPECT_EQ(f->PrefixEnd(), 2);
    const std::string data = ReadAll(DownDataFileName(dest, h));
    EXPECT_EQ(data, zero + std::string(DownBlockSize, 'b') + std::string(452, 'b'));
}

// What a process killed outright leaves: the data file and the resume map of
// the last save (with the row, every 30 s); no Stop writes a map.
TEST_F(DownObjectTest, AKilledDownloadResumesFromTheMapOfTheLastSave) {
    const TMD5Digest h = MD5StrToDigest(kHash);
    const std::string dest = Dir / "run/game.rar", after = Dir / "restart/game.rar";
    constexpr int64_t size = 8 * DownBlockSize - 100;
    auto block = [](int I) { return std::string(DownBlockSize, static_cast<char>('a' + I)); };
    TDownTask task(Mgr, GameTask(dest, h, size));
    task.Execute();
    task.Execute();
    TDownFile* f = task.FileOf(0);
    ASSERT_NE(f, nullptr);
    for (int i : {0, 1, 5})
        ASSERT_TRUE(f->ReceiveBlock(i, block(i).data(), DownBlockSize)) << i;
    task.SaveProgress();
    ASSERT_TRUE(f->ReceiveBlock(2, block(2).data(), DownBlockSize)); // after the last save

    // The kill: what is on disk now is all a restart finds.
    fs::create_directories(fs::path(DownDataFileName(after, h)).parent_path());
    fs::copy_file(DownDataFileName(dest, h), DownDataFileName(after, h));
    ASSERT_TRUE(fs::exists(DownResumeFileName(dest, h))) << "the save wrote no resume map";
    fs::copy_file(DownResumeFileName(dest, h), DownResumeFileName(after, h));

    TDownTask restarted(Mgr, GameTask(after, h, size));
    restarted.Execute();
    TDownFile* r = restarted.FileOf(0);
    ASSERT_NE(r, nullptr);
    const std::vector<uint8_t> map = r->BlockMap();
    EXPECT_EQ(map, (std::vector<uint8_t>{255, 255, 0, 0, 0, 255, 0, 0}))
        << "only the blocks of the last save count, and only they are asked for no more";
    EXPECT_EQ(r->RecvSize(), 3 * DownBlockSize);
    // Every block the map holds present is on disk.
    const std::string data = ReadAll(DownDataFileName(after, h));
    for (size_t i = 0; i < map.size(); ++i)
        if (map[i] == 255) {
            EXPECT_EQ(data.substr(i * DownBlockSize, DownBlockSize), block(int(i))) << i;
        }
}

TEST_F(DownObjectTest, AResumeCopyTakenBeforeTheDataWentIsNeverWritten) {
    const TMD5Digest h = MD5StrToDigest(kHash);
    const std::string dest = Dir / "drop/game.rar";
    TDownTask task(Mgr, GameTask(dest, h, 4 * DownBlockSize));
    task.Execute();
    task.Execute();
    TDownFile* f = task.FileOf(0);
    ASSERT_NE(f, nullptr);
    const std::string one(DownBlockSize, '1');
    ASSERT_TRUE(f->ReceiveBlock(0, one.data(), DownBlockSize));
    const TDownFile::TResumeCopy older = f->CopyResume();
    ASSERT_TRUE(f->ReceiveBlock(1, one.data(), DownBlockSize));
    const TDownFile::TResumeCopy newer = f->CopyResume();
    ASSERT_TRUE(newer.Writer);
    // Written out of order: the older copy never replaces the newer one.
    TDownFile::WriteResumeCopy(newer);
    TDownFile::WriteResumeCopy(older);
    EXPECT_EQ(ReadAll(DownResumeFileName(dest, h)), BuildResumeFile({255, 255, 0, 0}));
    // Copied, then the data deleted: the copy, written late, brings nothing back.
    const TDownFile::TResumeCopy late = f->CopyResume();
    f->Delete();
    TDownFile::WriteResumeCopy(late);
    EXPECT_FALSE(fs::exists(DownResumeFileName(dest, h)));
    EXPECT_FALSE(fs::exists(DownDataFileName(dest, h)));
}

TEST_F(DownObjectTest, HttpOnlyFileMakesNewFilesUseHttp) {
    WriteAll(Dir / (std::string("prog/") + DownHttpOnlyFileName), "");
    const std::string dest = Dir / "d/game.rar";
    TDownTask task(Mgr, GameTask(dest, MD5StrToDigest(kHash), 100));
    task.Execute();
    ASSERT_NE(task.FileOf(0), nullptr);
    EXPECT_EQ(task.FileOf(0)->Method(), DownMethodHttp);
    EXPECT_EQ(task.Item(0).Method, DownMethodHttp);
    // Without a downloader the request cannot go out: an HTTP failure.
    task.Execute();
    EXPECT_TRUE(task.Held());
    EXPECT_EQ(task.FileOf(0)->ErrorCode(), DownErrorHttpFailed);
}
