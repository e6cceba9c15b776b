// The network sign-in: TUserManager logs the client in to the login servers
// over the own protocol (the remembered account, else a temporary one the
// server hands out), keeps the login alive from a thread of its own and logs
// out at exit. TUserLoginHistory keeps the accounts in "LoginSave.bin".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/Thread.h"
#include "uProtocolManager.h"
#include "uQXMultiNotifier.h"
#include "uServerHelper.h"

class TNetwork;
class TNetworkService;

enum TLoginState : uint8_t {
    lsNone = 0,
    lsLocalLoging = 1,
    lsLoging = 2,
    lsTmpLoging = 3,
    lsLocalLogined = 4,
    lsLogined = 5,
    lsTmpLogined = 6,
    lsLogouting = 7,
    lsLoginFailed = 8,
    lsTmpLoginFailed = 9,
};
std::string LoginStateName(uint8_t State);

constexpr const char* LoginHistoryFileName = "LoginSave.bin";
constexpr int32_t MinAccountID = 10; // ids of 9 and below are not accounts
constexpr size_t MaxUserNameLength = 30;
constexpr size_t MaxStoredPasswordLength = 80;
constexpr int32_t MaxHistoryAccounts = 1000;
constexpr int32_t MaxHistoryBlock = 8192;
constexpr uint32_t TempAccountLifetimeSeconds = 604800;
constexpr uint8_t ZoneFlagBit = 16;
// The keep-alive thread's intervals.
constexpr uint32_t KeepAliveStepMs = 45000;
constexpr uint32_t KeepAliveStepSlowNatMs = 240000;
constexpr uint32_t KeepAliveStepOfflineMs = 600000;
constexpr uint32_t AddressReportMs = 45000;
constexpr uint32_t KeepAliveTickMs = 1000;
constexpr uint32_t ManualLogoutWaitMs = 1500;
constexpr uint32_t ExitLogoutWaitMs = 500;
// How long the logout at exit waits for a keep-alive or login step to finish.
constexpr uint32_t ExitLockWaitMs = KeepAliveTries * KeepAliveTimeoutMs + 1000;
// Login results of the client's own.
constexpr int32_t LoginResultNotSent = -1;
constexpr int32_t LoginResultException = -2;
constexpr int32_t LoginResultUnreachable = 2;

struct TLoginAccount {
    int32_t UserID = 0;
    std::string UserName;
    bool Zone = false; // "MusicZoomOpen"
    bool Temporary = false;
    bool AutoLogin = false;
    bool RememberPassword = false;
    // The stored form: hex that DecodeCheckedHex turns into the password's MD5 text.
    std::string Password;
};

// What the notifiers hand out: a copy of the current user, taken under the
// user manager's lock. It only passes between threads of this process.
struct TCurrentLoginUser {
    int32_t UserID = 0;
    char UserName[MaxUserNameLength + 1] = {};
    bool Temporary = false;
    bool Zone = false;
    uint8_t State = lsNone;
    int32_t LoginResult = 0;
    uint32_t LoginKey = 0;
    uint32_t PublicIP = 0; // network order
    uint16_t PublicPort = 0;
    uint32_t KeepAliveValue1 = 0;
};

// The accounts of "LoginSave.bin" (an INI file).
class TUserLoginHistory {
public:
    // ServerTime: seconds since 2000-01-01; MacList: the machine's adapter list text.
    TUserLoginHistory(std::string FileName, std::function<uint32_t()> ServerTime,
                      std::function<std::string()> MacList);
    ~TUserLoginHistory();

    void AddLogin(const TLoginAccount& Account);
    bool FindByName(const std::string& Name, TLoginAccount& Found) const;
    bool FindByID(int32_t UserID, TLoginAccount& Found) const;
    void AddLogoutRecord(int32_t UserID);
    bool SaveToFile();

    TLoginAccount LastLogin() const;
    int32_t TempID() const;
    uint32_t RegStamp() const;
    void SetTempStamp(const std::string& Macs, bool NewID, int32_t ID);
    std::vector<TLoginAccount> Accounts() const;
    std::mutex& Lock() const { return FLock; }

    // "HisData": upper-case hex of the account block.
    static std::string EncodeHisData(const std::vector<TLoginAccount>& Accounts);
    static std::vector<TLoginAccount> DecodeHisData(const std::string& Hex);

private:
    void Load();
    std::string FFileName;
    std::function<uint32_t()> FServerTime;
    std::function<std::string()> FMacList;
    mutable std::mutex FLock;
    int32_t FTempID = 0;
    uint32_t FRegStamp = 0;
    std::string FMacs;
    TLoginAccount FLastLogin;
    std::vector<TLoginAccount> FAccounts;
};

// What the user manager asks of the client around it (the application
// object gives the network's; tests their own).
class IUserManagerHost {
public:
    virtual ~IUserManagerHost() = default;
    virtual uint8_t AppState() = 0; // 0 starting, 1 running, 3 exiting
    virtual bool NatCheckHasResult() = 0;
    virtual bool NetworkUsable() = 0; // the network service says connected
    virtual uint8_t NatType() = 0;
    virtual uint32_t LocalIP() = 0;
    virtual uint16_t LocalPort() = 0;
    virtual uint32_t ServerTime() = 0;
    virtual uint16_t Channel() = 0;
    virtual std::string MacList() = 0;
    virtual std::array<uint8_t, 6> PhysicalMac() = 0;
    virtual std::string MachineString() = 0;
    virtual void SendLogin(const TLoginRequest& Request, TLoginResponse& Response) = 0;
    virtual void SendLogout(int32_t UserID, uint32_t LoginKey, uint32_t Timeout) = 0;
    virtual void SendKeepAlive(int32_t UserID, uint8_t NatType, uint32_t LoginKey,
                               TKeepLiveResponse& Response) = 0;
    virtual void UpdateIPToIPServer() = 0;
    // A login answer gave the public address; it reaches the network before
    // anybody is told of the login.
    virtual void PublicAddressChanged(uint32_t IP, uint16_t Port) = 0;
};

// The host of the running client: the network, the protocol manager and the network service.
class TUserManagerNetworkHost : public IUserManagerHost {
public:
    TUserManagerNetworkHost(TNetwork* Network, TNetworkService* Service, std::function<uint8_t()> State,
                            std::function<uint32_t()> ServerTime);
    void SetNetwork(TNetwork* Network, TNetworkService* Service) {
        FNetwork = Network;
        FService = Service;
    }
    uint8_t AppState() override { return FState ? FState() : 0; }
    bool NatCheckHasResult() override;
    bool NetworkUsable() override;
    uint8_t NatType() override;
    uint32_t LocalIP() override;
    uint16_t LocalPort() override;
    uint32_t ServerTime() override { return FServerTime ? FServerTime() : 0; }
    uint16_t Channel() override { return 0; }
    std::string MacList() override;
    std::array<uint8_t, 6> PhysicalMac() override;
    std::string MachineString() override;
    void SendLogin(const TLoginRequest& Request, TLoginResponse& Response) override;
    void SendLogout(int32_t UserID, uint32_t LoginKey, uint32_t Timeout) override;
    void SendKeepAlive(int32_t UserID, uint8_t NatType, uint32_t LoginKey,
                       TKeepLiveResponse& Response) override;
    void UpdateIPToIPServer() override;
    void PublicAddressChanged(uint32_t IP, uint16_t Port) override;

private:
    TNetwork* Net() const { return FNetwork.load(); }
    std::atomic<TNetwork*> FNetwork;
    std::atomic<TNetworkService*> FService;
    std::function<uint8_t()> FState;
    std::function<uint32_t()> FServerTime;
};

// The keep-alive thread's timing on the tick count (wrap-safe): the next
// login step and the next address report, both first due KeepAliveStepMs
// after the start.
class TKeepAliveSchedule {
public:
    explicit TKeepAliveSchedule(uint32_t Start)
        : FNextStep(Start + KeepAliveStepMs), FNextReport(Start + AddressReportMs) {}
    // Whether the login step is due at Now; when it is, the next one is set
    // by the network's state at Now.
    bool TakeStep(uint32_t Now, bool Usable, uint8_t NatType);
    // Whether the address report is due at Now; only while the network is usable.
    bool TakeReport(uint32_t Now, bool Usable);
    // 45 s; 240 s for NAT types 0 and 4; 600 s while the network is not usable.
    static uint32_t StepInterval(bool Usable, uint8_t NatType);

private:
    uint32_t FNextStep;
    uint32_t FNextReport;
};

class TUserManager : public Platform::TComponent {
public:
    TUserManager(std::string HistoryFile, IUserManagerHost& Host);
    ~TUserManager() override;

    void AutoLocalLogin();
    TLoginAccount GetAutoLoginInfo();
    int32_t Login(const TLoginAccount& Account);
    int32_t TempLogin();
    void Logout(bool DoTempLogin, bool Manual);
    void LogoutAtExit();
    void LoginKeepAlive();
    // Starts the keep-alive thread when it does not run.
    void EnsureKeepAliveThread();
    // One pass of the keep-alive thread (it makes one every KeepAliveTickMs):
    // the login step and the address report when they are due at Now, only
    // while the application runs and the NAT check has a result.
    void KeepAlivePass(TKeepAliveSchedule& Schedule, uint32_t Now);
    // Ends the keep-alive and login threads and waits for them (before the
    // network they use goes); no new ones start after it.
    void StopThreads();
    // The network service's connectivity change (any thread).
    void NetworkStateChanged(Platform::TThread* Thread, void* Param, int32_t ParamSize);

    bool IsBusy() const;
    bool IsLoggedIn() const;
    uint8_t State() const;
    TCurrentLoginUser CurrentUser() const;
    int32_t UserID() const;
    uint32_t LoginKey() const;
    int32_t LastResult() const { return FLastResult.load(); }
    int32_t LoginCount() const { return FLoginCount.load(); }
    TUserLoginHistory& History();

    void RegisterStateNotify(Platform::TObject* Owner, int32_t Count, uint8_t Mode, TExecuteMethod Handler);
    void RegisterUserNotify(Platform::TObject* Owner, int32_t Count, uint8_t Mode, TExecuteMethod Handler);

private:
    void KeepAliveThread(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void LoginThread(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    int32_t DoLogin(const TLoginAccount& Account);
    void DoLogout(bool DoTempLogin, bool Manual);
    void SetLoginState(uint8_t Value);
    void AnnounceUser();
    TCurrentLoginUser SnapshotLocked() const;
    std::string AccountText(const TLoginAccount& A);

    std::string FHistoryFile;
    IUserManagerHost& FHost;
    std::unique_ptr<TUserLoginHistory> FHistory;
    std::unique_ptr<TQXMultiNotifier> FStateNotifier;
    std::unique_ptr<TQXMultiNotifier> FUserNotifier;
    // Held through every login, logout and keep-alive step: a second one
    // finds it taken and does nothing (the busy state).
    std::recursive_timed_mutex FOpLock;
    mutable std::mutex FDataLock; // the current user
    TLoginAccount FAccount;
    uint8_t FState = lsNone;
    TLoginResponse FLoginAnswer;
    TKeepLiveResponse FKeepAliveAnswer;
    std::atomic<int32_t> FAutoLocalLoginCount{0};
    std::atomic<int32_t> FLoginCount{0};
    std::atomic<int32_t> FLastResult{0};
    uint8_t FLastKind = 0;
    int32_t FAnnouncedID = 0;
    bool FNoTempFailureYet = true;
    std::atomic<bool> FKeepAliveRunning{false};
    std::atomic<bool> FStopping{false};
    TLoginAccount FPendingLogin; // for the one-shot login thread
    TThreadFence FThreads;
};
