// The in-memory schema of the local database: its tables in the order in which
// they are created and checked, each with its columns (name and declaration
// text as written into CREATE TABLE and ALTER TABLE), its key column and the
// id counter that hands out new keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/Exceptions.h"

// Raised by the database layer. ErrorCode is the SQLite result code (extended
// where SQLite gives one) when the failure came from SQLite, 0 otherwise.
class EQXDbException : public Platform::Exception {
public:
    explicit EQXDbException(std::string message, int errorCode = 0)
        : Platform::Exception(std::move(message)), ErrorCode(errorCode) {}
    const char* ClassName() const noexcept override { return "EQXDbException"; }
    int ErrorCode;
};

// The program version and the schema version kept in the version table.
constexpr int QXSoftVersion = 1201;
constexpr int QXDbVersion = 10;
constexpr const char* QXDbVerTable = "QxDbVer";

// How a column's values are read and written, from the first word of its declaration.
enum class TQXFieldKind { fkInteger, fkText, fkBoolean, fkFloat };

class TQXDbField {
public:
    // Raises EQXDbException "未处理的字段类型<word>" when the declaration's
    // first word is no known type.
    TQXDbField(std::string AName, std::string ADeclaration);

    const std::string Name;
    const std::string Declaration;
    const TQXFieldKind Kind;

    // The kind of a declaration's first word (lower-cased, cut at the first
    // "(" or blank); raises as the constructor does.
    static TQXFieldKind KindOf(std::string_view Declaration);
};

// Owning list of the columns of one table, in declaration order.
class TQXFieldList {
public:
    TQXDbField& Add(std::string Name, std::string Declaration);
    int Count() const { return static_cast<int>(FItems.size()); }
    const TQXDbField& operator[](int Index) const { return *FItems.at(static_cast<size_t>(Index)); }
    // The column of that name without regard to case, or null.
    const TQXDbField* Find(std::string_view Name) const;

private:
    std::vector<std::unique_ptr<TQXDbField>> FItems;
};

class TQXDbTable {
public:
    TQXDbTable(std::string AName, std::string AKeyField)
        : Name(std::move(AName)), KeyField(std::move(AKeyField)) {}

    const std::string Name;
    TQXFieldList Fields;
    // The column that the id counter and deletes use.
    const std::string KeyField;
    // The highest id handed out or found in the file. 64-bit: game ids are.
    std::atomic<int64_t> LastId{0};

    // LastId raised by one, atomically.
    int64_t NewId() { return LastId.fetch_add(1) + 1; }
    // "CREATE TABLE <name> ( <column> <declaration>,...)".
    std::string CreateSQL() const;
};

// Owning list of the tables of the schema, in order.
class TQXTableList {
public:
    TQXDbTable& Add(std::string Name, std::string KeyField);
    int Count() const { return static_cast<int>(FItems.size()); }
    TQXDbTable& operator[](int Index) const { return *FItems.at(static_cast<size_t>(Index)); }
    // The table of that name without regard to case, or null.
    TQXDbTable* Find(std::string_view Name) const;

private:
    std::vector<std::unique_ptr<TQXDbTable>> FItems;
};

// Fills Tables with the tables of schema version QXDbVersion.
void BuildQXDbScheme(TQXTableList& Tables);
