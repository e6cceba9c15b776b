// The small fetcher against the maker's simulator on 127.0.0.1: saving into
// a folder, its user agent, retries on the fake clock, redirects, failures
// and the bounds of a request (scheme, size, deadline).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/SilentTcpPort.h"
#include "support/Waiting.h"
#include "uInternetDownloader_QX.h"

using namespace Platform;
using lodratest::TMakerSim;

namespace {

using testsupport::ReadAll;

class TPrivateTable : public ::testing::Environment {
public:
    void SetUp() override {
        SetWindowTableNameForTesting("/lodra-wnd-httpqx-test-" + std::to_string(getpid()));
        // The fetcher takes the environment's proxy settings; loopback goes direct.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
    }
    void TearDown() override { UnlinkWindowTableForTesting(); }
};
const auto* const gTable = ::testing::AddGlobalTestEnvironment(new TPrivateTable);

bool PumpUntil(const std::function<bool()>& Cond) {
    return testsupport::PumpUntil(Cond, std::chrono::seconds(30));
}

size_t CountRequests(const TMakerSim& Sim, const std::string& Path) {
    size_t n = 0;
    for (const auto& r : Sim.Requests())
        if (r.Path == Path) ++n;
    return n;
}

class InternetDownloaderQXTest : public ::testing::Test {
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
        char tmpl[] = "/tmp/lodra-httpqx-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = std::string(tmpl) + "/";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }

    // A record whose handlers note what came.
    TDownRec_QX Record(const std::string& Path) {
        TDownRec_QX rec;
        rec.Url = Sim->Url(Path);
        rec.OnDone = [this](TInternetDownloader_QX*, const std::string& FileName) {
            Done.push_back(FileName);
            DoneOnMain = DoneOnMain && IsMainThread();
        };
        rec.OnFail = [this](TInternetDownloader_QX*, const TDownRec_QX& R) { Failed.push_back(R.Url); };
        return rec;
    }

    static TMakerSim* Sim;
    std::string Dir;
    std::vector<std::string> Done;
    std::vector<std::string> Failed;
    bool DoneOnMain = true;
};

TMakerSim* InternetDownloaderQXTest::Sim = nullptr;

TEST_F(InternetDownloaderQXTest, FetchesWithItsUserAgentAndSavesIntoAFolder) {
    TInternetDownloader_QX q;
    q.AddUrl(Sim->Url("/user/logout.aspx"));
    TDownRec_QX rec = Record("/webgames/1001/index.html");
    rec.FileName = Dir + "pages/"; // a folder: the URL's last part names the file
    q.AddRecord(rec);
    ASSERT_TRUE(PumpUntil([&] { return Done.size() == 1 && CountRequests(*Sim, "/user/logout.aspx") == 1; }));
    EXPECT_TRUE(DoneOnMain);
    EXPECT_EQ(Done[0], Dir + "pages/index.html");
    EXPECT_NE(ReadAll(Done[0]).find("星海弹珠"), std::string::npos);
    for (const auto& r : Sim->Requests())
        EXPECT_EQ(r.UserAgent, InternetDownloaderQXUserAgent) << r.Path;
}

// The retry rule on a fake clock that starts at 0, just below 2^31 and just
// below 2^32: the pause and the requests that are due at once both cross the
// points where a 32-bit tick count changes sign or wraps.
class InternetDownloaderQXClockTest : public InternetDownloaderQXTest,
                                      public ::testing::WithParamInterface<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(TickStarts, InternetDownloaderQXClockTest,
                         ::testing::Values(uint64_t{0}, (uint64_t{1} << 31) - 1000,
                                           (uint64_t{1} << 32) - 1000));

TEST_P(InternetDownloaderQXClockTest, AFailedRequestComesBackAfterItsPause) {
    TScopedFakeClock clock(GetParam());
    TInternetDownloader_QX q;
    const std::string path = "/__sim/blob/64/0/retry.bin";
    ASSERT_TRUE(Sim->Set(path, "error", "code=503&times=1"));
    TDownRec_QX rec = Record(path);
    rec.FileName = Dir + "retry.bin";
    rec.RetriesLeft = 1;
    rec.RetriesTotal = 1;
    q.AddRecord(rec);
    ASSERT_TRUE(PumpUntil([&] { return CountRequests(*Sim, path) == 1 && q.GetQueuedCount() == 1; }));

    // The first retry waits 2^1 x 60000 ms; another request wakes the worker each time.
    clock.clock.Advance(2 * InternetDownloaderQXRetryBaseMs - 1);
    q.AddRecord(Record("/__sim/blob/1/0/wake1"));
    ASSERT_TRUE(PumpUntil([&] { return Done.size() == 1; }));
    EXPECT_EQ(CountRequests(*Sim, path), 1u);
    EXPECT_EQ(q.GetQueuedCount(), 1);

    clock.clock.Advance(1);
    q.AddRecord(Record("/__sim/blob/1/0/wake2"));
    ASSERT_TRUE(PumpUntil([&] { return Done.size() == 3; }));
    EXPECT_EQ(CountRequests(*Sim, path), 2u);
    EXPECT_EQ(ReadAll(Dir + "retry.bin").size(), 64u);
    EXPECT_TRUE(Failed.empty());
}

TEST_F(InternetDownloaderQXTest, FailuresReachOnFailWithTheRecord) {
    TInternetDownloader_QX q;
    const std::string target = "/__sim/blob/10/0/missing.bin";
    ASSERT_TRUE(Sim->Set(target, "error", "code=404"));
    struct {
        const char* path;
        uint8_t noRedirectUpdate;
        std::string fileName;
        std::string failedUrl; // what OnFail sees
    } cases[] = {
        {"/moved/a", 0, "", Sim->Url(target)},     // the redirect replaced the address
        {"/moved/b", 1, "", Sim->Url("/moved/b")}, // it did not
        {"/__sim/blob/10/0/ok", 1, Dir + "file/x", Sim->Url("/__sim/blob/10/0/ok")}, // cannot be saved
    };
    std::ofstream(Dir + "file") << "a file, not a folder";
    for (const auto& c : cases) {
        if (std::string(c.path).rfind("/moved/", 0) == 0) {
            ASSERT_TRUE(Sim->Set(c.path, "redirect", "code=302&location=" + target));
        }
        TDownRec_QX rec = Record(c.path);
        rec.NoRedirectUpdate = c.noRedirectUpdate;
        rec.FileName = c.fileName;
        q.AddRecord(rec);
    }
    ASSERT_TRUE(PumpUntil([&] { return Failed.size() == 3; }));
    EXPECT_TRUE(Done.empty());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(Failed[i], cases[i].failedUrl) << cases[i].path;
}

TEST_F(InternetDownloaderQXTest, AnotherSchemeALargeAnswerAndAnEndlessTrickleFail) {
    TScopedFakeClock clock(1000);
    TInternetDownloaderQXLimits limits;
    limits.DeadlineMs = 30000;
    limits.MaxBody = 2000;
    TInternetDownloader_QX q(limits);
    testsupport::TSilentTcpPort ftp;
    ASSERT_GT(ftp.Port(), 0);
    ASSERT_TRUE(Sim->Set("/moved/ftp", "redirect",
                         "code=302&location=ftp://127.0.0.1:" + std::to_string(ftp.Port()) + "/x"));
    // About two bytes a second (above the stall time-out's one byte a
    // second), for more than ten minutes; within the cap.
    const std::string slow = "/__sim/blob/2000/0/slow.bin";
    ASSERT_TRUE(Sim->Set(slow, "trickle", "chunk=1&interval=400"));
    const std::string paths[] = {"/moved/ftp", "/__sim/blob/2001/0/large.bin", slow};
    for (size_t i = 0; i < std::size(paths); ++i) {
        TDownRec_QX rec = Record(paths[i]);
        rec.FileName = Dir + "f" + std::to_string(i);
        q.AddRecord(rec);
    }
    ASSERT_TRUE(PumpUntil([&] { return Failed.size() >= 2 && CountRequests(*Sim, slow) == 1; }));
    ASSERT_EQ(Failed.size(), 2u) << "the trickle ended before its deadline";
    clock.clock.Advance(limits.DeadlineMs);
    ASSERT_TRUE(PumpUntil([&] { return Failed.size() == 3; }));
    EXPECT_TRUE(Done.empty());
    for (size_t i = 0; i < std::size(paths); ++i)
        EXPECT_FALSE(std::filesystem::exists(Dir + "f" + std::to_string(i))) << paths[i];
    EXPECT_FALSE(ftp.Reached()) << "the redirect to ftp:// was followed";
}

} // namespace
