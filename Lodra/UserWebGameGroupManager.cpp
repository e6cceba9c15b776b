#include "UserWebGameGroupManager.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Text.h"
#include "QXMD5.h"
#include "uGlobalFunc.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

namespace {

using TJson = nlohmann::json;
using TGuard = std::lock_guard<TQXCriticalSection>;

// A key that is missing, or holds another kind of value, reads as empty text or 0.
std::string JsonText(const TJson& Object, const char* Key) {
    if (!Object.is_object()) return {};
    const auto found = Object.find(Key);
    if (found == Object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

int64_t JsonInteger(const TJson& Object, const char* Key) {
    if (!Object.is_object()) return 0;
    const auto found = Object.find(Key);
    if (found == Object.end()) return 0;
    if (found->is_number_integer()) return found->get<int64_t>();
    if (found->is_number_unsigned()) {
        const uint64_t value = found->get<uint64_t>();
        return value > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(value);
    }
    if (found->is_string()) return Platform::StrToInt64Def(found->get<std::string>(), 0);
    return 0;
}

int32_t JsonInt32(const TJson& Object, const char* Key) {
    const int64_t value = JsonInteger(Object, Key);
    return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

std::string DigestText(const std::string& Bytes) {
    TMD5Digest digest;
    MD5String(Bytes, digest);
    return MD5DigestToStr(digest);
}

// A decimal number of the digits alone; -1 for anything else.
int DecimalOrMinusOne(const std::string& Text) {
    if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(Text);
}

} // namespace

bool IsGroupTextStorable(std::string_view Text) {
    // GBK gives back exactly the text it was given only when it holds every
    // character of it (an invalid UTF-8 sequence does not come back either).
    return Platform::GbkToUtf8(Platform::Utf8ToGbk(Text)) == Text;
}

// --- TUserWebGameGroup -------------------------------------------------------------

TUserWebGameGroup::TUserWebGameGroup(uint8_t AGroupType) : FGroupType(AGroupType) {}

int TUserWebGameGroup::AddAccount(const std::string& UserName, const std::string& Password, int32_t UserID) {
    const std::string name = Platform::Trim(UserName);
    if (name.empty() || !IsGroupTextStorable(name) || !IsGroupTextStorable(Password)) return -1;
    TUserWebGameItem item;
    item.UserName = name;
    item.Password = Password;
    item.UserID = UserID;
    TGuard guard(FLock);
    FItems.push_back(std::move(item));
    return static_cast<int>(FItems.size()) - 1;
}

int TUserWebGameGroup::AddServer(int32_t AGameID, const std::string& AGameName,
                                 const std::string& AServerName, int64_t AWebGameID) {
    if (AWebGameID == 0) return -1;
    TUserWebGameItem item;
    item.GameID = AGameID;
    item.GameName = Platform::Trim(AGameName);
    item.ServerName = Platform::Trim(AServerName);
    item.WebGameID = AWebGameID;
    if (!IsGroupTextStorable(item.GameName) || !IsGroupTextStorable(item.ServerName)) return -1;
    TGuard guard(FLock);
    FItems.push_back(std::move(item));
    return static_cast<int>(FItems.size()) - 1;
}

int TUserWebGameGroup::IndexOfAccount(const std::string& UserName) {
    const std::string name = Platform::Trim(UserName);
    TGuard guard(FLock);
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].WebGameID == 0 && Platform::SameText(FItems[i].UserName, name))
            return static_cast<int>(i);
    return -1;
}

int TUserWebGameGroup::DeleteAccount(const std::string& UserName) {
    TGuard guard(FLock);
    const int index = IndexOfAccount(UserName);
    if (index >= 0) FItems.erase(FItems.begin() + index);
    return index;
}

int TUserWebGameGroup::UpdateAccount(const std::string& UserName, const std::string& Password,
                                     int32_t UserID) {
    if (!IsGroupTextStorable(Password)) return -1;
    TGuard guard(FLock);
    const int index = IndexOfAccount(UserName);
    if (index < 0) return -1;
    TUserWebGameItem& item = FItems[static_cast<size_t>(index)];
    item.Password = Password;
    item.UserID = UserID;
    item.GameID = 0;
    item.WebGameID = 0;
    item.GameName.clear();
    item.ServerName.clear();
    return index;
}

int TUserWebGameGroup::ItemCount() {
    TGuard guard(FLock);
    return static_cast<int>(FItems.size());
}

std::optional<TUserWebGameItem> TUserWebGameGroup::GetItem(int Index) {
    TGuard guard(FLock);
    if (Index < 0 || Index >= static_cast<int>(FItems.size())) return std::nullopt;
    return FItems[static_cast<size_t>(Index)];
}

namespace {
bool StoreTrimmed(TQXCriticalSection& Lock, std::string& Field, const std::string& Value) {
    const std::string text = Platform::Trim(Value);
    if (!IsGroupTextStorable(text)) return false;
    TGuard guard(Lock);
    Field = text;
    return true;
}
} // namespace

bool TUserWebGameGroup::SetGroupName(const std::string& Value) {
    return StoreTrimmed(FLock, FGroupName, Value);
}
bool TUserWebGameGroup::SetOpenPassword(const std::string& Value) {
    if (!IsGroupTextStorable(Value)) return false;
    TGuard guard(FLock);
    FOpenPassword = Value;
    return true;
}
bool TUserWebGameGroup::SetGameName(const std::string& Value) {
    return StoreTrimmed(FLock, FGameName, Value);
}
bool TUserWebGameGroup::SetServerName(const std::string& Value) {
    return StoreTrimmed(FLock, FServerName, Value);
}
void TUserWebGameGroup::SetGameID(int32_t Value) {
    TGuard guard(FLock);
    FGameID = Value;
}
void TUserWebGameGroup::SetWebGameID(int64_t Value) {
    TGuard guard(FLock);
    FWebGameID = Value;
}
void TUserWebGameGroup::SetGroupType(uint8_t Value) {
    TGuard guard(FLock);
    FGroupType = Value;
}
void TUserWebGameGroup::SetGroupID(int32_t Value) {
    TGuard guard(FLock);
    FGroupID = Value;
}
bool TUserWebGameGroup::HasPassword() {
    TGuard guard(FLock);
    return !FOpenPassword.empty();
}
int32_t TUserWebGameGroup::GroupID() {
    TGuard guard(FLock);
    return FGroupID;
}
uint8_t TUserWebGameGroup::GroupType() {
    TGuard guard(FLock);
    return FGroupType;
}
std::string TUserWebGameGroup::GroupName() {
    TGuard guard(FLock);
    return FGroupName;
}
std::string TUserWebGameGroup::OpenPassword() {
    TGuard guard(FLock);
    return FOpenPassword;
}
int32_t TUserWebGameGroup::GameID() {
    TGuard guard(FLock);
    return FGameID;
}
int64_t TUserWebGameGroup::WebGameID() {
    TGuard guard(FLock);
    return FWebGameID;
}
std::string TUserWebGameGroup::GameName() {
    TGuard guard(FLock);
    return FGameName;
}
std::string TUserWebGameGroup::ServerName() {
    TGuard guard(FLock);
    return FServerName;
}

void TUserWebGameGroup::ClearLocked() {
    FGroupName.clear();
    FOpenPassword.clear();
    FItems.clear();
    FGroupType = gtAccounts;
    FGameID = 0;
    FWebGameID = 0;
    FGameName.clear();
    FServerName.clear();
}

void TUserWebGameGroup::Clear() {
    TGuard guard(FLock);
    ClearLocked();
}

void TUserWebGameGroup::Assign(TUserWebGameGroup& Source, bool KeepOwnID) {
    if (&Source == this) return;
    // Copied out first: the two locks are never held together.
    int32_t id;
    std::string groupName, openPassword, gameName, serverName;
    std::vector<TUserWebGameItem> items;
    uint8_t groupType;
    int32_t gameID;
    int64_t webGameID;
    {
        TGuard guard(Source.FLock);
        id = Source.FGroupID;
        groupName = Source.FGroupName;
        openPassword = Source.FOpenPassword;
        items = Source.FItems;
        groupType = Source.FGroupType;
        gameID = Source.FGameID;
        webGameID = Source.FWebGameID;
        gameName = Source.FGameName;
        serverName = Source.FServerName;
    }
    TGuard guard(FLock);
    ClearLocked();
    if (!KeepOwnID) FGroupID = id;
    FGroupName = std::move(groupName);
    FOpenPassword = std::move(openPassword);
    FItems = std::move(items);
    FGroupType = groupType;
    FGameID = gameID;
    FWebGameID = webGameID;
    FGameName = std::move(gameName);
    FServerName = std::move(serverName);
}

// --- TUserWebGameGroupManager -------------------------------------------------------

TUserWebGameGroupManager::TUserWebGameGroupManager(std::string FileName, std::string InstallIdentity)
    : FFileName(std::move(FileName)), FInstallIdentity(std::move(InstallIdentity)) {
    Load();
}

void TUserWebGameGroupManager::Changed() {
    Save();
    if (OnChange) OnChange(this);
}

int TUserWebGameGroupManager::AddGroup(TUserWebGameGroup& Group) {
    int index;
    {
        TGuard guard(FLock);
        auto group = std::make_unique<TUserWebGameGroup>(Group.GroupType());
        group->SetGroupID(++FLastGroupID);
        group->Assign(Group, true);
        NoteGroupName(group->GroupName());
        FGroups.push_back(std::move(group));
        index = static_cast<int>(FGroups.size()) - 1;
    }
    if (!FLoading) Changed();
    return index;
}

int TUserWebGameGroupManager::UpdateGroup(TUserWebGameGroup& Group) {
    int index = -1;
    {
        TGuard guard(FLock);
        const int32_t id = Group.GroupID();
        for (size_t i = 0; i < FGroups.size(); ++i) {
            if (FGroups[i]->GroupID() != id) continue;
            FGroups[i]->Assign(Group, false);
            NoteGroupName(FGroups[i]->GroupName());
            index = static_cast<int>(i);
            break;
        }
    }
    if (index >= 0 && !FLoading) Changed();
    return index;
}

int TUserWebGameGroupManager::DeleteGroup(int32_t GroupID) {
    int index = -1;
    {
        TGuard guard(FLock);
        for (size_t i = 0; i < FGroups.size(); ++i) {
            if (FGroups[i]->GroupID() != GroupID) continue;
            FGroups.erase(FGroups.begin() + static_cast<std::ptrdiff_t>(i));
            index = static_cast<int>(i);
            break;
        }
    }
    if (index >= 0 && !FLoading) Changed();
    return index;
}

TUserWebGameGroup* TUserWebGameGroupManager::FindGroup(int32_t GroupID) {
    TGuard guard(FLock);
    for (auto it = FGroups.rbegin(); it != FGroups.rend(); ++it)
        if ((*it)->GroupID() == GroupID) return it->get();
    return nullptr;
}

TUserWebGameGroup* TUserWebGameGroupManager::FindGroupByName(const std::string& Name) {
    const std::string name = Platform::Trim(Name);
    TGuard guard(FLock);
    for (auto it = FGroups.rbegin(); it != FGroups.rend(); ++it)
        if (Platform::SameText((*it)->GroupName(), name)) return it->get();
    return nullptr;
}

int TUserWebGameGroupManager::Count() {
    TGuard guard(FLock);
    return static_cast<int>(FGroups.size());
}

TUserWebGameGroup* TUserWebGameGroupManager::GetGroup(int Index) {
    TGuard guard(FLock);
    if (Index < 0 || Index >= static_cast<int>(FGroups.size())) return nullptr;
    return FGroups[static_cast<size_t>(Index)].get();
}

std::string TUserWebGameGroupManager::GetNewGroupName() {
    TGuard guard(FLock);
    if (FNextNameNo == 0) return DefaultGroupName;
    return std::string(DefaultGroupName) + Platform::Format(DefaultGroupNumberFormat, FNextNameNo);
}

void TUserWebGameGroupManager::NoteGroupName(const std::string& Name) {
    const std::string prefix = DefaultGroupName;
    if (Name.compare(0, prefix.size(), prefix) != 0) return;
    std::string rest = Name.substr(prefix.size());
    if (rest.empty())
        rest = "0";
    else if (rest.size() >= 2 && rest.front() == '(' && rest.back() == ')')
        rest = rest.substr(1, rest.size() - 2);
    const int n = DecimalOrMinusOne(rest);
    if (n < 0) return;
    TGuard guard(FLock);
    FNextNameNo = std::max(FNextNameNo, n + 1);
}

void TUserWebGameGroupManager::Load() {
    struct TLoadingScope {
        explicit TLoadingScope(bool& Flag) : F(Flag) { F = true; }
        ~TLoadingScope() { F = false; }
        bool& F;
    } scope(FLoading);
    {
        TGuard guard(FLock);
        FNextNameNo = 0;
    }
    try {
        if (!WideFileExists(FFileName)) return;
        const int64_t size = GetFileSizeByName(FFileName);
        if (size <= static_cast<int64_t>(GroupFileDigestLength) || size > GroupFileMaxSize) return;
        std::string content;
        if (!Platform::ReadWholeFile(FFileName, content) || content.size() <= GroupFileDigestLength) return;
        const std::string digest = content.substr(0, GroupFileDigestLength);
        const std::string text = DecryptStrDES(std::string_view(content).substr(GroupFileDigestLength),
                                               GetTextEncryptionIV(), GetTextEncryptionKey());
        if (text.empty()) return;
        if (!Platform::SameText(DigestText(text + FInstallIdentity), digest)) {
            WriteLog("TUserWebGameGroupManager: " + FFileName +
                     " does not belong to this installation; no groups");
            return;
        }
        LoadFromJSON(Platform::GbkToUtf8(text));
    } catch (const std::exception& e) {
        WriteLog(std::string("TUserWebGameGroupManager.Load: ") + e.what());
    }
}

bool TUserWebGameGroupManager::LoadFromJSON(const std::string& Text) {
    const TJson root = TJson::parse(Text, nullptr, false);
    if (!root.is_object()) return false;
    // The named lock is re-entrant: AddGroup takes it again.
    TGuard guard(FLock);
    const int64_t count = JsonInteger(root, "gc");
    for (int64_t n = 0; n < count; ++n) {
        const std::string key = "gi" + std::to_string(n);
        const auto found = root.find(key);
        if (found == root.end()) continue;
        const TJson& object = *found;
        const auto type = static_cast<uint8_t>(JsonInteger(object, "gt") & 0xFF);
        TUserWebGameGroup group(type);
        group.SetGroupName(JsonText(object, "gn"));
        group.SetOpenPassword(JsonText(object, "gpw"));
        group.SetGameID(JsonInt32(object, "gigi"));
        group.SetWebGameID(JsonInteger(object, "gwgi"));
        group.SetGameName(JsonText(object, "ggn"));
        group.SetServerName(JsonText(object, "gsn"));
        const int64_t items = JsonInteger(object, "ic");
        for (int64_t k = 0; k < items; ++k) {
            const auto item = object.find("ii" + std::to_string(k));
            if (item == object.end()) continue;
            if (type == gtAccounts)
                group.AddAccount(JsonText(*item, "iun"), JsonText(*item, "iupw"), JsonInt32(*item, "iui"));
            else if (type == gtServers)
                group.AddServer(JsonInt32(*item, "iigi"), JsonText(*item, "ign"), JsonText(*item, "isn"),
                                JsonInteger(*item, "iwgi"));
        }
        if (group.ItemCount() > 0) AddGroup(group);
    }
    return true;
}

void TUserWebGameGroupManager::Save() {
    TJson root = TJson::object();
    {
        TGuard guard(FLock);
        root["gc"] = FGroups.size();
        for (size_t n = 0; n < FGroups.size(); ++n) {
            TUserWebGameGroup& group = *FGroups[n];
            const bool accounts = group.GroupType() != gtServers;
            TJson object = TJson::object();
            object["gt"] = group.GroupType();
            object["gn"] = group.GroupName();
            object["gpw"] = group.OpenPassword();
            // The group's own account is written for type 2 and never read.
            object["gun"] = "";
            object["gui"] = 0;
            object["gupw"] = "";
            object["ggn"] = accounts ? group.GameName() : "";
            object["gsn"] = accounts ? group.ServerName() : "";
            object["gigi"] = accounts ? group.GameID() : 0;
            object["gwgi"] = accounts ? group.WebGameID() : 0;
            const int count = group.ItemCount();
            int written = 0;
            for (int k = 0; k < count; ++k) {
                const std::optional<TUserWebGameItem> item = group.GetItem(k);
                if (!item) continue;
                TJson entry = TJson::object();
                entry["iun"] = accounts ? item->UserName : "";
                entry["iupw"] = accounts ? item->Password : "";
                entry["iui"] = accounts ? item->UserID : 0;
                entry["iigi"] = accounts ? 0 : item->GameID;
                entry["iwgi"] = accounts ? 0 : item->WebGameID;
                entry["ign"] = accounts ? "" : item->GameName;
                entry["isn"] = accounts ? "" : item->ServerName;
                object["ii" + std::to_string(written++)] = std::move(entry);
            }
            object["ic"] = written;
            root["gi" + std::to_string(n)] = std::move(object);
        }
    }
    // Every text came in through the storable check, so the code page holds it.
    const std::string text = Platform::Utf8ToGbk(root.dump(-1, ' ', false, TJson::error_handler_t::replace));
    const std::string content = Platform::UpperCase(DigestText(text + FInstallIdentity)) +
                                EncryptStrDES(text, GetTextEncryptionIV(), GetTextEncryptionKey());
    if (!Platform::WriteFileAtomic(FFileName, content, GroupFileMode))
        throw Platform::EFCreateError("Cannot create file \"" + FFileName + "\"");
}

// --- TServerMsgManager ------------------------------------------------------------

TServerMsgManager::TServerMsgManager(std::string FileName, std::string ApiHost, TServerListDownload Download,
                                     std::function<Platform::TDateTime()> Now)
    : FFileName(std::move(FileName)), FApiHost(std::move(ApiHost)), FDownload(std::move(Download)),
      FNow(std::move(Now)) {}

TServerMsgManager::~TServerMsgManager() {
    *FAlive = false;
}

Platform::TDateTime TServerMsgManager::Now() const {
    return FNow ? FNow() : Platform::Now();
}

bool TServerMsgManager::Load(bool Force) {
    if (!FLoadedOnce || Force) {
        FLoadedOnce = true;
        return ReadServerList();
    }
    return Count() > 0;
}

const TGames* TServerMsgManager::GetItem(int Index) const {
    if (Index < 0 || Index >= Count()) return nullptr;
    return FGames[static_cast<size_t>(Index)].get();
}

bool TServerMsgManager::FindWebGameServer(int64_t WebGameID, int32_t& GameID, std::string& GameCaption,
                                          std::string& ServerCaption) const {
    for (const auto& games : FGames) {
        for (const TGame& server : games->Servers) {
            if (server.WebGameID != WebGameID) continue;
            GameID = games->GameID;
            GameCaption = games->Caption;
            ServerCaption = server.Caption;
            return true;
        }
    }
    GameID = -1;
    GameCaption.clear();
    ServerCaption.clear();
    return false;
}

namespace {
// The version text comes from a file the API wrote; it travels as one query value.
std::string QueryValue(const std::string& Text) {
    static const char Digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : Text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += Digits[c >> 4];
            out += Digits[c & 0x0F];
        }
    }
    return out;
}
} // namespace

bool TServerMsgManager::ReadServerList() {
    if (OnClear) OnClear(this);
    FGames.clear();
    std::string version = "0";
    bool stale = true;
    bool result = false;
    const std::string today = Platform::FormatDateTime(ServerListDatePattern, Now());
    if (WideFileExists(FFileName)) {
        pugi::xml_document doc;
        if (doc.load_file(FFileName.c_str(), pugi::parse_default, pugi::encoding_utf8)) {
            pugi::xml_node root = doc.document_element();
            version = root.attribute("version").as_string("0");
            stale = !Platform::SameText(root.attribute("updatetime").as_string(), today);
            for (pugi::xml_node game = root.first_child(); game; game = game.next_sibling()) {
                if (game.type() != pugi::node_element) continue;
                const long long id = game.attribute("id").as_llong(0);
                if (id <= 0 || id > INT32_MAX) continue;
                auto games = std::make_unique<TGames>();
                games->GameID = static_cast<int32_t>(id);
                games->Caption = game.attribute("caption").as_string();
                for (pugi::xml_node server = game.first_child(); server; server = server.next_sibling()) {
                    if (server.type() != pugi::node_element) continue;
                    games->Servers.push_back(
                        {server.attribute("gameid").as_llong(0), server.attribute("caption").as_string()});
                }
                FGames.push_back(std::move(games));
            }
            result = root.first_child() != nullptr;
            if (stale && root) {
                // Stamped before the download: a failed one is tried again the next day.
                pugi::xml_attribute stamp = root.attribute("updatetime");
                if (!stamp) stamp = root.append_attribute("updatetime");
                stamp.set_value(today.c_str());
                struct TWriter : pugi::xml_writer {
                    std::string Text;
                    void write(const void* Data, size_t Size) override {
                        Text.append(static_cast<const char*>(Data), Size);
                    }
                } writer;
                doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
                if (!Platform::WriteFileAtomic(FFileName, writer.Text))
                    WriteLog("TServerMsgManager: cannot stamp " + FFileName);
            }
        }
    }
    if (stale && !FRequested && FDownload && !FApiHost.empty()) {
        FRequested = true;
        const std::string url =
            FApiHost + "/" + ServerListPath +
            Platform::Format(ServerListQuery, QueryValue(version).c_str(), ServerListClientVersion);
        std::weak_ptr<bool> alive = FAlive;
        FDownload(url, FFileName, [this, alive](bool Ok) {
            const auto live = alive.lock();
            if (!live || !*live) return;
            if (Ok) {
                FLastDownloadFailed = false;
                ReadServerList();
            } else {
                FLastDownloadFailed = true;
            }
        });
    }
    if (result && OnLoaded) OnLoaded(this);
    return result;
}
