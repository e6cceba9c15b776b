// One sharer on a public host and thirty fetchers in three homes behind
// full-cone routers, all fetching its file at once for about a minute: every
// copy arrives whole, and the sharer's memory and threads stay bounded while
// it serves them all. The figures (peak resident size, threads) go to the
// test's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "LabWorld.h"

namespace netlab {
namespace {

constexpr int kHomes = 3;
constexpr int kFetchersPerHome = 10;
constexpr const char* kSwarmFile = "swarm.qx";
constexpr size_t kSwarmFileSize = 2 * 1024 * 1024 + 333;
// Each fetcher takes about 50 s at this rate (KiB/s), so the sharer serves
// all thirty for about a minute.
constexpr const char* kFetchRate = "42";
constexpr auto kSwarmWait = seconds(150);
// What serving thirty may add to the sharer's threads and resident size.
constexpr int kMoreThreads = 8;
constexpr double kMoreMiB = 64;

// A field of /proc/PID/status ("VmHWM:", "Threads:"), as a number (kB for sizes).
double ProcStatus(pid_t Pid, const std::string& Field) {
    std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(Field, 0) == 0) return std::atof(line.c_str() + Field.size());
    return -1;
}

TEST(Swarm, ThirtyFetchersInThreeHomesAllFinishAndTheSharerStaysBounded) {
    if (!TLabWorld::Unavailable().empty()) GTEST_SKIP() << TLabWorld::Unavailable();
    TLabWorld world;
    ASSERT_TRUE(world.SimRunning());
    const TLabSite& host = world.Lab.AddPublicHost();
    std::vector<const TLabSite*> homes;
    for (int h = 0; h < kHomes; ++h)
        homes.push_back(&world.Lab.AddHome(TSiteKind::FullCone, kFetchersPerHome));

    // The sharer takes all thirty at once.
    TClientOptions sharerOptions;
    sharerOptions.Args = {"--max-uploads", std::to_string(kHomes * kFetchersPerHome)};
    TLabClient& sharer = world.Start("sharer", host, 0, sharerOptions);
    ASSERT_TRUE(TLabWorld::Online(sharer)) << sharer.Describe();
    const std::string digest = world.Share(sharer, kSwarmFile, kSwarmFileSize, 7);
    ASSERT_FALSE(digest.empty()) << sharer.Describe();

    std::vector<TLabClient*> fetchers;
    TClientOptions fetcherOptions;
    fetcherOptions.Args = {"--down-limit", kFetchRate};
    for (int h = 0; h < kHomes; ++h)
        for (int i = 0; i < kFetchersPerHome; ++i)
            fetchers.push_back(&world.Start("fetcher" + std::to_string(h) + "-" + std::to_string(i),
                                            *homes[h], static_cast<size_t>(i), fetcherOptions));
    for (TLabClient* f : fetchers)
        ASSERT_TRUE(TLabWorld::Online(*f)) << f->Describe();

    const double threadsBefore = ProcStatus(sharer.Proc->Pid(), "Threads:");
    const double rssBeforeMiB = ProcStatus(sharer.Proc->Pid(), "VmRSS:") / 1024;
    std::ofstream("/proc/" + std::to_string(sharer.Proc->Pid()) + "/clear_refs") << "5"; // resets VmHWM
    const size_t sharerFrom = sharer.Mark();
    std::vector<size_t> from;
    const auto start = std::chrono::steady_clock::now();
    for (TLabClient* f : fetchers) {
        from.push_back(f->Mark());
        f->Send("get 7007 " + digest + " " + std::to_string(kSwarmFileSize) + " " + world.FetchFolder(*f) +
                " " + kSwarmFile);
    }
    const auto deadline = start + kSwarmWait;
    double slowest = 0;
    for (size_t i = 0; i < fetchers.size(); ++i) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto outcome =
            fetchers[i]->Wait([](const TEvent& e) { return e.Name == "done" || e.Name == "held"; },
                              std::max(left, milliseconds(0)), from[i]);
        ASSERT_TRUE(outcome && outcome->Name == "done")
            << fetchers[i]->Name << ": " << (outcome ? outcome->Line : "nothing") << "\n"
            << fetchers[i]->Describe() << sharer.Describe();
        slowest = std::max(slowest, outcome->Num("wall_s"));
        EXPECT_TRUE(world.Arrived(*fetchers[i], kSwarmFile)) << fetchers[i]->Name;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int peakThreads = 0, peakUploads = 0;
    double peakSampledMiB = 0;
    const std::vector<TEvent> events = sharer.Proc->Events();
    for (size_t i = sharerFrom; i < events.size(); ++i)
        if (events[i].Name == "stats") {
            peakThreads = std::max(peakThreads, static_cast<int>(events[i].Int("threads")));
            peakUploads = std::max(peakUploads, static_cast<int>(events[i].Int("uploads")));
            peakSampledMiB = std::max(peakSampledMiB, events[i].Num("rss_mib"));
        }
    const double peakMiB = ProcStatus(sharer.Proc->Pid(), "VmHWM:") / 1024;
    const testsupport::TTraffic served = world.Lab.Traffic(host);
    uint64_t toHomes = 0;
    for (const TLabSite* h : homes)
        toHomes += served.Sum(h->PublicIP, "udp", true);
    std::cout << "the file took the path: direct UDP from the sharer to the three homes' routers (" << toHomes
              << " bytes); thirty fetchers done in " << took << " s (slowest " << slowest << " s)\n"
              << "the sharer: " << peakUploads << " uploads at once; threads " << threadsBefore
              << " before, at most " << peakThreads << " while serving; resident " << rssBeforeMiB
              << " MiB before, peak " << peakMiB << " MiB (sampled " << peakSampledMiB << ")\n";
    EXPECT_EQ(peakUploads, kHomes * kFetchersPerHome) << "the fetchers were not served all at once";
    EXPECT_GE(toHomes, kSwarmFileSize * kHomes * kFetchersPerHome) << served.Text();
    EXPECT_LE(peakThreads, threadsBefore + kMoreThreads);
    EXPECT_LE(peakMiB, rssBeforeMiB + kMoreMiB);
}

} // namespace
} // namespace netlab
