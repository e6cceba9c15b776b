#include "uStatManager.h"

#include <cmath>

#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Text.h"
#include "QXMD5.h"
#include "uGlobalFunc.h"
#include "uNetWorkConfig.h"
#include "uQXLog.h"
#include "uSysInfo.h"

namespace {

std::string Md5Text(const std::string& Bytes) {
    TMD5Digest digest;
    MD5String(Bytes, digest);
    return MD5DigestToStr(digest);
}

int32_t ClampInt32(int64_t Value) {
    if (Value < INT32_MIN) return INT32_MIN;
    if (Value > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(Value);
}

// Whole days from one date to another: the date parts subtracted.
int32_t DaysBetween(Platform::TDateTime From, Platform::TDateTime To) {
    return ClampInt32(static_cast<int64_t>(std::floor(To) - std::floor(From)));
}

} // namespace

TStatMachineFacts GetStatMachineFacts() {
    TStatMachineFacts facts;
    facts.MachineString = GetMachineString();
    facts.AdapterList = GetMacAddressList();
    facts.NetBarCode = DetectNetBarSoftware();
    TSysInfo info;
    facts.CpuId = info.GetCpuId();
    facts.DiskSerial = info.GetDiskSerial();
    return facts;
}

std::string StatUrlEncode(const std::string& Text) {
    static const char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(Text.size() * 3);
    for (unsigned char c : Text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' ||
                          c == '.' || c == '_' || c == '@';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += Digits[c >> 4];
            out += Digits[c & 0x0F];
        }
    }
    return out;
}

int32_t LiveTimeMilestone(int32_t Last, int32_t Days) {
    int32_t milestone = -1;
    if (Last <= 2 && Days >= 3) milestone = 3;
    if (Last < 7 && Days > 6) milestone = 7;
    if (Last < 30 && Days >= 30) milestone = 30;
    if (Last < 90 && Days >= 90) milestone = 90;
    return milestone >= 0 && Days >= milestone ? milestone : -1;
}

TStatManager::TStatManager(TStatManagerSetup Setup) : FSetup(std::move(Setup)) {
    FNetBarCode = FSetup.Facts.NetBarCode;
    FAdapterList = FSetup.Facts.AdapterList;
    FMid = Md5Text(FSetup.Facts.MachineString);
    Load();
    FCpu = Platform::Trim(FSetup.Facts.CpuId);
    if (FCpu == NullCpuId) FCpu.clear();
    FHd = Platform::Trim(FSetup.Facts.DiskSerial);
}

TStatManager::~TStatManager() {
    *FAlive = false;
}

Platform::TDateTime TStatManager::Now() const {
    return FSetup.Now ? FSetup.Now() : Platform::Now();
}

template <class F> void TStatManager::Write(const char* Key, F&& Body) {
    if (!FIni) return;
    try {
        Body(*FIni);
    } catch (const std::exception& e) {
        WriteLog(std::string("TStatManager: cannot write ") + Key + ": " + e.what());
    }
}

void TStatManager::Load() {
    const Platform::TDateTime now = Now();
    try {
        FIni = std::make_unique<Platform::TIniFile>(FSetup.ConfigFile);
    } catch (const std::exception& e) {
        WriteLog(std::string("TStatManager: ") + FSetup.ConfigFile + " cannot be read: " + e.what());
    }
    auto readInt = [&](const char* Section, const char* Key, int64_t Default) {
        return FIni ? FIni->ReadInteger(Section, Key, Default) : Default;
    };
    auto readFloat = [&](const char* Section, const char* Key, double Default) {
        return FIni ? FIni->ReadFloat(Section, Key, Default) : Default;
    };
    auto readBool = [&](const char* Section, const char* Key) {
        return FIni ? FIni->ReadBool(Section, Key, false) : false;
    };
    auto readText = [&](const char* Section, const char* Key) {
        return FIni ? FIni->ReadString(Section, Key, "") : std::string();
    };

    (void)readFloat(StatSection, StatLastDateKey, 0);
    Write(StatLastDateKey,
          [&](Platform::TIniFile& Ini) { Ini.WriteFloat(StatSection, StatLastDateKey, now); });
    int64_t runs = readInt(StatSection, StatRunCountKey, 0);
    if (runs < 0) runs = 0;
    FRunCount = ClampInt32(runs + 1);
    Write(StatRunCountKey,
          [&](Platform::TIniFile& Ini) { Ini.WriteInteger(StatSection, StatRunCountKey, FRunCount); });

    FParentID = ClampInt32(readInt(StatParentSection, StatParentIDKey, StatDefaultParentID));
    FInstallMacs = readText(StatMacsSection, StatInstallMacsKey);
    if (FNetBarCode >= 0)
        FIsNetBar = 1;
    else if (CommaListsIntersect(FAdapterList, FInstallMacs))
        FIsNetBar = 0;
    else
        FIsNetBar = 2;
    FGUID = readText(StatGUIDSection, StatGUIDKey);
    FActive = readBool(StatSection, StatActiveKey);
    FDeepActive = readBool(StatSection, StatDeepActiveKey);
    FPlayCount = ClampInt32(readInt(StatSection, StatPlayCountKey, 0));
    FActiveTime = readFloat(StatSection, StatActiveTimeKey, now);
    FServerTime = readFloat(StatSection, StatServerTimeKey, now);
    FTimeGetSvrTime = readFloat(StatSection, StatTimeGetSvrTimeKey, 0);
    FNewInstallTime = TextToDateTime(readText(StatInstallSection, StatNewInstallTimeKey), now);
    FInstallType = ClampInt32(readInt(StatInstallSection, StatInstallTypeKey, 0));
    FLiveTimeSended = ClampInt32(readInt(StatSection, StatLiveTimeSendedKey, -1));
    FPlayLiveTimeSended = ClampInt32(readInt(StatSection, StatPlayLiveTimeSendedKey, -1));
}

// --- Events ------------------------------------------------------------------------

std::string TStatManager::EventUrl(int32_t T, int32_t ID, int32_t Sub, int64_t GameID) const {
    if (FSetup.LogHost.empty()) return {};
    const std::string mid = StatUrlEncode(FMid);
    const std::string gameid = StatUrlEncode(std::to_string(GameID));
    const std::string chl = StatUrlEncode(std::to_string(FParentID));
    std::string ex;
    switch (ID) {
    case seFlashGameStart:
        ex = Platform::Format("%s=%s", "gameid", gameid.c_str());
        break;
    case seStart:
    case seFirstRun:
        ex = Platform::Format("%s=%s&%s=%s", "mid", mid.c_str(), "chl", chl.c_str());
        break;
    case seMini:
        ex = Platform::Format("%s=%s", "mid", mid.c_str());
        break;
    case seWebGameStart:
        ex = Platform::Format("%s=%s&%s=%s", "mid", mid.c_str(), "gameid", gameid.c_str());
        break;
    case seWebGameEnd:
    case seGameDetached:
    case seFlashGameEnd:
        ex = Platform::Format("%s=%s&%s=%s&%s=%s", "mid", mid.c_str(), "gameid", gameid.c_str(), "chl",
                              chl.c_str());
        break;
    default:
        break;
    }
    const std::string sub = Sub == 0 ? std::string() : std::to_string(Sub);
    return FSetup.LogHost + StatEventPath +
           Platform::Format(StatEventQuery, T, ID, sub.c_str(), StatEventVersion, StatUrlEncode(ex).c_str(),
                            "");
}

void TStatManager::ReportEvent(int32_t T, int32_t ID, int32_t Sub, int64_t GameID) {
    const std::string url = EventUrl(T, ID, Sub, GameID);
    if (!url.empty() && FSetup.SendReport) FSetup.SendReport(url);
}

void TStatManager::ReportStart() {
    ReportEvent(StatEventKindCount, seStart, 0, 0);
}
void TStatManager::ReportMini() {
    ReportEvent(StatEventKindCount, seMini, 0, 0);
}
void TStatManager::ReportFirstRun() {
    ReportEvent(StatEventKindCount, seFirstRun, 0, 0);
}
void TStatManager::ReportFlashGameStart(int64_t GameID) {
    ReportEvent(StatEventKindCount, seFlashGameStart, 0, GameID);
}
void TStatManager::ReportGameDetached(int64_t GameID) {
    ReportEvent(StatEventKindCount, seGameDetached, 0, GameID);
}
void TStatManager::ReportPlaySeconds(int32_t Seconds, int64_t GameID) {
    ReportEvent(StatEventKindSeconds, seFlashGameEnd, Seconds, GameID);
}

// --- Install reports ---------------------------------------------------------------

std::string TStatManager::InstallContent(int32_t Type, int32_t LiveTime) const {
    const int32_t firstRun = IsFirstRun() ? 1 : 0;
    const std::string installTime = DateTimeToText(FActiveTime);
    const std::string newInstallTime = DateTimeToText(FNewInstallTime);
    const std::string values =
        std::to_string(StatClientVersion) + std::to_string(Type) + std::to_string(FParentID) +
        std::to_string(FInstallType) + std::to_string(FIsNetBar) + std::to_string(LiveTime) +
        std::to_string(firstRun) + FAdapterList + FGUID + FCpu + FHd + installTime + newInstallTime;
    // The digest is taken over the 8-bit text that travels.
    const std::string md5 = Md5Text(Platform::Utf8ToGbk(values + FSetup.InstallDigestSalt));
    return Platform::Format(StatInstallContent, StatClientVersion, Type, FParentID, FInstallType, FIsNetBar,
                            LiveTime, firstRun, FAdapterList.c_str(), FGUID.c_str(), FCpu.c_str(),
                            FHd.c_str(), installTime.c_str(), newInstallTime.c_str(), md5.c_str());
}

void TStatManager::ReportInstall(int32_t Type, int32_t LiveTime) {
    if (FSetup.InstallHost.empty() || !FSetup.SendReport) return;
    const std::string content = Platform::Utf8ToGbk(InstallContent(Type, LiveTime));
    const std::string cipher = EncryptStrDES(content, GetTextEncryptionIV(), GetTextEncryptionKey());
    FSetup.SendReport(FSetup.InstallHost + Platform::Format(StatInstallPath, cipher.c_str()));
}

void TStatManager::ReportLiveTime() {
    const int32_t days = DaysBetween(FNewInstallTime, Now());
    int32_t sent = -1;
    if (IsFirstRun())
        sent = days;
    else
        sent = LiveTimeMilestone(FLiveTimeSended, days);
    if (sent < 0 && !IsFirstRun()) return;
    ReportInstall(irLiveTime, sent);
    FLiveTimeSended = sent;
    Write(StatLiveTimeSendedKey,
          [&](Platform::TIniFile& Ini) { Ini.WriteInteger(StatSection, StatLiveTimeSendedKey, sent); });
}

void TStatManager::CountPlay() {
    ++FPlayCount;
    Write(StatPlayCountKey,
          [&](Platform::TIniFile& Ini) { Ini.WriteInteger(StatSection, StatPlayCountKey, FPlayCount); });
    if (!FActive) {
        FActiveTime = FServerTime;
        FActive = true;
        Write(StatActiveKey, [&](Platform::TIniFile& Ini) {
            Ini.WriteBool(StatSection, StatActiveKey, true);
            Ini.WriteFloat(StatSection, StatActiveTimeKey, FActiveTime);
        });
        ReportInstall(irActive, 0);
    }
    if (!FDeepActive && FPlayCount > DeepActivePlayCount) {
        FDeepActive = true;
        Write(StatDeepActiveKey,
              [&](Platform::TIniFile& Ini) { Ini.WriteBool(StatSection, StatDeepActiveKey, true); });
        ReportInstall(irDeepActive, 0);
    }
    const int32_t days = DaysBetween(FActiveTime, FServerTime);
    const int32_t sent = FPlayLiveTimeSended == -1 ? days : LiveTimeMilestone(FPlayLiveTimeSended, days);
    if (sent < 0) return;
    ReportInstall(irPlayLiveTime, sent);
    FPlayLiveTimeSended = sent;
    Write(StatPlayLiveTimeSendedKey,
          [&](Platform::TIniFile& Ini) { Ini.WriteInteger(StatSection, StatPlayLiveTimeSendedKey, sent); });
}

void TStatManager::OnGameStarted(int64_t GameID, bool FlashGame) {
    if (FlashGame) ReportFlashGameStart(GameID);
    CountPlay();
}

// --- The install host's date -------------------------------------------------------

void TStatManager::FetchServerTime() {
    const Platform::TDateTime now = Now();
    if (std::floor(FTimeGetSvrTime) == std::floor(now)) return;
    FServerTime = now;
    if (FSetup.InstallHost.empty() || !FSetup.Fetch) return;
    std::weak_ptr<bool> alive = FAlive;
    FSetup.Fetch(FSetup.InstallHost + StatServerTimePath, [this, alive](bool Ok, const std::string& Body) {
        const auto live = alive.lock();
        if (!live || !*live || !Ok) return;
        const Platform::TDateTime at = Now();
        FServerTime = TextToDateTime(Platform::Trim(Body), at);
        FTimeGetSvrTime = at;
        Write(StatServerTimeKey, [&](Platform::TIniFile& Ini) {
            Ini.WriteFloat(StatSection, StatServerTimeKey, FServerTime);
            Ini.WriteFloat(StatSection, StatTimeGetSvrTimeKey, FTimeGetSvrTime);
        });
    });
}
