// Unpacking a 64 MiB encrypted RAR 5 archive through the archive layer
// (decryption, libarchive, CRC check, files written) against libarchive
// unpacking the same content from the same archive written without a
// password, into files the same way. After the Google Benchmark runs, main
// measures both again (best of several rounds, taken in turns) and prints
// one line with both rates and their ratio.
#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/Unrar/Unrar.h"
#include "support/Rar5Writer.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kTotal = size_t{64} << 20;
constexpr size_t kFiles = 8;
constexpr int kRounds = 5;
constexpr const char* kPassword = "Rd4!xQ7&mT=b9?pL^w2";

struct TSetup {
    std::string Dir, Encrypted, Plain;
    TSetup() {
        char tmpl[] = "/tmp/lodra_unrar_bench_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        Dir = tmpl;
        std::vector<rar5::TEntry> entries;
        uint64_t x = 0x9E3779B97F4A7C15u;
        for (size_t i = 0; i < kFiles; ++i) {
            std::string data(kTotal / kFiles, '\0');
            for (char& c : data) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = char(x);
            }
            entries.push_back({"game/data" + std::to_string(i) + ".bin", std::move(data)});
        }
        rar5::TOptions o;
        o.Password = kPassword;
        o.KdfLog2 = 15; // what the RAR program uses
        Encrypted = Dir + "/encrypted.rar";
        Plain = Dir + "/plain.rar";
        rar4::WriteFile(Encrypted, rar5::WriteVolumes(entries, o).at(0));
        o.Password.clear();
        rar4::WriteFile(Plain, rar5::WriteVolumes(entries, o).at(0));
    }
    ~TSetup() {
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
};

const TSetup& Setup() {
    static TSetup setup;
    return setup;
}

struct TAnswers : Platform::IUnrarCallback {
    std::string NeedPassword() override { return kPassword; }
    std::string NeedNextVolume(const std::string&) override { return std::string(); }
    void VolumeChanged(const std::string&) override {}
    bool ReplaceExisting(const std::string&) override { return true; }
    bool Progress(uint64_t, uint64_t) override { return true; }
};

void Ours(const std::string& dest) {
    TAnswers answers;
    Platform::TUnrarArchive a;
    Platform::TUnrarError e = a.Open(Setup().Encrypted, &answers);
    while (e == Platform::TUnrarError::None) {
        Platform::TUnrarEntry entry;
        e = a.ReadHeader(entry);
        if (e == Platform::TUnrarError::None) e = a.ProcessFile(Platform::TUnrarOperation::Extract, dest);
    }
    if (e != Platform::TUnrarError::EndArchive) throw std::runtime_error("unpack failed: " + a.ErrorText());
}

void Reference(const std::string& dest) {
    archive* a = archive_read_new();
    archive_read_support_format_rar5(a);
    if (archive_read_open_filename(a, Setup().Plain.c_str(), Platform::TUnrarArchive::kReadBlockSize) != ARCHIVE_OK)
        throw std::runtime_error("libarchive cannot open the archive");
    fs::create_directories(dest + "/game");
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const std::string path = dest + "/" + archive_entry_pathname(entry);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while ((r = archive_read_data_block(a, &data, &size, &offset)) == ARCHIVE_OK)
            if (::pwrite(fd, data, size, offset) != ssize_t(size)) throw std::runtime_error("write");
        ::close(fd);
        if (r != ARCHIVE_EOF) throw std::runtime_error(archive_error_string(a));
    }
    archive_read_free(a);
    if (r != ARCHIVE_EOF) throw std::runtime_error("libarchive failed");
}

double Seconds(void (*run)(const std::string&), const std::string& dest) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    auto start = std::chrono::steady_clock::now();
    run(dest);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Ours(benchmark::State& state) {
    for (auto _ : state)
        Seconds(Ours, Setup().Dir + "/ours");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);

void BM_Libarchive(benchmark::State& state) {
    for (auto _ : state)
        Seconds(Reference, Setup().Dir + "/reference");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_Libarchive)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double ours = 1e9, reference = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        ours = std::min(ours, Seconds(Ours, Setup().Dir + "/ours"));
        reference = std::min(reference, Seconds(Reference, Setup().Dir + "/reference"));
    }
    const double mib = double(kTotal) / double(1 << 20);
    std::printf("unpack 64 MiB: encrypted RAR 5 through the archive layer %.0f MiB/s, "
                "libarchive unencrypted %.0f MiB/s, ratio %.2f (at least 0.70 wanted)\n",
                mib / ours, mib / reference, reference / ours);
    benchmark::Shutdown();
    return 0;
}
