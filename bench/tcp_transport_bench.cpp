// Blocks through the HTTP-wrapped TCP transport on loopback (one post per
// block, each in its own scrambled frame and HTTP request, multiplexed on one
// keep-alive connection and delivered to the receiving transport's handler)
// beside a plain TCP socket pair moving the same bytes. The last line is the
// ratio of the two runs' bytes per second (HTTP-wrapped / plain pair).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uStreamClient.h"

namespace {

constexpr int32_t BlockSize = 16384;
constexpr int BlocksPerRound = 64;

void BM_HttpWrappedTcp(benchmark::State& State) {
    TSTREAMClient Receiver, Sender;
    // The round waits for its bytes without spinning, and is woken once
    // they are all in: a spinning waiter, or one woken for every block,
    // takes time from the transport's threads.
    std::mutex Lock;
    std::condition_variable Arrived;
    int64_t Got = 0, Want = 0;
    Receiver.SetBindAddress(htonl(INADDR_LOOPBACK));
    Receiver.SetPort(static_cast<uint16_t>(40000 + getpid() % 10000));
    Receiver.SetMessageHandler([&](TNetMessage& M) {
        // Nobody answers a block, as the network's dispatcher tells the
        // transport for every message it does not answer: else the
        // connection holds back after a few requests, waiting for answers.
        Receiver.DeclineOnConnection(M);
        std::lock_guard<std::mutex> L(Lock);
        Got += M.PayloadLength;
        if (Got >= Want) Arrived.notify_one();
    });
    Receiver.SetActive(true);
    Sender.SetAutoIncrement(true);
    Sender.SetPort(static_cast<uint16_t>(50000 + getpid() % 10000));
    Sender.SetActive(true);
    const std::vector<uint8_t> Block(BlockSize, 0x5A);
    for (auto _ : State) {
        {
            std::lock_guard<std::mutex> L(Lock);
            Want += int64_t(BlockSize) * BlocksPerRound;
        }
        for (int I = 0; I < BlocksPerRound; ++I)
            Sender.PostMultiplexed(htonl(INADDR_LOOPBACK), Receiver.Port(), FrameCheckScheme2, BlockSize,
                                   Block.data());
        std::unique_lock<std::mutex> L(Lock);
        if (!Arrived.wait_for(L, std::chrono::seconds(30), [&] { return Got >= Want; })) {
            State.SkipWithError("the blocks did not all arrive");
            break;
        }
    }
    std::lock_guard<std::mutex> L(Lock);
    State.SetBytesProcessed(Got);
    Sender.SetActive(false);
    Receiver.SetActive(false);
}
BENCHMARK(BM_HttpWrappedTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTcpPair(benchmark::State& State) {
    const int L = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A);
    listen(L, 1);
    socklen_t Len = sizeof A;
    getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len);
    const int C = socket(AF_INET, SOCK_STREAM, 0);
    connect(C, reinterpret_cast<sockaddr*>(&A), sizeof A);
    const int S = accept(L, nullptr, nullptr);
    const std::vector<uint8_t> Block(BlockSize, 0x5A);
    std::vector<uint8_t> In(BlockSize);
    int64_t Moved = 0;
    for (auto _ : State) {
        std::thread Reader([&] {
            int64_t Left = int64_t(BlockSize) * BlocksPerRound;
            while (Left > 0) {
                const ssize_t N = recv(S, In.data(), In.size(), 0);
                if (N <= 0) break;
                Left -= N;
            }
        });
        for (int I = 0; I < BlocksPerRound; ++I)
            send(C, Block.data(), Block.size(), 0);
        Reader.join();
        Moved += int64_t(BlockSize) * BlocksPerRound;
    }
    State.SetBytesProcessed(Moved);
    close(C);
    close(S);
    close(L);
}
BENCHMARK(BM_PlainTcpPair)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the bytes per second of every run of each benchmark for the ratio.
class TRateReporter : public benchmark::ConsoleReporter {
public:
    TRateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& Runs) override {
        for (const Run& R : Runs) {
            const auto Rate = R.counters.find("bytes_per_second");
            if (R.error_occurred || Rate == R.counters.end()) continue;
            if (R.run_type == Run::RT_Iteration)
                Rates[R.run_name.function_name].push_back(Rate->second.value);
            else if (R.aggregate_name == "median")
                Medians[R.run_name.function_name] = Rate->second.value;
        }
        ConsoleReporter::ReportRuns(Runs);
    }
    // The median of a benchmark's runs (one unless repetitions were asked
    // for; the median the library reports when only aggregates are); 0 when
    // it did not run.
    double Median(const std::string& Name) const {
        const auto It = Rates.find(Name);
        if (It == Rates.end() || It->second.empty()) {
            const auto M = Medians.find(Name);
            return M == Medians.end() ? 0 : M->second;
        }
        std::vector<double> V = It->second;
        std::sort(V.begin(), V.end());
        return V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> Rates;
    std::map<std::string, double> Medians;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TRateReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    benchmark::Shutdown();
    const double Wrapped = Reporter.Median("BM_HttpWrappedTcp");
    const double Plain = Reporter.Median("BM_PlainTcpPair");
    if (Wrapped <= 0 || Plain <= 0) return 0;
    constexpr double MiB = 1024.0 * 1024.0;
    std::printf("%d blocks of %d bytes a round: HTTP-wrapped TCP %.1f MiB/s, plain TCP pair %.1f MiB/s, "
                "ratio (HTTP-wrapped bytes per second / plain pair's) %.2f\n",
                BlocksPerRound, BlockSize, Wrapped / MiB, Plain / MiB, Wrapped / Plain);
    return 0;
}
