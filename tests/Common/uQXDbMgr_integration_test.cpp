// The database file against other processes: the sqlcipher command-line tool
// reading what we wrote, a process killed in the middle of its flushes, and a
// process holding the file locked. Child processes are this test program run
// again with one test selected and its role in the environment.
#include "uQXDbMgr.h"

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Platform/Base/Paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* RoleVar = "LODRA_DB_CHILD_ROLE";
constexpr const char* FileVar = "LODRA_DB_CHILD_FILE";
constexpr const char* DirVar = "LODRA_DB_CHILD_DIR";
constexpr const char* RoleFlushLoop = "flush-loop";
constexpr const char* RoleHoldLock = "hold-lock";
// The child's ends of its two pipes.
constexpr int ChildReportFd = 100;
constexpr int ChildReleaseFd = 101;
constexpr int RowsPerTransaction = 40;
constexpr int MaxChildTransactions = 100000;
constexpr int ReportTimeoutMs = 30000;

const std::string InsertGameSQL =
    "INSERT INTO GameItems (GameID, GameName, Tips, UpdateTime) VALUES (?, ?, ?, ?)";

std::string ReadFileBytes(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A connection of the test's own.
class TRawDb {
public:
    explicit TRawDb(const std::string& Path) {
        if (sqlite3_open_v2(Path.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + Path);
        sqlite3_key(FDb, QXDefaultDbPassword, static_cast<int>(std::string(QXDefaultDbPassword).size()));
    }
    ~TRawDb() { sqlite3_close_v2(FDb); }
    TRawDb(const TRawDb&) = delete;
    TRawDb& operator=(const TRawDb&) = delete;

    int64_t Integer(const std::string& SQL, const TQXDbValues& Values = {}) {
        TQXQuery query;
        query.Open(FDb, SQL, Values);
        return query.Eof() ? -1 : query.AsInteger(0);
    }
    std::string Text(const std::string& SQL) {
        TQXQuery query;
        query.Open(FDb, SQL);
        return query.Eof() ? std::string() : query.AsString(0);
    }

private:
    sqlite3* FDb = nullptr;
};

// This test program run again as a child in one of the roles below.
class TChild {
public:
    TChild(const std::string& Role, const std::string& File, const std::string& Dir) {
        int report[2];
        int release[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        FReport = report[0];
        FRelease = release[1];

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back(std::string(RoleVar) + "=" + Role);
        env.push_back(std::string(FileVar) + "=" + File);
        env.push_back(std::string(DirVar) + "=" + Dir);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=QXDbChildProcess.DISABLED_Run";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

        // dup2 gives the child its ends without the close-on-exec flag.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, report[1], ChildReportFd);
        posix_spawn_file_actions_adddup2(&actions, release[0], ChildReleaseFd);
        int rc = posix_spawn(&FPid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(report[1]);
        ::close(release[0]);
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~TChild() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Wait();
        }
        if (FReport >= 0) ::close(FReport);
        if (FRelease >= 0) ::close(FRelease);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // Reads exactly Size bytes of the child's reports; false at its end or after the time-out.
    bool Read(void* Buffer, size_t Size, int TimeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
        auto* out = static_cast<char*>(Buffer);
        while (Size > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{FReport, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            ssize_t n = ::read(FReport, out, Size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            out += n;
            Size -= static_cast<size_t>(n);
        }
        return true;
    }
    void Kill() {
        ::kill(FPid, SIGKILL);
        Wait();
    }
    // Lets a child that holds the file go.
    void Release() {
        ::close(FRelease);
        FRelease = -1;
    }
    // The child's exit status, or -1 when it did not exit normally.
    int Wait() {
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t FPid = -1;
    int FReport = -1;
    int FRelease = -1;
};

// Child: queues and flushes transactions of RowsPerTransaction games without
// end, reporting the last id of each transaction once it is in the file.
[[noreturn]] void RunFlushLoop(const std::string& File, const std::string& Dir) {
    Platform::SetPathRootsForTesting(Dir, Dir);
    TQXDatabase db;
    if (!db.OpenDatabase(File)) _exit(2);
    for (int tx = 0; tx < MaxChildTransactions; ++tx) {
        int64_t last = 0;
        for (int row = 0; row < RowsPerTransaction; ++row) {
            last = db.GetTableNewId("GameItems");
            db.AddInsertSQL(
                "GameItems", last, InsertGameSQL,
                {last, "game " + std::to_string(last), std::string(200, 'x'), 45000.5 + double(last)});
        }
        if (!db.FlushSQLCache()) _exit(3);
        // The submit thread may have taken the rows; once the lock is free its
        // flush has ended too, and a read sees only what was committed.
        db.Lock();
        auto query = db.CreateQuery("SELECT count(*) FROM GameItems WHERE GameID = ?", {last});
        bool committed = query && !query->Eof() && query->AsInteger(0) == 1;
        query.reset();
        db.Unlock();
        if (!committed) _exit(4);
        if (::write(ChildReportFd, &last, sizeof(last)) != static_cast<ssize_t>(sizeof(last))) _exit(0);
    }
    _exit(0);
}

// Child: holds the file locked until the parent lets go.
[[noreturn]] void RunHoldLock(const std::string& File) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(File.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(2);
    sqlite3_key(db, QXDefaultDbPassword, static_cast<int>(std::string(QXDefaultDbPassword).size()));
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        _exit(3);
    char locked = 'L';
    if (::write(ChildReportFd, &locked, 1) != 1) _exit(4);
    char ignored;
    while (::read(ChildReleaseFd, &ignored, 1) > 0) {
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    _exit(0);
}

TEST(QXDbChildProcess, DISABLED_Run) {
    const char* role = std::getenv(RoleVar);
    const char* file = std::getenv(FileVar);
    const char* dir = std::getenv(DirVar);
    if (!role || !file || !dir) GTEST_SKIP() << "runs only as a child of the tests below";
    if (std::string(role) == RoleFlushLoop) RunFlushLoop(file, dir);
    if (std::string(role) == RoleHoldLock) RunHoldLock(file);
    _exit(1);
}

class QXDbIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lodra-dbint-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        Dir = pattern;
        File = Dir + "/NBGame.db";
        Backup = Dir + "/NBGame.bak";
        Platform::SetPathRootsForTesting(Dir, Dir);
    }
    void TearDown() override {
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(Dir);
    }

    bool AnyDamagedFile() const {
        for (const auto& entry : fs::directory_iterator(Dir))
            if (entry.path().filename().string().find(".damaged-") != std::string::npos) return true;
        return false;
    }

    // Runs the sqlcipher tool on the file with Script on its input; its output and exit status.
    std::pair<std::string, int> RunTool(const std::string& Script) {
        std::string scriptFile = Dir + "/script.sql";
        std::ofstream(scriptFile) << Script;
        std::string command = "sqlcipher -batch -separator '|' '" + File + "' < '" + scriptFile + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return {"popen failed", -1};
        std::string output;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
            output.append(buffer, n);
        int status = ::pclose(pipe);
        return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    std::string Dir, File, Backup;
};

struct TColumn {
    const char* Name;
    const char* Declaration;
};
struct TTable {
    const char* Name;
    std::vector<TColumn> Columns;
};

// The tables of schema version 10 in their order, each column with its declaration as issued.
const std::vector<TTable> ExpectedTables = {
    {"ShareFolders",
     {{"ShareFolderID", "int PRIMARY KEY NOT NULL"},
      {"FolderPath", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"LastModifyTime", "integer"},
      {"Special", "Boolean DEFAULT FALSE"}}},
    {"ShareFiles",
     {{"ShareFileID", "int PRIMARY KEY NOT NULL"},
      {"ShareFolderID", "int NOT NULL DEFAULT 0"},
      {"FileName", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"Hash", "char(32) not null default ''"},
      {"FileSize", "int NOT NULL DEFAULT 0"},
      {"LastModifyTime", "bigint NOT NULL DEFAULT -1"},
      {"OwnerCount", "int NOT NULL DEFAULT 0"},
      {"ShareUpdateTime", "int NOT NULL DEFAULT 0"},
      {"ShareType", "smallint NOT NULL DEFAULT 0"}}},
    {"DownTasks",
     {{"ID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
      {"GameID", "integer NOT NULL DEFAULT -1"},
      {"TaskName", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"TaskType", "smallint not null DEFAULT 0"}}},
    {"DownFiles",
     {{"ID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
      {"FileOrder", "integer NOT NULL DEFAULT -1"},
      {"TaskID", "integer NOT NULL DEFAULT -1"},
      {"FileName", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"DestFileName", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"FileSize", "int NOT NULL DEFAULT 0"},
      {"FileHash", "char(32) NOT NULL DEFAULT ''"},
      {"Url", "nvarchar(300) NOT NULL DEFAULT ''"},
      {"Method", "smallint not null default 0"},
      {"RecvSize", "integer NOT NULL DEFAULT 0"},
      {"Finish", "boolean not null DEFAULT False"},
      {"InetSize", "int NOT NULL DEFAULT 0"}}},
    {"DeleteFile",
     {{"ID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
      {"FileName", "nvarchar(260) NOT NULL DEFAULT ''"}}},
    {"GameItems",
     {{"GameID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
      {"GameName", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"GameHash", "char(32)"},
      {"GameType", "smallint"},
      {"GroupType", "smallint NOT NULL DEFAULT 0"},
      {"GamePath", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"SourceFile", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"GameUrl", "nvarchar(300) NOT NULL DEFAULT ''"},
      {"GameVer", "char(32)"},
      {"HomePage", "nvarchar(300) NOT NULL DEFAULT ''"},
      {"PayPage", "nvarchar(300) NOT NULL DEFAULT ''"},
      {"UpdateTime", "real NOT NULL DEFAULT 0"},
      {"FileSize", "int NOT NULL DEFAULT 0"},
      {"Tips", "nvarchar(500) NOT NULL DEFAULT ''"},
      {"Infors", "nvarchar(500) NOT NULL DEFAULT ''"},
      {"BestWidth", "integer NOT NULL DEFAULT -1"},
      {"BestHeight", "integer NOT NULL DEFAULT -1"},
      {"BBSUrl", "nvarchar(300) NOT NULL DEFAULT ''"},
      {"SupportUrl", "nvarchar(300) NOT NULL DEFAULT ''"},
      {"LastPlayTime", "real NOT NULL DEFAULT 0"},
      {"PlayCount", "integer NOT NULL DEFAULT 0"},
      {"CmdString", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"DownType", "smallint NOT NULL DEFAULT 0"},
      {"GameState", "smallint NOT NULL DEFAULT 0"},
      {"InstallName", "nvarchar(260) NOT NULL DEFAULT ''"}}},
    {"GameListItems",
     {{"ItemID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
      {"GameID", "integer NOT NULL DEFAULT 0"},
      {"ListID", "integer NOT NULL DEFAULT 0"},
      {"SortID", "integer NOT NULL DEFAULT -1"},
      {"AddTime", "real NOT NULL DEFAULT 0"}}},
    {"GameLists",
     {{"ListID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
      {"UserID", "integer NOT NULL DEFAULT 0"},
      {"ListName", "nvarchar(260) NOT NULL DEFAULT ''"},
      {"ListType", "smallint"},
      {"SortID", "integer NOT NULL DEFAULT -1"}}},
};

TEST_F(QXDbIntegrationTest, ToolOpensOurFileWithThePasswordAndFindsTheSchema) {
    {
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(File));
        db.AddInsertSQL("GameItems", 7, "INSERT INTO GameItems (GameID, GameName) VALUES (?, ?)",
                        {int64_t(7), std::string("中文游戏")});
    }
    std::string expected = "QxDbVer|CREATE TABLE QxDbVer(softver integer, dbver integer)\n";
    for (const TTable& table : ExpectedTables) {
        std::string sql = std::string("CREATE TABLE ") + table.Name + " ( ";
        for (size_t i = 0; i < table.Columns.size(); ++i)
            sql += std::string(i ? "," : "") + table.Columns[i].Name + " " + table.Columns[i].Declaration;
        expected += std::string(table.Name) + "|" + sql + ")\n";
    }
    expected += "1201|10\n7|中文游戏\n";

    auto [output, status] = RunTool(std::string("PRAGMA key = '") + QXDefaultDbPassword +
                                    "';\n"
                                    "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name <> "
                                    "'sqlite_sequence' ORDER BY rowid;\n"
                                    "SELECT softver, dbver FROM QxDbVer;\n"
                                    "SELECT GameID, GameName FROM GameItems;\n");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, expected);

    // Every page is enciphered: without the password the tool finds no database.
    EXPECT_NE(ReadFileBytes(File).substr(0, 15), "SQLite format 3");
    auto [refused, refusedStatus] = RunTool("PRAGMA key = 'wrong';\nSELECT count(*) FROM sqlite_master;\n");
    EXPECT_NE(refusedStatus, 0);
    EXPECT_NE(refused.find("file is encrypted or is not a database"), std::string::npos) << refused;
}

TEST_F(QXDbIntegrationTest, KilledDuringFlushesLeavesEveryCommittedTransaction) {
    const std::string journal = File + "-journal";
    int64_t reported = 0;
    int killedInTransaction = 0;
    // Each round runs a new child on the file the last one left.
    for (int stopAfter : {10, 25, 40}) {
        TChild child(RoleFlushLoop, File, Dir);
        for (int i = 0; i < stopAfter; ++i) {
            int64_t id = 0;
            ASSERT_TRUE(child.Read(&id, sizeof(id), ReportTimeoutMs)) << "the child stopped reporting";
            reported = std::max(reported, id);
        }
        // Kill while a rollback journal exists, that is inside a write transaction.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!fs::exists(journal) && Clock::now() < deadline) {
        }
        child.Kill();
        if (fs::exists(journal)) ++killedInTransaction;
        int64_t id = 0;
        while (child.Read(&id, sizeof(id), ReportTimeoutMs))
            reported = std::max(reported, id);

        // Checked on a connection of the test's own, which rolls a hot journal
        // back as any connection would, before anything could recover the file.
        TRawDb raw(File);
        EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(raw.Integer("SELECT count(*) FROM GameItems WHERE GameID <= ?", {reported}), reported);
        int64_t total = raw.Integer("SELECT count(*) FROM GameItems");
        EXPECT_EQ(total % RowsPerTransaction, 0) << "part of a transaction reached the file";
        EXPECT_EQ(raw.Integer("SELECT max(GameID) FROM GameItems"), total);
    }
    EXPECT_FALSE(AnyDamagedFile());
    RecordProperty("KilledInsideTransaction", killedInTransaction);

    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_GT(db.GetTableNewId("GameItems"), reported);
}

TEST_F(QXDbIntegrationTest, FileLockedByAnotherProcessIsNotReplaced) {
    {
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(File));
        db.AddInsertSQL("GameItems", 1, "INSERT INTO GameItems (GameID) VALUES (1)");
    }
    {
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(File)); // makes the ".bak" copy
        db.AddInsertSQL("GameItems", 2, "INSERT INTO GameItems (GameID) VALUES (2)");
    }
    const std::string file = ReadFileBytes(File);
    const std::string backup = ReadFileBytes(Backup);

    TChild child(RoleHoldLock, File, Dir);
    char locked = 0;
    ASSERT_TRUE(child.Read(&locked, 1, ReportTimeoutMs));
    TQXDatabase db;
    db.SetBusyTimeout(50);
    EXPECT_FALSE(db.OpenDatabase(File));
    EXPECT_EQ(ReadFileBytes(File), file);
    EXPECT_EQ(ReadFileBytes(Backup), backup);
    EXPECT_FALSE(AnyDamagedFile());

    child.Release();
    EXPECT_EQ(child.Wait(), 0);
    ASSERT_TRUE(db.OpenDatabase(File));
    db.Lock();
    auto query = db.CreateQuery("SELECT count(*) FROM GameItems");
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->AsInteger(0), 2);
    query.reset();
    db.Unlock();
}

} // namespace
