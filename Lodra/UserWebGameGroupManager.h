// Multi-open groups ("一键多开组"): named sets of accounts of one web-game
// server that the user opens with one click, kept in "NBGroup.bin" as JSON
// enciphered with the client's DES text encryption and tagged with an MD5
// digest that mixes in the installation's identity, so that a copied or
// edited file is ignored. The same unit holds the list of web games and
// their servers from "WebGames.xml", refreshed from the API once a day.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/DateTime.h"
#include "uQXCriticalSection.h"

// --- Multi-open groups -----------------------------------------------------------

constexpr const char* GroupFileName = "NBGroup.bin";
// The digest in front of the cipher text: 32 hexadecimal characters.
constexpr size_t GroupFileDigestLength = 32;
// A group file is a few KiB; anything far larger is not one.
constexpr int64_t GroupFileMaxSize = 16 * 1024 * 1024;
// The group file holds the passwords of the user's accounts.
constexpr int GroupFileMode = 0600;

constexpr const char* DefaultGroupName = "新建多开组";
constexpr const char* DefaultGroupNumberFormat = "(%d)";

constexpr const char* UserWebGameGroupLockName = "UserWebGameGroup";
constexpr const char* UserWebGameGroupManagerLockName = "UserWebGameGroupManager";

// Group types: accounts of one server, or servers of one account.
constexpr uint8_t gtAccounts = 1;
constexpr uint8_t gtServers = 2;

// One item of a group: an account (type 1) or a server (type 2).
struct TUserWebGameItem {
    std::string UserName; // trimmed
    int32_t UserID = 0;   // 0 for none
    std::string Password; // as typed
    int32_t GameID = 0;
    int64_t WebGameID = 0;
    std::string GameName;   // trimmed
    std::string ServerName; // trimmed
};

// Whether a name or password survives the group file, which holds its texts
// in the 8-bit code page (GBK): a text with a character GBK lacks would come
// back with "?" in its place, so it is refused where it is entered.
bool IsGroupTextStorable(std::string_view Text);

class TUserWebGameGroup {
public:
    explicit TUserWebGameGroup(uint8_t AGroupType = gtAccounts);
    TUserWebGameGroup(const TUserWebGameGroup&) = delete;
    TUserWebGameGroup& operator=(const TUserWebGameGroup&) = delete;

    // The new item's index; -1 when the trimmed name is empty or a text is
    // not storable.
    int AddAccount(const std::string& UserName, const std::string& Password, int32_t UserID);
    // -1 when WebGameID is 0 or a text is not storable.
    int AddServer(int32_t AGameID, const std::string& AGameName, const std::string& AServerName,
                  int64_t AWebGameID);
    // The first account item (WebGameID 0) of that trimmed name, compared
    // without regard to case: its index, or -1.
    int IndexOfAccount(const std::string& UserName);
    int DeleteAccount(const std::string& UserName);
    // That item takes the password and user id (its server fields cleared);
    // -1 when there is none or the password is not storable.
    int UpdateAccount(const std::string& UserName, const std::string& Password, int32_t UserID);

    int ItemCount();
    // A copy of the item; nothing outside the range.
    std::optional<TUserWebGameItem> GetItem(int Index);

    // False (nothing stored) for a text that is not storable.
    bool SetGroupName(const std::string& Value);
    bool SetOpenPassword(const std::string& Value);
    bool SetGameName(const std::string& Value);
    bool SetServerName(const std::string& Value);
    void SetGameID(int32_t Value);
    void SetWebGameID(int64_t Value);
    void SetGroupType(uint8_t Value);
    void SetGroupID(int32_t Value);
    bool HasPassword();

    int32_t GroupID();
    uint8_t GroupType();
    std::string GroupName();
    std::string OpenPassword();
    int32_t GameID();
    int64_t WebGameID();
    std::string GameName();
    std::string ServerName();

    // Names and items emptied, type 1, numbers 0.
    void Clear();
    // Clear, then every field and a copy of every item; the id too unless KeepOwnID.
    void Assign(TUserWebGameGroup& Source, bool KeepOwnID);

private:
    void ClearLocked();

    TQXCriticalSection FLock{UserWebGameGroupLockName};
    int32_t FGroupID = 0;
    std::string FGroupName;
    std::string FOpenPassword;
    std::vector<TUserWebGameItem> FItems;
    uint8_t FGroupType = gtAccounts;
    int32_t FGameID = 0;
    int64_t FWebGameID = 0;
    std::string FGameName;
    std::string FServerName;
};

class TUserWebGameGroupManager {
public:
    using TChangeEvent = std::function<void(TUserWebGameGroupManager* Sender)>;

    // FileName: the group file; InstallIdentity: the installation's "guid",
    // mixed into the file's digest. Loads the file.
    TUserWebGameGroupManager(std::string FileName, std::string InstallIdentity);
    TUserWebGameGroupManager(const TUserWebGameGroupManager&) = delete;
    TUserWebGameGroupManager& operator=(const TUserWebGameGroupManager&) = delete;

    // A new group (the next id) with a copy of Group; its index. Unless
    // loading: Save (whose error reaches the caller, the group staying in
    // the list) and OnChange.
    int AddGroup(TUserWebGameGroup& Group);
    // The stored group of Group's id takes a full copy; its index or -1.
    int UpdateGroup(TUserWebGameGroup& Group);
    // Removes and frees the group; its index or -1.
    int DeleteGroup(int32_t GroupID);
    // Searched from the last group; nullptr when none. A group stays valid
    // until it is deleted or the manager goes.
    TUserWebGameGroup* FindGroup(int32_t GroupID);
    TUserWebGameGroup* FindGroupByName(const std::string& Name);
    int Count();
    TUserWebGameGroup* GetGroup(int Index);

    // "新建多开组", then "新建多开组(n)" past every number taken by a name.
    std::string GetNewGroupName();
    void NoteGroupName(const std::string& Name);

    // A missing, short, unreadable or mismatching file gives no groups and
    // stays as it is. Save writes the whole list (a temporary file renamed
    // over the old one, owner-only); an error propagates to the caller and
    // leaves the old file.
    void Load();
    void Save();

    bool Loading() const { return FLoading; }
    const std::string& FileName() const { return FFileName; }
    TChangeEvent OnChange;

private:
    void Changed();
    bool LoadFromJSON(const std::string& Text);

    const std::string FFileName;
    const std::string FInstallIdentity;
    TQXCriticalSection FLock{UserWebGameGroupManagerLockName};
    std::vector<std::unique_ptr<TUserWebGameGroup>> FGroups;
    int32_t FLastGroupID = 0;
    bool FLoading = false;
    int FNextNameNo = 0;
};

// --- The web games and their servers -------------------------------------------

constexpr const char* ServerListFileName = "WebGames.xml";
constexpr const char* ServerListDatePattern = "yyyy-m-d";
constexpr const char* ServerListPath = "api/game/Handler.ashx?fun=";
constexpr const char* ServerListQuery = "GetGameList&version=%s&clientver=%d";
constexpr int32_t ServerListClientVersion = 1201;

// One server of a web game.
struct TGame {
    int64_t WebGameID = 0;
    std::string Caption;
};

// One web game and its servers.
class TGames {
public:
    int32_t GameID = -1;
    std::string Caption;
    std::vector<TGame> Servers;
};

// Downloads Url into FileName and calls Done with the outcome, later, on the
// calling thread.
using TServerListDownload = std::function<void(const std::string& Url, const std::string& FileName,
                                               std::function<void(bool Ok)> Done)>;

// Main thread only.
class TServerMsgManager {
public:
    using TEvent = std::function<void(TServerMsgManager* Sender)>;

    // FileName: "WebGames.xml" in the data folder; ApiHost "http://host[:port]"
    // (empty: no download); Now for the date stamp.
    TServerMsgManager(std::string FileName, std::string ApiHost, TServerListDownload Download,
                      std::function<Platform::TDateTime()> Now = {});
    TServerMsgManager(const TServerMsgManager&) = delete;
    TServerMsgManager& operator=(const TServerMsgManager&) = delete;
    ~TServerMsgManager();

    // Reads the list the first time in a run, or when Force; otherwise
    // whether it holds games.
    bool Load(bool Force);
    int Count() const { return static_cast<int>(FGames.size()); }
    const TGames* GetItem(int Index) const;
    // Searches every game's servers; -1 and empty texts when not found.
    bool FindWebGameServer(int64_t WebGameID, int32_t& GameID, std::string& GameCaption,
                           std::string& ServerCaption) const;

    bool Requested() const { return FRequested; }
    bool LoadedOnce() const { return FLoadedOnce; }
    bool LastDownloadFailed() const { return FLastDownloadFailed; }
    TEvent OnLoaded;
    TEvent OnClear;

private:
    bool ReadServerList();
    Platform::TDateTime Now() const;

    const std::string FFileName;
    const std::string FApiHost;
    const TServerListDownload FDownload;
    const std::function<Platform::TDateTime()> FNow;
    std::vector<std::unique_ptr<TGames>> FGames;
    bool FRequested = false;
    bool FLoadedOnce = false;
    bool FLastDownloadFailed = false;
    // A download's answer must not reach a manager that is gone.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
