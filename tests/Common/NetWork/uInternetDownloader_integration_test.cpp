// The HTTP downloader against the maker's simulator on 127.0.0.1: queued GETs
// into files and memory, POSTs, resume, 416, redirects, error pages, dropped
// connections, the rate limit, cancel by digest and RemoveOwner while
// transfers run, addresses of other schemes, deadlines and the cap on
// bodies kept in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/SilentTcpPort.h"
#include "support/Waiting.h"
#include "uInternetDownloader.h"

using namespace Platform;
using lodratest::TMakerSim;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

const auto* const gTable = testsupport::PrivateWindowTable("httpdl-test");

constexpr auto kDeadline = std::chrono::seconds(30);

// Runs the calling thread's queue until Cond holds or the time is up.
bool PumpUntil(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    return testsupport::PumpUntil(Cond, Limit);
}

// What the simulator's blobs hold: byte i is (i + seed) % 251.
std::string Blob(size_t Size, int Seed) {
    std::string s(Size, '\0');
    for (size_t i = 0; i < Size; ++i)
        s[i] = static_cast<char>((i + static_cast<size_t>(Seed)) % 251);
    return s;
}

std::string BlobPath(size_t Size, int Seed, const std::string& Name) {
    return "/__sim/blob/" + std::to_string(Size) + "/" + std::to_string(Seed) + "/" + Name;
}

std::string StreamText(Platform::TMemoryStream& S) {
    return std::string(reinterpret_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size()));
}

// Records every handler call; progress may come from download threads.
class TRecorder {
public:
    TDownEvent Done() {
        return [this](TInternetDownloader*, const TDownNotification& n) { Add(FDone, n); };
    }
    TDownEvent Fail() {
        return [this](TInternetDownloader*, const TDownNotification& n) { Add(FFail, n); };
    }
    TDownEvent FileError() {
        return [this](TInternetDownloader*, const TDownNotification& n) { Add(FFileError, n); };
    }
    TDownEvent Progress() {
        return [this](TInternetDownloader*, const TDownNotification& n) {
            std::lock_guard<std::mutex> g(FLock);
            ++FProgressCount;
            FLastProgress = n;
            if (!IsMainThread()) FProgressOffMain = true;
        };
    }
    TPostEvent PostDone() {
        return [this](TInternetDownloader*, const TPostNotification& n) {
            std::lock_guard<std::mutex> g(FLock);
            FPostDone.push_back(n);
        };
    }
    TPostEvent PostFail() {
        return [this](TInternetDownloader*, const TPostNotification& n) {
            std::lock_guard<std::mutex> g(FLock);
            FPostFail.push_back(n);
        };
    }

    size_t DoneCount() { return Count(FDone); }
    size_t FailCount() { return Count(FFail); }
    size_t FileErrorCount() { return Count(FFileError); }
    size_t Ended() { return DoneCount() + FailCount() + FileErrorCount(); }
    int ProgressCount() {
        std::lock_guard<std::mutex> g(FLock);
        return FProgressCount;
    }
    TDownNotification LastProgress() {
        std::lock_guard<std::mutex> g(FLock);
        return FLastProgress;
    }
    bool ProgressOffMain() {
        std::lock_guard<std::mutex> g(FLock);
        return FProgressOffMain;
    }
    std::vector<TDownNotification> DoneList() {
        std::lock_guard<std::mutex> g(FLock);
        return FDone;
    }
    std::vector<TDownNotification> FileErrorList() {
        std::lock_guard<std::mutex> g(FLock);
        return FFileError;
    }
    std::vector<TPostNotification> PostDoneList() {
        std::lock_guard<std::mutex> g(FLock);
        return FPostDone;
    }
    size_t PostFailCount() {
        std::lock_guard<std::mutex> g(FLock);
        return FPostFail.size();
    }

private:
    void Add(std::vector<TDownNotification>& To, const TDownNotification& N) {
        std::lock_guard<std::mutex> g(FLock);
        To.push_back(N);
    }
    size_t Count(std::vector<TDownNotification>& Of) {
        std::lock_guard<std::mutex> g(FLock);
        return Of.size();
    }

    std::mutex FLock;
    std::vector<TDownNotification> FDone, FFail, FFileError;
    std::vector<TPostNotification> FPostDone, FPostFail;
    int FProgressCount = 0;
    TDownNotification FLastProgress;
    bool FProgressOffMain = false;
};

class InternetDownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sim = new TMakerSim(); }
    static void TearDownTestSuite() {
        delete Sim;
        Sim = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(Sim->Running()) << "the maker's simulator did not start";
        ASSERT_TRUE(Sim->Clear());
        Sim->ClearRequests();
        char tmpl[] = "/tmp/lodra-httpdl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = std::string(tmpl) + "/";
        D = std::make_unique<TInternetDownloader>();
    }
    void TearDown() override {
        D.reset();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }

    // An own-thread download of Url into Dir + Name, recorded by R.
    void StartThreadDownload(TRecorder& R, const std::string& Url, const std::string& Name, bool Resume,
                             const std::string& Hash = "") {
        D->DownloadToFile(Url, Dir, Name, 0, 0, &R, R.Done(), R.Fail(), R.Progress(), R.FileError(),
                          DownModeThread, Hash, Resume);
    }
    bool WaitThreadsEnded() {
        return PumpUntil([&] { return D->GetThreadCount() == 0; });
    }

    static TMakerSim* Sim;
    std::string Dir;
    std::unique_ptr<TInternetDownloader> D;
};

TMakerSim* InternetDownloaderTest::Sim = nullptr;

const char* const kHashA = "0123456789abcdef0123456789abcdef";

TEST(FileNameFromUrlTest, TakesTheLastPartWhenItHasTwoCharacters) {
    struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://host/a/b.zip", "b.zip"},
        {"http://host/api/x.aspx?id=5", "id=5"},
        {"http://host/a/ab", "ab"},
        {"http://host/a/b", ""},
        {"http://host/a/", ""},
        {"a\\b\\cd", "cd"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileNameFromUrl(c.url), c.name) << c.url;
}

TEST_F(InternetDownloaderTest, QueuedGetsFillFilesAndStreamsOneAfterAnother) {
    TRecorder r;
    const std::string blob = BlobPath(70000, 1, "a/b.zip");
    auto info = std::make_shared<TMemoryStream>();
    // An empty name comes from the URL; the folder is made when missing.
    D->DownloadToFile(Sim->Url(blob), Dir + "F", "", 1, 0, &r, r.Done(), r.Fail(), r.Progress(), nullptr);
    D->DownloadToStream(Sim->Url("/api/game/GetGameInfo.aspx?id=1001"), info, 2, 0, &r, r.Done(), r.Fail(),
                        nullptr);
    D->DownloadToFile(Sim->Url("/api/ad/DownRecommandGames.aspx?version=0&ClientVer=1201"), Dir,
                      "RecommGames.zip", 3, 0, &r, r.Done(), r.Fail(), nullptr, nullptr);
    // A request handed over from another thread through the window.
    std::thread poster([&] {
        auto* rec = new TDownRec;
        rec->Tag1 = 4;
        rec->Url = Sim->Url(BlobPath(100, 2, "posted.bin"));
        rec->Folder = Dir;
        rec->Owner = &r;
        rec->OnDone = r.Done();
        rec->OnFail = r.Fail();
        if (!PostMessage(D->Handle(), WM_DOWNLOADER_ADDTASK, reinterpret_cast<WPARAM>(rec), 0)) delete rec;
    });
    poster.join();

    ASSERT_TRUE(PumpUntil([&] { return r.Ended() == 4; }));
    ASSERT_EQ(r.FailCount(), 0u);
    auto done = r.DoneList();
    for (size_t i = 0; i < done.size(); ++i)
        EXPECT_EQ(done[i].Tag1, int64_t(i + 1));
    EXPECT_EQ(done[0].FileName, "b.zip");

    EXPECT_EQ(ReadAll(Dir + "F/b.zip"), Blob(70000, 1));
    EXPECT_FALSE(std::filesystem::exists(Dir + "F/b.zip.qx!"));
    EXPECT_NE(StreamText(*info).find("\"Id\": 1001"), std::string::npos);
    EXPECT_EQ(ReadAll(Dir + "RecommGames.zip").substr(0, 2), "PK");
    EXPECT_EQ(ReadAll(Dir + "posted.bin"), Blob(100, 2));

    // Progress of queued requests comes on the window's thread, and adds up.
    EXPECT_GT(r.ProgressCount(), 0);
    EXPECT_FALSE(r.ProgressOffMain());
    EXPECT_EQ(r.LastProgress().BytesReceived, 70000);
    EXPECT_EQ(r.LastProgress().TotalSize, 70000);

    // One at a time: each request began after the one before had ended.
    auto log = Sim->Requests();
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_GE(log[i].Start, log[i - 1].End) << log[i].Path;
}

TEST_F(InternetDownloaderTest, ErrorPagesFailAndLeaveTheTargetsAsTheyWere) {
    TRecorder r;
    const std::string missing = "/files/gone.zip";
    ASSERT_TRUE(Sim->Set(missing, "error", "code=404"));
    WriteAll(Dir + "gone.zip", "old content");
    WriteAll(Dir + "part.bin", "partial");
    auto stream = std::make_shared<TMemoryStream>();
    stream->Write("keep", 4);

    D->DownloadToFile(Sim->Url(missing), Dir, "gone.zip", 1, 0, &r, r.Done(), r.Fail(), nullptr, nullptr);
    D->DownloadToStream(Sim->Url(missing), stream, 2, 0, &r, r.Done(), r.Fail(), nullptr);
    // The queue goes on after a failure.
    D->DownloadToFile(Sim->Url(BlobPath(500, 3, "next.bin")), Dir, "next.bin", 3, 0, &r, r.Done(), r.Fail(),
                      nullptr, nullptr);
    StartThreadDownload(r, Sim->Url(missing), "part.bin", true);

    ASSERT_TRUE(PumpUntil([&] { return r.Ended() == 4 && D->GetThreadCount() == 0; }));
    EXPECT_EQ(r.FailCount(), 3u);
    ASSERT_EQ(r.DoneCount(), 1u);
    EXPECT_EQ(r.DoneList()[0].Tag1, 3);
    EXPECT_EQ(ReadAll(Dir + "gone.zip"), "old content");
    EXPECT_FALSE(std::filesystem::exists(Dir + "gone.zip.qx!"));
    EXPECT_EQ(StreamText(*stream), "keep");
    EXPECT_EQ(ReadAll(Dir + "part.bin"), "partial");
    EXPECT_EQ(ReadAll(Dir + "next.bin"), Blob(500, 3));
}

TEST_F(InternetDownloaderTest, PostsRunBackToBack) {
    TRecorder r;
    std::vector<std::shared_ptr<TMemoryStream>> replies;
    for (const char* body : {"first=1", "second=2"}) {
        auto send = std::make_shared<TMemoryStream>();
        send->Write(body, static_cast<int64_t>(strlen(body)));
        replies.push_back(std::make_shared<TMemoryStream>());
        D->PostRequest(Sim->Url("/__sim/echo?delay=200"), send, replies.back(), &r, r.PostDone(),
                       r.PostFail());
    }
    auto failSend = std::make_shared<TMemoryStream>();
    failSend->Write("x", 1);
    auto failReply = std::make_shared<TMemoryStream>();
    ASSERT_TRUE(Sim->Set("/api/game/UserFavorite.aspx", "error", "code=500"));
    D->PostRequest(Sim->Url("/api/game/UserFavorite.aspx"), failSend, failReply, &r, r.PostDone(),
                   r.PostFail());

    ASSERT_TRUE(PumpUntil([&] { return r.PostDoneList().size() + r.PostFailCount() == 3; }));
    auto done = r.PostDoneList();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(r.PostFailCount(), 1u);
    EXPECT_EQ(done[0].ReplyStream, replies[0]);
    EXPECT_NE(StreamText(*replies[0]).find("\"body\": \"first=1\""), std::string::npos);
    EXPECT_NE(StreamText(*replies[1]).find("\"body\": \"second=2\""), std::string::npos);
    EXPECT_EQ(failReply->Size(), 0);

    auto log = Sim->Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].Method, "POST");
    EXPECT_GE(log[1].Start, log[0].End);
    EXPECT_GE(log[2].Start, log[1].End);
}

TEST_F(InternetDownloaderTest, RedirectsAreFollowed) {
    const std::string target = BlobPath(3000, 5, "t.bin");
    for (int code : {301, 302}) {
        for (uint8_t mode : {DownModeQueue, DownModeThread}) {
            SCOPED_TRACE(testing::Message() << code << " mode " << int(mode));
            TRecorder r;
            const std::string moved = "/moved/" + std::to_string(code) + ".bin";
            ASSERT_TRUE(Sim->Set(moved, "redirect", "code=" + std::to_string(code) + "&location=" + target));
            const std::string name = "r" + std::to_string(code) + "-" + std::to_string(mode);
            D->DownloadToFile(Sim->Url(moved), Dir, name, 0, 0, &r, r.Done(), r.Fail(), nullptr, nullptr,
                              mode);
            ASSERT_TRUE(PumpUntil([&] { return r.Ended() == 1 && D->GetThreadCount() == 0; }));
            EXPECT_EQ(r.DoneCount(), 1u);
            EXPECT_EQ(ReadAll(Dir + name), Blob(3000, 5));
        }
    }
}

TEST_F(InternetDownloaderTest, OnlyHttpAndHttpsAddressesAreFetchedAlsoAtTheEndOfARedirect) {
    testsupport::TSilentTcpPort ftp;
    ASSERT_GT(ftp.Port(), 0);
    ASSERT_TRUE(Sim->Set("/moved/passwd", "redirect", "code=302&location=file:///etc/passwd"));
    ASSERT_TRUE(Sim->Set("/moved/ftp", "redirect",
                         "code=302&location=ftp://127.0.0.1:" + std::to_string(ftp.Port()) + "/x"));
    const std::string addresses[] = {"file:///etc/passwd", "FILE:///etc/passwd", Sim->Url("/moved/passwd"),
                                     Sim->Url("/moved/ftp")};
    struct {
        const char* Name;
        uint8_t Mode;
        bool Stream;
    } kinds[] = {
        {"queued file", DownModeQueue, false},
        {"queued stream", DownModeQueue, true},
        {"own-thread file", DownModeThread, false},
        {"own-thread stream", DownModeThread, true},
    };
    for (const auto& k : kinds) {
        for (size_t i = 0; i < std::size(addresses); ++i) {
            SCOPED_TRACE(std::string(k.Name) + " " + addresses[i]);
            TRecorder r;
            const std::string name = "got" + std::to_string(i) + "-" + std::to_string(k.Mode) + ".bin";
            auto stream = std::make_shared<TMemoryStream>();
            if (k.Stream)
                D->DownloadToStream(addresses[i], stream, 0, 0, &r, r.Done(), r.Fail(), nullptr, k.Mode);
            else
                D->DownloadToFile(addresses[i], Dir, name, 0, 0, &r, r.Done(), r.Fail(), nullptr,
                                  r.FileError(), k.Mode);
            ASSERT_TRUE(PumpUntil([&] { return r.Ended() == 1 && D->GetThreadCount() == 0; }));
            EXPECT_EQ(r.FailCount(), 1u);
            EXPECT_EQ(stream->Size(), 0);
            // An own-thread download keeps its (empty) file for a resume; nothing came into it.
            EXPECT_EQ(ReadAll(Dir + name), "");
            EXPECT_FALSE(std::filesystem::exists(Dir + name + DownloadTempSuffix));
        }
    }
    EXPECT_FALSE(ftp.Reached()) << "the redirect to ftp:// was followed";
}

// The deadlines count on the tick clock, which the test moves on once the
// trickles are under way; it starts far from, and just before, the wraps of
// 2^31 and 2^32 ms.
class InternetDownloaderDeadline : public InternetDownloaderTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(InternetDownloaderDeadline, ADeadlineEndsATrickleThatNeverEndsAndTheQueuesGoOn) {
    Platform::TScopedFakeClock tick(GetParam());
    TInternetDownloaderLimits limits;
    limits.RequestDeadlineMs = 60000;
    D->SetLimits(limits);
    // About two bytes a second (above the stall time-out's one byte a
    // second), for half a day.
    const std::string slow = BlobPath(100000, 1, "slow.bin");
    ASSERT_TRUE(Sim->Set(slow, "trickle", "chunk=1&interval=400"));
    ASSERT_TRUE(Sim->Set("/__sim/echo", "trickle", "q.slow=1&chunk=1&interval=400"));
    TRecorder r;
    D->DownloadToFile(Sim->Url(slow), Dir, "slow.bin", 1, 0, &r, r.Done(), r.Fail(), r.Progress(), nullptr);
    D->DownloadToFile(Sim->Url(BlobPath(5000, 2, "next.bin")), Dir, "next.bin", 2, 0, &r, r.Done(), r.Fail(),
                      nullptr, nullptr);
    auto send = std::make_shared<TMemoryStream>(), slowSend = std::make_shared<TMemoryStream>();
    send->Write("a=1", 3);
    const std::string long_(100000, 'a'); // echoed back two bytes a second
    slowSend->Write(long_.data(), int64_t(long_.size()));
    auto slowReply = std::make_shared<TMemoryStream>(), reply = std::make_shared<TMemoryStream>();
    D->PostRequest(Sim->Url("/__sim/echo?slow=1"), slowSend, slowReply, &r, r.PostDone(), r.PostFail());
    D->PostRequest(Sim->Url("/__sim/echo"), send, reply, &r, r.PostDone(), r.PostFail());
    ASSERT_TRUE(PumpUntil([&] {
        size_t posts = 0;
        for (const auto& q : Sim->Requests())
            posts += q.Method == "POST";
        return r.ProgressCount() > 0 && posts == 1;
    }));
    // One request at a time in each queue: nothing behind the trickles has run.
    EXPECT_EQ(r.Ended(), 0u);
    EXPECT_TRUE(r.PostDoneList().empty());

    tick.clock.Advance(limits.RequestDeadlineMs);
    ASSERT_TRUE(
        PumpUntil([&] { return r.Ended() == 2 && r.PostDoneList().size() + r.PostFailCount() == 2; }));
    ASSERT_EQ(r.DoneCount(), 1u);
    EXPECT_EQ(r.DoneList()[0].Tag1, 2);
    EXPECT_EQ(ReadAll(Dir + "next.bin"), Blob(5000, 2));
    EXPECT_FALSE(std::filesystem::exists(Dir + "slow.bin"));
    EXPECT_FALSE(std::filesystem::exists(Dir + std::string("slow.bin") + DownloadTempSuffix));
    EXPECT_EQ(r.PostFailCount(), 1u);
    ASSERT_EQ(r.PostDoneList().size(), 1u);
    EXPECT_EQ(r.PostDoneList()[0].ReplyStream, reply);
    EXPECT_EQ(slowReply->Size(), 0);
}

INSTANTIATE_TEST_SUITE_P(AcrossTheTickWrap, InternetDownloaderDeadline,
                         ::testing::Values(uint64_t{1000}, (uint64_t{1} << 31) - 20000,
                                           (uint64_t{1} << 32) - 20000));

TEST_F(InternetDownloaderTest, AnOwnThreadDownloadGoesOnPastItsDeadlineOnlyAtAFairRate) {
    // The deadline and the rate limit count on the tick clock: held, the
    // limit lets no more than its share through, so the bytes that have come
    // when the clock passes the deadline are the test's to choose.
    Platform::TScopedFakeClock tick(1000);
    TInternetDownloaderLimits limits;
    limits.DownloadDeadlineMs = 10000;
    limits.MinDownloadRate = 512; // 5120 bytes within the deadline
    D->SetLimits(limits);
    const TMD5Digest digest = MD5StrToDigest(kHashA);

    // Some 16 KiB within the deadline, more than the fair 5120 bytes: the
    // exchange is followed by a ranged one for the rest.
    {
        TRecorder r;
        const size_t size = 100 * 1024;
        const std::string path = BlobPath(size, 3, "fair.bin");
        ASSERT_TRUE(Sim->Set(path, "trickle", "chunk=2048&interval=20"));
        Sim->ClearRequests();
        StartThreadDownload(r, Sim->Url(path), "fair.bin", false, kHashA);
        ASSERT_TRUE(D->LimitByHash(digest, 16));
        // Each second moved on lets 16 KiB through.
        for (int second = 0; second < 5 && r.LastProgress().BytesReceived < 8192; ++second) {
            tick.clock.Advance(1000);
            PumpUntil([&] { return r.LastProgress().BytesReceived >= 8192; }, std::chrono::seconds(5));
        }
        ASSERT_GE(r.LastProgress().BytesReceived, 8192);
        tick.clock.Advance(limits.DownloadDeadlineMs);
        ASSERT_TRUE(PumpUntil([&] { return Sim->Requests().size() == 2; }));
        ASSERT_TRUE(D->LimitByHash(digest, DownloadLimitNoneKBps));
        ASSERT_TRUE(WaitThreadsEnded());
        EXPECT_EQ(r.DoneCount(), 1u);
        EXPECT_EQ(ReadAll(Dir + "fair.bin"), Blob(size, 3));
        const auto log = Sim->Requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].Range.rfind("bytes=", 0), 0u);
        EXPECT_GE(std::atoll(log[1].Range.c_str() + 6), 8192);
    }
    // About two bytes a second: the first deadline fails it.
    {
        TRecorder r;
        const std::string path = BlobPath(100000, 3, "trickle.bin");
        ASSERT_TRUE(Sim->Set(path, "trickle", "chunk=1&interval=400"));
        Sim->ClearRequests();
        StartThreadDownload(r, Sim->Url(path), "trickle.bin", false);
        ASSERT_TRUE(PumpUntil([&] { return r.ProgressCount() > 0; }));
        tick.clock.Advance(limits.DownloadDeadlineMs);
        ASSERT_TRUE(WaitThreadsEnded());
        EXPECT_EQ(r.FailCount(), 1u);
        EXPECT_EQ(Sim->Requests().size(), 1u);
    }
}

TEST_F(InternetDownloaderTest, BodiesKeptInMemoryHaveACap) {
    TInternetDownloaderLimits limits;
    limits.MaxMemoryBody = 100000;
    D->SetLimits(limits);
    struct {
        const char* Name;
        size_t Size;
        uint8_t Mode;
        bool Done;
    } cases[] = {
        {"queued, at the cap", 100000, DownModeQueue, true},
        {"queued, over it", 100001, DownModeQueue, false},
        {"own thread, at the cap", 100000, DownModeThread, true},
        {"own thread, over it", 300000, DownModeThread, false},
    };
    for (const auto& c : cases) {
        TRecorder r;
        auto stream = std::make_shared<TMemoryStream>();
        stream->Write("keep", 4);
        D->DownloadToStream(Sim->Url(BlobPath(c.Size, 4, "m.bin")), stream, 0, 0, &r, r.Done(), r.Fail(),
                            nullptr, c.Mode);
        ASSERT_TRUE(PumpUntil([&] { return r.Ended() == 1 && D->GetThreadCount() == 0; })) << c.Name;
        EXPECT_EQ(r.DoneCount(), c.Done ? 1u : 0u) << c.Name;
        // A failed request leaves the stream as it was (an own-thread one keeps what came).
        if (c.Done || c.Mode == DownModeQueue) {
            EXPECT_EQ(stream->Size(), c.Done ? int64_t(4 + c.Size) : 4) << c.Name;
        }
        EXPECT_LE(stream->Size(), int64_t(4 + limits.MaxMemoryBody)) << c.Name;
    }
    // A POST whose reply (the echo of its body) would pass the cap.
    TRecorder r;
    auto send = std::make_shared<TMemoryStream>();
    const std::string body(150000, 'b');
    send->Write(body.data(), int64_t(body.size()));
    auto reply = std::make_shared<TMemoryStream>();
    D->PostRequest(Sim->Url("/__sim/echo"), send, reply, &r, r.PostDone(), r.PostFail());
    ASSERT_TRUE(PumpUntil([&] { return r.PostDoneList().size() + r.PostFailCount() == 1; }));
    EXPECT_EQ(r.PostFailCount(), 1u);
    EXPECT_EQ(reply->Size(), 0);
}

TEST_F(InternetDownloaderTest, ResumeContinuesOrStartsAgainFromZero) {
    const size_t size = 20000;
    const std::string whole = Blob(size, 7);
    struct {
        const char* name;
        bool ignoreRange; // the server answers 200 with the whole content
        std::string prefix;
    } cases[] = {
        {"honoured", false, whole.substr(0, 1200)},
        {"ignored", true, std::string(1200, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecorder r;
        const std::string path = BlobPath(size, 7, c.name);
        if (c.ignoreRange) {
            ASSERT_TRUE(Sim->Set(path, "ignore-range"));
        }
        WriteAll(Dir + c.name, c.prefix);
        Sim->ClearRequests();
        StartThreadDownload(r, Sim->Url(path), c.name, true);
        ASSERT_TRUE(WaitThreadsEnded());
        EXPECT_EQ(r.DoneCount(), 1u);
        EXPECT_EQ(ReadAll(Dir + c.name), whole);
        auto log = Sim->Requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].Range, "bytes=1200-");
        // Progress counts from the first byte the answer carries.
        EXPECT_EQ(r.LastProgress().BytesReceived, int64_t(size));
        EXPECT_EQ(r.LastProgress().TotalSize, int64_t(size));
        EXPECT_TRUE(r.ProgressOffMain());
    }
}

TEST_F(InternetDownloaderTest, A416WhileResumingDownloadsAgainFromZero) {
    const size_t size = 9000;
    const std::string whole = Blob(size, 9);
    struct {
        const char* name;
        bool serverRefuses; // else the file is already longer than the content
        std::string prefix;
    } cases[] = {
        {"beyond", false, whole + "trailing junk"},
        {"refused", true, whole.substr(0, 4000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecorder r;
        const std::string path = BlobPath(size, 9, c.name);
        if (c.serverRefuses) {
            ASSERT_TRUE(Sim->Set(path, "range416"));
        }
        WriteAll(Dir + c.name, c.prefix);
        Sim->ClearRequests();
        StartThreadDownload(r, Sim->Url(path), c.name, true);
        ASSERT_TRUE(WaitThreadsEnded());
        EXPECT_EQ(r.DoneCount(), 1u);
        EXPECT_EQ(ReadAll(Dir + c.name), whole);
        auto log = Sim->Requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].Status, 416);
        EXPECT_EQ(log[0].Range, "bytes=" + std::to_string(c.prefix.size()) + "-");
        EXPECT_EQ(log[1].Range, "");
    }
}

TEST_F(InternetDownloaderTest, ADroppedConnectionIsAFailureAndCanBeResumed) {
    const size_t size = 8000;
    const std::string path = BlobPath(size, 11, "drop.bin");
    ASSERT_TRUE(Sim->Set(path, "drop", "after=2000"));
    TRecorder r;
    auto stream = std::make_shared<TMemoryStream>();
    D->DownloadToFile(Sim->Url(path), Dir, "queued.bin", 1, 0, &r, r.Done(), r.Fail(), nullptr, nullptr);
    D->DownloadToStream(Sim->Url(path), stream, 2, 0, &r, r.Done(), r.Fail(), nullptr);
    StartThreadDownload(r, Sim->Url(path), "thread.bin", false);
    ASSERT_TRUE(PumpUntil([&] { return r.Ended() == 3 && D->GetThreadCount() == 0; }));
    EXPECT_EQ(r.DoneCount(), 0u);
    EXPECT_EQ(r.FailCount(), 3u);
    EXPECT_FALSE(std::filesystem::exists(Dir + "queued.bin"));
    EXPECT_FALSE(std::filesystem::exists(Dir + "queued.bin.qx!"));
    EXPECT_EQ(stream->Size(), 0);
    // The own-thread file keeps what came, and a resume completes it.
    EXPECT_EQ(ReadAll(Dir + "thread.bin"), Blob(size, 11).substr(0, 2000));

    ASSERT_TRUE(Sim->Clear());
    TRecorder again;
    StartThreadDownload(again, Sim->Url(path), "thread.bin", true);
    ASSERT_TRUE(WaitThreadsEnded());
    EXPECT_EQ(again.DoneCount(), 1u);
    EXPECT_EQ(ReadAll(Dir + "thread.bin"), Blob(size, 11));
}

TEST_F(InternetDownloaderTest, NothingIsDoneWithoutTheFinalFileInPlace) {
    TRecorder r;
    // The target is a folder, so the finished file cannot take its place.
    std::filesystem::create_directories(Dir + "busy.bin");
    D->DownloadToFile(Sim->Url(BlobPath(100, 0, "busy.bin")), Dir, "busy.bin", 0, 0, &r, r.Done(), r.Fail(),
                      nullptr, nullptr);
    // A name the URL cannot give: refused without a request.
    D->DownloadToFile(Sim->Url("/x"), Dir, "", 0, 0, &r, r.Done(), r.Fail(), nullptr, nullptr);
    // An own-thread download whose file cannot be opened reports a file error.
    WriteAll(Dir + "plain", "a file, not a folder");
    D->DownloadToFile(Sim->Url(BlobPath(100, 0, "f.bin")), Dir + "plain/sub", "f.bin", 7, 0, &r, r.Done(),
                      r.Fail(), nullptr, r.FileError(), DownModeThread);
    ASSERT_TRUE(PumpUntil([&] { return r.Ended() == 3 && D->GetThreadCount() == 0; }));
    EXPECT_EQ(r.DoneCount(), 0u);
    EXPECT_EQ(r.FailCount(), 2u);
    ASSERT_EQ(r.FileErrorCount(), 1u);
    EXPECT_EQ(r.FileErrorList()[0].Tag1, 7);
    EXPECT_TRUE(std::filesystem::is_directory(Dir + "busy.bin"));
    EXPECT_FALSE(std::filesystem::exists(Dir + "busy.bin.qx!"));
    for (const auto& req : Sim->Requests())
        EXPECT_NE(req.Path, "/x");
}

TEST_F(InternetDownloaderTest, TheRateLimitHoldsATrickleBackAndCanBeLifted) {
    // The limit counts on the tick clock: held, nothing beyond the bytes
    // already due arrives; each second it is moved on lets the limit's worth through.
    Platform::TScopedFakeClock tick(1000);
    const size_t size = 96 * 1024;
    // Unlimited, the trickle takes about a quarter of a second.
    const std::string params = "chunk=2048&interval=5";
    const TMD5Digest digest = MD5StrToDigest(kHashA);
    struct {
        const char* name;
        int first;
        int then; // 0: keep the first limit
    } cases[] = {
        {"limited", 24, 0},
        {"lifted", 8, DownloadLimitNoneKBps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecorder r;
        const std::string path = BlobPath(size, 13, c.name);
        ASSERT_TRUE(Sim->Set(path, "trickle", params));
        StartThreadDownload(r, Sim->Url(path), c.name, false, kHashA);
        ASSERT_TRUE(PumpUntil([&] { return r.ProgressCount() > 0; }));
        ASSERT_TRUE(D->LimitByHash(digest, c.first));
        if (c.then) {
            ASSERT_TRUE(D->LimitByHash(digest, c.then));
            // Lifted: it ends without the clock moving at all.
            ASSERT_TRUE(WaitThreadsEnded());
        } else {
            // What had come when the limit was set, and one piece of at most
            // 16 KiB on its way then, came unlimited; the rest needs the clock.
            const int64_t rest = int64_t(size) - r.LastProgress().BytesReceived - 16 * 1024;
            int seconds = 0;
            while (seconds < 60 && D->GetThreadCount() > 0) {
                tick.clock.Advance(1000);
                ++seconds;
                PumpUntil([&] { return D->GetThreadCount() == 0; }, std::chrono::milliseconds(300));
            }
            EXPECT_GE(seconds, rest / (24 * 1024)) << "the limit did not hold the download back";
            ASSERT_TRUE(WaitThreadsEnded());
        }
        EXPECT_EQ(r.DoneCount(), 1u);
        EXPECT_EQ(ReadAll(Dir + c.name), Blob(size, 13));
    }
    EXPECT_FALSE(D->LimitByHash(digest, 10)); // no such download any more
}

TEST_F(InternetDownloaderTest, CancelByDigestAbortsWithoutHandlers) {
    const TMD5Digest digest = MD5StrToDigest(kHashA);
    EXPECT_FALSE(D->CancelByHash(digest, true));
    for (bool deleteFile : {true, false}) {
        SCOPED_TRACE(deleteFile);
        TRecorder r;
        const std::string name = deleteFile ? "deleted.bin" : "kept.bin";
        const std::string path = BlobPath(1 << 20, 1, name);
        ASSERT_TRUE(Sim->Set(path, "trickle", "chunk=1024&interval=20"));
        StartThreadDownload(r, Sim->Url(path), name, false, kHashA);
        ASSERT_TRUE(PumpUntil([&] { return r.ProgressCount() > 0; }));
        EXPECT_FALSE(D->CancelByHash(MD5StrToDigest("ffffffffffffffffffffffffffffffff"), deleteFile));
        ASSERT_TRUE(D->CancelByHash(digest, deleteFile));
        // Aborted through the transfer, well before the trickle's 20 s.
        ASSERT_TRUE(PumpUntil([&] { return D->GetThreadCount() == 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(r.Ended(), 0u);
        EXPECT_EQ(std::filesystem::exists(Dir + name), !deleteFile);
    }
}

TEST_F(InternetDownloaderTest, NoHandlerRunsOnceRemoveOwnerHasReturned) {
    // An own-thread download whose progress handler is running (held on its
    // thread) when the owner is removed: the handler goes on for a while after
    // RemoveOwner was entered, so a RemoveOwner that does not wait for it
    // returns before it has finished.
    constexpr uint32_t HandlerRunsOnMs = 300;
    TRecorder other;
    std::atomic<int> calls{0};
    std::atomic<bool> handlerFinished{false};
    TEvent entered(true, false), removing(true, false), never(true, false);
    int owner = 0;
    TDownEvent progress = [&](TInternetDownloader*, const TDownNotification&) {
        if (calls.fetch_add(1) == 0) {
            entered.SetEvent();
            removing.WaitFor(10000);
            never.WaitFor(HandlerRunsOnMs);
            handlerFinished.store(true);
        }
    };
    const std::string slow = BlobPath(1 << 20, 2, "slow.bin");
    ASSERT_TRUE(Sim->Set(slow, "trickle", "chunk=1024&interval=10"));
    bool ended = false;
    TDownEvent end = [&](TInternetDownloader*, const TDownNotification&) { ended = true; };
    D->DownloadToFile(Sim->Url(slow), Dir, "slow.bin", 0, 0, &owner, end, end, progress, end, DownModeThread,
                      kHashA);
    ASSERT_EQ(entered.WaitFor(10000), TWaitResult::wrSignaled);
    removing.SetEvent();
    D->RemoveOwner(&owner);
    EXPECT_TRUE(handlerFinished.load()) << "RemoveOwner returned while a handler of the owner still ran";
    const int after = calls.load();

    // A queued GET in flight and a POST in flight lose their owner as well.
    const std::string queued = BlobPath(40000, 3, "queued.bin");
    ASSERT_TRUE(Sim->Set(queued, "trickle", "chunk=4096&interval=20"));
    int queuedOwner = 0;
    D->DownloadToFile(Sim->Url(queued), Dir, "queued.bin", 0, 0, &queuedOwner, end, end, nullptr, nullptr);
    auto send = std::make_shared<TMemoryStream>();
    send->Write("a=1", 3);
    TPostEvent postEnd = [&](TInternetDownloader*, const TPostNotification&) { ended = true; };
    D->PostRequest(Sim->Url("/__sim/echo?delay=300"), send, std::make_shared<TMemoryStream>(), &queuedOwner,
                   postEnd, postEnd);
    ASSERT_TRUE(PumpUntil([&] { return Sim->Requests().size() >= 3; })); // both are on the wire
    D->RemoveOwner(&queuedOwner);

    // Requests of another owner queued behind them still get their handlers,
    // and arrive after the removed ones would have.
    D->DownloadToFile(Sim->Url(BlobPath(10, 0, "after.bin")), Dir, "after.bin", 0, 0, &other, other.Done(),
                      other.Fail(), nullptr, nullptr);
    D->PostRequest(Sim->Url("/__sim/echo"), send, nullptr, &other, other.PostDone(), other.PostFail());
    ASSERT_TRUE(PumpUntil([&] { return other.DoneCount() == 1 && other.PostDoneList().size() == 1; }));

    ASSERT_TRUE(D->CancelByHash(MD5StrToDigest(kHashA), true));
    ASSERT_TRUE(WaitThreadsEnded());
    EXPECT_EQ(calls.load(), after);
    EXPECT_FALSE(ended);
}

TEST_F(InternetDownloaderTest, DestroyingTheDownloaderAbortsRunningTransfers) {
    TRecorder r;
    const std::string slow = BlobPath(1 << 20, 4, "slow.bin");
    ASSERT_TRUE(Sim->Set(slow, "trickle", "chunk=1024&interval=20"));
    StartThreadDownload(r, Sim->Url(slow), "slow.bin", false, kHashA);
    D->DownloadToFile(Sim->Url(slow), Dir, "queued.bin", 0, 0, &r, r.Done(), r.Fail(), r.Progress(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return r.ProgressCount() > 0 && Sim->Requests().size() == 2; }));
    auto started = Clock::now();
    D.reset();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 5.0);
    ProcessMessages();
    EXPECT_EQ(r.Ended(), 0u);
    // The own-thread download keeps its file; the queued one leaves nothing.
    EXPECT_TRUE(std::filesystem::exists(Dir + "slow.bin"));
    EXPECT_FALSE(std::filesystem::exists(Dir + "queued.bin"));
}

} // namespace
