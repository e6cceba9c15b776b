// One file (32 MiB by default) moved on loopback from one seeding engine node
// to 50 downloading nodes started at once (tools/engine-node, one process
// each, found through the simulator's search server), with the engine's
// default settings: three upload slots and no rate limit. Beside it, in the
// same run, the reference: the same file from the same seeder to one
// downloader alone, which gives the time the seeder needs per copy and its
// memory while it serves one upload. A second seeder then serves the file to
// 50 more downloaders under an upload limit (40,000 KiB/s unless --limit says
// otherwise); the rate it reached is measured against that limit.
//
// main prints, for each part, how many downloads completed and how many were
// held, the total time (from the moment the downloaders, all started and
// ready, are given the file to the last completion), that
// time against the single download's time 50 times over, the seeder's peak
// memory (VmHWM, cleared before each part) against the one of the single
// download, and for the limited part the rate against the limit; and whether
// every download completed, the limited seeder reached at least 90% of its
// limit and kept its peak memory below 64 MiB. Run the whole program under
// taskset to choose the cores; the cores it may use are printed.
//
//   p2p_swarm_bench [--mib N] [--downloaders N] [--limit KIBPS] [--trace] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "tools/engine-node/EngineNodeProcess.h"

namespace fs = std::filesystem;
using enginenode::TEvent;
using enginenode::TNodeProcess;
using TClock = std::chrono::steady_clock;

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int DefaultMiB = 32;
constexpr int DefaultDownloaders = 50;
constexpr int DefaultLimitKiBps = 40000;
constexpr double MinLimitShare = 0.90;
constexpr double MaxSeederPeakMiB = 64;
constexpr auto ReadyWait = std::chrono::seconds(60);
// The whole of one part: every download completed or held by then.
constexpr auto SwarmWait = std::chrono::seconds(600);
constexpr int64_t FileGameID = 1;
constexpr const char* FileName = "p2p-swarm.bin";
// The bench's own loopback network: seeders on .0.x, downloaders on .1.x and up.
constexpr const char* Network = "127.95.";

int gMiB = DefaultMiB;
int gDownloaders = DefaultDownloaders;
int gLimit = DefaultLimitKiBps;
bool gTrace = false; // --trace: the seeder's figures of every second, printed after each part

struct TPart {
    int Completed = 0, Held = 0, Failed = 0;
    double TotalS = 0;        // first start to last completion
    double SeederPeakMiB = 0; // VmHWM of the seeder over the part
    int64_t Bytes = 0;        // moved to the downloaders that completed
    double MiBPerS() const { return TotalS > 0 ? double(Bytes) / MiB / TotalS : 0; }
    bool AllDone(int Expected) const { return Completed == Expected; }
};

struct TFigures {
    TPart Single, Swarm, Limited;
};
TFigures gFigures;
std::vector<std::string> gNotes;

// The seeder's peak memory so far; cleared with ClearPeak.
double PeakMiB(pid_t Pid) {
    std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}
void ClearPeak(pid_t Pid) {
    std::ofstream("/proc/" + std::to_string(Pid) + "/clear_refs") << "5";
}

class TBench {
public:
    TBench() {
        char tmpl[] = "/tmp/p2p-swarm-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        FWork = tmpl;
        MakeFile();
        if (!FSim.Running()) throw std::runtime_error("the simulator did not start");
    }
    ~TBench() {
        FSeeder.reset();
        std::error_code ec;
        fs::remove_all(FWork, ec);
    }

    // A seeder of the file on <network>.0.Host, the only owner the search server names.
    void StartSeeder(int Host, int UpLimit) {
        if (FSeeder) {
            FSim.RemoveOwner(FDigest);
            FSeeder.reset();
        }
        const std::string ip = std::string(Network) + "0." + std::to_string(Host);
        const int32_t user = 3000 + Host;
        std::vector<std::string> args{
            "--ip",   ip,        "--user",         std::to_string(user), "--search",
            Search(), "--share", FWork + "/share", "--progress-ms",      gTrace ? "100" : "1000"};
        if (UpLimit > 0) {
            args.push_back("--up-limit");
            args.push_back(std::to_string(UpLimit));
        }
        FSeeder =
            std::make_unique<TNodeProcess>(LODRA_ENGINE_NODE, FWork + "/seeder" + std::to_string(Host), args);
        const auto ready = FSeeder->WaitFor("ready", ReadyWait);
        const auto shared = FSeeder->WaitFor("shared", ReadyWait);
        if (!ready || !shared)
            throw std::runtime_error("the seeder did not start:\n" + FSeeder->Transcript());
        FDigest = shared->Get("digest");
        if (!FSim.AddOwner(FDigest, user, ip, static_cast<int>(ready->Int("port"))))
            throw std::runtime_error("the search server did not take the owner");
    }

    // Count downloaders started at once; each one's outcome.
    TPart Run(const std::string& Name, int Count) {
        const pid_t seeder = FSeeder->Pid();
        ClearPeak(seeder);
        // Every downloader is started and ready first; the clock runs from
        // the moment they are all given the file, so that what is timed is
        // the transfer, not the start of 50 processes.
        std::vector<std::unique_ptr<TNodeProcess>> nodes;
        for (int i = 0; i < Count; ++i) {
            // 250 hosts to a /24, from <network>.1.1 on.
            const std::string ip =
                std::string(Network) + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
            nodes.push_back(std::make_unique<TNodeProcess>(
                LODRA_ENGINE_NODE, FWork + "/" + Name + std::to_string(i),
                std::vector<std::string>{"--ip", ip, "--user", std::to_string(5000 + FRuns * 1000 + i),
                                         "--search", Search(), "--progress-ms", "1000"}));
        }
        ++FRuns;
        for (auto& node : nodes)
            if (!node->WaitFor("ready", ReadyWait))
                throw std::runtime_error("a downloader did not start:\n" + node->Transcript());
        const auto start = TClock::now();
        for (int i = 0; i < Count; ++i) {
            const std::string dir = FWork + "/" + Name + std::to_string(i);
            nodes[i]->Send("get " + std::to_string(FileGameID) + " " + FDigest + " " +
                           std::to_string(static_cast<int64_t>(gMiB) * MiB) + " " + dir + "/files " +
                           FileName);
        }
        TPart part;
        const auto deadline = start + SwarmWait;
        for (auto& node : nodes) {
            const auto left =
                std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()),
                         std::chrono::milliseconds(1));
            const auto outcome = node->WaitFor(
                [](const TEvent& e) { return e.Name == "done" || e.Name == "held" || e.Name == "error"; },
                left);
            if (outcome && outcome->Name == "done") {
                ++part.Completed;
            } else if (outcome && outcome->Name == "held") {
                ++part.Held;
            } else {
                ++part.Failed;
            }
        }
        part.TotalS = std::chrono::duration<double>(TClock::now() - start).count();
        part.SeederPeakMiB = PeakMiB(seeder);
        if (gTrace) {
            std::fprintf(stderr, "== %s: the seeder\n", Name.c_str());
            for (const TEvent& e : FSeeder->Events())
                if (e.Name == "stats") std::fprintf(stderr, "%s", e.Get("uploads").c_str());
            std::fprintf(stderr, "\n");
        }
        for (int i = 0; i < Count; ++i) {
            if (!nodes[i]->Last("done")) continue;
            const std::string got = FWork + "/" + Name + std::to_string(i) + "/files/" + FileName;
            if (!SameBytes(Source(), got)) {
                gNotes.push_back(Name + ": download " + std::to_string(i) + " differs from the original");
                --part.Completed;
                ++part.Failed;
                continue;
            }
            part.Bytes += static_cast<int64_t>(gMiB) * MiB;
        }
        if (part.Held + part.Failed > 0 && !nodes.empty()) {
            for (auto& node : nodes)
                if (!node->Last("done")) {
                    std::fprintf(stderr, "%s: a download that did not complete:\n%s\n", Name.c_str(),
                                 node->Transcript(20).c_str());
                    break;
                }
        }
        nodes.clear();
        for (int i = 0; i < Count; ++i) {
            std::error_code ec;
            fs::remove_all(FWork + "/" + Name + std::to_string(i), ec);
        }
        return part;
    }

private:
    std::string Source() const { return FWork + "/share/" + FileName; }
    std::string Search() const { return FSim.SearchServers().front().Text(); }

    void MakeFile() {
        fs::create_directories(FWork + "/share");
        std::ofstream out(Source(), std::ios::binary);
        std::mt19937_64 rng(20240602);
        std::vector<uint64_t> chunk(MiB / sizeof(uint64_t));
        for (int m = 0; m < gMiB; ++m) {
            for (auto& w : chunk)
                w = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()), MiB);
        }
    }

    static bool SameBytes(const std::string& A, const std::string& B) {
        std::ifstream a(A, std::ios::binary), b(B, std::ios::binary);
        std::error_code ec;
        if (!a || !b || fs::file_size(A, ec) != fs::file_size(B, ec)) return false;
        std::vector<char> x(MiB), y(MiB);
        while (a && b) {
            a.read(x.data(), static_cast<std::streamsize>(x.size()));
            b.read(y.data(), static_cast<std::streamsize>(y.size()));
            if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin()))
                return false;
        }
        return true;
    }

    std::string FWork;
    lodratest::TMakerSim FSim{lodratest::TMakerSimOptions{"", true, {}}};
    std::unique_ptr<TNodeProcess> FSeeder;
    std::string FDigest;
    int FRuns = 0;
};

void Report(benchmark::State& State, const TPart& Part) {
    State.SetIterationTime(std::max(Part.TotalS, 1e-9));
    State.SetBytesProcessed(Part.Bytes);
    State.counters["completed"] = Part.Completed;
    State.counters["held"] = Part.Held;
    State.counters["seeder_peak_mib"] = Part.SeederPeakMiB;
}

void BM_P2PSwarm(benchmark::State& State) {
    for (auto _ : State) {
        try {
            TBench bench;
            bench.StartSeeder(1, -1);
            gFigures.Single = bench.Run("single", 1);
            gFigures.Swarm = bench.Run("swarm", gDownloaders);
            bench.StartSeeder(2, gLimit);
            gFigures.Limited = bench.Run("limited", gDownloaders);
        } catch (const std::exception& e) {
            gNotes.push_back(e.what());
            State.SkipWithError("the bench could not run");
            return;
        }
        Report(State, gFigures.Swarm);
    }
}

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void PrintPart(const char* Name, const TPart& P, int Expected) {
    std::printf("%-8s %5d/%-5d %5d %9.1f %9.1f %10.1f\n", Name, P.Completed, Expected, P.Held, P.TotalS,
                P.MiBPerS(), P.SeederPeakMiB);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc) {
            gMiB = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--downloaders" && i + 1 < argc) {
            gDownloaders = std::clamp(std::atoi(argv[++i]), 1, 1000);
        } else if (a == "--trace") {
            gTrace = true;
        } else if (a == "--limit" && i + 1 < argc) {
            gLimit = std::max(15, std::atoi(argv[++i]));
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RegisterBenchmark("BM_P2PSwarm", BM_P2PSwarm)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const TFigures& f = gFigures;
    std::printf("\np2p swarm: %d MiB from one seeder to %d downloaders at once, %d usable cores\n", gMiB,
                gDownloaders, UsableCores());
    std::printf("%-8s %11s %5s %9s %9s %10s\n", "part", "completed", "held", "total s", "MiB/s",
                "seeder peak");
    PrintPart("single", f.Single, 1);
    PrintPart("swarm", f.Swarm, gDownloaders);
    PrintPart("limited", f.Limited, gDownloaders);
    const double ideal = f.Single.TotalS * gDownloaders;
    const double limitMiB = gLimit / 1024.0;
    const double share = limitMiB > 0 ? f.Limited.MiBPerS() / limitMiB : 0;
    std::printf("swarm time against %d single downloads one after another: %.1f s / %.1f s = %.2f\n",
                gDownloaders, f.Swarm.TotalS, ideal, ideal > 0 ? f.Swarm.TotalS / ideal : 0);
    std::printf("seeder peak memory, swarm against single: %.1f MiB / %.1f MiB\n", f.Swarm.SeederPeakMiB,
                f.Single.SeederPeakMiB);
    std::printf("limited: %.1f MiB/s against a limit of %d KiB/s (%.1f MiB/s): %.0f%%\n", f.Limited.MiBPerS(),
                gLimit, limitMiB, share * 100);
    for (const std::string& note : gNotes)
        std::printf("note: %s\n", note.c_str());
    const bool ok = f.Single.AllDone(1) && f.Swarm.AllDone(gDownloaders) && f.Limited.AllDone(gDownloaders) &&
                    share >= MinLimitShare && f.Swarm.SeederPeakMiB < MaxSeederPeakMiB &&
                    f.Limited.SeederPeakMiB < MaxSeederPeakMiB;
    std::printf("p2p swarm: %s (needs every download completed, the limited rate >= %.0f%% of the limit and "
                "the seeder's peak < %.0f MiB)\n",
                ok ? "PASS" : "FAIL", MinLimitShare * 100, MaxSeederPeakMiB);
    return ok ? 0 : 1;
}
