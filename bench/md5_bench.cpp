// MD5Buffer against OpenSSL's MD5 on the same 64 MiB buffer. After the
// Google Benchmark runs, main measures both again (best of several rounds,
// taken in turns) and prints one line with both throughputs and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "QXMD5.h"

namespace {

constexpr size_t BufferSize = size_t{64} << 20;
constexpr int Rounds = 7;

const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> v(BufferSize);
        uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto& b : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        return v;
    }();
    return buffer;
}

TMD5Digest OurMD5(const std::vector<uint8_t>& buf) {
    TMD5Digest d;
    MD5Buffer(buf.data(), static_cast<int64_t>(buf.size()), d);
    return d;
}

TMD5Digest OpenSslMD5(const std::vector<uint8_t>& buf) {
    TMD5Digest d{};
    unsigned int length = 0;
    if (EVP_Digest(buf.data(), buf.size(), d.data(), &length, EVP_md5(), nullptr) != 1 || length != d.size())
        d = {};
    return d;
}

void BM_MD5Buffer(benchmark::State& state) {
    const auto& buf = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(OurMD5(buf));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_OpenSSL_MD5(benchmark::State& state) {
    const auto& buf = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenSslMD5(buf));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

BENCHMARK(BM_MD5Buffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_MD5)->Unit(benchmark::kMillisecond);

// Megabytes (10^6 bytes) per second of one run of Hash over the buffer.
template <typename F> double Throughput(F&& Hash) {
    const auto& buf = Buffer();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Hash(buf));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(buf.size()) / took.count() / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& buf = Buffer();
    if (OurMD5(buf) != OpenSslMD5(buf)) {
        std::fprintf(stderr, "MD5Buffer and OpenSSL disagree on the benchmark buffer\n");
        return 1;
    }
    double ours = 0, theirs = 0;
    // In turns, so that a change of clock speed during the run hits both alike.
    for (int round = 0; round < Rounds; ++round) {
        ours = std::max(ours, Throughput(OurMD5));
        theirs = std::max(theirs, Throughput(OpenSslMD5));
    }
    std::printf("MD5Buffer: %.0f MB/s, OpenSSL MD5: %.0f MB/s, ratio %.3f\n", ours, theirs, ours / theirs);
    return 0;
}
