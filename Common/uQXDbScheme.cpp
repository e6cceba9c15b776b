#include "uQXDbScheme.h"

#include <utility>

#include "Platform/Base/Text.h"

namespace {

struct TFieldDef {
    const char* Name;
    const char* Declaration;
};

struct TTableDef {
    const char* Name;
    const char* KeyField;
    std::vector<TFieldDef> Fields;
};

// Schema version 10. The declarations are the texts the files in the field
// were created with; an upgrade only adds what is missing, so changing a text
// here changes nothing in an existing file.
const std::vector<TTableDef>& SchemeDefs() {
    static const std::vector<TTableDef> defs = {
        {"ShareFolders",
         "ShareFolderID",
         {{"ShareFolderID", "int PRIMARY KEY NOT NULL"},
          {"FolderPath", "nvarchar(260) NOT NULL DEFAULT ''"},
          {"LastModifyTime", "integer"},
          {"Special", "Boolean DEFAULT FALSE"}}},
        {"ShareFiles",
         "ShareFileID",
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
         "ID",
         {{"ID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
          {"GameID", "integer NOT NULL DEFAULT -1"},
          {"TaskName", "nvarchar(260) NOT NULL DEFAULT ''"},
          {"TaskType", "smallint not null DEFAULT 0"}}},
        {"DownFiles",
         "ID",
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
         "ID",
         {{"ID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
          {"FileName", "nvarchar(260) NOT NULL DEFAULT ''"}}},
        {"GameItems",
         "GameID",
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
         "ItemID",
         {{"ItemID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
          {"GameID", "integer NOT NULL DEFAULT 0"},
          {"ListID", "integer NOT NULL DEFAULT 0"},
          {"SortID", "integer NOT NULL DEFAULT -1"},
          {"AddTime", "real NOT NULL DEFAULT 0"}}},
        {"GameLists",
         "ListID",
         {{"ListID", "integer PRIMARY KEY AUTOINCREMENT NOT NULL"},
          {"UserID", "integer NOT NULL DEFAULT 0"},
          {"ListName", "nvarchar(260) NOT NULL DEFAULT ''"},
          {"ListType", "smallint"},
          {"SortID", "integer NOT NULL DEFAULT -1"}}},
    };
    return defs;
}

} // namespace

TQXDbField::TQXDbField(std::string AName, std::string ADeclaration)
    : Name(std::move(AName)), Declaration(std::move(ADeclaration)), Kind(KindOf(Declaration)) {}

TQXFieldKind TQXDbField::KindOf(std::string_view Declaration) {
    size_t end = Declaration.find_first_of("( ");
    std::string word = Platform::LowerCase(Declaration.substr(0, end));
    if (word == "integer" || word == "int" || word == "bigint" || word == "smallint")
        return TQXFieldKind::fkInteger;
    if (word == "nvarchar" || word == "char" || word == "varchar") return TQXFieldKind::fkText;
    if (word == "boolean") return TQXFieldKind::fkBoolean;
    if (word == "datetime" || word == "date" || word == "time" || word == "smalldatetime" || word == "real")
        return TQXFieldKind::fkFloat;
    throw EQXDbException("未处理的字段类型" + word);
}

TQXDbField& TQXFieldList::Add(std::string Name, std::string Declaration) {
    FItems.push_back(std::make_unique<TQXDbField>(std::move(Name), std::move(Declaration)));
    return *FItems.back();
}

const TQXDbField* TQXFieldList::Find(std::string_view Name) const {
    for (const auto& field : FItems)
        if (Platform::SameText(field->Name, Name)) return field.get();
    return nullptr;
}

std::string TQXDbTable::CreateSQL() const {
    std::string sql = "CREATE TABLE " + Name + " ( ";
    for (int i = 0; i < Fields.Count(); ++i) {
        if (i > 0) sql += ',';
        sql += Fields[i].Name + ' ' + Fields[i].Declaration;
    }
    return sql + ")";
}

TQXDbTable& TQXTableList::Add(std::string Name, std::string KeyField) {
    FItems.push_back(std::make_unique<TQXDbTable>(std::move(Name), std::move(KeyField)));
    return *FItems.back();
}

TQXDbTable* TQXTableList::Find(std::string_view Name) const {
    for (const auto& table : FItems)
        if (Platform::SameText(table->Name, Name)) return table.get();
    return nullptr;
}

void BuildQXDbScheme(TQXTableList& Tables) {
    for (const TTableDef& def : SchemeDefs()) {
        TQXDbTable& table = Tables.Add(def.Name, def.KeyField);
        for (const TFieldDef& field : def.Fields)
            table.Fields.Add(field.Name, field.Declaration);
    }
}
