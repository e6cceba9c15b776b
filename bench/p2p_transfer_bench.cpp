// One file (256 MiB by default) moved on loopback from three seeding engine
// nodes to one downloading node (tools/engine-node, one process each, found
// through the simulator's search server), with no rate limits; beside it, in
// the same run, the reference (bench/p2p_reference.py: the same file between
// the same number of local peers of a mature peer-to-peer library). Each
// side's wall time, CPU time and peak memory are those of its downloading
// process. main prints both throughputs, their ratio (ours / reference) and
// whether ours reaches at least 0.5 of the reference with a peak below 128 MiB.
//
//   p2p_transfer_bench [--mib N] [--benchmark_repetitions=R] [other Google Benchmark flags]
#include <benchmark/benchmark.h>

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
constexpr double MinRatio = 0.5;
constexpr double MaxPeakMiB = 128;
constexpr auto ReadyWait = std::chrono::seconds(120);
constexpr auto TransferWait = std::chrono::seconds(600);
constexpr int64_t FileGameID = 1;
constexpr const char* FileName = "p2p-bench.bin";

int gMiB = DefaultMiB;
bool gTrace = false; // --trace: the downloader's progress every 100 ms, printed after the run

struct TResult {
    double MiBMoved = 0, WallS = 0, CpuS = 0, PeakRssMiB = 0;
    double MiBPerS() const { return WallS > 0 ? MiBMoved / WallS : 0; }
};
std::vector<TResult> gOurs, gReference;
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
            auto node = std::make_unique<TNodeProcess>(
                LODRA_ENGINE_NODE, FWork + "/seeder" + std::to_string(i),
                std::vector<std::string>{"--ip", ip, "--user", std::to_string(user), "--search", Search(),
                                         "--share", FWork + "/share"});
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
        TNodeProcess dl(
            LODRA_ENGINE_NODE, dir,
            {"--ip", "127.0.0.90", "--user", std::to_string(4001 + Run), "--search", Search(), "--cmd",
             "get " + std::to_string(FileGameID) + " " + FDigest + " " +
                 std::to_string(static_cast<int64_t>(gMiB) * MiB) + " " + dir + "/files " + FileName,
             "--progress-ms", gTrace ? "100" : "500"});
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
        r.MiBMoved = gMiB;
        r.WallS = outcome->Num("wall_s");
        r.CpuS = dl.Usage().CpuSeconds;
        r.PeakRssMiB = dl.Usage().PeakRssMiB;
        std::error_code ec;
        fs::remove_all(dir, ec);
        return r;
    }

    // The reference on the same file.
    TResult RunReference() {
        const std::string cmd = std::string(LODRA_PYTHON) + " " + LODRA_P2P_REFERENCE + " --file " + Source();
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
        r.MiBMoved = Number(line, "mib");
        r.WallS = Number(line, "wall_s");
        r.CpuS = Number(line, "cpu_s");
        r.PeakRssMiB = Number(line, "peak_rss_mib");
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

void Report(benchmark::State& State, const TResult& R) {
    State.SetIterationTime(R.WallS);
    State.SetBytesProcessed(static_cast<int64_t>(R.MiBMoved * MiB));
    State.counters["cpu_s"] = R.CpuS;
    State.counters["peak_rss_mib"] = R.PeakRssMiB;
    State.counters["mib_per_s"] = R.MiBPerS();
}

void BM_P2PTransfer_Ours(benchmark::State& State) {
    for (auto _ : State) {
        try {
            const TResult r = Bench().RunOurs(static_cast<int>(gOurs.size()));
            gOurs.push_back(r);
            Report(State, r);
        } catch (const std::exception& e) {
            State.SkipWithError(e.what());
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
}

void BM_P2PTransfer_Reference(benchmark::State& State) {
    for (auto _ : State) {
        try {
            const TResult r = Bench().RunReference();
            gReference.push_back(r);
            Report(State, r);
        } catch (const std::exception& e) {
            State.SkipWithError(e.what());
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
}

BENCHMARK(BM_P2PTransfer_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_P2PTransfer_Reference)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--mib" && i + 1 < argc) {
            gMiB = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        if (std::string(argv[i]) == "--trace") {
            gTrace = true;
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-4s %12s %12s %8s %10s %10s %10s  %s\n", "run", "ours MiB/s", "ref MiB/s", "ratio",
                "ours cpu", "ours peak", "ref peak", "verdict");
    bool all = !gOurs.empty() && gOurs.size() == gReference.size();
    for (size_t i = 0; i < std::min(gOurs.size(), gReference.size()); ++i) {
        const TResult& o = gOurs[i];
        const TResult& r = gReference[i];
        const double ratio = r.MiBPerS() > 0 ? o.MiBPerS() / r.MiBPerS() : 0;
        const bool ok = ratio >= MinRatio && o.PeakRssMiB < MaxPeakMiB;
        all = all && ok;
        std::printf("%-4zu %12.1f %12.1f %8.2f %9.2fs %7.1fMiB %7.1fMiB  %s\n", i + 1, o.MiBPerS(),
                    r.MiBPerS(), ratio, o.CpuS, o.PeakRssMiB, r.PeakRssMiB, ok ? "PASS" : "FAIL");
    }
    for (const std::string& note : gNotes)
        std::printf("note: %s\n", note.c_str());
    std::printf("p2p transfer (%d MiB, %d seeders): %s (needs ratio >= %.1f and peak < %.0f MiB)\n", gMiB,
                Seeders, all ? "PASS" : "FAIL", MinRatio, MaxPeakMiB);
    return all ? 0 : 1;
}
