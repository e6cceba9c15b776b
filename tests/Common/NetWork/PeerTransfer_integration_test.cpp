// Peer transfers end to end: engine nodes (tools/engine-node), each a process
// with its own endpoint on a loopback address, its own user id and database, find each
// other through the simulator's ACK and search servers. Seeding nodes serve a
// game's parts to a downloading node, which fetches the game's seed by HTTP
// and every part from the peers; a seeder that vanishes is replaced, parts
// whose sources are all gone come by HTTP, and a downloader killed outright
// finishes after its restart without fetching again what it had saved, and
// asks its peers only for the blocks its last saved resume map lacks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DOWNObject.h"
#include "QXMD5.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "tools/engine-node/EngineNodeProcess.h"

namespace fs = std::filesystem;
using enginenode::TEvent;
using enginenode::TNodeProcess;
using lodratest::TMakerSim;
using std::chrono::seconds;

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;
using testsupport::PatternedContent;

constexpr int64_t kGameID = 6001;
constexpr const char* kSeedPage = "/api/game/DownBigGame.aspx";
// The parts of the game, in name order: sizes that end inside a block and
// on a block's end, so that a short last block and a whole one both travel.
constexpr int64_t kPartSizes[] = {1048576, 900001, 1048577, 700000};

constexpr auto kReadyWait = seconds(30);
constexpr auto kDownloadWait = seconds(120);
// Owners that stop sending are given up only after their silent periods.
constexpr auto kFallbackWait = seconds(240);
constexpr auto kStatsWait = seconds(10);
// A download slow enough to be interrupted while it runs (KiB/s).
constexpr const char* kSlowLimit = "150";
// Block bytes a downloader has received when it counts as under way.
constexpr int64_t kUnderWayBytes = 400 * 1024;

// The tail of a node's output that a failure shows.
constexpr size_t kTranscriptLines = 40;

constexpr int32_t kSeederUser = 1001;
constexpr int32_t kDownloaderUser = 2001;

// The engine node sits beside the test programs.
std::string NodeProgram() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "engine-node").string();
}

// Digests in hex, in either case.
bool SameDigest(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i])))
            return false;
    return true;
}

// Each case runs in a process of its own, side by side with the others under
// ctest: its nodes sit on a loopback network of their own (127.N.0.x), so
// that no case's node takes another case's address and port, and no
// downloader meets another case's seeder there.
std::string CaseNetwork() {
    static const char* const Cases[] = {"PartsComeFromThreePeersAndOnlyTheSeedByHttp",
                                        "VanishedSourceIsReplacedByAnother",
                                        "PartsWhoseSourcesAreAllGoneComeByHttp",
                                        "KilledDownloaderFinishesWhatItHadLeft",
                                        "HttpOnlyNodeTakesEverythingFromTheSimulator",
                                        "KilledMidTransferAsksOnlyForBlocksItsSavedMapLacks",
                                        "EnginesOfTheOlderRhythmStillTradeBothWays"};
    constexpr int FirstNetwork = 61;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (size_t i = 0; i < std::size(Cases); ++i)
        if (name == Cases[i]) return "127." + std::to_string(FirstNetwork + i) + ".0.";
    ADD_FAILURE() << "give the case " << name << " a network of its own in CaseNetwork";
    return "127.0.0.";
}

struct TNode {
    std::unique_ptr<TNodeProcess> Proc;
    std::string IP;
    int32_t User = 0;
    int Port = 0;
};

class PeerTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim.Running());
        ASSERT_TRUE(fs::exists(NodeProgram())) << NodeProgram();
        const std::string parts = Dir / "srv/parts/";
        for (size_t i = 0; i < std::size(kPartSizes); ++i) {
            const std::string name = "p" + std::to_string(i + 1) + ".bin";
            Data[name] = PatternedContent(static_cast<size_t>(kPartSizes[i]), static_cast<uint32_t>(i + 1));
            WriteAll(parts + name, Data[name]);
        }
        Game = Sim.AddGameParts(kGameID, parts);
        ASSERT_TRUE(Game.Ok);
        ASSERT_EQ(Game.Parts.size(), std::size(kPartSizes));
        Folder = Dir / "games";
    }

    // A node on <the case's network>.<Host>, ready to take commands.
    TNode Start(const std::string& Name, int Host, int32_t User, std::vector<std::string> Args) {
        TNode n;
        n.IP = CaseNetwork() + std::to_string(Host);
        n.User = User;
        std::vector<std::string> argv = {"--ip",   n.IP,
                                         "--user", std::to_string(User),
                                         "--ack",  Sim.AckServers().front().Text(),
                                         "--api",  Sim.BaseUrl() + "/"};
        argv.insert(argv.end(), Args.begin(), Args.end());
        n.Proc = std::make_unique<TNodeProcess>(NodeProgram(), Dir / ("nodes/" + Name), argv);
        EXPECT_TRUE(n.Proc->Started()) << Name;
        const auto ready = n.Proc->WaitFor("ready", kReadyWait);
        EXPECT_TRUE(ready.has_value()) << Name << ":\n" << n.Proc->Transcript();
        if (ready) n.Port = static_cast<int>(ready->Int("port"));
        return n;
    }

    // A node that holds every part of the game (seeder i on host 61 + i).
    TNode StartSeeder(int I, bool Announce = true) {
        TNode n =
            Start("seeder" + std::to_string(I), 61 + I, kSeederUser + I, {"--share", Dir / "srv/parts"});
        EXPECT_TRUE(n.Proc->WaitFor("share-done", kReadyWait)) << n.Proc->Transcript();
        if (Announce) AnnounceOwner(n);
        return n;
    }
    void AnnounceOwner(const TNode& N) {
        for (const auto& p : Game.Parts)
            ASSERT_TRUE(Sim.AddOwner(p.Hash, N.User, N.IP, N.Port)) << p.Name;
    }

    // The downloading node, given the game's seed at once.
    TNode StartDownloader(std::vector<std::string> Args = {}) {
        Args.push_back("--cmd");
        Args.push_back(SeedCommand());
        return Start("downloader", 70, kDownloaderUser, Args);
    }
    std::string SeedCommand() const {
        return "seed " + std::to_string(kGameID) + " " + Game.Hash + " " + Folder;
    }

    // The outcome of the downloader's task: its "done" or "held" event.
    std::optional<TEvent> Outcome(TNode& N, std::chrono::milliseconds Timeout, size_t From = 0) {
        return N.Proc->WaitFor([](const TEvent& e) { return e.Name == "done" || e.Name == "held"; }, Timeout,
                               From);
    }
    // The downloader's transcript and its logs, for a failure message.
    std::string Describe(TNode& N) {
        const size_t from = N.Proc->EventCount();
        std::string out = N.Proc->Transcript(kTranscriptLines);
        if (N.Proc->Send("dump") && N.Proc->WaitFor("dumped", seconds(10), from))
            out += ReadAll(N.Proc->Dir() + "/dump.txt");
        return out + "== stderr\n" + ReadAll(N.Proc->Dir() + "/stderr.txt");
    }
    // Waits until the node has received Bytes of block data.
    bool UnderWay(TNode& N, int64_t Bytes) {
        return N.Proc
            ->WaitFor([&](const TEvent& e) { return e.Name == "stats" && e.Int("block_bytes") >= Bytes; },
                      kDownloadWait)
            .has_value();
    }
    // Whether the node answered block requests.
    bool Served(TNode& N) {
        return N.Proc
            ->WaitFor([](const TEvent& e) { return e.Name == "stats" && e.Int("requests") > 0; }, kStatsWait)
            .has_value();
    }

    std::string PartPath(const TMakerSim::TSimPart& P) const { return Folder + "/" + P.Hash + ".qx"; }
    void ExpectPartsArrived() {
        for (const auto& p : Game.Parts)
            EXPECT_TRUE(ReadAll(PartPath(p)) == Data[p.Name]) << p.Name << " differs or is missing";
    }
    // Requests of the simulator's game pages: seeds (isseed=1) and parts (isseed=0).
    int SeedRequests() const { return PageRequests("isseed=1"); }
    int PartRequests() const { return PageRequests("isseed=0"); }
    int PageRequests(const std::string& Kind) const {
        int n = 0;
        for (const auto& r : Sim.Requests())
            if (r.Path == kSeedPage && r.Query.find(Kind) != std::string::npos) ++n;
        return n;
    }

    TMakerSim Sim{lodratest::TMakerSimOptions{"", true, {}}};
    testsupport::TempDir Dir;
    std::map<std::string, std::string> Data; // part name -> bytes
    TMakerSim::TSimGame Game;
    std::string Folder; // where the downloader puts the game
};

TEST_F(PeerTransfer, PartsComeFromThreePeersAndOnlyTheSeedByHttp) {
    std::vector<TNode> seeders;
    for (int i = 0; i < 3; ++i)
        seeders.push_back(StartSeeder(i));
    Sim.ClearRequests();
    Sim.SearchLog(true);
    TNode dl = StartDownloader();

    const auto outcome = Outcome(dl, kDownloadWait);
    ASSERT_TRUE(outcome && outcome->Name == "done") << Describe(dl);
    ExpectPartsArrived();
    EXPECT_EQ(SeedRequests(), 1);
    EXPECT_EQ(PartRequests(), 0) << "parts came by HTTP";
    // Every part was looked for, and the search server named the three seeders.
    std::set<std::string> searched;
    for (const auto& e : Sim.SearchLog())
        if (e.Event == "search" && e.Requester == kDownloaderUser && e.Status == 144 && e.Owners == 3)
            for (const auto& p : Game.Parts)
                if (SameDigest(e.Digest, p.Hash)) searched.insert(p.Name);
    EXPECT_EQ(searched.size(), Game.Parts.size());
    for (TNode& s : seeders)
        EXPECT_TRUE(Served(s)) << s.IP << " served nothing";
    // A node that ends keeps nothing running: it says so and exits cleanly.
    EXPECT_TRUE(dl.Proc->Stop()) << dl.Proc->Transcript();
    EXPECT_TRUE(dl.Proc->Last("bye").has_value());
}

TEST_F(PeerTransfer, VanishedSourceIsReplacedByAnother) {
    TNode a = StartSeeder(0), b = StartSeeder(1);
    // Known to the search server only once the first one is gone.
    TNode c = StartSeeder(2, false);
    TNode dl = StartDownloader({"--down-limit", kSlowLimit});
    ASSERT_TRUE(UnderWay(dl, kUnderWayBytes)) << Describe(dl);
    ASSERT_FALSE(dl.Proc->Last("done").has_value()) << "the download ended before a source could vanish";

    a.Proc->Kill();
    for (const auto& p : Game.Parts)
        ASSERT_TRUE(Sim.RemoveOwner(p.Hash, a.User));
    AnnounceOwner(c);

    const auto outcome = Outcome(dl, kDownloadWait);
    ASSERT_TRUE(outcome && outcome->Name == "done") << Describe(dl);
    ExpectPartsArrived();
    EXPECT_EQ(PartRequests(), 0) << "parts came by HTTP";
    EXPECT_TRUE(Served(b));
    EXPECT_TRUE(Served(c)) << "the new source was never asked";
}

TEST_F(PeerTransfer, PartsWhoseSourcesAreAllGoneComeByHttp) {
    std::vector<TNode> seeders;
    for (int i = 0; i < 3; ++i)
        seeders.push_back(StartSeeder(i));
    Sim.ClearRequests();
    // A short silence period: the engine gives its silent owners up after
    // 1 + 2 + ... + 8 periods, 9 s here instead of the 90 s of the default.
    TNode dl = StartDownloader({"--down-limit", kSlowLimit, "--silent-ms", "250"});
    ASSERT_TRUE(UnderWay(dl, kUnderWayBytes)) << Describe(dl);
    ASSERT_FALSE(dl.Proc->Last("done").has_value()) << "the download ended before its sources went";

    for (TNode& s : seeders)
        s.Proc->Kill();
    ASSERT_TRUE(Sim.ClearOwners());

    const auto outcome = Outcome(dl, kFallbackWait);
    ASSERT_TRUE(outcome && outcome->Name == "done") << Describe(dl);
    ExpectPartsArrived();
    EXPECT_GE(PartRequests(), 1) << "no part came by HTTP";
    for (const auto& r : Sim.Requests()) {
        if (r.Path != kSeedPage || r.Query.find("isseed=0") == std::string::npos) continue;
        bool known = false;
        for (const auto& p : Game.Parts)
            known = known || r.Query.find("hash=" + p.Hash) != std::string::npos;
        EXPECT_TRUE(known) << r.Query;
    }
}

TEST_F(PeerTransfer, KilledDownloaderFinishesWhatItHadLeft) {
    std::vector<TNode> seeders;
    for (int i = 0; i < 3; ++i)
        seeders.push_back(StartSeeder(i));
    int64_t total = 0;
    for (int64_t s : kPartSizes)
        total += s;
    std::map<std::string, ino_t> kept; // part name -> inode of the saved file
    {
        TNode dl = StartDownloader({"--down-limit", kSlowLimit});
        // The seed and at least one part saved, and their rows written.
        size_t second = 0;
        const auto saved =
            dl.Proc->WaitFor([n = 0](const TEvent& e) mutable { return e.Name == "saved" && ++n == 2; },
                             kDownloadWait, 0, &second);
        ASSERT_TRUE(saved) << Describe(dl);
        ASSERT_TRUE(dl.Proc->WaitFor("flushed", kDownloadWait, second)) << Describe(dl);
        dl.Proc->Kill();
        ASSERT_TRUE(dl.Proc->Reap(seconds(10)));
        for (const auto& p : Game.Parts) {
            struct stat st {};
            if (::stat(PartPath(p).c_str(), &st) == 0) kept[p.Name] = st.st_ino;
        }
        ASSERT_FALSE(kept.empty());
        ASSERT_LT(kept.size(), Game.Parts.size()) << "the download ended before it was killed";
    }
    Sim.ClearRequests();

    TNode dl = Start("downloader", 70, kDownloaderUser, {});
    const auto loaded = dl.Proc->WaitFor("loaded", kReadyWait);
    ASSERT_TRUE(loaded) << dl.Proc->Transcript();
    EXPECT_TRUE(SameDigest(loaded->Get("digest"), Game.Hash));
    EXPECT_GT(loaded->Int("recv"), 0);
    ASSERT_TRUE(dl.Proc->Send(SeedCommand()));
    const auto added = dl.Proc->WaitFor("added", kReadyWait);
    ASSERT_TRUE(added) << dl.Proc->Transcript();
    EXPECT_EQ(added->Get("existed"), "1");

    const auto outcome = Outcome(dl, kDownloadWait);
    ASSERT_TRUE(outcome && outcome->Name == "done") << Describe(dl);
    ExpectPartsArrived();
    // Blocks may come twice (a request repeated after a silence, or the same
    // block asked of two owners near a file's end): the bytes that arrived
    // new count what was fetched.
    int64_t keptBytes = 0;
    for (const auto& [name, inode] : kept)
        keptBytes += static_cast<int64_t>(Data[name].size());
    EXPECT_LE(outcome->Int("new_bytes"), total - keptBytes)
        << "what it had saved was fetched again (block bytes " << outcome->Int("block_bytes") << ")\n"
        << Describe(dl);
    for (const auto& [name, inode] : kept) {
        struct stat st {};
        for (const auto& p : Game.Parts) {
            if (p.Name == name) {
                ASSERT_EQ(::stat(PartPath(p).c_str(), &st), 0) << name;
            }
        }
        EXPECT_EQ(st.st_ino, inode) << name << " was fetched again";
    }
    EXPECT_EQ(SeedRequests(), 0) << "the saved seed was fetched again";
    EXPECT_EQ(PartRequests(), 0) << "parts came by HTTP";
}

TEST_F(PeerTransfer, HttpOnlyNodeTakesEverythingFromTheSimulator) {
    Sim.ClearRequests();
    Sim.SearchLog(true);
    TNode dl = StartDownloader({"--http-only"});
    const auto outcome = Outcome(dl, kDownloadWait);
    ASSERT_TRUE(outcome && outcome->Name == "done") << Describe(dl);
    ExpectPartsArrived();
    EXPECT_EQ(SeedRequests(), 1);
    EXPECT_EQ(PartRequests(), static_cast<int>(Game.Parts.size()));
    for (const auto& e : Sim.SearchLog())
        EXPECT_NE(e.Event, "search") << e.Json;
}

// The blocks a resume map marks present.
std::set<int32_t> PresentBlocks(const std::vector<uint8_t>& Map) {
    std::set<int32_t> out;
    for (size_t i = 0; i < Map.size(); ++i)
        if (Map[i] == DownBlockPresent) out.insert(static_cast<int32_t>(i));
    return out;
}

// The resume map on disk, when there is a whole one.
std::optional<std::vector<uint8_t>> SavedMap(const std::string& Path) {
    std::error_code ec;
    if (!fs::exists(Path, ec)) return std::nullopt;
    std::vector<uint8_t> map;
    if (!ParseResumeFile(ReadAll(Path), map)) return std::nullopt;
    return map;
}

std::vector<int32_t> Indices(const TEvent& Request) {
    std::vector<int32_t> out;
    std::stringstream in(Request.Get("indices"));
    for (std::string x; std::getline(in, x, ',');)
        if (x != "-") out.push_back(std::atoi(x.c_str()));
    return out;
}

TEST_F(PeerTransfer, KilledMidTransferAsksOnlyForBlocksItsSavedMapLacks) {
    // One part of the game as a game file of its own, served by one seeder
    // that reports every block request it gets.
    const TMakerSim::TSimPart& part = Game.Parts.front();
    const std::string& bytes = Data[part.Name];
    const int32_t blocks = static_cast<int32_t>((bytes.size() + DownBlockSize - 1) / DownBlockSize);
    TNode seeder = Start("seeder0", 61, kSeederUser, {"--share", Dir / "srv/parts", "--log-requests"});
    ASSERT_TRUE(seeder.Proc->WaitFor("share-done", kReadyWait)) << seeder.Proc->Transcript();
    ASSERT_TRUE(Sim.AddOwner(part.Hash, seeder.User, seeder.IP, seeder.Port));

    const std::string dest = Folder + "/" + part.Name;
    const std::string get =
        "get 7001 " + part.Hash + " " + std::to_string(bytes.size()) + " " + Folder + " " + part.Name;
    const std::string mapPath = DownResumeFileName(dest, MD5StrToDigest(part.Hash));
    const std::string dataPath = DownDataFileName(dest, MD5StrToDigest(part.Hash));
    // Slow, and saving its map every second, so that it is killed while
    // blocks arrive and after some of them reached a saved map.
    const std::vector<std::string> args = {"--down-limit",  kSlowLimit, "--save-every", "1",
                                           "--progress-ms", "100"};

    std::vector<uint8_t> saved;
    {
        std::vector<std::string> first = args;
        first.insert(first.end(), {"--cmd", get});
        TNode dl = Start("killed", 70, kDownloaderUser, first);
        const auto some = dl.Proc->WaitFor(
            [&](const TEvent& e) {
                if (e.Name == "done") return true;
                if (e.Name != "stats") return false;
                const auto map = SavedMap(mapPath);
                return map && PresentBlocks(*map).size() >= 64;
            },
            kDownloadWait);
        ASSERT_TRUE(some && some->Name == "stats") << Describe(dl);
        dl.Proc->Kill();
        ASSERT_TRUE(dl.Proc->Reap(seconds(10)));
        const auto map = SavedMap(mapPath);
        ASSERT_TRUE(map) << "the last saved map is not whole";
        saved = *map;
    }
    ASSERT_EQ(saved.size(), static_cast<size_t>(blocks));
    const std::set<int32_t> present = PresentBlocks(saved);
    ASSERT_LT(present.size(), static_cast<size_t>(blocks)) << "the download ended before it was killed";
    // Every block the map calls present is on disk, with the source's bytes.
    const std::string onDisk = ReadAll(dataPath);
    ASSERT_EQ(onDisk.size(), bytes.size());
    for (int32_t i : present) {
        const size_t at = static_cast<size_t>(i) * DownBlockSize;
        const size_t n = std::min<size_t>(DownBlockSize, bytes.size() - at);
        ASSERT_EQ(onDisk.compare(at, n, bytes, at, n), 0)
            << "block " << i << " is marked present but not on disk";
    }

    // The restart (another user id, so that requests of the killed node still
    // on their way are told apart) finds the map and fetches the rest.
    const size_t from = seeder.Proc->EventCount();
    std::vector<std::string> second = args;
    second.insert(second.end(), {"--cmd", get});
    TNode dl = Start("killed", 70, kDownloaderUser + 1, second);
    const auto outcome = Outcome(dl, kDownloadWait);
    ASSERT_TRUE(outcome && outcome->Name == "done") << Describe(dl);
    EXPECT_TRUE(ReadAll(dest) == bytes) << "the resumed file differs";
    EXPECT_LT(outcome->Int("block_bytes"), static_cast<int64_t>(bytes.size()))
        << "it fetched the whole file again";

    size_t asked = 0;
    std::set<int32_t> again;
    const std::vector<TEvent> events = seeder.Proc->Events();
    for (size_t i = from; i < events.size(); ++i) {
        const TEvent& e = events[i];
        if (e.Name != "request" || e.Int("user") != kDownloaderUser + 1) continue;
        for (int32_t index : Indices(e)) {
            ++asked;
            if (present.count(index)) again.insert(index);
        }
    }
    EXPECT_GT(asked, 0u) << "the restart asked the seeder for nothing";
    EXPECT_TRUE(again.empty()) << again.size() << " blocks the saved map had were asked for again, the first "
                               << *again.begin();
}

// An engine of the older rhythm (16 blocks a request at most, nothing
// announced) still trades with this one both ways, while two engines of this
// kind use the longer requests.
TEST_F(PeerTransfer, EnginesOfTheOlderRhythmStillTradeBothWays) {
    const TMakerSim::TSimPart& olderPart = Game.Parts[0];
    const TMakerSim::TSimPart& newerPart = Game.Parts[2];
    TNode older =
        Start("older", 61, kSeederUser, {"--share", Dir / "srv/parts", "--log-requests", "--old-rhythm"});
    TNode newer = Start("newer", 62, kSeederUser + 1, {"--share", Dir / "srv/parts", "--log-requests"});
    for (TNode* n : {&older, &newer})
        ASSERT_TRUE(n->Proc->WaitFor("share-done", kReadyWait)) << n->Proc->Transcript();
    ASSERT_TRUE(Sim.AddOwner(olderPart.Hash, older.User, older.IP, older.Port));
    ASSERT_TRUE(Sim.AddOwner(newerPart.Hash, newer.User, newer.IP, newer.Port));
    const auto get = [&](const TMakerSim::TSimPart& P, const std::string& Into) {
        return "get 7001 " + P.Hash + " " + std::to_string(Data[P.Name].size()) + " " + Into + " " + P.Name;
    };
    const auto doneWith = [](TNode& N, const std::vector<const TMakerSim::TSimPart*>& Parts) {
        std::set<std::string> left;
        for (const auto* p : Parts)
            left.insert(p->Hash);
        return N.Proc
                   ->WaitFor(
                       [&](const TEvent& e) {
                           if (e.Name == "held") return true;
                           if (e.Name == "done")
                               std::erase_if(left, [&](const std::string& h) {
                                   return SameDigest(h, e.Get("digest"));
                               });
                           return left.empty();
                       },
                       kDownloadWait)
                   .has_value() &&
               left.empty();
    };
    // The largest request User made of Seeder, and how many it made.
    const auto largest = [](TNode& Seeder, int32_t User, size_t& Requests) {
        int64_t most = 0;
        Requests = 0;
        for (const TEvent& e : Seeder.Proc->Events()) {
            if (e.Name != "request" || e.Int("user") != User || e.Int("n") == 0) continue;
            ++Requests;
            most = std::max(most, e.Int("n"));
        }
        return most;
    };

    // A failure shows what the seeders heard too.
    const auto seeders = [&] {
        return "== older seeder\n" + older.Proc->Transcript(kTranscriptLines) + "\n== newer seeder\n" +
               newer.Proc->Transcript(kTranscriptLines);
    };
    {
        TNode dl = Start("newer-dl", 70, kDownloaderUser,
                         {"--cmd", get(olderPart, Folder + "/a"), "--cmd", get(newerPart, Folder + "/a")});
        ASSERT_TRUE(doneWith(dl, {&olderPart, &newerPart})) << Describe(dl) << seeders();
    }
    {
        TNode dl = Start("older-dl", 71, kDownloaderUser + 1,
                         {"--old-rhythm", "--cmd", get(newerPart, Folder + "/b")});
        ASSERT_TRUE(doneWith(dl, {&newerPart})) << Describe(dl) << seeders();
    }
    EXPECT_TRUE(ReadAll(Folder + "/a/" + olderPart.Name) == Data[olderPart.Name]);
    EXPECT_TRUE(ReadAll(Folder + "/a/" + newerPart.Name) == Data[newerPart.Name]);
    EXPECT_TRUE(ReadAll(Folder + "/b/" + newerPart.Name) == Data[newerPart.Name]);

    size_t requests = 0;
    EXPECT_LE(largest(older, kDownloaderUser, requests), MaxRequestBlocks)
        << "asked an older engine for more";
    EXPECT_GT(requests, 0u);
    EXPECT_GT(largest(newer, kDownloaderUser, requests), MaxRequestBlocks) << "two engines of this kind";
    EXPECT_LE(largest(newer, kDownloaderUser + 1, requests), MaxRequestBlocks) << "the older downloader";
    EXPECT_GT(requests, 0u);
}

} // namespace
