#include "uQXDbScheme.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QXDbField, KindComesFromTheFirstWordOfTheDeclaration) {
    struct Case {
        const char* Declaration;
        TQXFieldKind Kind;
    };
    const Case Cases[] = {
        {"integer PRIMARY KEY AUTOINCREMENT NOT NULL", TQXFieldKind::fkInteger},
        {"int NOT NULL DEFAULT 0", TQXFieldKind::fkInteger},
        {"bigint NOT NULL DEFAULT -1", TQXFieldKind::fkInteger},
        {"smallint", TQXFieldKind::fkInteger},
        {"INTEGER", TQXFieldKind::fkInteger},
        {"nvarchar(260) NOT NULL DEFAULT ''", TQXFieldKind::fkText},
        {"char(32) not null default ''", TQXFieldKind::fkText},
        {"VarChar (10)", TQXFieldKind::fkText},
        {"Boolean DEFAULT FALSE", TQXFieldKind::fkBoolean},
        {"boolean not null DEFAULT False", TQXFieldKind::fkBoolean},
        {"datetime", TQXFieldKind::fkFloat},
        {"date", TQXFieldKind::fkFloat},
        {"time", TQXFieldKind::fkFloat},
        {"smalldatetime", TQXFieldKind::fkFloat},
        {"real NOT NULL DEFAULT 0", TQXFieldKind::fkFloat},
    };
    for (const Case& c : Cases)
        EXPECT_EQ(TQXDbField("F", c.Declaration).Kind, c.Kind) << c.Declaration;
}

TEST(QXDbField, UnknownTypeWordRaisesWithTheWord) {
    struct Case {
        const char* Declaration;
        const char* Message;
    };
    const Case Cases[] = {
        {"blob", "未处理的字段类型blob"},
        {"NUMERIC(10,2) NOT NULL", "未处理的字段类型numeric"},
        {"integers", "未处理的字段类型integers"},
        {"", "未处理的字段类型"},
    };
    for (const Case& c : Cases) {
        try {
            TQXDbField("F", c.Declaration);
            ADD_FAILURE() << "no exception for " << c.Declaration;
        } catch (const EQXDbException& e) {
            EXPECT_EQ(e.Message, c.Message);
            EXPECT_EQ(e.ErrorCode, 0);
        }
    }
}

TEST(QXDbTable, CreateSQLListsEveryColumnWithItsDeclaration) {
    TQXDbTable table("T", "A");
    table.Fields.Add("A", "int PRIMARY KEY NOT NULL");
    table.Fields.Add("B", "nvarchar(260) NOT NULL DEFAULT ''");
    EXPECT_EQ(table.CreateSQL(),
              "CREATE TABLE T ( A int PRIMARY KEY NOT NULL,B nvarchar(260) NOT NULL DEFAULT '')");
}

TEST(QXDbScheme, TablesAreFoundWithoutRegardToCaseAndEachHasItsKeyColumn) {
    TQXTableList tables;
    BuildQXDbScheme(tables);
    ASSERT_EQ(tables.Count(), 8);
    EXPECT_EQ(tables.Find("gameitems"), &tables[5]);
    EXPECT_EQ(tables.Find("GAMELISTS"), &tables[7]);
    EXPECT_EQ(tables.Find("Games"), nullptr);
    // The id counters and deletes use the key column: it must be one of the table's own.
    for (int i = 0; i < tables.Count(); ++i) {
        const TQXDbTable& table = tables[i];
        const TQXDbField* key = table.Fields.Find(table.KeyField);
        ASSERT_NE(key, nullptr) << table.Name;
        EXPECT_EQ(key->Kind, TQXFieldKind::fkInteger) << table.Name;
        EXPECT_EQ(table.LastId.load(), 0) << table.Name;
    }
    EXPECT_EQ(tables[5].Fields.Find("gamename"), tables[5].Fields.Find("GameName"));
}

} // namespace
