// One file (256 MiB by default) moved on loopback from three seeding engine
// nodes to one downloading node (tools/engine-node, one process each, found
// through the simulator's search server), with no rate limits; beside it, in
// the same round, the reference (bench/p2p_reference.py: the same file between
// the same number of local peers of a mature peer-to-peer library) over each
// of its transports, TCP and uTP. Each side's wall time, CPU time and peak
// memory (VmHWM) are those of its downloading process. main prints, for every
// round, the throughputs, the ratio ours / reference over TCP, the peaks and
// the CPU time per MiB of every side, and whether ours reaches the ratio
// asked for (1.0 unless --min-ratio says otherwise) with a peak below 32 MiB
// and no more CPU per MiB than the reference over TCP. Run the whole program
// under taskset to pin both sides alike; the cores it may use are printed.
// --old-rhythm runs every node as an engine of the older request rhythm (at
// most 16 blocks a request), to see what the longer requests bring;
// --ours-only leaves the reference out (and so gives no verdict).
//
//   p2p_transfer_bench [--mib N] [--rounds R] [--min-ratio X] [--old-rhythm] [--ours-only] [--trace]
//                      [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/stat.h>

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

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int DefaultMiB = 256;
constexpr int Seeders = 3;
constexpr double DefaultMinRatio = 1.0;
constexpr double MaxPeakMiB = 32;
constexpr int DefaultRounds = 3;
constexpr auto ReadyWait = std::chrono::seconds(120);
constexpr auto TransferWait = std::chrono::seconds(600);
constexpr int64_t FileGameID = 1;
constexpr const char* FileName = "p2p-bench.bin";

int gMiB = DefaultMiB;
int gRounds = DefaultRounds;
double gMinRatio = DefaultMinRatio;
bool gTrace = false; // --trace: the downloader's progress every 100 ms, printed after the run
bool gOldRhythm = false;
bool gOursOnly = false; // --ours-only: no reference runs (no verdict), for quick comparisons of ours

struct TResult {
    bool Ok = false;
    double MiBMoved = 0, WallS = 0, CpuS = 0, PeakMiB = 0;
    double MiBPerS() const { return WallS > 0 ? MiBMoved / WallS : 0; }
    double CpuPerMiB() const { return MiBMoved > 0 ? CpuS / MiBMoved : 0; }
};
// One round: ours, then the reference over TCP and over uTP.
struct TRound {
    TResult Ours, Tcp, Utp;
};
std::vector<TRound> gResults;
std::vector<std::string> gNotes;

// The file, the simulator and the seeders live for the whole program.
class TBench {
public:
    TBench() {
        char tmpl[] = "/tmp/p2p-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        FWork = tmpl;
        MakeFile();
        if (!FSim.Running()) throw std::runtime_error("the simulator did not start");
        for (int i = 0; i < Seeders; ++i) {
            const std::string ip = "127.0.0." + std::to_string(81 + i);
            const int32_t user = 3001 + i;
            std::vector<std::string> args{"--ip",     ip,       "--user",  std::to_string(user),
                                          "--search", Search(), "--share", FWork + "/share"};
            if (gOldRhythm) args.push_back("--old-rhythm");
            auto node = std::make_unique<TNodeProcess>(LODRA_ENGINE_NODE,
                                                       FWork + "/seeder" + std::to_string(i), args);
            const auto ready = node->WaitFor("ready", ReadyWait);
            const auto shared = node->WaitFor("shared", ReadyWait);
            if (!ready || !shared) throw std::runtime_error("seeder did not start:\n" + node->Transcript());
            FDigest = shared->Get("digest");
            if (!FSim.AddOwner(FDigest, user, ip, static_cast<int>(ready->Int("port"))))
                throw std::runtime_error("the search server did not take the owner");
            FSeeders.push_back(std::move(node));
        }
    }
    ~TBench() {
        FSeeders.clear();
        std::error_code ec;
        fs::remove_all(FWork, ec);
    }

    std::string Source() const { return FWork + "/share/" + FileName; }

    // One download by a fresh node; its figures.
    TResult RunOurs(int Run) {
        const std::string dir = FWork + "/down" + std::to_string(Run);
        const std::string get = "get " + std::to_string(FileGameID) + " " + FDigest + " " +
                                std::to_string(static_cast<int64_t>(gMiB) * MiB) + " " + dir + "/files " +
                                FileName;
        std::vector<std::string> args{
            "--ip",  "127.0.0.90", "--user",        std::to_string(4001 + Run), "--search", Search(),
            "--cmd", get,          "--progress-ms", gTrace ? "100" : "500"};
        if (gOldRhythm) args.push_back("--old-rhythm");
        TNodeProcess dl(LODRA_ENGINE_NODE, dir, args);
        const auto outcome = dl.WaitFor(
            [](const TEvent& e) { return e.Name == "done" || e.Name == "held" || e.Name == "error"; },
            TransferWait);
        if (!outcome || outcome->Name != "done") {
            dl.Send("dump");
            dl.WaitFor("dumped", std::chrono::seconds(10));
            throw std::runtime_error("our transfer failed:\n" + dl.Transcript(60) +
                                     testsupport::ReadAll(dir + "/dump.txt"));
        }
        const size_t from = dl.EventCount();
        dl.Send("threads");
        dl.WaitFor("thread", std::chrono::seconds(5), from);
        if (!dl.Stop())
            gNotes.push_back("run " + std::to_string(Run) + ": the downloading node did not end cleanly");
        Describe(Run, dl, *outcome);
        if (gTrace) std::fprintf(stderr, "%s", dl.Transcript().c_str());
        if (!SameBytes(Source(), dir + "/files/" + FileName))
            throw std::runtime_error("the downloaded file differs from the original");
        TResult r;
        r.Ok = true;
        r.MiBMoved = gMiB;
        r.WallS = outcome->Num("wall_s");
        r.CpuS = dl.Usage().CpuSeconds;
        r.PeakMiB = outcome->Num("vm_hwm_mib");
        std::error_code ec;
        fs::remove_all(dir, ec);
        return r;
    }

    // The reference on the same file, over Transport ("tcp" or "utp").
    TResult RunReference(const std::string& Transport) {
        const std::string cmd = std::string(LODRA_PYTHON) + " " + LODRA_P2P_REFERENCE + " --file " +
                                Source() + " --transport " + Transport;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) throw std::runtime_error("cannot start the reference");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (pclose(p) != 0) throw std::runtime_error("the reference failed: " + out);
        const std::string line = out.substr(out.rfind('{'));
        TResult r;
        r.Ok = true;
        r.MiBMoved = Number(line, "mib");
        r.WallS = Number(line, "wall_s");
        r.CpuS = Number(line, "cpu_s");
        r.PeakMiB = Number(line, "vm_hwm_mib");
        return r;
    }

private:
    std::string Search() const { return FSim.SearchServers().front().Text(); }

    void MakeFile() {
        fs::create_directories(FWork + "/share");
        std::ofstream out(Source(), std::ios::binary);
        std::mt19937_64 rng(20240601);
        std::vector<uint64_t> chunk(MiB / sizeof(uint64_t));
        for (int m = 0; m < gMiB; ++m) {
            for (auto& w : chunk)
                w = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()), MiB);
        }
    }

    // Where the downloader's time went: its threads' CPU and its last figures.
    static void Describe(int Run, const TNodeProcess& Dl, const TEvent& Done) {
        std::string threads;
        for (const TEvent& e : Dl.Events())
            if (e.Name == "thread" && e.Num("cpu_s") >= 0.05)
                threads += " " + e.Get("name") + "=" + e.Get("cpu_s");
        const auto stats = Dl.Last("stats");
        std::fprintf(stderr, "run %d: done %s\n        threads (cpu_s):%s\n        last stats: %s\n", Run,
                     Done.Line.c_str(), threads.c_str(), stats ? stats->Line.c_str() : "-");
    }

    static bool SameBytes(const std::string& A, const std::string& B) {
        std::ifstream a(A, std::ios::binary), b(B, std::ios::binary);
        if (!a || !b || fs::file_size(A) != fs::file_size(B)) return false;
        std::vector<char> x(4 * MiB), y(4 * MiB);
        while (a && b) {
            a.read(x.data(), static_cast<std::streamsize>(x.size()));
            b.read(y.data(), static_cast<std::streamsize>(y.size()));
            if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin()))
                return false;
        }
        return true;
    }

    static double Number(const std::string& Json, const std::string& Key) {
        const size_t p = Json.find("\"" + Key + "\": ");
        return p == std::string::npos ? 0 : std::atof(Json.c_str() + p + Key.size() + 4);
    }

    std::string FWork;
    lodratest::TMakerSim FSim{lodratest::TMakerSimOptions{"", true, {}}};
    std::vector<std::unique_ptr<TNodeProcess>> FSeeders;
    std::string FDigest;
};

TBench& Bench() {
    static TBench bench;
    return bench;
}

template <class TRun> TResult Measure(const char* What, TRun&& Run) {
    try {
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", What, e.what());
        gNotes.push_back(std::string(What) + " failed in round " + std::to_string(gResults.size() + 1));
        return TResult{};
    }
}

void BM_P2PTransfer_Round(benchmark::State& State) {
    for (auto _ : State) {
        TRound round;
        round.Ours = Measure("ours", [] { return Bench().RunOurs(static_cast<int>(gResults.size())); });
        if (!gOursOnly) {
            round.Tcp = Measure("reference tcp", [] { return Bench().RunReference("tcp"); });
            round.Utp = Measure("reference utp", [] { return Bench().RunReference("utp"); });
        }
        gResults.push_back(round);
        if (!round.Ours.Ok) State.SkipWithError("our transfer failed");
        State.SetIterationTime(std::max(round.Ours.WallS, 1e-9));
        State.SetBytesProcessed(static_cast<int64_t>(round.Ours.MiBMoved * MiB));
        State.counters["ours_mib_s"] = round.Ours.MiBPerS();
        State.counters["tcp_mib_s"] = round.Tcp.MiBPerS();
        State.counters["utp_mib_s"] = round.Utp.MiBPerS();
    }
}

// The cores this process (and so every node and the reference) may run on.
int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mib" && i + 1 < argc) {
            gMiB = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--rounds" && i + 1 < argc) {
            gRounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--min-ratio" && i + 1 < argc) {
            gMinRatio = std::atof(argv[++i]);
        } else if (a == "--trace") {
            gTrace = true;
        } else if (a == "--old-rhythm") {
            gOldRhythm = true;
        } else if (a == "--ours-only") {
            gOursOnly = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RegisterBenchmark("BM_P2PTransfer_Round", BM_P2PTransfer_Round)
        ->Iterations(1)
        ->Repetitions(gRounds)
        ->ReportAggregatesOnly(false)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\np2p transfer: %d MiB from %d seeders, %d usable cores%s\n", gMiB, Seeders, UsableCores(),
                gOldRhythm ? ", engines of the older request rhythm" : "");
    std::printf("%-5s %9s %9s %9s %7s %10s %10s %10s %10s %10s %10s  %s\n", "round", "ours", "ref tcp",
                "ref utp", "ratio", "ours peak", "tcp peak", "utp peak", "ours cpu", "tcp cpu", "utp cpu",
                "verdict");
    std::printf("%-5s %9s %9s %9s %7s %10s %10s %10s %10s %10s %10s\n", "", "MiB/s", "MiB/s", "MiB/s", "/tcp",
                "MiB", "MiB", "MiB", "s/MiB", "s/MiB", "s/MiB");
    bool all = !gResults.empty();
    for (size_t i = 0; i < gResults.size(); ++i) {
        const TRound& r = gResults[i];
        const double ratio = r.Tcp.MiBPerS() > 0 ? r.Ours.MiBPerS() / r.Tcp.MiBPerS() : 0;
        const bool ok = r.Ours.Ok && r.Tcp.Ok && ratio >= gMinRatio && r.Ours.PeakMiB < MaxPeakMiB &&
                        r.Ours.CpuPerMiB() <= r.Tcp.CpuPerMiB();
        all = all && ok;
        std::printf("%-5zu %9.1f %9.1f %9.1f %7.2f %10.1f %10.1f %10.1f %10.4f %10.4f %10.4f  %s\n", i + 1,
                    r.Ours.MiBPerS(), r.Tcp.MiBPerS(), r.Utp.MiBPerS(), ratio, r.Ours.PeakMiB, r.Tcp.PeakMiB,
                    r.Utp.PeakMiB, r.Ours.CpuPerMiB(), r.Tcp.CpuPerMiB(), r.Utp.CpuPerMiB(),
                    gOursOnly ? "-"
                    : ok      ? "PASS"
                              : "FAIL");
    }
    for (const std::string& note : gNotes)
        std::printf("note: %s\n", note.c_str());
    if (gOursOnly) {
        std::printf("p2p transfer (%d MiB): ours only, no verdict\n", gMiB);
        return gResults.empty() || !gResults.back().Ours.Ok ? 1 : 0;
    }
    std::printf("p2p transfer (%d MiB): %s (needs ratio to the reference over TCP >= %.2f, peak < %.0f MiB, "
                "CPU per MiB <= the reference's over TCP)\n",
                gMiB, all ? "PASS" : "FAIL", gMinRatio, MaxPeakMiB);
    return all ? 0 : 1;
}
