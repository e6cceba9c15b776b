#include "uQXDbMgr.h"

// The codec's key functions are declared only with SQLITE_HAS_CODEC.
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "uQXLog.h"

namespace {

// The codec writes pages of this size (its default; this layer never changes
// it), so a complete file is always a whole number of them.
constexpr int64_t QXDbPageSize = 1024;
// The first bytes of an SQLite file that is not enciphered.
constexpr char PlainSQLiteHeader[] = "SQLite format 3";             // followed by its terminating zero
constexpr size_t PlainSQLiteHeaderSize = sizeof(PlainSQLiteHeader); // 16 bytes with the zero
// Tries to find a free name for a damaged file before giving up.
constexpr int MaxSetAsideAttempts = 100;
constexpr const char* NotOpenMessage = "database is not open";
// The error file is UTF-16LE and starts with its byte order signature.
constexpr char ErrorFileSignature[] = "\xFF\xFE";
constexpr size_t CopyBufferSize = 64 * 1024;
// The database, its copy and its error file hold the user's games and
// history: only the user may read them.
constexpr mode_t PrivateFileMode = 0600;

// Takes the group's and others' bits off a file of ours (one written before
// files were made private); the owner's bits stay.
void NarrowToOwner(int Fd) {
    struct stat st {};
    if (::fstat(Fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(Fd, st.st_mode & 0700);
}

void NarrowToOwner(const std::string& Path) {
    int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    NarrowToOwner(fd);
    ::close(fd);
}

std::string ErrorMessage(sqlite3* Db, int Code) {
    return Db ? std::string(sqlite3_errmsg(Db)) : std::string(sqlite3_errstr(Code));
}

[[noreturn]] void RaiseSQLite(sqlite3* Db, int Code) {
    throw EQXDbException(ErrorMessage(Db, Code), Code);
}

bool FileExists(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0;
}

int64_t FileSizeOf(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool WriteAll(int Fd, const char* Data, size_t Size) {
    while (Size > 0) {
        ssize_t n = ::write(Fd, Data, Size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        Data += n;
        Size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies Source to Dest (created or truncated) and syncs it; on failure Dest
// is removed and errno says why.
bool CopyFileTo(const std::string& Source, const std::string& Dest) {
    int in = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(Dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PrivateFileMode);
    if (out < 0) {
        int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    NarrowToOwner(out);
    bool ok = true;
    char buffer[CopyBufferSize];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) ok = false;
    int saved = errno;
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (!ok) {
        ::unlink(Dest.c_str());
        errno = saved;
    }
    return ok;
}

// Copies Source over Dest through a temporary file beside Dest, so that Dest
// is either the old file or a complete copy.
bool ReplaceByCopy(const std::string& Source, const std::string& Dest) {
    std::string temp = Dest + ".tmp";
    if (!CopyFileTo(Source, temp)) return false;
    if (::rename(temp.c_str(), Dest.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

bool HasPlainHeader(const std::string& Path) {
    int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[PlainSQLiteHeaderSize] = {};
    ssize_t n = ::read(fd, head, sizeof(head));
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof(head)) && std::memcmp(head, PlainSQLiteHeader, sizeof(head)) == 0;
}

std::string JournalName(const std::string& FileName) {
    return FileName + "-journal";
}

// Moves a damaged file and its rollback journal out of the way under
// "<name>.damaged-<yyyymmddhhnnss>", keeping them. The journal must go with
// the file: left behind, SQLite would play it back into the copy that takes
// the file's place.
bool SetAside(const std::string& FileName) {
    std::string stamp = Platform::FormatDateTime("yyyymmddhhnnss", Platform::Now());
    std::string target = FileName + ".damaged-" + stamp;
    for (int attempt = 2; FileExists(target) || FileExists(JournalName(target)); ++attempt) {
        if (attempt > MaxSetAsideAttempts) return false;
        target = FileName + ".damaged-" + stamp + "-" + std::to_string(attempt);
    }
    for (const auto& [from, to] :
         {std::pair{FileName, target}, std::pair{JournalName(FileName), JournalName(target)}}) {
        if (!FileExists(from)) continue;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            WriteLog(Platform::Format("OpenDatabase: cannot rename %s: %s", from.c_str(),
                                      Platform::SysErrorMessage(errno).c_str()));
            return false;
        }
        WriteLog(Platform::Format("OpenDatabase: damaged file kept as %s", to.c_str()));
    }
    return true;
}

// True when Tail holds another statement after the one just prepared.
bool HasMoreStatements(sqlite3* Db, const char* Tail) {
    while (Tail && *Tail) {
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        int rc = sqlite3_prepare_v2(Db, Tail, -1, &next, &rest);
        if (rc != SQLITE_OK) return true;
        if (next) {
            sqlite3_finalize(next);
            return true;
        }
        // Only blanks, comments or ";" were left.
        if (rest == Tail) break;
        Tail = rest;
    }
    return false;
}

// Binds Values to the placeholders of Stmt in order; SQLite keeps its own copies.
void BindValues(sqlite3* Db, sqlite3_stmt* Stmt, const TQXDbValues& Values) {
    int count = sqlite3_bind_parameter_count(Stmt);
    if (count != static_cast<int>(Values.size()))
        throw EQXDbException(Platform::Format("%zu values given for %d placeholders", Values.size(), count),
                             SQLITE_RANGE);
    for (int i = 0; i < count; ++i) {
        const TQXDbValue& value = Values[static_cast<size_t>(i)];
        int column = i + 1;
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(value)) {
            rc = sqlite3_bind_null(Stmt, column);
        } else if (auto* integer = std::get_if<int64_t>(&value)) {
            rc = sqlite3_bind_int64(Stmt, column, *integer);
        } else if (auto* real = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(Stmt, column, *real);
        } else if (auto* text = std::get_if<std::string>(&value)) {
            rc = sqlite3_bind_text64(Stmt, column, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto* blob = std::get_if<TQXDbBlob>(&value)) {
            // A null pointer would bind NULL instead of an empty blob.
            static const uint8_t empty = 0;
            rc = sqlite3_bind_blob64(Stmt, column, blob->empty() ? &empty : blob->data(), blob->size(),
                                     SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) RaiseSQLite(Db, rc);
    }
}

// Binds packed values; the texts and blobs stay in Values' buffer, which must
// outlive the execution.
void BindPacked(sqlite3* Db, sqlite3_stmt* Stmt, const TQXDbPackedValues& Values) {
    int count = sqlite3_bind_parameter_count(Stmt);
    if (count != static_cast<int>(Values.Count()))
        throw EQXDbException(Platform::Format("%zu values given for %d placeholders", Values.Count(), count),
                             SQLITE_RANGE);
    TQXDbPackedValues::TView value;
    size_t pos = 0;
    for (int column = 1; column <= count; ++column) {
        pos = Values.Read(pos, value);
        int rc = SQLITE_OK;
        switch (value.Tag) {
        case TQXDbPackedValues::TView::tNull:
            rc = sqlite3_bind_null(Stmt, column);
            break;
        case TQXDbPackedValues::TView::tInteger:
            rc = sqlite3_bind_int64(Stmt, column, value.Integer);
            break;
        case TQXDbPackedValues::TView::tFloat:
            rc = sqlite3_bind_double(Stmt, column, value.Float);
            break;
        case TQXDbPackedValues::TView::tText:
            rc = sqlite3_bind_text64(Stmt, column, value.Bytes.data(), value.Bytes.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
            break;
        case TQXDbPackedValues::TView::tBlob:
            // The buffer always has a byte to point at, so an empty blob is not bound as NULL.
            rc = sqlite3_bind_blob64(Stmt, column, value.Bytes.data(), value.Bytes.size(), SQLITE_STATIC);
            break;
        }
        if (rc != SQLITE_OK) RaiseSQLite(Db, rc);
    }
}

std::string ValueText(const TQXDbValue& Value) {
    if (std::holds_alternative<std::monostate>(Value)) return "NULL";
    if (auto* integer = std::get_if<int64_t>(&Value)) return std::to_string(*integer);
    if (auto* real = std::get_if<double>(&Value)) return Platform::FloatToStr(*real);
    if (auto* text = std::get_if<std::string>(&Value)) return QuotedStr(*text);
    const auto& blob = std::get<TQXDbBlob>(Value);
    std::string hex = "X'";
    for (uint8_t b : blob)
        hex += Platform::IntToHex(b, 2);
    return hex + "'";
}

// Appends entries to the error file in the program folder: UTF-16LE, each
// entry followed by CR LF, the byte order signature first in an empty file.
// Opened per call, so that others may read or delete the file meanwhile.
void AppendDbErrFile(const std::vector<std::string>& Entries) {
    static std::mutex writeLock;
    std::lock_guard<std::mutex> guard(writeLock);
    std::string path;
    try {
        path = Platform::ProgramDataDir() + QXDbErrFileName;
    } catch (const std::exception& e) {
        WriteLog(std::string("DbErr: no program folder: ") + e.what());
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PrivateFileMode);
    if (fd < 0) {
        WriteLog(Platform::Format("DbErr: cannot open %s: %s", path.c_str(),
                                  Platform::SysErrorMessage(errno).c_str()));
        return;
    }
    NarrowToOwner(fd);
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) bytes = ErrorFileSignature;
    for (const std::string& entry : Entries)
        bytes += Platform::Utf8ToUtf16LEBytes(entry + "\r\n");
    if (!WriteAll(fd, bytes.data(), bytes.size()))
        WriteLog(Platform::Format("DbErr: cannot write %s: %s", path.c_str(),
                                  Platform::SysErrorMessage(errno).c_str()));
    ::close(fd);
}

// sqlite3_exec with the message kept.
bool Exec(sqlite3* Db, const char* SQL, std::string& Error, int& Code) {
    char* message = nullptr;
    Code = sqlite3_exec(Db, SQL, nullptr, nullptr, &message);
    if (Code == SQLITE_OK) return true;
    Error = message ? message : ErrorMessage(Db, Code);
    sqlite3_free(message);
    return false;
}

// The prepared statements of one flush, by SQL text: a flush of many rows
// written by the same statement prepares it once. Keys point into the queued
// items, which live as long as the flush.
class TStatementCache {
public:
    explicit TStatementCache(sqlite3* Db) : FDb(Db) {}
    ~TStatementCache() { Clear(); }
    TStatementCache(const TStatementCache&) = delete;
    TStatementCache& operator=(const TStatementCache&) = delete;

    // The statement of SQL, prepared on first use. Multi is set (and no
    // statement kept) when the text holds more than one statement; Stmt is
    // null for a text without any.
    int Get(const std::string& SQL, sqlite3_stmt*& Stmt, bool& Multi) {
        Multi = false;
        // Bulk writes queue one shared text after another.
        if (FLastSQL && (FLastSQL == &SQL || *FLastSQL == SQL)) {
            Stmt = FLast;
            return SQLITE_OK;
        }
        auto found = FStatements.find(SQL);
        if (found != FStatements.end()) {
            Stmt = found->second;
        } else {
            const char* tail = nullptr;
            Stmt = nullptr;
            int rc = sqlite3_prepare_v2(FDb, SQL.data(), static_cast<int>(SQL.size()), &Stmt, &tail);
            if (rc != SQLITE_OK) return rc;
            if (HasMoreStatements(FDb, tail)) {
                sqlite3_finalize(Stmt);
                Stmt = nullptr;
                Multi = true;
                return SQLITE_OK;
            }
            FStatements.emplace(SQL, Stmt);
        }
        FLastSQL = &SQL;
        FLast = Stmt;
        return SQLITE_OK;
    }

    void Clear() {
        for (auto& entry : FStatements)
            sqlite3_finalize(entry.second);
        FStatements.clear();
        FLastSQL = nullptr;
        FLast = nullptr;
    }

private:
    sqlite3* FDb;
    std::unordered_map<std::string_view, sqlite3_stmt*> FStatements;
    const std::string* FLastSQL = nullptr;
    sqlite3_stmt* FLast = nullptr;
};

// Executes one queued statement; false with SQLite's message when it fails.
bool ExecuteQueued(sqlite3* Db, TStatementCache& Cache, const TSQLCache& Item, std::string& Error) {
    sqlite3_stmt* stmt = nullptr;
    bool multi = false;
    int rc = Cache.Get(Item.SQL(), stmt, multi);
    if (rc != SQLITE_OK) {
        Error = ErrorMessage(Db, rc);
        return false;
    }
    if (multi) {
        if (Item.Values.Count() != 0) {
            Error = "values can only be bound to a single statement";
            return false;
        }
        return Exec(Db, Item.SQL().c_str(), Error, rc);
    }
    if (!stmt) return true; // nothing but blanks or comments
    try {
        BindPacked(Db, stmt, Item.Values);
    } catch (const EQXDbException& e) {
        Error = e.Message;
        return false;
    }
    do {
        rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    bool ok = rc == SQLITE_DONE;
    if (!ok) Error = ErrorMessage(Db, rc);
    sqlite3_reset(stmt);
    return ok;
}

std::string RemoveUnique(std::string Declaration) {
    static constexpr std::string_view word = "unique";
    for (size_t pos; (pos = Platform::LowerCase(Declaration).find(word)) != std::string::npos;)
        Declaration.erase(pos, word.size());
    return Declaration;
}

} // namespace

std::string QuotedStr(std::string_view S) {
    std::string quoted;
    quoted.reserve(S.size() + 2);
    quoted += '\'';
    for (char c : S) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string QXDbStatementText(const std::string& SQL, const TQXDbValues& Values) {
    if (Values.empty()) return SQL;
    std::string text = SQL + " -- values: ";
    for (size_t i = 0; i < Values.size(); ++i) {
        if (i > 0) text += ", ";
        text += ValueText(Values[i]);
    }
    return text;
}

// ------------------------------------------------------- TQXDbPackedValues

namespace {

template <class T> void PutRaw(std::string& Data, const T& Value) {
    Data.append(reinterpret_cast<const char*>(&Value), sizeof(Value));
}

template <class T> T GetRaw(const std::string& Data, size_t& Pos) {
    T value;
    std::memcpy(&value, Data.data() + Pos, sizeof(value));
    Pos += sizeof(value);
    return value;
}

} // namespace

TQXDbPackedValues::TQXDbPackedValues(const TQXDbValues& Values) {
    size_t size = 0;
    for (const TQXDbValue& value : Values)
        size += SizeOf(value);
    FData.reserve(size);
    for (const TQXDbValue& value : Values)
        Add(value);
}

size_t TQXDbPackedValues::SizeOf(const TQXDbValue& Value) {
    return std::visit([](const auto& v) { return SizeOf(v); }, Value);
}

void TQXDbPackedValues::Add(std::monostate) {
    FData += static_cast<char>(TView::tNull);
    ++FCount;
}

void TQXDbPackedValues::AddInteger(int64_t Value) {
    FData += static_cast<char>(TView::tInteger);
    PutRaw(FData, Value);
    ++FCount;
}

void TQXDbPackedValues::Add(double Value) {
    FData += static_cast<char>(TView::tFloat);
    PutRaw(FData, Value);
    ++FCount;
}

void TQXDbPackedValues::AddBytes(TView::TTag Tag, const void* Bytes, size_t Size) {
    FData += static_cast<char>(Tag);
    PutRaw(FData, static_cast<uint64_t>(Size));
    FData.append(static_cast<const char*>(Bytes), Size);
    ++FCount;
}

void TQXDbPackedValues::Add(const TQXDbValue& Value) {
    std::visit([this](const auto& v) { Add(v); }, Value);
}

size_t TQXDbPackedValues::Read(size_t Pos, TView& Value) const {
    Value = TView();
    Value.Tag = static_cast<TView::TTag>(FData.at(Pos++));
    switch (Value.Tag) {
    case TView::tNull:
        break;
    case TView::tInteger:
        Value.Integer = GetRaw<int64_t>(FData, Pos);
        break;
    case TView::tFloat:
        Value.Float = GetRaw<double>(FData, Pos);
        break;
    case TView::tText:
    case TView::tBlob: {
        size_t size = static_cast<size_t>(GetRaw<uint64_t>(FData, Pos));
        // data() + Pos is valid also for an empty text at the very end (the terminating zero).
        Value.Bytes = std::string_view(FData.data() + Pos, size);
        Pos += size;
        break;
    }
    }
    return Pos;
}

TQXDbValues TQXDbPackedValues::Unpack() const {
    TQXDbValues values;
    values.reserve(FCount);
    TView value;
    for (size_t i = 0, pos = 0; i < FCount; ++i) {
        pos = Read(pos, value);
        switch (value.Tag) {
        case TView::tNull:
            values.emplace_back(std::monostate{});
            break;
        case TView::tInteger:
            values.emplace_back(value.Integer);
            break;
        case TView::tFloat:
            values.emplace_back(value.Float);
            break;
        case TView::tText:
            values.emplace_back(std::string(value.Bytes));
            break;
        case TView::tBlob:
            values.emplace_back(TQXDbBlob(value.Bytes.begin(), value.Bytes.end()));
            break;
        }
    }
    return values;
}

// ---------------------------------------------------------------- TQXQuery

TQXQuery::~TQXQuery() {
    Close();
}

void TQXQuery::Open(sqlite3* Db, const std::string& SQL, const TQXDbValues& Values) {
    Close();
    if (!Db) throw EQXDbException(NotOpenMessage, SQLITE_MISUSE);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(Db, SQL.data(), static_cast<int>(SQL.size()), &stmt, &tail);
    if (rc != SQLITE_OK) RaiseSQLite(Db, rc);
    if (!stmt) throw EQXDbException("no statement in \"" + SQL + "\"", SQLITE_MISUSE);
    if (HasMoreStatements(Db, tail)) {
        sqlite3_finalize(stmt);
        throw EQXDbException("a query holds one statement: \"" + SQL + "\"", SQLITE_MISUSE);
    }
    FDb = Db;
    FStmt = stmt;
    FSQL = SQL;
    try {
        BindValues(Db, stmt, Values);
        int count = sqlite3_column_count(stmt);
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            FNames.emplace_back(name ? name : "");
        }
        Step();
    } catch (...) {
        Close();
        throw;
    }
}

void TQXQuery::Close() {
    if (FStmt) sqlite3_finalize(FStmt);
    FStmt = nullptr;
    FDb = nullptr;
    FEof = true;
    FSQL.clear();
    FNames.clear();
}

void TQXQuery::Step() {
    int rc = sqlite3_step(FStmt);
    FEof = rc != SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) RaiseSQLite(FDb, rc);
}

void TQXQuery::Next() {
    if (!FStmt || FEof) return;
    Step();
}

const std::string& TQXQuery::FieldName(int Index) const {
    if (Index < 0 || Index >= FieldCount())
        throw EQXDbException(Platform::Format("column index %d out of range", Index));
    return FNames[static_cast<size_t>(Index)];
}

int TQXQuery::FindField(std::string_view Name) const {
    for (size_t i = 0; i < FNames.size(); ++i)
        if (Platform::SameText(FNames[i], Name)) return static_cast<int>(i);
    return -1;
}

int TQXQuery::FieldIndex(std::string_view Name) const {
    int index = FindField(Name);
    if (index < 0) throw EQXDbException("column not found: " + std::string(Name));
    return index;
}

void TQXQuery::CheckRow(int Index) const {
    if (!FStmt || FEof) throw EQXDbException("no current row");
    if (Index < 0 || Index >= FieldCount())
        throw EQXDbException(Platform::Format("column index %d out of range", Index));
}

bool TQXQuery::IsNull(int Index) const {
    CheckRow(Index);
    return sqlite3_column_type(FStmt, Index) == SQLITE_NULL;
}

int64_t TQXQuery::AsInteger(int Index) const {
    CheckRow(Index);
    return sqlite3_column_int64(FStmt, Index);
}

double TQXQuery::AsFloat(int Index) const {
    CheckRow(Index);
    return sqlite3_column_double(FStmt, Index);
}

std::string TQXQuery::AsString(int Index) const {
    CheckRow(Index);
    const unsigned char* text = sqlite3_column_text(FStmt, Index);
    int size = sqlite3_column_bytes(FStmt, Index);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

bool TQXQuery::AsBoolean(int Index) const {
    CheckRow(Index);
    switch (sqlite3_column_type(FStmt, Index)) {
    case SQLITE_NULL:
        return false;
    case SQLITE_INTEGER:
        return sqlite3_column_int64(FStmt, Index) != 0;
    case SQLITE_FLOAT:
        return sqlite3_column_double(FStmt, Index) != 0.0;
    default: {
        std::string text = Platform::Trim(AsString(Index));
        if (Platform::SameText(text, "TRUE")) return true;
        if (Platform::SameText(text, "FALSE")) return false;
        return Platform::StrToInt64Def(text, 0) != 0;
    }
    }
}

// ------------------------------------------------------- TQXDbSubmitThread

TQXDbSubmitThread::TQXDbSubmitThread(TQXDatabase& ADatabase) : TThread(true), FDatabase(ADatabase) {}

TQXDbSubmitThread::~TQXDbSubmitThread() {
    TerminateAndWait();
}

void TQXDbSubmitThread::Stop() {
    Terminate();
    FWakeEvent.SetEvent();
    if (Started()) WaitFor();
}

void TQXDbSubmitThread::TerminatedSet() {
    FWakeEvent.SetEvent();
}

void TQXDbSubmitThread::Execute() {
    while (!Terminated()) {
        if (FWakeEvent.WaitFor(FDatabase.SubmitInterval()) == Platform::TWaitResult::wrSignaled) break;
        Submit();
    }
    Submit();
}

void TQXDbSubmitThread::Submit() {
    try {
        FDatabase.FlushSQLCache();
    } catch (const std::exception& e) {
        AppendDbErrFile({e.what()});
        WriteLog(std::string("TQXDbSubmitThread: ") + e.what());
    }
}

// ------------------------------------------------------------- TQXDatabase

TQXDatabase::TQXDatabase() {
    BuildQXDbScheme(FTables);
}

TQXDatabase::~TQXDatabase() {
    Close();
}

std::string TQXDatabase::BackupFileName(const std::string& FileName) {
    size_t slash = FileName.rfind('/');
    size_t dot = FileName.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return FileName + ".bak";
    return FileName.substr(0, dot) + ".bak";
}

std::string TQXDatabase::FileName() const {
    Platform::TLockGuard guard(FDbLock);
    return FFileName;
}

bool TQXDatabase::Connected() const {
    Platform::TLockGuard guard(FDbLock);
    return FConnection != nullptr;
}

void TQXDatabase::SetBusyTimeout(int Ms) {
    Platform::TLockGuard guard(FDbLock);
    FBusyTimeout = Ms;
    if (FConnection) sqlite3_busy_timeout(FConnection, Ms);
}

std::vector<TSQLCache> TQXDatabase::CachedSQL() const {
    Platform::TLockGuard guard(FCacheLock);
    return FCache;
}

bool TQXDatabase::OpenDatabase(const std::string& FileName) {
    Close();
    bool opened = false;
    try {
        Platform::TLockGuard guard(FDbLock);
        opened = OpenWithRecovery(FileName);
    } catch (...) {
        FSubmitThread = std::make_unique<TQXDbSubmitThread>(*this);
        FSubmitThread->Start();
        throw;
    }
    // Also after a failed open: its flushes then write what they could not
    // commit to the error file instead of keeping it in memory.
    FSubmitThread = std::make_unique<TQXDbSubmitThread>(*this);
    FSubmitThread->Start();
    if (!opened) WriteLog("OpenDatabase: cannot open " + FileName);
    return opened;
}

bool TQXDatabase::OpenWithRecovery(const std::string& FileName) {
    if (FileName.empty()) return false;
    const std::string backup = BackupFileName(FileName);
    TOpenOutcome outcome;
    if (FileExists(FileName)) {
        outcome = TryOpen(FileName);
        if (outcome == TOpenOutcome::Opened) {
            RefreshBackup(FileName, backup);
            return true;
        }
        // Locked, no room, a password that does not fit: not ours to replace.
        if (outcome == TOpenOutcome::Failed) return false;
        if (!SetAside(FileName)) return false;
        if (FileExists(backup)) {
            outcome = RestoreBackup(FileName, backup);
            if (outcome != TOpenOutcome::Damaged) return outcome == TOpenOutcome::Opened;
        }
    } else if (FileExists(backup)) {
        // The file is gone but its copy is not. A journal left without its
        // file would be played back into the copy.
        if (FileExists(JournalName(FileName)) && !SetAside(FileName)) return false;
        outcome = RestoreBackup(FileName, backup);
        if (outcome != TOpenOutcome::Damaged) return outcome == TOpenOutcome::Opened;
    }
    // No usable copy: a new, empty database.
    return TryOpen(FileName) == TOpenOutcome::Opened;
}

TQXDatabase::TOpenOutcome TQXDatabase::TryOpen(const std::string& FileName) {
    const bool exists = FileExists(FileName);
    try {
        Connect(FileName, !exists);
        if (exists) {
            // Checked before the upgrade writes to it: a damaged file is kept as found.
            if (!IntegrityOk()) {
                Disconnect();
                return TOpenOutcome::Damaged;
            }
            CheckVersion();
        } else {
            CreateVersionTable();
            UpgradeDatabase();
        }
        // Also after an upgrade: new ids continue after the rows of the file.
        ReadLastIds();
        FFileName = FileName;
        return TOpenOutcome::Opened;
    } catch (const EQXDbException& e) {
        Disconnect();
        if (e.ErrorCode == 0) throw; // a fault of the schema, not of the file
        WriteLog(
            Platform::Format("OpenDatabase: %s: %s (%d)", FileName.c_str(), e.Message.c_str(), e.ErrorCode));
        return exists ? Classify(e, FileName) : TOpenOutcome::Failed;
    }
}

TQXDatabase::TOpenOutcome TQXDatabase::Classify(const EQXDbException& E, const std::string& FileName) const {
    switch (E.ErrorCode & 0xFF) {
    case SQLITE_CORRUPT:
        return TOpenOutcome::Damaged;
    case SQLITE_NOTADB:
        // A wrong password and a page 1 that does not decipher look alike.
        // A plain SQLite file is someone else's and is not touched.
        if (HasPlainHeader(FileName)) return TOpenOutcome::Failed;
        if (FileSizeOf(FileName) % QXDbPageSize != 0) return TOpenOutcome::Damaged;
        return BackupFits(BackupFileName(FileName)) ? TOpenOutcome::Damaged : TOpenOutcome::Failed;
    default:
        return TOpenOutcome::Failed;
    }
}

bool TQXDatabase::BackupFits(const std::string& BackupName) const {
    if (!FileExists(BackupName)) return false;
    sqlite3* db = nullptr;
    bool fits = false;
    if (sqlite3_open_v2(BackupName.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_key(db, FPassword.data(), static_cast<int>(FPassword.size())) == SQLITE_OK) {
        sqlite3_busy_timeout(db, FBusyTimeout);
        try {
            TQXQuery query;
            query.Open(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                       {QXDbVerTable});
            fits = !query.Eof() && query.AsInteger(0) == 1;
        } catch (const EQXDbException&) {
            fits = false;
        }
    }
    sqlite3_close_v2(db);
    return fits;
}

TQXDatabase::TOpenOutcome TQXDatabase::RestoreBackup(const std::string& FileName,
                                                     const std::string& BackupName) {
    if (!ReplaceByCopy(BackupName, FileName)) {
        WriteLog(Platform::Format("OpenDatabase: cannot copy %s: %s", BackupName.c_str(),
                                  Platform::SysErrorMessage(errno).c_str()));
        return TOpenOutcome::Failed;
    }
    WriteLog("OpenDatabase: restored " + FileName + " from " + BackupName);
    TOpenOutcome outcome = TryOpen(FileName);
    if (outcome == TOpenOutcome::Damaged) {
        if (!SetAside(FileName)) return TOpenOutcome::Failed;
    } else if (outcome == TOpenOutcome::Failed) {
        // Only a copy: the ".bak" file itself stays.
        ::unlink(FileName.c_str());
    }
    return outcome;
}

void TQXDatabase::RefreshBackup(const std::string& FileName, const std::string& BackupName) {
    // A read transaction keeps other connections from writing to the file
    // while it is copied.
    std::string error;
    int code = SQLITE_OK;
    if (!Exec(FConnection, "BEGIN DEFERRED TRANSACTION", error, code) ||
        !Exec(FConnection, "SELECT count(*) FROM sqlite_master", error, code)) {
        if (!sqlite3_get_autocommit(FConnection)) Exec(FConnection, "ROLLBACK", error, code);
        WriteLog("OpenDatabase: no backup copy made: " + error);
        return;
    }
    if (!ReplaceByCopy(FileName, BackupName))
        WriteLog(Platform::Format("OpenDatabase: cannot write %s: %s", BackupName.c_str(),
                                  Platform::SysErrorMessage(errno).c_str()));
    Exec(FConnection, "COMMIT", error, code);
}

void TQXDatabase::Connect(const std::string& FileName, bool Create) {
    Disconnect();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | (Create ? SQLITE_OPEN_CREATE : 0);
    // SQLite would create the file readable by everyone; an empty file is an
    // empty database to it, so the file is made here, for the user alone.
    // Its journals take the file's mode.
    if (Create) {
        int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PrivateFileMode);
        if (fd >= 0) ::close(fd);
    }
    NarrowToOwner(FileName);
    int rc = sqlite3_open_v2(FileName.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_key(db, FPassword.data(), static_cast<int>(FPassword.size()));
    if (rc != SQLITE_OK) {
        std::string message = ErrorMessage(db, rc);
        sqlite3_close_v2(db);
        throw EQXDbException(message, rc);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, FBusyTimeout);
    FConnection = db;
}

void TQXDatabase::Disconnect() {
    if (FConnection) sqlite3_close_v2(FConnection);
    FConnection = nullptr;
}

void TQXDatabase::ExecSQL(const std::string& SQL) {
    std::string error;
    int code = SQLITE_OK;
    if (!Exec(FConnection, SQL.c_str(), error, code)) throw EQXDbException(error, code);
}

bool TQXDatabase::IntegrityOk() {
    TQXQuery query;
    query.Open(FConnection, "PRAGMA integrity_check");
    if (!query.Eof() && query.AsString(0) == "ok") return true;
    WriteLog("OpenDatabase: integrity check: " +
             (query.Eof() ? std::string("no answer") : query.AsString(0)));
    return false;
}

void TQXDatabase::CreateVersionTable() {
    ExecSQL(Platform::Format("CREATE TABLE %s(softver integer, dbver integer)", QXDbVerTable));
    ExecSQL(Platform::Format("INSERT INTO %s (softver, dbver) VALUES (%d, 0)", QXDbVerTable, QXSoftVersion));
}

void TQXDatabase::CheckVersion() {
    TQXQuery query;
    query.Open(FConnection, "SELECT * FROM sqlite_master WHERE tbl_name = 'QxDbVer' AND type = 'table' ");
    bool hasVersionTable = !query.Eof();
    query.Close();
    if (!hasVersionTable) CreateVersionTable();

    int64_t dbver = 0;
    query.Open(FConnection, Platform::Format("SELECT dbver FROM %s", QXDbVerTable));
    if (query.Eof()) {
        query.Close();
        ExecSQL(
            Platform::Format("INSERT INTO %s (softver, dbver) VALUES (%d, 0)", QXDbVerTable, QXSoftVersion));
    } else {
        dbver = query.AsInteger(0);
        query.Close();
    }
    if (dbver < FDbVersion) UpgradeDatabase();
}

void TQXDatabase::UpgradeDatabase() {
    // Adds what is missing; never drops or changes anything. Table and column
    // names come from the schema, never from outside.
    std::vector<std::string> statements;
    for (int t = 0; t < FTables.Count(); ++t) {
        const TQXDbTable& table = FTables[t];
        TQXQuery query;
        query.Open(FConnection,
                   Platform::Format("SELECT * FROM sqlite_master WHERE name like '%s'  AND type = 'table'",
                                    Platform::UpperCase(table.Name).c_str()));
        bool exists = !query.Eof();
        query.Close();
        if (!exists) {
            statements.push_back(table.CreateSQL());
            continue;
        }
        query.Open(FConnection, Platform::Format("SELECT * FROM %s WHERE 1 = 0", table.Name.c_str()));
        for (int f = 0; f < table.Fields.Count(); ++f) {
            const TQXDbField& field = table.Fields[f];
            if (query.FindField(field.Name) < 0)
                statements.push_back(Platform::Format("ALTER TABLE %s ADD COLUMN %s %s", table.Name.c_str(),
                                                      field.Name.c_str(),
                                                      RemoveUnique(field.Declaration).c_str()));
        }
    }
    ExecSQL("BEGIN DEFERRED TRANSACTION");
    try {
        for (const std::string& sql : statements)
            ExecSQL(sql);
        ExecSQL(Platform::Format("UPDATE %s SET softver = %d, dbver = %d", QXDbVerTable, QXSoftVersion,
                                 FDbVersion));
        ExecSQL("COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(FConnection))
            sqlite3_exec(FConnection, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void TQXDatabase::ReadLastIds() {
    for (int t = 0; t < FTables.Count(); ++t) {
        TQXDbTable& table = FTables[t];
        if (table.KeyField.empty()) throw EQXDbException(table.Name + ": KeyField不能为空");
        TQXQuery query;
        query.Open(FConnection, Platform::Format("Select Max(%s) As MaxKeyID From %s", table.KeyField.c_str(),
                                                 table.Name.c_str()));
        if (query.Eof()) throw EQXDbException("GetMaxId Error:" + table.Name);
        table.LastId = query.IsNull(0) ? 0 : query.AsInteger(0);
    }
}

void TQXDatabase::Close() {
    if (FSubmitThread) {
        FSubmitThread->Stop();
        FSubmitThread.reset();
    }
    Platform::TLockGuard guard(FDbLock);
    Disconnect();
    FFileName.clear();
}

bool TQXDatabase::OpenQuery(const std::string& SQL, TQXQuery* Query, const TQXDbValues& Values) {
    if (!Query) return false;
    Platform::TLockGuard guard(FDbLock);
    Query->Close();
    if (SQL.empty()) return false;
    try {
        if (!FConnection) {
            if (FFileName.empty()) return false;
            Connect(FFileName, false);
        }
        Query->Open(FConnection, SQL, Values);
        return true;
    } catch (const std::exception& e) {
        Query->Close();
        WriteLog(std::string("OpenQuery: ") + e.what() + ": " + SQL);
        return false;
    }
}

std::unique_ptr<TQXQuery> TQXDatabase::CreateQuery(const std::string& SQL, const TQXDbValues& Values) {
    Platform::TLockGuard guard(FDbLock);
    if (FFileName.empty() || !FConnection) return nullptr;
    auto query = std::make_unique<TQXQuery>();
    if (!OpenQuery(SQL, query.get(), Values)) return nullptr;
    return query;
}

void TQXDatabase::Enqueue(uint8_t Kind, const std::string& Table, int64_t Key, std::string_view SQL,
                          TQXDbPackedValues Values) {
    Platform::TLockGuard guard(FCacheLock);
    std::shared_ptr<const std::string> text;
    if (!FCache.empty() && *FCache.back().SQLText == SQL)
        text = FCache.back().SQLText;
    else
        text = std::make_shared<const std::string>(SQL);
    FCache.push_back(TSQLCache{Kind, Table, Key, std::move(text), std::move(Values)});
}

void TQXDatabase::AddInsertSQL(const std::string& Table, int64_t Key, std::string_view SQL,
                               TQXDbValues Values) {
    AddInsertSQL(Table, Key, SQL, TQXDbPackedValues(Values));
}

void TQXDatabase::AddUpdateSQL(const std::string& Table, int64_t Key, std::string_view SQL,
                               TQXDbValues Values) {
    AddUpdateSQL(Table, Key, SQL, TQXDbPackedValues(Values));
}

void TQXDatabase::AddExecSQL(std::string_view SQL, TQXDbValues Values) {
    AddExecSQL(SQL, TQXDbPackedValues(Values));
}

void TQXDatabase::AddInsertSQL(const std::string& Table, int64_t Key, std::string_view SQL,
                               TQXDbPackedValues Values) {
    Enqueue(TSQLCache::ckInsert, Table, Key, SQL, std::move(Values));
}

void TQXDatabase::AddUpdateSQL(const std::string& Table, int64_t Key, std::string_view SQL,
                               TQXDbPackedValues Values) {
    Enqueue(TSQLCache::ckUpdate, Table, Key, SQL, std::move(Values));
}

void TQXDatabase::AddExecSQL(std::string_view SQL, TQXDbPackedValues Values) {
    Enqueue(TSQLCache::ckOther, std::string(), -1, SQL, std::move(Values));
}

void TQXDatabase::DeleteRecord(const std::string& Table, int64_t Key) {
    // The statement is built from the schema's names, never from the caller's text.
    const TQXDbTable* table = FTables.Find(Table);
    if (!table) throw EQXDbException("DeleteRecord: 未找到表定义" + Table);
    Platform::TLockGuard guard(FCacheLock);
    // The oldest queued statement of the row tells whether the file holds it:
    // a row whose queued history begins with its insert never reached the
    // file. One that begins otherwise (a delete that a re-insert followed,
    // say) is in the file until a delete reaches it.
    auto ofRow = [&](const TSQLCache& item) {
        return item.Key == Key && Platform::SameText(item.Table, Table);
    };
    const auto oldest = std::find_if(FCache.begin(), FCache.end(), ofRow);
    const bool onlyQueued = oldest != FCache.end() && oldest->Kind == TSQLCache::ckInsert;
    std::erase_if(FCache, ofRow);
    if (onlyQueued) return;
    Enqueue(TSQLCache::ckOther, table->Name, Key,
            Platform::Format("DELETE FROM %s WHERE %s = %lld", table->Name.c_str(), table->KeyField.c_str(),
                             static_cast<long long>(Key)),
            TQXDbPackedValues());
}

int64_t TQXDatabase::GetTableNewId(const std::string& Table) {
    TQXDbTable* table = FTables.Find(Table);
    if (!table) throw EQXDbException("GetTableNewId: 未找到表定义" + Table);
    return table->NewId();
}

bool TQXDatabase::FlushSQLCache() {
    // The connection lock is the flush lock: it is held from taking the batch
    // to its commit, so that two flushes commit in the order they took their
    // batches (an insert taken by one cannot land after the delete that a
    // later one took). Taking the queue lock inside it keeps the lock order
    // (the connection lock before the queue lock, never the reverse), and the
    // queue lock is never held while waiting for the connection. Writers wait
    // only for the short swap, never for the file.
    Platform::TLockGuard flush(FDbLock);
    std::vector<TSQLCache> items;
    {
        Platform::TLockGuard guard(FCacheLock);
        items.swap(FCache);
    }
    if (items.empty()) return true;
    return CommitStatements(items);
}

namespace {

void ReportStatementFailure(const TSQLCache& Item, const std::string& Error) {
    std::string text = QXDbStatementText(Item.SQL(), Item.Values.Unpack());
    AppendDbErrFile({text, Error});
    WriteLog("FlushSQLCache: " + Error + ": " + text);
}

void ReportFlushFailure(const std::vector<TSQLCache>& Items, const std::string& Error) {
    std::vector<std::string> entries;
    entries.reserve(Items.size() + 1);
    for (const TSQLCache& item : Items)
        entries.push_back(QXDbStatementText(item.SQL(), item.Values.Unpack()));
    entries.push_back(Error);
    AppendDbErrFile(entries);
    WriteLog(
        Platform::Format("FlushSQLCache: %zu statements not committed: %s", Items.size(), Error.c_str()));
}

bool IsBusy(int Code) {
    return (Code & 0xFF) == SQLITE_BUSY;
}

} // namespace

bool TQXDatabase::CommitStatements(const std::vector<TSQLCache>& Items) {
    if (!FConnection) {
        ReportFlushFailure(Items, NotOpenMessage);
        return false;
    }
    std::string error;
    int code = SQLITE_OK;
    if (!Exec(FConnection, "BEGIN DEFERRED TRANSACTION", error, code)) {
        ReportFlushFailure(Items, error);
        return false;
    }
    bool allDone = true;
    {
        TStatementCache statements(FConnection);
        for (const TSQLCache& item : Items) {
            if (ExecuteQueued(FConnection, statements, item, error)) continue;
            allDone = false;
            if (sqlite3_get_autocommit(FConnection)) {
                // SQLite rolled the transaction back (no room, I/O error):
                // nothing of this flush is in the file.
                statements.Clear();
                ReportFlushFailure(Items, error);
                return false;
            }
            ReportStatementFailure(item, error);
        }
    }
    if (Exec(FConnection, "COMMIT", error, code)) return allDone;
    // Another connection still reads: the busy wait ran out once, try once more.
    if (IsBusy(code) && Exec(FConnection, "COMMIT", error, code)) return allDone;
    // Never leave the transaction open: every later flush would fail inside it.
    std::string rollbackError;
    if (!sqlite3_get_autocommit(FConnection)) Exec(FConnection, "ROLLBACK", rollbackError, code);
    ReportFlushFailure(Items, error);
    return false;
}
