#include "uQXDbMgr.h"

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "support/Waiting.h"
#include "uQXLog.h"

namespace {

namespace fs = std::filesystem;

const std::string InsertGameSQL = "INSERT INTO GameItems (GameID, GameName) VALUES (?, ?)";

// A connection of the test's own, beside the one under test.
class TRawDb {
public:
    TRawDb(const std::string& Path, const char* Key) {
        if (sqlite3_open_v2(Path.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error("cannot open " + Path);
        if (Key) sqlite3_key(FDb, Key, static_cast<int>(std::string(Key).size()));
    }
    ~TRawDb() { sqlite3_close_v2(FDb); }
    TRawDb(const TRawDb&) = delete;
    TRawDb& operator=(const TRawDb&) = delete;

    void Exec(const std::string& SQL) {
        char* error = nullptr;
        if (sqlite3_exec(FDb, SQL.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in " + SQL);
        }
    }
    // The first column of the first row as text ("" without a row).
    std::string Text(const std::string& SQL) {
        TQXQuery query;
        query.Open(FDb, SQL);
        return query.Eof() ? std::string() : query.AsString(0);
    }
    sqlite3* Handle() { return FDb; }

private:
    sqlite3* FDb = nullptr;
};

std::string ReadFileBytes(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

void FlipByte(const std::string& Path, size_t Offset) {
    std::string bytes = ReadFileBytes(Path);
    ASSERT_GT(bytes.size(), Offset);
    bytes[Offset] = static_cast<char>(bytes[Offset] ^ 0x5A);
    WriteFileBytes(Path, bytes);
}

// The entries of the error file: UTF-16LE after FF FE, each ended by CR LF.
std::vector<std::string> DbErrLines(const std::string& Path) {
    std::string bytes = ReadFileBytes(Path);
    if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE") return {"<no byte order signature>"};
    std::string text = Platform::Utf16LEBytesToUtf8(bytes.substr(2));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start != text.size()) lines.push_back("<unterminated>" + text.substr(start));
    return lines;
}

class QXDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lodra-db-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        Dir = pattern;
        File = Dir + "/NBGame.db";
        Backup = Dir + "/NBGame.bak";
        ErrFile = Dir + "/" + QXDbErrFileName;
        Platform::SetPathRootsForTesting(Dir, Dir);
    }
    void TearDown() override {
        Platform::SetPathRootsForTesting("", "");
        fs::remove_all(Dir);
    }

    static void QueueGame(TQXDatabase& Db, int64_t Id, const std::string& Name = "game") {
        Db.AddInsertSQL("GameItems", Id, InsertGameSQL, {Id, Name});
    }

    static std::vector<int64_t> GameIds(TQXDatabase& Db) {
        std::vector<int64_t> ids;
        Db.Lock();
        auto query = Db.CreateQuery("SELECT GameID FROM GameItems ORDER BY GameID");
        for (; query && !query->Eof(); query->Next())
            ids.push_back(query->AsInteger("GameID"));
        query.reset();
        Db.Unlock();
        return ids;
    }

    // The live file holds games 1 and 2, its ".bak" copy only game 1.
    void MakeFileAndOlderBackup() {
        {
            TQXDatabase db;
            ASSERT_TRUE(db.OpenDatabase(File));
            QueueGame(db, 1);
        }
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(File));
        QueueGame(db, 2);
        db.Close();
        ASSERT_TRUE(fs::exists(Backup));
    }

    std::vector<std::string> DamagedFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Dir)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("NBGame.db.damaged-", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Dir, File, Backup, ErrFile;
};

TEST_F(QXDatabaseTest, NewFileGetsEveryTableAndTheVersionRow) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_TRUE(db.Connected());
    EXPECT_EQ(db.FileName(), File);
    db.Lock();
    auto version = db.CreateQuery("SELECT softver, dbver FROM QxDbVer");
    ASSERT_NE(version, nullptr);
    ASSERT_FALSE(version->Eof());
    EXPECT_EQ(version->AsInteger("softver"), 1201);
    EXPECT_EQ(version->AsInteger("DBVER"), 10);
    version->Next();
    EXPECT_TRUE(version->Eof()) << "exactly one version row";
    version.reset();
    for (int i = 0; i < db.Tables().Count(); ++i) {
        auto query = db.CreateQuery("SELECT count(*) FROM " + db.Tables()[i].Name);
        EXPECT_NE(query, nullptr) << db.Tables()[i].Name;
    }
    db.Unlock();
    EXPECT_EQ(db.GetTableNewId("GameItems"), 1);
    EXPECT_EQ(db.GetTableNewId("GameItems"), 2);
}

TEST_F(QXDatabaseTest, QueuedValuesAreBoundSoOutsideTextCannotChangeTheStatement) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    const int64_t id = (int64_t(1) << 32) + 7;
    const std::string hostile = "x'); DROP TABLE GameItems; --";
    const TQXDbBlob blob = {0x00, 0x01, 0xFF};
    db.AddInsertSQL("GameItems", id,
                    "INSERT INTO GameItems (GameID, GameName, Tips, UpdateTime, GameHash, GameVer) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    {id, hostile, std::string("中文提示"), 45000.25, QXDbNull, blob});
    // Readers see the row only after the flush.
    EXPECT_TRUE(GameIds(db).empty());
    ASSERT_TRUE(db.FlushSQLCache());

    db.Lock();
    auto query = db.CreateQuery("SELECT * FROM GameItems WHERE GameID = ?", {id});
    ASSERT_NE(query, nullptr);
    ASSERT_FALSE(query->Eof());
    EXPECT_EQ(query->AsInteger("GameID"), id);
    EXPECT_EQ(query->AsString("GameName"), hostile);
    EXPECT_EQ(query->AsString("Tips"), "中文提示");
    EXPECT_DOUBLE_EQ(query->AsFloat("UpdateTime"), 45000.25);
    EXPECT_TRUE(query->IsNull("GameHash"));
    EXPECT_EQ(query->AsString("GameVer"), std::string("\x00\x01\xFF", 3));
    EXPECT_EQ(query->AsInteger("BestWidth"), -1) << "columns not written keep their defaults";
    query.reset();
    db.Unlock();
    EXPECT_EQ(GameIds(db), std::vector<int64_t>{id});
}

TEST_F(QXDatabaseTest, QuotedStrKeepsEveryTextIntact) {
    EXPECT_EQ(QuotedStr("O'Brien"), "'O''Brien'");
    EXPECT_EQ(QuotedStr(""), "''");
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    const std::string texts[] = {"", "'", "''", "a'b'c", "x'); DROP TABLE GameItems; --", "中'文", "-- ; /*"};
    db.Lock();
    for (const std::string& text : texts) {
        auto query = db.CreateQuery("SELECT " + QuotedStr(text));
        ASSERT_NE(query, nullptr) << text;
        EXPECT_EQ(query->AsString(0), text);
    }
    db.Unlock();
}

TEST(QXDbPackedValues, UnpackGivesBackEveryValue) {
    const std::vector<TQXDbValues> Cases = {
        {},
        {QXDbNull},
        {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX, -0.0, 1e-300, 45000.25},
        {std::string(), std::string("a\0b", 3), std::string("中文"), std::string(70000, 'x')},
        {TQXDbBlob{}, TQXDbBlob{0x00, 0xFF}, std::string(), QXDbNull, TQXDbBlob{}},
    };
    for (const TQXDbValues& values : Cases) {
        TQXDbPackedValues packed(values);
        EXPECT_EQ(packed.Count(), values.size());
        EXPECT_EQ(packed.Unpack(), values);
    }

    // Packed field by field, as bulk writers do.
    const std::string name = "名字";
    const TQXDbPackedValues packed = QXDbPack(7, int64_t(1) << 40, 2.5, name, "literal", QXDbNull,
                                              TQXDbBlob{0x01}, std::string_view("view"), true);
    EXPECT_EQ(packed.Unpack(), (TQXDbValues{int64_t(7), int64_t(1) << 40, 2.5, name, std::string("literal"),
                                            QXDbNull, TQXDbBlob{0x01}, std::string("view"), int64_t(1)}));
}

TEST(QXDbStatementText, ShowsTheValuesAfterTheStatement) {
    EXPECT_EQ(QXDbStatementText("DELETE FROM GameItems", {}), "DELETE FROM GameItems");
    EXPECT_EQ(QXDbStatementText("X", QXDbValues(QXDbNull, 7, -2.5, "it's", TQXDbBlob{0x00, 0x1F, 0xFF})),
              "X -- values: NULL, 7, -2.5, 'it''s', X'001FFF'");
}

TEST_F(QXDatabaseTest, EmptyTextAndBlobStayEmptyNotNull) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    db.AddInsertSQL("GameItems", 1, "INSERT INTO GameItems (GameID, GameHash, GameVer) VALUES (?, ?, ?)",
                    QXDbValues(1, std::string(), TQXDbBlob{}));
    ASSERT_TRUE(db.FlushSQLCache());
    db.Lock();
    auto query = db.CreateQuery("SELECT typeof(GameHash), typeof(GameVer), length(GameVer) FROM GameItems");
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->AsString(0), "text");
    EXPECT_EQ(query->AsString(1), "blob");
    EXPECT_EQ(query->AsInteger(2), 0);
    query.reset();
    db.Unlock();
}

TEST_F(QXDatabaseTest, PlainStatementMayHoldSeveralStatements) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    QueueGame(db, 1);
    QueueGame(db, 2);
    db.AddExecSQL(
        "UPDATE GameItems SET PlayCount = 5 WHERE GameID = 1; DELETE FROM GameItems WHERE GameID = 2;");
    ASSERT_TRUE(db.FlushSQLCache());
    EXPECT_EQ(GameIds(db), std::vector<int64_t>{1});
}

TEST_F(QXDatabaseTest, BooleansReadFromIntegersAndFromTheirTexts) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    // This SQLite stores a declared DEFAULT FALSE as the text 'FALSE'.
    db.AddInsertSQL("ShareFolders", 1, "INSERT INTO ShareFolders (ShareFolderID, FolderPath) VALUES (?, ?)",
                    {int64_t(1), std::string("/games")});
    ASSERT_TRUE(db.FlushSQLCache());
    db.Lock();
    auto row = db.CreateQuery("SELECT Special, typeof(Special) AS kind FROM ShareFolders");
    ASSERT_NE(row, nullptr);
    ASSERT_FALSE(row->Eof());
    EXPECT_EQ(row->AsString("kind"), "text");
    EXPECT_FALSE(row->AsBoolean("Special"));
    row.reset();

    struct Case {
        const char* Expression;
        bool Value;
    };
    const Case Cases[] = {
        {"'TRUE'", true}, {"'true'", true}, {"'FALSE'", false}, {"'False'", false},
        {"1", true},      {"0", false},     {"-1", true},       {"NULL", false},
        {"'1'", true},    {"'0'", false},   {"0.5", true},      {"''", false},
    };
    for (const Case& c : Cases) {
        auto query = db.CreateQuery(std::string("SELECT ") + c.Expression);
        ASSERT_NE(query, nullptr) << c.Expression;
        EXPECT_EQ(query->AsBoolean(0), c.Value) << c.Expression;
    }
    db.Unlock();
}

TEST_F(QXDatabaseTest, QueryFailuresReturnFalseAndLeaveTheQueryClosed) {
    TQXDatabase db;
    TQXQuery query;
    EXPECT_FALSE(db.OpenQuery("SELECT 1", &query)) << "no file open";
    EXPECT_EQ(db.CreateQuery("SELECT 1"), nullptr);
    ASSERT_TRUE(db.OpenDatabase(File));

    struct Case {
        const char* Name;
        std::string SQL;
        TQXDbValues Values;
    };
    const Case Cases[] = {
        {"empty text", "", {}},
        {"unknown table", "SELECT * FROM NoSuchTable", {}},
        {"syntax error", "SELEKT 1", {}},
        {"two statements", "SELECT 1; SELECT 2", {}},
        {"too few values", "SELECT ?, ?", {int64_t(1)}},
        {"too many values", "SELECT 1", {int64_t(1)}},
    };
    db.Lock();
    for (const Case& c : Cases) {
        ASSERT_TRUE(db.OpenQuery("SELECT 1", &query));
        ASSERT_TRUE(query.Active());
        EXPECT_FALSE(db.OpenQuery(c.SQL, &query, c.Values)) << c.Name;
        EXPECT_FALSE(query.Active()) << c.Name;
        EXPECT_TRUE(query.Eof()) << c.Name;
        EXPECT_EQ(db.CreateQuery(c.SQL, c.Values), nullptr) << c.Name;
    }
    EXPECT_FALSE(db.OpenQuery("SELECT 1", nullptr));

    ASSERT_TRUE(db.OpenQuery("SELECT 7 AS Seven", &query));
    EXPECT_EQ(query.FieldCount(), 1);
    EXPECT_EQ(query.FieldName(0), "Seven");
    EXPECT_EQ(query.AsInteger("seven"), 7);
    EXPECT_THROW(query.AsInteger("Eight"), EQXDbException);
    EXPECT_THROW(query.AsInteger(1), EQXDbException);
    query.Next();
    EXPECT_TRUE(query.Eof());
    EXPECT_THROW(query.AsInteger(0), EQXDbException) << "no current row";
    query.Close();
    db.Unlock();
}

TEST_F(QXDatabaseTest, DeleteRecordDropsQueuedStatementsOfTheRow) {
    const int64_t high = (int64_t(1) << 32) + 7;
    const std::string delete7 = "DELETE FROM GameItems WHERE GameID = 7";
    struct Case {
        const char* Name;
        std::function<void(TQXDatabase&)> Queue;
        std::string DeleteTable;
        std::vector<std::string> Left; // SQL texts left in the queue, oldest first
    };
    const Case Cases[] = {
        {"insert then delete: nothing reaches the file",
         [](TQXDatabase& db) { QueueGame(db, 7); },
         "GameItems",
         {}},
        {"insert and update then delete",
         [](TQXDatabase& db) {
             QueueGame(db, 7);
             db.AddUpdateSQL("GameItems", 7, "UPDATE GameItems SET PlayCount = 1 WHERE GameID = 7");
         },
         "GameItems",
         {}},
        {"update then delete: one delete queued",
         [](TQXDatabase& db) {
             db.AddUpdateSQL("GameItems", 7, "UPDATE GameItems SET PlayCount = 1 WHERE GameID = 7");
         },
         "GameItems",
         {delete7}},
        {"deleted, inserted again, deleted: the row is still in the file",
         [](TQXDatabase& db) {
             db.DeleteRecord("GameItems", 7);
             QueueGame(db, 7);
         },
         "GameItems",
         {delete7}},
        {"table compared without regard to case",
         [](TQXDatabase& db) {
             db.AddInsertSQL("gameitems", 7, InsertGameSQL, {int64_t(7), std::string("g")});
         },
         "GAMEITEMS",
         {}},
        {"keys compared in 64 bits",
         [&](TQXDatabase& db) { QueueGame(db, high); },
         "GameItems",
         {InsertGameSQL, delete7}},
        {"other tables and plain statements stay",
         [](TQXDatabase& db) {
             db.AddInsertSQL("DownTasks", 7, "INSERT INTO DownTasks (ID) VALUES (7)");
             db.AddExecSQL("UPDATE GameItems SET PlayCount = 0");
         },
         "GameItems",
         {"INSERT INTO DownTasks (ID) VALUES (7)", "UPDATE GameItems SET PlayCount = 0", delete7}},
    };
    for (const Case& c : Cases) {
        TQXDatabase db;
        c.Queue(db);
        db.DeleteRecord(c.DeleteTable, 7);
        std::vector<std::string> left;
        for (const TSQLCache& item : db.CachedSQL())
            left.push_back(item.SQL());
        EXPECT_EQ(left, c.Left) << c.Name;
    }

    TQXDatabase db;
    db.AddUpdateSQL("GameItems", 7, "UPDATE GameItems SET PlayCount = 1 WHERE GameID = 7");
    db.DeleteRecord("GameItems", 7);
    auto queued = db.CachedSQL();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].Kind, TSQLCache::ckOther);
    EXPECT_EQ(queued[0].Table, "GameItems");
    EXPECT_EQ(queued[0].Key, 7);

    try {
        db.DeleteRecord("Games", 7);
        ADD_FAILURE() << "no exception";
    } catch (const EQXDbException& e) {
        EXPECT_EQ(e.Message, "DeleteRecord: 未找到表定义Games");
    }
    EXPECT_EQ(db.CachedSQL().size(), 1u);
}

TEST_F(QXDatabaseTest, DeletesReachTheFileOnlyForRowsThatWereThere) {
    {
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(File));
        QueueGame(db, 7);
        QueueGame(db, 8);
    }
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    db.AddUpdateSQL("GameItems", 7, "UPDATE GameItems SET PlayCount = 1 WHERE GameID = 7");
    db.DeleteRecord("GameItems", 7);
    QueueGame(db, 9);
    db.DeleteRecord("GameItems", 9);
    ASSERT_TRUE(db.FlushSQLCache());
    EXPECT_EQ(GameIds(db), std::vector<int64_t>{8});
    EXPECT_FALSE(fs::exists(ErrFile));
}

// Whether the thread with that kernel id sleeps in a futex wait (a lock it waits for).
bool WaitsForALock(uint32_t Tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

// How often the thread has gone to sleep so far.
long Sleeps(uint32_t Tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// Two flushes that wait for a reader, each with a write of the same row:
// whichever gets the connection first, the rows end as the order of queueing
// leaves them. The reader lets go, takes the connection again at once and
// lets go once more, so that the flush that waited first is woken and finds
// it taken: it waits again behind the other one, which then goes first.
TEST_F(QXDatabaseTest, TwoFlushesWaitingForAReaderCommitInTheOrderOfQueueing) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    const std::string UpdateSQL = "UPDATE GameItems SET GameName = ? WHERE GameID = ?";
    const struct {
        const char* name;
        bool inFile; // the row is in the file as "before" first
        std::function<void(TQXDatabase&, int64_t)> first, second;
        const char* left; // the row's name at the end, nullptr: no row
    } cases[] = {
        {"insert, then delete", false, [](TQXDatabase& db, int64_t id) { QueueGame(db, id, "first"); },
         [](TQXDatabase& db, int64_t id) { db.DeleteRecord("GameItems", id); }, nullptr},
        {"insert, then update", false, [](TQXDatabase& db, int64_t id) { QueueGame(db, id, "first"); },
         [&](TQXDatabase& db, int64_t id) {
             db.AddUpdateSQL("GameItems", id, UpdateSQL, {"second", id});
         },
         "second"},
        {"delete, then insert again", true,
         [](TQXDatabase& db, int64_t id) { db.DeleteRecord("GameItems", id); },
         [](TQXDatabase& db, int64_t id) { QueueGame(db, id, "second"); }, "second"},
    };
    constexpr int Rounds = 10;
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < Rounds; ++round) {
            ++id;
            if (c.inFile) {
                QueueGame(db, id, "before");
                ASSERT_TRUE(db.FlushSQLCache());
            }
            db.Lock();
            auto flushIn = [&](std::atomic<uint32_t>& tid) {
                return std::thread([&] {
                    tid = Platform::GetCurrentThreadId();
                    db.FlushSQLCache();
                });
            };
            std::atomic<uint32_t> firstTid{0}, secondTid{0};
            c.first(db, id);
            std::thread first = flushIn(firstTid);
            const bool firstWaits =
                testsupport::WaitUntil([&] { return firstTid != 0 && WaitsForALock(firstTid); });
            c.second(db, id);
            std::thread second = flushIn(secondTid);
            const bool secondWaits =
                testsupport::WaitUntil([&] { return secondTid != 0 && WaitsForALock(secondTid); });
            const long firstSlept = Sleeps(firstTid);
            db.Unlock();
            db.Lock();
            // The first flush was woken, found the connection taken and waits again, now behind the second.
            testsupport::WaitUntil([&] { return Sleeps(firstTid) > firstSlept && WaitsForALock(firstTid); });
            db.Unlock();
            first.join();
            second.join();
            ASSERT_TRUE(firstWaits && secondWaits) << "a flush did not wait for the reader";
            ASSERT_TRUE(db.FlushSQLCache());

            db.Lock();
            auto query = db.CreateQuery("SELECT GameName FROM GameItems WHERE GameID = ?", {id});
            const std::string left = !query ? "<no query>" : query->Eof() ? "<no row>" : query->AsString(0);
            query.reset();
            db.Unlock();
            ASSERT_EQ(left, c.left ? c.left : "<no row>") << "round " << round;
        }
    }
    EXPECT_FALSE(fs::exists(ErrFile)) << "every statement found its row as queued";
}

// Two threads flushing at once must commit their batches in the order they
// took them, or an insert lands after the delete that followed it. A reader
// walking its rows keeps both flushes waiting for the connection, which is
// when the order used to get lost. Each write is followed by a row of
// DeleteFile whose AUTOINCREMENT id gives the order of commits, so that any
// two batches committed out of order show, not only those that change a row.
TEST_F(QXDatabaseTest, ConcurrentFlushesCommitInTheOrderOfQueueing) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    constexpr int Rounds = 20;
    constexpr int OpsPerRound = 300;
    constexpr int64_t Rows = 4; // few rows, so that each one is written again and again
    const std::string UpdateSQL = "UPDATE GameItems SET GameName = ? WHERE GameID = ?";
    const std::string MarkSQL = "INSERT INTO DeleteFile (FileName) VALUES (?)";
    std::mt19937 random(20240607);
    std::map<int64_t, std::string> expected; // the rows as the order of queueing leaves them
    int64_t marks = 0;
    for (int round = 0; round < Rounds; ++round) {
        std::atomic<bool> writing{true};
        auto flushing = [&] {
            while (writing.load())
                db.FlushSQLCache();
        };
        auto reading = [&] {
            while (writing.load()) {
                db.Lock();
                auto query = db.CreateQuery("SELECT GameID, GameName FROM GameItems");
                for (; query && !query->Eof(); query->Next()) {
                }
                query.reset();
                db.Unlock();
            }
        };
        std::thread first(flushing), second(flushing), reader(reading);
        for (int op = 0; op < OpsPerRound; ++op) {
            const int64_t id = round * Rows + 1 + static_cast<int64_t>(random() % Rows);
            const std::string name = std::to_string(round) + "." + std::to_string(op);
            auto row = expected.find(id);
            if (row == expected.end()) {
                QueueGame(db, id, name);
                expected[id] = name;
            } else if (random() % 2) {
                db.AddUpdateSQL("GameItems", id, UpdateSQL, {name, id});
                row->second = name;
            } else {
                db.DeleteRecord("GameItems", id);
                expected.erase(row);
            }
            db.AddExecSQL(MarkSQL, {std::to_string(marks++)});
        }
        writing = false;
        first.join();
        second.join();
        reader.join();
        ASSERT_TRUE(db.FlushSQLCache());

        std::map<int64_t, std::string> found;
        std::vector<std::string> committed;
        db.Lock();
        auto query = db.CreateQuery("SELECT GameID, GameName FROM GameItems");
        for (; query && !query->Eof(); query->Next())
            found[query->AsInteger(0)] = query->AsString(1);
        query = db.CreateQuery("SELECT FileName FROM DeleteFile ORDER BY ID");
        for (; query && !query->Eof(); query->Next())
            committed.push_back(query->AsString(0));
        query.reset();
        db.Unlock();
        ASSERT_EQ(found, expected) << "round " << round;
        ASSERT_EQ(committed.size(), static_cast<size_t>(marks));
        for (size_t i = 0; i < committed.size(); ++i)
            ASSERT_EQ(committed[i], std::to_string(i)) << "commit " << i << ", round " << round;
    }
    EXPECT_FALSE(fs::exists(ErrFile)) << "every statement found its row as queued";
}

TEST_F(QXDatabaseTest, NewIdsComeFromTheTableFoundWithoutRegardToCase) {
    TQXDatabase db;
    EXPECT_EQ(db.GetTableNewId("gameitems"), 1);
    EXPECT_EQ(db.GetTableNewId("GAMEITEMS"), 2);
    EXPECT_EQ(db.GetTableNewId("DownTasks"), 1);
    try {
        db.GetTableNewId("Games");
        ADD_FAILURE() << "no exception";
    } catch (const EQXDbException& e) {
        EXPECT_EQ(e.Message, "GetTableNewId: 未找到表定义Games");
    }

    // Taken from many threads at once, every id is handed out once.
    constexpr int Threads = 8;
    constexpr int PerThread = 2000;
    std::vector<std::vector<int64_t>> taken(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                taken[t].push_back(db.GetTableNewId("GameLists"));
        });
    for (auto& worker : workers)
        worker.join();
    std::vector<int64_t> all;
    for (const auto& ids : taken)
        all.insert(all.end(), ids.begin(), ids.end());
    std::sort(all.begin(), all.end());
    std::vector<int64_t> expected(Threads * PerThread);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<int64_t>(i) + 1;
    EXPECT_EQ(all, expected);
}

TEST_F(QXDatabaseTest, IdsContinueAfterTheRowsOfTheFile) {
    {
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(File));
        QueueGame(db, 3);
        QueueGame(db, 57);
        QueueGame(db, 1);
        db.AddInsertSQL("DownTasks", 12, "INSERT INTO DownTasks (ID, TaskName) VALUES (12, 't')");
    }
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(db.GetTableNewId("GameItems"), 58);
    EXPECT_EQ(db.GetTableNewId("DownTasks"), 13);
    EXPECT_EQ(db.GetTableNewId("GameLists"), 1);

    // A 64-bit game id is counted on from, not cut to 32 bits.
    QueueGame(db, int64_t(5000000000));
    db.Close();
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(db.GetTableNewId("GameItems"), int64_t(5000000001));
}

TEST_F(QXDatabaseTest, CloseAndDestructionCommitWhatIsQueued) {
    {
        TQXDatabase db;
        ASSERT_TRUE(db.OpenDatabase(File));
        QueueGame(db, 1);
        db.Close();
        EXPECT_FALSE(db.Connected());
        EXPECT_EQ(db.FileName(), "");
        EXPECT_TRUE(db.CachedSQL().empty());
        ASSERT_TRUE(db.OpenDatabase(File));
        QueueGame(db, 2);
    }
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(GameIds(db), (std::vector<int64_t>{1, 2}));
}

TEST_F(QXDatabaseTest, FailedStatementIsWrittenWithItsMessageAndTheOthersGoOn) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    QueueGame(db, 1, "one");
    QueueGame(db, 1, "again");
    db.AddExecSQL("INSERT INTO NoSuchTable VALUES (1)");
    db.AddInsertSQL("GameItems", 2, InsertGameSQL, {int64_t(2)});
    QueueGame(db, 3, "three");
    EXPECT_FALSE(db.FlushSQLCache());
    EXPECT_EQ(GameIds(db), (std::vector<int64_t>{1, 3}));

    // A later failure is appended; the byte order signature stays the file's first two bytes only.
    db.AddExecSQL("UPDATE Nothing SET x = 1");
    EXPECT_FALSE(db.FlushSQLCache());
    const std::vector<std::string> expected = {
        "INSERT INTO GameItems (GameID, GameName) VALUES (?, ?) -- values: 1, 'again'",
        "UNIQUE constraint failed: GameItems.GameID",
        "INSERT INTO NoSuchTable VALUES (1)",
        "no such table: NoSuchTable",
        "INSERT INTO GameItems (GameID, GameName) VALUES (?, ?) -- values: 2",
        "1 values given for 2 placeholders",
        "UPDATE Nothing SET x = 1",
        "no such table: Nothing",
    };
    EXPECT_EQ(DbErrLines(ErrFile), expected);

    bool logged = false;
    for (const TLogInfo& entry : QXLog().Entries())
        logged = logged || entry.Text.find("UNIQUE constraint failed: GameItems.GameID") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(QXDatabaseTest, FailedCommitIsRolledBackAndTheWholeFlushWritten) {
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    db.SetBusyTimeout(20);
    {
        // Another connection reading keeps the commit from getting its lock.
        TRawDb reader(File, QXDefaultDbPassword);
        reader.Exec("BEGIN; SELECT count(*) FROM GameItems;");
        QueueGame(db, 11, "eleven");
        db.AddExecSQL("UPDATE GameItems SET PlayCount = 1");
        EXPECT_FALSE(db.FlushSQLCache());
        reader.Exec("COMMIT");
    }
    const std::vector<std::string> expected = {
        "INSERT INTO GameItems (GameID, GameName) VALUES (?, ?) -- values: 11, 'eleven'",
        "UPDATE GameItems SET PlayCount = 1",
        "database is locked",
    };
    EXPECT_EQ(DbErrLines(ErrFile), expected);

    // The transaction was not left open: the next flush commits on its own.
    QueueGame(db, 12, "twelve");
    EXPECT_TRUE(db.FlushSQLCache());
    db.Close();
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(GameIds(db), std::vector<int64_t>{12});
}

TEST_F(QXDatabaseTest, FlushWithoutConnectionWritesItsStatements) {
    TQXDatabase db;
    db.AddExecSQL("DELETE FROM GameItems");
    EXPECT_FALSE(db.FlushSQLCache());
    EXPECT_TRUE(db.CachedSQL().empty());
    EXPECT_EQ(DbErrLines(ErrFile),
              (std::vector<std::string>{"DELETE FROM GameItems", "database is not open"}));
    EXPECT_TRUE(db.FlushSQLCache()) << "nothing queued";
}

// A file of schema version 9: DownFiles lacks InetSize, GameLists and the
// other tables are missing, GameItems has only some of its columns.
TEST_F(QXDatabaseTest, OlderSchemaIsUpgradedAndKeepsItsRows) {
    {
        TRawDb raw(File, QXDefaultDbPassword);
        raw.Exec("CREATE TABLE QxDbVer(softver integer, dbver integer);"
                 "INSERT INTO QxDbVer VALUES (1201, 9);"
                 "CREATE TABLE DownFiles ( ID integer PRIMARY KEY AUTOINCREMENT NOT NULL,"
                 "FileOrder integer NOT NULL DEFAULT -1,TaskID integer NOT NULL DEFAULT -1,"
                 "FileName nvarchar(260) NOT NULL DEFAULT '',DestFileName nvarchar(260) NOT NULL DEFAULT '',"
                 "FileSize int NOT NULL DEFAULT 0,FileHash char(32) NOT NULL DEFAULT '',"
                 "Url nvarchar(300) NOT NULL DEFAULT '',Method smallint not null default 0,"
                 "RecvSize integer NOT NULL DEFAULT 0,Finish boolean not null DEFAULT False);"
                 "INSERT INTO DownFiles (ID, FileName, FileSize) VALUES (3, 'a.qx', 100), (4, 'b.qx', 200);"
                 "CREATE TABLE GameItems ( GameID integer PRIMARY KEY AUTOINCREMENT NOT NULL,"
                 "GameName nvarchar(260) NOT NULL DEFAULT '');"
                 "INSERT INTO GameItems VALUES (5, 'five'), (57, 'fifty-seven');");
    }
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(db.GetTableNewId("GameItems"), 58);
    EXPECT_EQ(db.GetTableNewId("DownFiles"), 5);
    EXPECT_EQ(db.GetTableNewId("GameLists"), 1);

    db.Lock();
    auto version = db.CreateQuery("SELECT softver, dbver FROM QxDbVer");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->AsInteger(0), 1201);
    EXPECT_EQ(version->AsInteger(1), 10);
    version.reset();

    auto files = db.CreateQuery("SELECT ID, FileName, FileSize, InetSize FROM DownFiles ORDER BY ID");
    ASSERT_NE(files, nullptr);
    ASSERT_FALSE(files->Eof());
    EXPECT_EQ(files->AsString("FileName"), "a.qx");
    EXPECT_EQ(files->AsInteger("FileSize"), 100);
    EXPECT_EQ(files->AsInteger("InetSize"), 0);
    files->Next();
    ASSERT_FALSE(files->Eof());
    EXPECT_EQ(files->AsInteger("ID"), 4);
    EXPECT_EQ(files->AsInteger("InetSize"), 0);
    files.reset();

    auto sql = db.CreateQuery("SELECT sql FROM sqlite_master WHERE name = 'DownFiles'");
    ASSERT_NE(sql, nullptr);
    EXPECT_NE(sql->AsString(0).find("InetSize int NOT NULL DEFAULT 0"), std::string::npos)
        << sql->AsString(0);
    sql.reset();
    auto games = db.CreateQuery("SELECT GameName, BestWidth, Tips FROM GameItems WHERE GameID = 57");
    ASSERT_NE(games, nullptr);
    EXPECT_EQ(games->AsString("GameName"), "fifty-seven");
    EXPECT_EQ(games->AsInteger("BestWidth"), -1);
    EXPECT_EQ(games->AsString("Tips"), "");
    games.reset();
    EXPECT_NE(db.CreateQuery("SELECT * FROM GameLists"), nullptr);
    db.Unlock();

    QueueGame(db, 58);
    EXPECT_TRUE(db.FlushSQLCache());
}

// ---------------------------------------------------------------- recovery

struct TDamageCase {
    const char* Name;
    std::function<void(const std::string& File)> Damage;
};

void DamagePage2(const std::string& File) {
    FlipByte(File, 1024 + 300);
}

void PrintTo(const TDamageCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class QXDatabaseDamageTest : public QXDatabaseTest, public ::testing::WithParamInterface<TDamageCase> {};

TEST_P(QXDatabaseDamageTest, DamagedFileIsKeptAndReplacedByTheBackup) {
    MakeFileAndOlderBackup();
    GetParam().Damage(File);
    const std::string damaged = ReadFileBytes(File);
    const std::string backup = ReadFileBytes(Backup);

    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(GameIds(db), std::vector<int64_t>{1});
    EXPECT_EQ(db.GetTableNewId("GameItems"), 2);
    auto kept = DamagedFiles();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFileBytes(Dir + "/" + kept[0]), damaged);
    EXPECT_EQ(ReadFileBytes(Backup), backup);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, QXDatabaseDamageTest,
    ::testing::Values(
        TDamageCase{"PageTwoGarbled", DamagePage2},
        // SQLite answers "not a database" for this one, as for a wrong password;
        // the copy opening with the same password tells them apart.
        TDamageCase{"PageOneGarbled", [](const std::string& File) { FlipByte(File, 300); }},
        TDamageCase{"Truncated", [](const std::string& File) { fs::resize_file(File, 1500); }},
        TDamageCase{"EmptyPagesLeft",
                    [](const std::string& File) {
                        // Pages that no table owns: every query works, the integrity check does not.
                        TRawDb raw(File, QXDefaultDbPassword);
                        raw.Exec(
                            "CREATE TABLE Junk(a); INSERT INTO Junk VALUES (randomblob(5000));"
                            "PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = 'Junk';");
                    }}),
    [](const ::testing::TestParamInfo<TDamageCase>& info) { return std::string(info.param.Name); });

TEST_F(QXDatabaseTest, DamagedFileWithoutUsableBackupGivesAnEmptyDatabase) {
    MakeFileAndOlderBackup();
    DamagePage2(File);
    DamagePage2(Backup);
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_TRUE(GameIds(db).empty());
    EXPECT_EQ(db.GetTableNewId("GameItems"), 1);
    // Both the file and the copy of its damaged backup are kept.
    EXPECT_EQ(DamagedFiles().size(), 2u);
    db.Close();

    fs::remove(Backup);
    DamagePage2(File);
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(DamagedFiles().size(), 3u);
}

TEST_F(QXDatabaseTest, MissingFileIsRestoredFromItsBackup) {
    MakeFileAndOlderBackup();
    fs::remove(File);
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    EXPECT_EQ(GameIds(db), std::vector<int64_t>{1});
    EXPECT_TRUE(DamagedFiles().empty());
}

TEST_F(QXDatabaseTest, BackupIsRefreshedAfterEachGoodOpen) {
    MakeFileAndOlderBackup();
    TQXDatabase db;
    ASSERT_TRUE(db.OpenDatabase(File));
    db.Close();
    EXPECT_EQ(ReadFileBytes(Backup), ReadFileBytes(File));
    EXPECT_FALSE(fs::exists(Backup + ".tmp"));
}

struct TObstacleCase {
    const char* Name;
    // Puts the obstacle in place for the open; the result ends it.
    std::function<std::shared_ptr<void>(const std::string& File, TQXDatabase& Db)> Arrange;
};

void PrintTo(const TObstacleCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class QXDatabaseObstacleTest : public QXDatabaseTest, public ::testing::WithParamInterface<TObstacleCase> {};

TEST_P(QXDatabaseObstacleTest, FileThatCannotBeOpenedIsLeftAsItIs) {
    MakeFileAndOlderBackup();
    TQXDatabase db;
    db.SetBusyTimeout(20);
    auto obstacle = GetParam().Arrange(File, db);
    const std::string file = ReadFileBytes(File);
    const bool hadBackup = fs::exists(Backup);
    const std::string backup = hadBackup ? ReadFileBytes(Backup) : std::string();

    EXPECT_FALSE(db.OpenDatabase(File));
    EXPECT_FALSE(db.Connected());
    EXPECT_EQ(db.CreateQuery("SELECT 1"), nullptr);
    EXPECT_EQ(ReadFileBytes(File), file);
    EXPECT_EQ(fs::exists(Backup), hadBackup);
    if (hadBackup) {
        EXPECT_EQ(ReadFileBytes(Backup), backup);
    }
    EXPECT_TRUE(DamagedFiles().empty());
    for (const TLogInfo& entry : QXLog().Entries())
        EXPECT_EQ(entry.Text.find("Another-Secret1"), std::string::npos) << "the password is never logged";
    obstacle.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, QXDatabaseObstacleTest,
    ::testing::Values(TObstacleCase{"WrongPassword",
                                    [](const std::string&, TQXDatabase& db) {
                                        db.SetDatabasePassword("Another-Secret1");
                                        return std::shared_ptr<void>();
                                    }},
                      TObstacleCase{"LockedByAnotherConnection",
                                    [](const std::string& File, TQXDatabase&) {
                                        auto raw = std::make_shared<TRawDb>(File, QXDefaultDbPassword);
                                        raw->Exec("BEGIN EXCLUSIVE");
                                        return std::shared_ptr<void>(raw);
                                    }},
                      TObstacleCase{"PlainSQLiteFile",
                                    [](const std::string& File, TQXDatabase&) {
                                        fs::remove(File);
                                        TRawDb raw(File, nullptr);
                                        raw.Exec("CREATE TABLE Other(a); INSERT INTO Other VALUES (1);");
                                        return std::shared_ptr<void>();
                                    }},
                      // Without a copy to compare, an unreadable page 1 cannot be told from
                      // a wrong password, and a wrong password must not cost the file.
                      TObstacleCase{"PageOneUnreadableWithoutBackup",
                                    [](const std::string& File, TQXDatabase&) {
                                        fs::remove(TQXDatabase::BackupFileName(File));
                                        FlipByte(File, 300);
                                        return std::shared_ptr<void>();
                                    }}),
    [](const ::testing::TestParamInfo<TObstacleCase>& info) { return std::string(info.param.Name); });

TEST(QXDatabaseNames, BackupNameReplacesTheExtension) {
    EXPECT_EQ(TQXDatabase::BackupFileName("/opt/lodra/NBGame.db"), "/opt/lodra/NBGame.bak");
    EXPECT_EQ(TQXDatabase::BackupFileName("/opt/lo.dra/NBGame"), "/opt/lo.dra/NBGame.bak");
    EXPECT_EQ(TQXDatabase::BackupFileName("a.b.db"), "a.b.bak");
}

} // namespace
