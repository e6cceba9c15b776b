// The local database: one password-protected SQLite file holding the game
// catalogue, game lists, download tasks and shared files. TQXDatabase owns the
// connection, the schema and its upgrade, the recovery of a damaged file from
// its ".bak" copy, the id counters of every table, and a queue of statements
// that a background thread commits every QXDbSubmitInterval ms in one
// transaction.
//
// Readers query synchronously: Lock, OpenQuery (or CreateQuery), walk the rows
// to the end, close the query, Unlock. Writers never touch the connection: they
// queue a statement and return at once; the row reaches the file with the next
// flush.
//
// Outside text never becomes part of a statement: queued statements and
// queries carry "?" placeholders and a list of values that is bound to them.
// QuotedStr exists for the rare statement that must hold a text literal.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "uQXDbScheme.h"

struct sqlite3;
struct sqlite3_stmt;

// The password every program of the system opens the file with, unless the
// setting says otherwise.
constexpr const char* QXDefaultDbPassword = "mzR%ut!58*qhLer";
// How often the submit thread commits the queue.
constexpr uint32_t QXDbSubmitInterval = 5000;
// How long a statement waits for a lock that another connection holds (ms)
// before it fails with "database is locked".
constexpr int QXDbBusyTimeout = 1000;
// Statements that did not reach the file, in the program folder.
constexpr const char* QXDbErrFileName = "DbErr.txt";

// A value bound to a "?" placeholder. Text is UTF-8.
using TQXDbBlob = std::vector<uint8_t>;
using TQXDbValue = std::variant<std::monostate, int64_t, double, std::string, TQXDbBlob>;
using TQXDbValues = std::vector<TQXDbValue>;
inline constexpr std::monostate QXDbNull{};

// A value list built from its arguments, moving what it can (a braced list
// copies every text twice: into the list, then into the vector).
template <class... T> TQXDbValues QXDbValues(T&&... Values) {
    TQXDbValues list;
    list.reserve(sizeof...(T));
    (list.emplace_back(std::forward<T>(Values)), ...);
    return list;
}

// S as an SQL text literal: in single quotes, each quote doubled. Bind values
// where possible; this is for statements that must carry a literal.
std::string QuotedStr(std::string_view S);
// A statement with its values in a readable form, as the error file and the
// log show it: the SQL, then " -- values: " and the values when there are any.
std::string QXDbStatementText(const std::string& SQL, const TQXDbValues& Values);

// The values of one queued statement packed into a single buffer, so that a
// queue of many rows holds one allocation per statement instead of one per
// text. Built from a value list, or value by value with Add (QXDbPack packs
// a row's fields without making a value list first). Read back in order with
// Read, or whole with Unpack.
class TQXDbPackedValues {
public:
    // One value as stored: Bytes points into the buffer (text or blob).
    struct TView {
        enum TTag : uint8_t { tNull, tInteger, tFloat, tText, tBlob };
        TTag Tag = tNull;
        int64_t Integer = 0;
        double Float = 0.0;
        std::string_view Bytes;
    };

    TQXDbPackedValues() = default;
    explicit TQXDbPackedValues(const TQXDbValues& Values);

    void Reserve(size_t Bytes) { FData.reserve(Bytes); }
    void Add(std::monostate);
    // Integers are stored as 64-bit signed values.
    template <std::integral T> void Add(T Value) { AddInteger(static_cast<int64_t>(Value)); }
    void Add(double Value);
    void Add(std::string_view Text) { AddBytes(TView::tText, Text.data(), Text.size()); }
    void Add(const std::string& Text) { Add(std::string_view(Text)); }
    void Add(const char* Text) { Add(std::string_view(Text)); }
    void Add(const TQXDbBlob& Blob) { AddBytes(TView::tBlob, Blob.data(), Blob.size()); }
    void Add(const TQXDbValue& Value);

    // The buffer bytes a value takes.
    static constexpr size_t FixedSize = 1 + sizeof(uint64_t);
    static size_t SizeOf(std::monostate) { return 1; }
    template <std::integral T> static size_t SizeOf(T) { return FixedSize; }
    static size_t SizeOf(double) { return FixedSize; }
    static size_t SizeOf(std::string_view Text) { return FixedSize + Text.size(); }
    static size_t SizeOf(const std::string& Text) { return FixedSize + Text.size(); }
    static size_t SizeOf(const char* Text) { return SizeOf(std::string_view(Text)); }
    static size_t SizeOf(const TQXDbBlob& Blob) { return FixedSize + Blob.size(); }
    static size_t SizeOf(const TQXDbValue& Value);

    size_t Count() const { return FCount; }
    // Reads the value at Pos (0 for the first) into Value; returns the position of the next one.
    size_t Read(size_t Pos, TView& Value) const;
    TQXDbValues Unpack() const;

private:
    void AddInteger(int64_t Value);
    void AddBytes(TView::TTag Tag, const void* Bytes, size_t Size);

    std::string FData;
    size_t FCount = 0;
};

// Packs the values in order, in one allocation.
template <class... T> TQXDbPackedValues QXDbPack(const T&... Values) {
    TQXDbPackedValues packed;
    packed.Reserve((size_t(0) + ... + TQXDbPackedValues::SizeOf(Values)));
    (packed.Add(Values), ...);
    return packed;
}

// One queued statement.
struct TSQLCache {
    static constexpr uint8_t ckInsert = 0;
    static constexpr uint8_t ckUpdate = 1;
    static constexpr uint8_t ckOther = 2; // plain statements and deletes

    uint8_t Kind = ckOther;
    std::string Table; // the table the statement writes, empty for plain statements
    int64_t Key = -1;  // key of the row written, -1 for plain statements
    // The statement text; statements queued one after another with the same
    // text share it, so a bulk write keeps one copy.
    std::shared_ptr<const std::string> SQLText;
    TQXDbPackedValues Values;

    const std::string& SQL() const { return *SQLText; }
};

// A forward-only query over one prepared statement: after Open the first row
// (if any) is current; Next moves on until Eof. Columns are read by index or
// by name (without regard to case). The connection's lock must be held from
// Open to Close.
class TQXQuery {
public:
    TQXQuery() = default;
    ~TQXQuery();
    TQXQuery(const TQXQuery&) = delete;
    TQXQuery& operator=(const TQXQuery&) = delete;

    // Prepares SQL (one statement) on Db, binds Values and steps to the first
    // row. Raises EQXDbException with SQLite's message and code.
    void Open(sqlite3* Db, const std::string& SQL, const TQXDbValues& Values = {});
    void Close();
    bool Active() const { return FStmt != nullptr; }
    const std::string& SQL() const { return FSQL; }

    // True when there is no current row (also when closed).
    bool Eof() const { return FEof; }
    void Next();

    int FieldCount() const { return static_cast<int>(FNames.size()); }
    const std::string& FieldName(int Index) const;
    // The index of a column, or -1.
    int FindField(std::string_view Name) const;

    // Typed access to the current row; an unknown column or no current row
    // raises EQXDbException. NULL reads as 0, 0.0, "" and false.
    bool IsNull(int Index) const;
    int64_t AsInteger(int Index) const;
    double AsFloat(int Index) const;
    std::string AsString(int Index) const;
    // Integers: non-zero is true. Texts: "TRUE" and "FALSE" without regard to
    // case (the files store a declared DEFAULT FALSE as that text), else a
    // number text read as an integer.
    bool AsBoolean(int Index) const;
    bool IsNull(std::string_view Name) const { return IsNull(FieldIndex(Name)); }
    int64_t AsInteger(std::string_view Name) const { return AsInteger(FieldIndex(Name)); }
    double AsFloat(std::string_view Name) const { return AsFloat(FieldIndex(Name)); }
    std::string AsString(std::string_view Name) const { return AsString(FieldIndex(Name)); }
    bool AsBoolean(std::string_view Name) const { return AsBoolean(FieldIndex(Name)); }

private:
    int FieldIndex(std::string_view Name) const;
    void CheckRow(int Index) const;
    void Step();

    sqlite3* FDb = nullptr;
    sqlite3_stmt* FStmt = nullptr;
    bool FEof = true;
    std::string FSQL;
    std::vector<std::string> FNames;
};

class TQXDatabase;

// Commits the queue of its database every submit interval, and once more when stopped.
class TQXDbSubmitThread : public Platform::TThread {
public:
    explicit TQXDbSubmitThread(TQXDatabase& ADatabase);
    ~TQXDbSubmitThread() override;
    // Terminates, wakes the thread and waits for its end (after its last flush).
    void Stop();

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    void Submit();

    TQXDatabase& FDatabase;
    Platform::TEvent FWakeEvent{false, false};
};

class TQXDatabase {
public:
    TQXDatabase();
    // Close, then drops whatever is still queued.
    ~TQXDatabase();
    TQXDatabase(const TQXDatabase&) = delete;
    TQXDatabase& operator=(const TQXDatabase&) = delete;

    // Opens FileName with checks, upgrade and recovery, then starts the submit
    // thread (also when the open failed). True when connected.
    //
    // A file that is damaged (its integrity check does not answer "ok", or
    // SQLite finds it corrupt, or it is no database: see below) is renamed to
    // "<name>.damaged-<yyyymmddhhnnss>" and the ".bak" copy takes its place;
    // without a usable copy a new empty database is created. A missing file
    // is restored from its ".bak" copy when there is one. A file that
    // cannot be opened for any other reason (locked by another process, no
    // room, an I/O error, a password that does not fit) is left as it is and
    // the result is false.
    //
    // "Not a database" is what SQLite answers both for a page 1 that does not
    // decipher and for a wrong password; it counts as damage only when the
    // file is not a plain SQLite file and either its size is no whole number
    // of pages, or the ".bak" copy opens with the same password (so the
    // password is right and the file is wrong).
    //
    // Must not be called by a thread that holds the database lock.
    bool OpenDatabase(const std::string& FileName);
    // Stops the submit thread (which commits the queue once more) and disconnects.
    void Close();

    // The connection lock: held by readers for the whole walk over their rows.
    void Lock() { FDbLock.Enter(); }
    void Unlock() { FDbLock.Leave(); }

    // Under the lock: closes Query, reconnects when the connection has dropped
    // and opens Query on SQL with Values bound. False (the query closed) for
    // an empty SQL, no query, no connection or any error; never raises.
    bool OpenQuery(const std::string& SQL, TQXQuery* Query, const TQXDbValues& Values = {});
    // A new open query, or null when no file is open or the query fails.
    std::unique_ptr<TQXQuery> CreateQuery(const std::string& SQL, const TQXDbValues& Values = {});

    // Queue a statement; it reaches the file with the next flush.
    void AddInsertSQL(const std::string& Table, int64_t Key, std::string_view SQL, TQXDbValues Values = {});
    void AddUpdateSQL(const std::string& Table, int64_t Key, std::string_view SQL, TQXDbValues Values = {});
    void AddExecSQL(std::string_view SQL, TQXDbValues Values = {});
    // The same with values packed by QXDbPack (for bulk writes).
    void AddInsertSQL(const std::string& Table, int64_t Key, std::string_view SQL, TQXDbPackedValues Values);
    void AddUpdateSQL(const std::string& Table, int64_t Key, std::string_view SQL, TQXDbPackedValues Values);
    void AddExecSQL(std::string_view SQL, TQXDbPackedValues Values);
    // Drops the queued statements of that row; queues a delete unless the row
    // was only queued for insertion (its oldest queued statement is its
    // insert; after a queued delete and re-insert the row is still in the
    // file, and the delete is queued again). A table the schema does not hold raises
    // EQXDbException "DeleteRecord: 未找到表定义<name>".
    void DeleteRecord(const std::string& Table, int64_t Key);
    // The next id of a table (found without regard to case); an unknown name
    // raises EQXDbException "GetTableNewId: 未找到表定义<name>".
    int64_t GetTableNewId(const std::string& Table);

    // Commits everything queued so far in one transaction. A statement that
    // fails is written with SQLite's message to the error file and the log,
    // and the others go on; a failed commit is rolled back and the whole flush
    // is written there. True when every statement reached the file.
    // Concurrent flushes commit one after another, in the order in which they
    // took the queue; the connection lock is held from taking it to the commit
    // (so a thread that holds the connection lock may flush, one that holds
    // nothing else waits for readers to finish their walk).
    bool FlushSQLCache();

    // The password of the file (a setting; QXDefaultDbPassword unless set).
    // Takes effect at the next open.
    void SetDatabasePassword(std::string Password) { FPassword = std::move(Password); }
    // Lock wait of the connection in ms (QXDbBusyTimeout unless set).
    void SetBusyTimeout(int Ms);

    std::string FileName() const;
    bool Connected() const;
    int DbVersion() const { return FDbVersion; }
    uint32_t SubmitInterval() const { return FSubmitInterval; }
    const TQXTableList& Tables() const { return FTables; }
    // A copy of the queue, oldest first.
    std::vector<TSQLCache> CachedSQL() const;

    // The ".bak" copy of a file: its name with the extension replaced.
    static std::string BackupFileName(const std::string& FileName);

private:
    enum class TOpenOutcome { Opened, Damaged, Failed };

    bool OpenWithRecovery(const std::string& FileName);
    TOpenOutcome TryOpen(const std::string& FileName);
    TOpenOutcome Classify(const EQXDbException& E, const std::string& FileName) const;
    bool BackupFits(const std::string& BackupName) const;
    TOpenOutcome RestoreBackup(const std::string& FileName, const std::string& BackupName);
    void RefreshBackup(const std::string& FileName, const std::string& BackupName);

    void Connect(const std::string& FileName, bool Create);
    void Disconnect();
    void ExecSQL(const std::string& SQL);
    bool IntegrityOk();
    void CreateVersionTable();
    void CheckVersion();
    void UpgradeDatabase();
    void ReadLastIds();

    void Enqueue(uint8_t Kind, const std::string& Table, int64_t Key, std::string_view SQL,
                 TQXDbPackedValues Values);
    bool CommitStatements(const std::vector<TSQLCache>& Items);

    sqlite3* FConnection = nullptr;
    std::string FFileName;
    std::string FPassword = QXDefaultDbPassword;
    int FBusyTimeout = QXDbBusyTimeout;
    const int FDbVersion = QXDbVersion;
    const uint32_t FSubmitInterval = QXDbSubmitInterval;
    TQXTableList FTables;
    std::vector<TSQLCache> FCache;
    mutable Platform::TCriticalSection FCacheLock;
    mutable Platform::TCriticalSection FDbLock;
    std::unique_ptr<TQXDbSubmitThread> FSubmitThread;
};
