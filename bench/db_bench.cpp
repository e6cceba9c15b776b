// 100,000 GameItems rows written through the statement queue and one flush,
// beside the same rows written directly on the enciphered file with one
// prepared statement in one transaction, in the same run. Prints both times
// and the ratio (direct time / queue time); the queue is meant to reach 0.8.
#include <benchmark/benchmark.h>

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "uQXDbMgr.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int BenchRows = 100000;
constexpr int BenchIterations = 3;
constexpr double RequiredRatio = 0.8;
constexpr const char* QueueBenchName = "BM_QueueAndFlush";
constexpr const char* DirectBenchName = "BM_DirectPrepared";

struct TGameRow {
    int64_t GameID;
    std::string GameName, GameHash;
    int64_t GameType, GroupType;
    std::string GamePath, SourceFile, GameUrl, GameVer, HomePage, PayPage;
    double UpdateTime;
    int64_t FileSize;
    std::string Tips, Infors;
    int64_t BestWidth, BestHeight;
    std::string BBSUrl, SupportUrl;
    double LastPlayTime;
    int64_t PlayCount;
    std::string CmdString;
    int64_t DownType, GameState;
    std::string InstallName;
};

const char* const InsertSQL =
    "INSERT INTO GameItems (GameID, GameName, GameHash, GameType, GroupType, GamePath, SourceFile, GameUrl, "
    "GameVer, HomePage, PayPage, UpdateTime, FileSize, Tips, Infors, BestWidth, BestHeight, BBSUrl, "
    "SupportUrl, "
    "LastPlayTime, PlayCount, CmdString, DownType, GameState, InstallName) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::vector<TGameRow> MakeRows() {
    std::vector<TGameRow> rows;
    rows.reserve(BenchRows);
    for (int i = 0; i < BenchRows; ++i) {
        const int64_t id = 3000000000LL + i; // game ids beyond 32 bits
        const std::string n = std::to_string(id);
        rows.push_back(TGameRow{
            id,
            "仙剑奇缘 第" + std::to_string(i % 97) + "章 " + n,
            Platform::Format("%08X%08X%08X%08X", unsigned(i * 2654435761u), unsigned(i), unsigned(~i),
                             0x5A5Au),
            i % 3,
            i % 5,
            "/home/player/Lodra/Games/" + n + "/",
            "Games/" + n + ".part1.rar",
            "http://dl.example-games.net/pkg/" + n + "/setup.qx",
            "1." + std::to_string(i % 10) + "." + std::to_string(i % 100),
            "http://www.example-games.net/game/" + n + ".html",
            "http://pay.example-games.net/?game=" + n,
            45000.0 + i / 1440.0,
            int64_t(50000000) + i * 1021,
            "单击开始游戏，按 F11 全屏。",
            "一款经典的角色扮演游戏，共有九个章节和四十种道具。",
            800 + i % 4 * 224,
            600 + i % 3 * 168,
            "http://bbs.example-games.net/forum-" + n + ".html",
            "http://help.example-games.net/" + n,
            i % 7 ? 45100.5 + i / 86400.0 : 0.0,
            i % 50,
            "-window -lang zh_CN",
            i % 2,
            i % 4,
            "Game" + n,
        });
    }
    return rows;
}

TQXDbPackedValues ToValues(const TGameRow& r) {
    return QXDbPack(r.GameID, r.GameName, r.GameHash, r.GameType, r.GroupType, r.GamePath, r.SourceFile,
                    r.GameUrl, r.GameVer, r.HomePage, r.PayPage, r.UpdateTime, r.FileSize, r.Tips, r.Infors,
                    r.BestWidth, r.BestHeight, r.BBSUrl, r.SupportUrl, r.LastPlayTime, r.PlayCount,
                    r.CmdString, r.DownType, r.GameState, r.InstallName);
}

void BindRow(sqlite3_stmt* s, const TGameRow& r) {
    int c = 0;
    auto text = [&](const std::string& v) {
        sqlite3_bind_text(s, ++c, v.data(), int(v.size()), SQLITE_STATIC);
    };
    auto integer = [&](int64_t v) { sqlite3_bind_int64(s, ++c, v); };
    auto real = [&](double v) { sqlite3_bind_double(s, ++c, v); };
    integer(r.GameID);
    text(r.GameName);
    text(r.GameHash);
    integer(r.GameType);
    integer(r.GroupType);
    text(r.GamePath);
    text(r.SourceFile);
    text(r.GameUrl);
    text(r.GameVer);
    text(r.HomePage);
    text(r.PayPage);
    real(r.UpdateTime);
    integer(r.FileSize);
    text(r.Tips);
    text(r.Infors);
    integer(r.BestWidth);
    integer(r.BestHeight);
    text(r.BBSUrl);
    text(r.SupportUrl);
    real(r.LastPlayTime);
    integer(r.PlayCount);
    text(r.CmdString);
    integer(r.DownType);
    integer(r.GameState);
    text(r.InstallName);
}

struct TBenchFiles {
    std::string Dir, File;
    TBenchFiles() {
        char pattern[] = "/tmp/lodra-dbbench-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        Dir = pattern;
        File = Dir + "/NBGame.db";
        Platform::SetPathRootsForTesting(Dir, Dir);
    }
    ~TBenchFiles() { fs::remove_all(Dir); }
    // A new file with the whole schema, made by the database layer.
    void Fresh() const {
        for (const char* ext : {".db", ".bak", ".db-journal"})
            fs::remove(Dir + "/NBGame" + ext);
        TQXDatabase db;
        if (!db.OpenDatabase(File)) std::abort();
    }
};

const std::vector<TGameRow>& Rows() {
    static const std::vector<TGameRow> rows = MakeRows();
    return rows;
}

const TBenchFiles& Files() {
    static const TBenchFiles files;
    return files;
}

void BM_QueueAndFlush(benchmark::State& state) {
    const auto& rows = Rows();
    for (auto _ : state) {
        Files().Fresh();
        TQXDatabase db;
        if (!db.OpenDatabase(Files().File)) std::abort();
        auto start = Clock::now();
        for (const TGameRow& row : rows)
            db.AddInsertSQL("GameItems", row.GameID, InsertSQL, ToValues(row));
        bool ok = db.FlushSQLCache();
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) state.SkipWithError("the flush failed");
        state.SetIterationTime(elapsed);
    }
    state.SetItemsProcessed(state.iterations() * BenchRows);
}

void BM_DirectPrepared(benchmark::State& state) {
    const auto& rows = Rows();
    const std::string password = QXDefaultDbPassword;
    for (auto _ : state) {
        Files().Fresh();
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(Files().File.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_key(db, password.data(), int(password.size()));
        // Deciphering the first page (the key derivation) is not part of the insert.
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        auto start = Clock::now();
        sqlite3_exec(db, "BEGIN DEFERRED TRANSACTION", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, InsertSQL, -1, &stmt, nullptr);
        bool ok = stmt != nullptr;
        for (size_t i = 0; ok && i < rows.size(); ++i) {
            BindRow(stmt, rows[i]);
            ok = sqlite3_step(stmt) == SQLITE_DONE;
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        sqlite3_close(db);
        if (!ok) state.SkipWithError("the direct insert failed");
        state.SetIterationTime(elapsed);
    }
    state.SetItemsProcessed(state.iterations() * BenchRows);
}

BENCHMARK(BM_DirectPrepared)->Iterations(BenchIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueAndFlush)->Iterations(BenchIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps the mean time of each benchmark for the ratio.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                Seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1000.0;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto queue = reporter.Seconds.find(QueueBenchName);
    auto direct = reporter.Seconds.find(DirectBenchName);
    if (queue == reporter.Seconds.end() || direct == reporter.Seconds.end()) return 0;
    double ratio = direct->second / queue->second;
    std::printf("\n%d GameItems rows on the enciphered file:\n", BenchRows);
    std::printf("  queue (AddInsertSQL + one FlushSQLCache):       %8.1f ms\n", queue->second * 1000.0);
    std::printf("  direct (one prepared statement, one transaction): %6.1f ms\n", direct->second * 1000.0);
    std::printf("  speed ratio (direct time / queue time): %.2f (at least %.2f wanted)\n", ratio,
                RequiredRatio);
    return ratio >= RequiredRatio ? 0 : 1;
}
