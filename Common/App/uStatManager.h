// TStatManager: the client's usage counters in "config.ini" and its usage
// reports to the maker's servers: short event requests to the statistics
// (log) host, and install and activity reports, enciphered, to the install
// host. It also fetches the install host's date once a day; that date is the
// statistics' own and has nothing to do with the protocol time of the server
// table (TServerHelper).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "uAppSettings.h"
#include "Platform/Base/DateTime.h"

namespace Platform {
class TIniFile;
}

constexpr const char* StatConfigFileName = "config.ini";
// The client's version as the reports give it.
constexpr int32_t StatClientVersion = 1201;

// Sections and keys of "config.ini".
constexpr const char* StatSection = "Lodra";
constexpr const char* StatLastDateKey = "LastDate";
constexpr const char* StatRunCountKey = "RunCount";
constexpr const char* StatActiveKey = "Active";
constexpr const char* StatActiveTimeKey = "ActiveTime";
constexpr const char* StatDeepActiveKey = "DeepActive";
constexpr const char* StatPlayCountKey = "PlayCount";
constexpr const char* StatServerTimeKey = "ServerTime";
constexpr const char* StatTimeGetSvrTimeKey = "TimeGetSvrTime";
constexpr const char* StatLiveTimeSendedKey = "LiveTimeSended";
constexpr const char* StatPlayLiveTimeSendedKey = "PlayLiveTimeSended";
constexpr const char* StatParentSection = "Parent";
constexpr const char* StatParentIDKey = "ID";
constexpr const char* StatMacsSection = "Macs";
constexpr const char* StatInstallMacsKey = "InstallMacs";
constexpr const char* StatGUIDSection = "GUID";
constexpr const char* StatGUIDKey = "GUID";
// "install" and "Install" name one section: INI section names are case-insensitive.
constexpr const char* StatInstallSection = "install";
constexpr const char* StatNewInstallTimeKey = "NewInstallTime";
constexpr const char* StatInstallTypeKey = "InstallType";
constexpr int32_t StatDefaultParentID = 1003;

// Event ids and the request kinds they go with.
constexpr int32_t seFlashGameStart = 47;
constexpr int32_t seStart = 48;
constexpr int32_t seMini = 49;
constexpr int32_t seFirstRun = 50;
constexpr int32_t seWebGameStart = 51;
constexpr int32_t seWebGameEnd = 52;
constexpr int32_t seGameDetached = 53;
constexpr int32_t seFlashGameEnd = 54;
constexpr int32_t StatEventKindCount = 2;
constexpr int32_t StatEventKindSeconds = 5;

// Install report types.
constexpr int32_t irLiveTime = 1;
constexpr int32_t irActive = 2;
constexpr int32_t irPlayLiveTime = 5;
constexpr int32_t irDeepActive = 6;
// The deep-activity report goes once more games than this were started.
constexpr int32_t DeepActivePlayCount = 4;

// Addresses on the hosts (the hosts are settings: "http://host[:port]").
constexpr const char* StatEventPath = "/get/";
constexpr const char* StatEventQuery = "?t=%d&id=%d&sub=%s&v=%d&ex=%s&md5=%s";
constexpr int32_t StatEventVersion = 1;
constexpr const char* StatInstallPath = "/Instal2010.aspx?content=%s";
constexpr const char* StatServerTimePath = "/GetServerTime.aspx";
constexpr const char* StatInstallContent =
    "version=%d&type=%d&ParentID=%d&installType=%d&isNetBar=%d&LiveTime=%d&isFirstRun=%d&mac=%s&guid=%s&"
    "cpu=%s&hd=%s&InstallTime=%s&NewInstallTime=%s&md5=%s";
// The fixed 10-character text the install report's digest ends with; the
// install host knows it too. A setting; this is its default.
// DefaultInstallDigestSalt and the setting that replaces it are in uAppSettings.h.

// The facts about the machine that the reports carry.
struct TStatMachineFacts {
    std::string MachineString; // its MD5 is "mid"
    std::string AdapterList;   // "AA-BB-CC-DD-EE-FF, ..."
    int32_t NetBarCode = -1;   // internet-café software found; -1 none
    std::string CpuId;
    std::string DiskSerial;
};
// The facts of this machine (machine string, adapters, café software, CPU, disk).
TStatMachineFacts GetStatMachineFacts();

// What the statistics manager is made with.
struct TStatManagerSetup {
    std::string ConfigFile; // "config.ini" in the program folder
    std::string LogHost;
    std::string InstallHost;
    std::string InstallDigestSalt = DefaultInstallDigestSalt;
    TStatMachineFacts Facts;
    std::function<Platform::TDateTime()> Now; // empty: the local clock
    // A fire-and-forget GET; its answer is ignored. Empty: nothing is sent.
    std::function<void(const std::string& Url)> SendReport;
    // A GET into memory; Done later gets the outcome and the body.
    std::function<void(const std::string& Url, std::function<void(bool Ok, const std::string& Body)> Done)>
        Fetch;
};

// URL encoding of the event texts: letters, digits, ! $ ' ( ) * - . _ and @
// stay, a blank becomes "+", every other byte "%" and two lower-case hex digits.
std::string StatUrlEncode(const std::string& Text);
// The milestone (3, 7, 30 or 90 days) a live-time report is due for, after
// Last was reported and Days have passed; -1 when none is due.
int32_t LiveTimeMilestone(int32_t Last, int32_t Days);

// Main thread only.
class TStatManager {
public:
    // Computes the machine values, then reads "config.ini", counting this start.
    explicit TStatManager(TStatManagerSetup Setup);
    ~TStatManager();
    TStatManager(const TStatManager&) = delete;
    TStatManager& operator=(const TStatManager&) = delete;

    // The install host's date, at most once per local day.
    void FetchServerTime();
    void ReportStart();
    void ReportMini();
    void ReportFirstRun();
    void ReportFlashGameStart(int64_t GameID);
    void ReportGameDetached(int64_t GameID);
    void ReportPlaySeconds(int32_t Seconds, int64_t GameID);
    // "PlayCount" + 1, then the activity, deep-activity and play-live-time reports.
    void CountPlay();
    // What the game road reports at every game start: CountPlay, and event 47
    // when the game is a Flash game run by the host.
    void OnGameStarted(int64_t GameID, bool FlashGame);
    // The live-time report (first run, then the milestones).
    void ReportLiveTime();
    void ReportEvent(int32_t T, int32_t ID, int32_t Sub, int64_t GameID);
    void ReportInstall(int32_t Type, int32_t LiveTime);

    // The address ReportEvent requests (empty without a log host).
    std::string EventUrl(int32_t T, int32_t ID, int32_t Sub, int64_t GameID) const;
    // The plain content of an install report, before it is enciphered.
    std::string InstallContent(int32_t Type, int32_t LiveTime) const;

    bool IsFirstRun() const { return FRunCount == 1; }
    int32_t RunCount() const { return FRunCount; }
    int32_t PlayCount() const { return FPlayCount; }
    int32_t ParentID() const { return FParentID; }
    const std::string& MachineDigest() const { return FMid; }
    int32_t IsNetBar() const { return FIsNetBar; }
    // The install host's date as last received (now until one came).
    Platform::TDateTime StatServerTime() const { return FServerTime; }

private:
    Platform::TDateTime Now() const;
    void Load();
    // Writes one value; a file that cannot be written is logged and the run goes on.
    template <class F> void Write(const char* Key, F&& Body);

    TStatManagerSetup FSetup;
    std::unique_ptr<Platform::TIniFile> FIni;
    std::string FMid;
    std::string FAdapterList;
    int32_t FNetBarCode = -1;
    int32_t FIsNetBar = 2;
    std::string FCpu;
    std::string FHd;

    int32_t FRunCount = 0;
    int32_t FParentID = StatDefaultParentID;
    std::string FInstallMacs;
    std::string FGUID;
    bool FActive = false;
    bool FDeepActive = false;
    int32_t FPlayCount = 0;
    Platform::TDateTime FActiveTime = 0;
    Platform::TDateTime FServerTime = 0;
    Platform::TDateTime FTimeGetSvrTime = 0;
    Platform::TDateTime FNewInstallTime = 0;
    int32_t FInstallType = 0;
    int32_t FLiveTimeSended = -1;
    int32_t FPlayLiveTimeSended = -1;
    // A date answer must not reach a manager that is gone.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
