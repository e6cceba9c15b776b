#include "uUnrar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "support/Rar4Writer.h"
#include "support/Waiting.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);
constexpr uint32_t kWaitMs = 20000;

using testsupport::TempDir;

std::string PatternText(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = char((i * 13 + seed + (i >> 10)) & 0xFF);
    return s;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the calling thread's queue until cond holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& cond) {
    return testsupport::PumpUntil(cond, kDeadline);
}

std::vector<std::string> WriteVolumes(const TempDir& dir, const std::vector<std::string>& volumes) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < volumes.size(); ++i) {
        paths.push_back(dir / ("game.part" + std::to_string(i + 1) + ".rar"));
        rar4::WriteFile(paths.back(), volumes[i]);
    }
    return paths;
}

// What reached the owner, in order: 'D' done, 'F' failed, 'P' progress.
struct TSeen {
    char Kind;
    TUnrarNotification N;
    TUnrar* Sender;
};

struct TOwner {
    std::vector<TSeen> Seen;
    bool Finished() const {
        for (const TSeen& s : Seen)
            if (s.Kind != 'P') return true;
        return false;
    }
    int Count(char kind) const {
        int n = 0;
        for (const TSeen& s : Seen)
            n += s.Kind == kind;
        return n;
    }
    TUnrarRec Request(int64_t gameId, std::vector<std::string> volumes, std::string dest) {
        TUnrarRec r;
        r.GameId = gameId;
        r.Volumes = std::move(volumes);
        r.DestFolder = std::move(dest);
        r.Owner = this;
        r.OnDone = [this](TUnrar* s, const TUnrarNotification& n) { Seen.push_back({'D', n, s}); };
        r.OnFail = [this](TUnrar* s, const TUnrarNotification& n) { Seen.push_back({'F', n, s}); };
        r.OnProgress = [this](TUnrar* s, const TUnrarNotification& n) { Seen.push_back({'P', n, s}); };
        return r;
    }
};

// Set when the last copy of the probe that holds it is gone: the TUnrar's
// and the thread's, so the thread has freed itself.
struct TGoneSignal {
    explicit TGoneSignal(Platform::TEvent* e) : event(e) {}
    ~TGoneSignal() { event->SetEvent(); }
    Platform::TEvent* event;
};

TEST(UnrarPercentTest, IsComputedIn64BitsAndCapped) {
    struct Case {
        uint64_t done, total;
        unsigned percent;
    } cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {1, 3, 33},
        {2, 3, 66},
        {3, 3, 100},
        {7, 3, 100},
        {uint64_t(5) << 31, uint64_t(10) << 31, 50}, // past 32 bits
        {UINT64_MAX / 2, UINT64_MAX, 49},            // done x 100 needs more than 64 bits
        {UINT64_MAX - 1, UINT64_MAX, 99},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnrarPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(UnrarPercentTest, ProgressIsDueOnlyAfterMoreThanASecond) {
    struct Case {
        bool hasLast;
        uint32_t last, now;
        bool due;
    } cases[] = {
        {false, 0, 0, true},
        {true, 5000, 6000, false},
        {true, 5000, 6001, true},
        {true, 0xFFFFFE00u, 0x000001E8u, false}, // 1000 ms across the wrap
        {true, 0xFFFFFE00u, 0x000001E9u, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnrarProgressDue(c.hasLast, c.last, c.now), c.due) << c.last << " " << c.now;
}

TEST(UnrarPasswordTest, DefaultsToTheBuiltInSetting) {
    EXPECT_EQ(UnrarPassword(), "Rd4!xQ7&mT=b9?pL^w2");
    SetUnrarPassword("another");
    EXPECT_EQ(UnrarPassword(), "another");
    SetUnrarPassword(DefaultUnrarPassword);
}

TEST(UnrarTest, UnpacksAThreeVolumeArchiveAndReportsDone) {
    TempDir dir;
    const std::string big = PatternText(200000, 1);
    std::vector<std::string> volumes = WriteVolumes(
        dir, rar4::WriteVolumes({{"Game\\game.dat", big}, {"Game\\cfg.ini", "[Main]\r\nExe=game.exe\r\n"}},
                                80000));
    ASSERT_EQ(volumes.size(), 3u);
    TOwner owner;
    TUnrar unrar;
    unrar.Extract(owner.Request(42, volumes, dir / "Games/42"));

    ASSERT_TRUE(PumpUntil([&] { return owner.Finished(); }));
    ASSERT_EQ(owner.Seen.back().Kind, 'D');
    EXPECT_EQ(owner.Count('F'), 0);
    const TSeen& done = owner.Seen.back();
    EXPECT_EQ(done.Sender, &unrar);
    EXPECT_EQ(done.N.GameId, 42);
    EXPECT_EQ(done.N.DestFolder, dir / "Games/42/");
    EXPECT_EQ(done.N.Percent, 100);
    EXPECT_TRUE(ReadAll(dir / "Games/42/Game/game.dat") == big);
    EXPECT_EQ(ReadAll(dir / "Games/42/Game/cfg.ini"), "[Main]\r\nExe=game.exe\r\n");
    EXPECT_TRUE(PumpUntil([&] { return unrar.RunningCount() == 0; }));
}

TEST(UnrarTest, EveryFailureEndsWithTheFailedMessage) {
    const std::string big = PatternText(50000, 2);
    auto unixEntry = [](const char* name, uint32_t mode, std::string data) {
        rar4::TEntry e{name, std::move(data)};
        e.HostOs = rar4::kHostUnix;
        e.Attributes = mode;
        return e;
    };
    rar4::TEntry locked{"locked.dat", "ciphertext"};
    locked.ExtraFlags = rar4::kLhdPassword;

    struct Case {
        const char* name;
        std::vector<rar4::TEntry> entries;
        size_t volumeData; // 0: one archive
        size_t listed;     // volumes named in the request (0: a missing file)
    } cases[] = {
        {"missing first volume", {{"a.txt", "a"}}, 0, 0},
        {"volume list too short", {{"big.dat", big}}, 20000, 2},
        {"encrypted entry", {{"a.txt", "a"}, locked}, 0, 1},
        {"traversal entry", {{"a.txt", "a"}, {"..\\..\\evil.txt", "x"}}, 0, 1},
        {"device entry", {unixEntry("dev", 0020600, "")}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> written =
            c.volumeData ? WriteVolumes(dir, rar4::WriteVolumes(c.entries, c.volumeData))
                         : WriteVolumes(dir, {rar4::WriteArchive(c.entries)});
        std::vector<std::string> listed =
            c.listed ? std::vector<std::string>(written.begin(), written.begin() + long(c.listed))
                     : std::vector<std::string>{dir / "absent.rar"};
        TOwner owner;
        TUnrar unrar;
        unrar.Extract(owner.Request(7, listed, dir / "deep/dest"));
        ASSERT_TRUE(PumpUntil([&] { return owner.Finished(); }));
        ASSERT_EQ(owner.Seen.back().Kind, 'F');
        EXPECT_EQ(owner.Count('D'), 0);
        EXPECT_EQ(owner.Seen.back().N.Percent, 0);
        EXPECT_EQ(owner.Seen.back().N.GameId, 7);
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir / "deep/evil.txt"));
        // Nothing half-written: no destination, and no private folder left.
        EXPECT_FALSE(fs::exists(dir / "deep/dest"));
        if (fs::exists(dir / "deep")) {
            EXPECT_TRUE(fs::is_empty(dir / "deep"));
        }
    }
}

std::string Fixture(const std::string& name) {
    return std::string(LODRA_TEST_DATA_DIR) + "/rar/" + name;
}

// Sets the archive password for one test and puts the default back.
struct TPasswordScope {
    explicit TPasswordScope(const std::string& p) { SetUnrarPassword(p); }
    ~TPasswordScope() { SetUnrarPassword(DefaultUnrarPassword); }
};

char RunOnce(const std::vector<std::string>& volumes, const std::string& dest) {
    TOwner owner;
    TUnrar unrar;
    unrar.Extract(owner.Request(9, volumes, dest));
    if (!PumpUntil([&] { return owner.Finished(); })) return '?';
    PumpUntil([&] { return unrar.RunningCount() == 0; });
    return owner.Seen.back().Kind;
}

// Sets the unpack limit for one test and puts the default back.
struct TLimitScope {
    explicit TLimitScope(uint64_t bytes) { SetUnrarMaxUnpackedBytes(bytes); }
    ~TLimitScope() { SetUnrarMaxUnpackedBytes(DefaultUnrarMaxUnpackedMiB << 20); }
};

TEST(UnrarBudgetTest, IsTheLimitWithinTheFreeSpaceLessTheMargin) {
    EXPECT_EQ(UnrarMaxUnpackedBytes(), DefaultUnrarMaxUnpackedMiB << 20);
    const uint64_t m = UnrarFreeSpaceMargin;
    struct Case {
        uint64_t free, limit, budget;
    } cases[] = {
        {m + 1000, 1u << 20, 1000},     {m + (4u << 20), 1u << 20, 1u << 20},
        {m, 1u << 20, 0},               {m / 2, 1u << 20, 0},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX - m},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnrarUnpackBudget(c.free, c.limit), c.budget) << c.free << " " << c.limit;
}

// A package bomb: the header pass knows the total before anything is
// written. An archive over the limit, or over the free space of the target
// (a header that claims a petabyte, with the limit lifted), is refused with
// nothing written; within the limit the same archive unpacks.
TEST(UnrarTest, AnArchiveOverItsBudgetIsRefusedBeforeAnythingIsWritten) {
    const std::string data = PatternText(100000, 4);
    rar4::TEntry claims{"huge.bin", data};
    claims.Large = true;
    claims.ClaimedSize = uint64_t(1) << 50;
    struct Case {
        const char* name;
        rar4::TEntry entry;
        uint64_t limit;
        char outcome;
    } cases[] = {
        {"over the limit", {"game.bin", data}, 64 * 1024, 'F'},
        {"within the limit", {"game.bin", data}, 1 << 20, 'D'},
        {"over the free space", claims, UINT64_MAX, 'F'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLimitScope limit(c.limit);
        TempDir dir;
        std::vector<std::string> volumes =
            WriteVolumes(dir, {rar4::WriteArchive({{"cfg.ini", "[game]"}, c.entry})});
        std::atomic<uint64_t> written{0};
        TOwner owner;
        TUnrar unrar;
        unrar.SetProgressProbeForTesting([&](uint64_t done, uint64_t) { written = std::max<uint64_t>(written, done); });
        unrar.Extract(owner.Request(3, volumes, dir / "Games/3"));
        ASSERT_TRUE(PumpUntil([&] { return owner.Finished(); }));
        ASSERT_TRUE(PumpUntil([&] { return unrar.RunningCount() == 0; }));
        EXPECT_EQ(owner.Seen.back().Kind, c.outcome);
        if (c.outcome == 'D') {
            EXPECT_EQ(ReadAll(dir / "Games/3/game.bin"), data);
        } else {
            EXPECT_EQ(written.load(), 0u);
            EXPECT_FALSE(fs::exists(dir / "Games/3"));
            EXPECT_TRUE(fs::is_empty(dir / "Games"));
        }
    }
}

TEST(UnrarTest, AnUpdateOverwritesWhatItBringsKeepsTheRestAndLeavesLinksOut) {
    TempDir dir;
    fs::create_directories(dir / "Games/5/Game");
    rar4::WriteFile(dir / "Games/5/Game/cfg.ini", "old settings");
    rar4::WriteFile(dir / "Games/5/save.dat", "the player's own");
    rar4::TEntry link{"Game\\link", "/etc/passwd"};
    link.HostOs = rar4::kHostUnix;
    link.Attributes = 0120777;
    std::vector<std::string> volumes =
        WriteVolumes(dir, {rar4::WriteArchive({{"Game\\cfg.ini", "new settings"}, link, {"Game\\b.txt", "b"}})});
    ASSERT_EQ(RunOnce(volumes, dir / "Games/5"), 'D');
    EXPECT_EQ(ReadAll(dir / "Games/5/Game/cfg.ini"), "new settings");
    EXPECT_EQ(ReadAll(dir / "Games/5/Game/b.txt"), "b");
    EXPECT_EQ(ReadAll(dir / "Games/5/save.dat"), "the player's own");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Games/5/Game/link")));
    // Only the destination is left in its parent.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Games"), fs::directory_iterator()), 1);
}

TEST(UnrarTest, RealEncryptedArchivesUnpackWithThePasswordSettingOnly) {
    TempDir dir;
    const std::string rar5 = Fixture("test_read_format_rar5_encrypted_filenames.rar");
    fs::create_directories(dir / "Games/6");
    rar4::WriteFile(dir / "Games/6/keep.txt", "kept");
    {
        // The default setting is not this archive's password: failed, and
        // the destination is as it was.
        EXPECT_EQ(RunOnce({rar5}, dir / "Games/6"), 'F');
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Games/6"), fs::directory_iterator()), 1);
        // One entry with a password of its own fails the whole unpack.
        TPasswordScope password("password");
        EXPECT_EQ(RunOnce({Fixture("test_read_format_rar4_encrypted.rar")}, dir / "Games/6"), 'F');
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Games/6"), fs::directory_iterator()), 1);
        ASSERT_EQ(RunOnce({rar5}, dir / "Games/6"), 'D');
    }
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(ReadAll((dir / "Games/6/") + name), std::string("This is from ") + name);
    EXPECT_EQ(ReadAll(dir / "Games/6/keep.txt"), "kept");
}

// Runs the maker's RAR 5 writer (tools/maker-sim/rar5_writer.py) over folder
// and returns the paths of the volumes it wrote; empty when it failed.
std::vector<std::string> WriteWithMakersWriter(const std::string& folder, const std::string& prefix,
                                               const std::string& password, const std::string& volumeSize) {
    const std::string writer = std::string(LODRA_SOURCE_DIR) + "/tools/maker-sim/rar5_writer.py";
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(LODRA_PYTHON, LODRA_PYTHON, "-B", writer.c_str(), "--password", password.c_str(), "--volume-size",
                volumeSize.c_str(), "--kdf-log2", "6", folder.c_str(), prefix.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) != 1) break;
        char buf[512];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(out[0]);
    ::kill(child, SIGKILL); // a no-op once it has ended by itself
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> paths;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) paths.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return paths;
}

// Every file under root with its content, by relative path.
std::map<std::string, std::string> Contents(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ReadAll(it->path());
    return out;
}

// The maker's writer makes the demo packages: what it writes must unpack as
// an archive of the RAR program with the same content does.
TEST(UnrarTest, TheMakersWriterAndTheRarProgramUnpackAlike) {
    TempDir dir;
    fs::create_directories(dir / "src");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        rar4::WriteFile((dir / "src/") + name, std::string("This is from ") + name);
    TPasswordScope password("password");
    ASSERT_EQ(RunOnce({Fixture("test_read_format_rar5_encrypted_filenames.rar")}, dir / "real"), 'D');
    for (const char* volumeSize : {"16", "4096"}) {
        SCOPED_TRACE(volumeSize);
        const std::string dest = (dir / "ours") + volumeSize;
        std::vector<std::string> volumes =
            WriteWithMakersWriter(dir / "src", (dir / "set") + volumeSize, "password", volumeSize);
        ASSERT_FALSE(volumes.empty());
        ASSERT_EQ(RunOnce(volumes, dest), 'D');
        EXPECT_EQ(Contents(dest), Contents(dir / "real"));
        SetUnrarPassword("not the password");
        EXPECT_EQ(RunOnce(volumes, dest + "x"), 'F');
        EXPECT_FALSE(fs::exists(dest + "x"));
        SetUnrarPassword("password");
    }
}

// The stand-in servers' demo packages open with the default archive password.
TEST(UnrarTest, TheDemoPackagesUnpackWithTheDefaultPassword) {
    const std::string files = std::string(LODRA_SOURCE_DIR) + "/tools/maker-sim/demo/files/";
    const std::vector<std::vector<std::string>> packages{
        {files + "2001.rar"},
        {files + "3001/3001.vol1.rar", files + "3001/3001.vol2.rar", files + "3001/3001.vol3.rar"},
        {files + "3002.rar"},
    };
    for (const auto& volumes : packages) {
        SCOPED_TRACE(volumes.front());
        TempDir dir;
        ASSERT_EQ(RunOnce(volumes, dir / "game"), 'D');
        EXPECT_NE(ReadAll(dir / "game/cfg.ini").find("[game]"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "game/preview.jpg"));
    }
}

// The child side of the kill test: unpacks into the folder named in the
// environment and, at its first progress report, tells the parent through
// the pipe and waits there to be killed.
TEST(UnrarKillTest, Child) {
    const char* dest = std::getenv("LODRA_UNRAR_KILL_DEST");
    const char* volume = std::getenv("LODRA_UNRAR_KILL_VOLUME");
    const char* fd = std::getenv("LODRA_UNRAR_KILL_FD");
    if (!dest || !volume || !fd) GTEST_SKIP() << "run by UnrarKillTest.KilledUnpackLeavesTheTargetAsItWas";
    TUnrar unrar;
    Platform::TEvent never(true, false);
    unrar.SetProgressProbeForTesting([&](uint64_t, uint64_t) {
        char c = 'p';
        (void)!::write(std::atoi(fd), &c, 1);
        never.WaitFor(30000);
    });
    TOwner owner;
    unrar.Extract(owner.Request(3, {volume}, dest));
    PumpUntil([&] { return owner.Finished(); });
}

TEST(UnrarKillTest, KilledUnpackLeavesTheTargetAsItWas) {
    TempDir dir;
    fs::create_directories(dir / "Games/3");
    rar4::WriteFile(dir / "Games/3/big.dat", "the old version");
    std::vector<std::string> volumes =
        WriteVolumes(dir, {rar4::WriteArchive({{"big.dat", PatternText(3 << 20, 5)}, {"new.txt", "n"}})});
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setenv("LODRA_UNRAR_KILL_DEST", (dir / "Games/3").c_str(), 1);
        ::setenv("LODRA_UNRAR_KILL_VOLUME", volumes[0].c_str(), 1);
        ::setenv("LODRA_UNRAR_KILL_FD", std::to_string(pipeFds[1]).c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=UnrarKillTest.Child", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    pollfd p{pipeFds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the child never reported progress";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(ReadAll(dir / "Games/3/big.dat"), "the old version");
    EXPECT_FALSE(fs::exists(dir / "Games/3/new.txt"));
    // Its private folder is still there, and the next unpack removes it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Games"), fs::directory_iterator()), 2);
    ASSERT_EQ(RunOnce(volumes, dir / "Games/3"), 'D');
    EXPECT_EQ(ReadAll(dir / "Games/3/new.txt"), "n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Games"), fs::directory_iterator()), 1);
}

TEST(UnrarTest, RequestsWithoutVolumesOrDestinationAreProgrammingErrors) {
    TOwner owner;
    TUnrar unrar;
    EXPECT_THROW(unrar.Extract(owner.Request(1, {}, "/tmp/x")), Platform::EAssertionFailed);
    EXPECT_THROW(unrar.Extract(owner.Request(1, {"/tmp/x.rar"}, "")), Platform::EAssertionFailed);
    EXPECT_EQ(unrar.RunningCount(), 0);
}

TEST(UnrarTest, ASecondRequestForARunningGameIsIgnored) {
    TempDir dir;
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"a.dat", PatternText(100000, 3)}}));
    rar4::WriteFile(dir / "b.rar", rar4::WriteArchive({{"b.dat", "b"}}));
    Platform::TEvent entered(true, false), release(true, false);
    std::atomic<bool> first{true};
    TUnrar unrar;
    unrar.SetProgressProbeForTesting([&](uint64_t, uint64_t) {
        if (first.exchange(false)) {
            entered.SetEvent();
            release.WaitFor(kWaitMs);
        }
    });
    TOwner owner, second;
    unrar.Extract(owner.Request(5, {dir / "a.rar"}, dir / "one"));
    ASSERT_EQ(entered.WaitFor(kWaitMs), Platform::TWaitResult::wrSignaled);
    unrar.Extract(second.Request(5, {dir / "b.rar"}, dir / "two"));
    EXPECT_EQ(unrar.RunningCount(), 1);
    release.SetEvent();

    ASSERT_TRUE(PumpUntil([&] { return owner.Finished() && unrar.RunningCount() == 0; }));
    EXPECT_EQ(owner.Seen.back().Kind, 'D');
    EXPECT_TRUE(second.Seen.empty());
    EXPECT_FALSE(fs::exists(dir / "two"));

    // Once the first has ended, the game can be unpacked again.
    unrar.Extract(second.Request(5, {dir / "b.rar"}, dir / "two"));
    ASSERT_TRUE(PumpUntil([&] { return second.Finished(); }));
    EXPECT_EQ(second.Seen.back().Kind, 'D');
    EXPECT_EQ(ReadAll(dir / "two/b.dat"), "b");
}

TEST(UnrarTest, ProgressReachesTheOwnerAtMostOnceASecondAndDoneComesLast) {
    // Each report of the library moves the clock on by a quarter second, so
    // a message is due on every fifth report: the first goes out at once,
    // the next one 1250 ms later (1000 ms is not "more than a second").
    constexpr uint64_t kStepMs = 250;
    for (uint64_t start : {uint64_t(1000000), uint64_t(0xFFFFFFFFu) - 600}) {
        SCOPED_TRACE(start);
        TempDir dir;
        const std::string data = PatternText(3 << 20, 4);
        rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"a.dat", data}}));
        Platform::TScopedFakeClock clock(start);
        std::atomic<int> reports{0};
        TOwner owner;
        TUnrar unrar;
        unrar.SetProgressProbeForTesting([&](uint64_t, uint64_t) {
            clock.clock.Advance(kStepMs);
            ++reports;
        });
        unrar.Extract(owner.Request(9, {dir / "a.rar"}, dir / "dest"));
        ASSERT_TRUE(PumpUntil([&] { return owner.Finished(); }));

        const int n = reports.load();
        ASSERT_GE(n, 20);
        EXPECT_EQ(owner.Count('P'), (n + 4) / 5);
        ASSERT_EQ(owner.Seen.back().Kind, 'D');
        int last = -1;
        for (size_t i = 0; i + 1 < owner.Seen.size(); ++i) {
            ASSERT_EQ(owner.Seen[i].Kind, 'P');
            EXPECT_GT(int(owner.Seen[i].N.Percent), last);
            EXPECT_LE(owner.Seen[i].N.Percent, 100);
            last = owner.Seen[i].N.Percent;
        }
        EXPECT_TRUE(PumpUntil([&] { return unrar.RunningCount() == 0; }));
    }
}

TEST(UnrarTest, NoOwnerOrNoEventMeansNoMessage) {
    TempDir dir;
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"a.dat", PatternText(300000, 5)}}));
    rar4::WriteFile(dir / "bad.rar", "not an archive");
    TOwner owner;
    TUnrar unrar;

    TUnrarRec noOwner = owner.Request(1, {dir / "a.rar"}, dir / "one");
    noOwner.Owner = nullptr;
    unrar.Extract(noOwner);
    TUnrarRec doneOnly = owner.Request(2, {dir / "a.rar"}, dir / "two");
    doneOnly.OnProgress = nullptr;
    unrar.Extract(doneOnly);
    TUnrarRec noFail = owner.Request(3, {dir / "bad.rar"}, dir / "three");
    noFail.OnFail = nullptr;
    unrar.Extract(noFail);

    ASSERT_TRUE(PumpUntil([&] { return unrar.RunningCount() == 0; }));
    Platform::ProcessMessages();
    ASSERT_EQ(owner.Seen.size(), 1u);
    EXPECT_EQ(owner.Seen[0].Kind, 'D');
    EXPECT_EQ(owner.Seen[0].N.GameId, 2);
    EXPECT_TRUE(fs::exists(dir / "one/a.dat")); // unpacked all the same
}

TEST(UnrarTest, FreeingTheUnrarWhileUnpackingSilencesItsThreads) {
    TempDir dir;
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"a.dat", PatternText(1 << 20, 6)}}));
    Platform::TEvent entered(true, false), release(true, false), gone(true, false);
    TOwner owner;
    auto unrar = std::make_unique<TUnrar>();
    {
        auto signal = std::make_shared<TGoneSignal>(&gone);
        auto calls = std::make_shared<std::atomic<int>>(0);
        // The first report posts a progress message at once; the second
        // holds the thread until the TUnrar is gone.
        unrar->SetProgressProbeForTesting([signal, calls, &entered, &release](uint64_t, uint64_t) {
            if (++*calls == 2) {
                entered.SetEvent();
                release.WaitFor(kWaitMs);
            }
        });
    }
    unrar->Extract(owner.Request(11, {dir / "a.rar"}, dir / "dest"));
    ASSERT_EQ(entered.WaitFor(kWaitMs), Platform::TWaitResult::wrSignaled);
    EXPECT_NE(Platform::GetQueueStatus() & Platform::QS_POSTMESSAGE, 0u); // the progress message waits

    unrar.reset();
    release.SetEvent();
    ASSERT_EQ(gone.WaitFor(kWaitMs), Platform::TWaitResult::wrSignaled);
    Platform::ProcessMessages();
    EXPECT_TRUE(owner.Seen.empty());
}

TEST(UnrarTest, APostThatFailsFreesItsRecord) {
    // With the window gone every post fails; the records must not leak
    // (the sanitizer build checks) and nothing may be delivered.
    TempDir dir;
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"a.dat", PatternText(200000, 7)}}));
    TOwner owner;
    TUnrar unrar;
    ASSERT_TRUE(Platform::DestroyWindow(unrar.Handle()));
    unrar.Extract(owner.Request(12, {dir / "a.rar"}, dir / "dest"));
    ASSERT_TRUE(PumpUntil([&] { return unrar.RunningCount() == 0; }));
    Platform::ProcessMessages();
    EXPECT_TRUE(owner.Seen.empty());
    EXPECT_TRUE(fs::exists(dir / "dest/a.dat"));
}

} // namespace
