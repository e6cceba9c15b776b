#include "uUserManager.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "QXMD5.h"
#include "uGlobalFunc.h"
#include "uNetWorkConfig.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

namespace {

constexpr const char* SecTmp = "TmpLogin";
constexpr const char* SecLast = "LastLogin";
constexpr const char* SecHis = "LoginHis";
constexpr mode_t HistoryFileMode = 0600;
constexpr uint32_t KeepAliveSliceMs = 50;

const char* Bool(bool V) {
    return V ? "True" : "False";
}

std::string Read(const Platform::TIniContent& Ini, const char* Section, const char* Key) {
    const std::string* V = Ini.Find(Section, Key);
    return V ? Platform::Trim(*V) : std::string();
}
int64_t ReadInt(const Platform::TIniContent& Ini, const char* Section, const char* Key) {
    const std::string V = Read(Ini, Section, Key);
    char* End = nullptr;
    const long long N = std::strtoll(V.c_str(), &End, 10);
    return End && *End == '\0' && !V.empty() ? N : 0;
}
bool ReadBool(const Platform::TIniContent& Ini, const char* Section, const char* Key) {
    const std::string V = Read(Ini, Section, Key);
    return V == "1" || Platform::SameText(V, "True");
}

std::string SortedMacs(const std::string& List) {
    std::vector<std::string> Items;
    SplitString(List, ",", Items);
    for (std::string& I : Items)
        I = Platform::UpperCase(Platform::Trim(I));
    Items.erase(std::remove(Items.begin(), Items.end(), std::string()), Items.end());
    std::sort(Items.begin(), Items.end());
    std::string Out;
    for (const std::string& I : Items)
        Out += (Out.empty() ? "" : ",") + I;
    return Out;
}

std::string Cut(const std::string& S, size_t Max) {
    return S.size() > Max ? S.substr(0, Max) : S;
}

} // namespace

std::string LoginStateName(uint8_t State) {
    static const char* const Names[] = {"lsNone",         "lsLocalLoging",   "lsLoging",     "lsTmpLoging",
                                        "lsLocalLogined", "lsLogined",       "lsTmpLogined", "lsLogouting",
                                        "lsLoginFailed",  "lsTmpLoginFailed"};
    return State < 10 ? Names[State] : std::to_string(State);
}

// --- TUserLoginHistory ------------------------------------------------------------------

TUserLoginHistory::TUserLoginHistory(std::string FileName, std::function<uint32_t()> ServerTime,
                                     std::function<std::string()> MacList)
    : FFileName(std::move(FileName)), FServerTime(std::move(ServerTime)), FMacList(std::move(MacList)) {
    Load();
}

TUserLoginHistory::~TUserLoginHistory() {
    try {
        SaveToFile();
    } catch (const std::exception& E) {
        ReportException(E);
    }
}

std::string TUserLoginHistory::EncodeHisData(const std::vector<TLoginAccount>& Accounts) {
    std::vector<uint8_t> Block(MaxHistoryBlock);
    TCmdStream S;
    S.AttachWrite(Block.data(), MaxHistoryBlock);
    S.WriteDWord(0);
    uint32_t Count = 0;
    for (const TLoginAccount& A : Accounts) {
        uint8_t Item[512];
        TCmdStream I;
        I.AttachWrite(Item, sizeof Item);
        I.WriteDWord(static_cast<uint32_t>(A.UserID));
        I.WriteShortStr(Cut(A.UserName, MaxUserNameLength));
        I.WriteByte(A.AutoLogin ? 1 : 0);
        I.WriteShortStr(Cut(A.Password, MaxStoredPasswordLength));
        I.WriteByte(A.Zone ? 1 : 0);
        I.WriteByte(A.RememberPassword ? 1 : 0);
        if (S.Size + 2 + I.Size > MaxHistoryBlock) break;
        S.WriteWord(static_cast<uint16_t>(I.Size));
        S.WriteBytes(Item, I.Size);
        ++Count;
    }
    const int32_t End = S.Size;
    S.Position = 0;
    S.WriteDWord(Count, true);
    return StrToHex(std::string_view(reinterpret_cast<const char*>(Block.data()), static_cast<size_t>(End)));
}

std::vector<TLoginAccount> TUserLoginHistory::DecodeHisData(const std::string& Hex) {
    std::vector<TLoginAccount> Out;
    const std::string Bytes = HexToStr(Hex);
    TCmdStream S;
    S.AttachRead(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    const int32_t Count = std::clamp<int32_t>(static_cast<int32_t>(S.ReadDWord()), 0, MaxHistoryAccounts);
    for (int32_t N = 0; N < Count; ++N) {
        const uint16_t Len = S.ReadWord();
        if (Len == 0 || S.Position + Len > S.Size) break;
        TCmdStream I;
        I.AttachRead(Bytes.data() + S.Position, Len);
        S.Position += Len;
        TLoginAccount A;
        A.UserID = static_cast<int32_t>(I.ReadDWord());
        A.UserName = I.ReadShortStr();
        A.AutoLogin = I.ReadByte() == 1;
        A.Password = I.ReadShortStr();
        A.Zone = I.ReadByte() == 1;
        A.RememberPassword = I.ReadByte() == 1;
        if (A.UserID < MinAccountID) continue;
        Out.push_back(std::move(A));
    }
    return Out;
}

void TUserLoginHistory::Load() {
    WriteLog("加载UserLoginHistory");
    WriteLog("UserLoginHistory.Create " + FFileName);
    std::string Text;
    Platform::TIniContent Ini;
    if (Platform::ReadWholeFile(FFileName, Text)) Ini.Parse(Text);
    std::lock_guard<std::mutex> L(FLock);
    FRegStamp = static_cast<uint32_t>(ReadInt(Ini, SecTmp, "RegStamp"));
    FTempID = static_cast<int32_t>(ReadInt(Ini, SecTmp, "ID"));
    FMacs = Read(Ini, SecTmp, "Macs");
    FLastLogin.UserID = static_cast<int32_t>(ReadInt(Ini, SecLast, "ID"));
    FLastLogin.UserName = Cut(Read(Ini, SecLast, "UserName"), MaxUserNameLength);
    FLastLogin.AutoLogin = ReadBool(Ini, SecLast, "AutoLogin");
    FLastLogin.RememberPassword = ReadBool(Ini, SecLast, "RememberPassword");
    FLastLogin.Password = Cut(Read(Ini, SecLast, "Password"), MaxStoredPasswordLength);
    FLastLogin.Zone = ReadBool(Ini, SecLast, "MusicZoomOpen");
    FAccounts = DecodeHisData(Read(Ini, SecHis, "HisData"));
    const uint32_t Now = FServerTime ? FServerTime() : 0;
    const std::string Macs = FMacList ? FMacList() : std::string();
    const bool Old = FRegStamp == 0 || (Now >= FRegStamp && Now - FRegStamp >= TempAccountLifetimeSeconds);
    if (FTempID < MinAccountID || Old || SortedMacs(FMacs) != SortedMacs(Macs)) {
        FTempID = 0;
        FRegStamp = Now;
    }
    WriteLogFmt("临时帐号: ID %d", FTempID);
    WriteLogFmt("最后帐号: ID %d, %s, 自动 %s", FLastLogin.UserID, FLastLogin.UserName.c_str(),
                Bool(FLastLogin.AutoLogin));
    WriteLog("加载UserLoginHistory成功");
}

bool TUserLoginHistory::SaveToFile() {
    Platform::TIniContent Ini;
    {
        std::lock_guard<std::mutex> L(FLock);
        Ini.Set(SecTmp, "RegStamp", std::to_string(FRegStamp));
        Ini.Set(SecTmp, "ID", std::to_string(FTempID));
        Ini.Set(SecTmp, "Macs", FMacs);
        Ini.Set(SecLast, "ID", std::to_string(FLastLogin.UserID));
        Ini.Set(SecLast, "UserName", FLastLogin.UserName);
        Ini.Set(SecLast, "AutoLogin", Bool(FLastLogin.AutoLogin));
        Ini.Set(SecLast, "RememberPassword", Bool(FLastLogin.RememberPassword));
        Ini.Set(SecLast, "Password", FLastLogin.Password);
        Ini.Set(SecLast, "MusicZoomOpen", Bool(FLastLogin.Zone));
        Ini.Set(SecHis, "HisData", EncodeHisData(FAccounts));
    }
    // The stored password forms are in here: owner-only, and never half written.
    if (!Platform::WriteFileAtomic(FFileName, Ini.Text(), HistoryFileMode)) {
        WriteLog("保存UserLoginHistory失败 " + FFileName);
        return false;
    }
    WriteLog("保存UserLoginHistory成功");
    return true;
}

void TUserLoginHistory::AddLogin(const TLoginAccount& Account) {
    if (Account.UserID < MinAccountID) return;
    WriteLogFmt("写入登录记录 %d, %s", Account.UserID, Account.UserName.c_str());
    {
        std::lock_guard<std::mutex> L(FLock);
        if (Account.Temporary) {
            FTempID = Account.UserID;
        } else {
            TLoginAccount A = Account;
            if (A.AutoLogin) A.RememberPassword = true;
            FAccounts.erase(std::remove_if(FAccounts.begin(), FAccounts.end(),
                                           [&](const TLoginAccount& X) { return X.UserID == A.UserID; }),
                            FAccounts.end());
            FAccounts.insert(FAccounts.begin(), A);
            FLastLogin = A;
        }
    }
    SaveToFile();
}

bool TUserLoginHistory::FindByName(const std::string& Name, TLoginAccount& Found) const {
    const std::string N = Platform::Trim(Name);
    if (N.empty()) return false;
    std::lock_guard<std::mutex> L(FLock);
    for (const TLoginAccount& A : FAccounts)
        if (Platform::SameText(A.UserName, N)) {
            Found = A;
            return true;
        }
    return false;
}

bool TUserLoginHistory::FindByID(int32_t UserID, TLoginAccount& Found) const {
    std::lock_guard<std::mutex> L(FLock);
    for (const TLoginAccount& A : FAccounts)
        if (A.UserID == UserID) {
            Found = A;
            return true;
        }
    return false;
}

void TUserLoginHistory::AddLogoutRecord(int32_t UserID) {
    WriteLogFmt("写入登出记录 %d", UserID);
    SaveToFile();
}

TLoginAccount TUserLoginHistory::LastLogin() const {
    std::lock_guard<std::mutex> L(FLock);
    return FLastLogin;
}
int32_t TUserLoginHistory::TempID() const {
    std::lock_guard<std::mutex> L(FLock);
    return FTempID;
}
uint32_t TUserLoginHistory::RegStamp() const {
    std::lock_guard<std::mutex> L(FLock);
    return FRegStamp;
}
std::vector<TLoginAccount> TUserLoginHistory::Accounts() const {
    std::lock_guard<std::mutex> L(FLock);
    return FAccounts;
}

void TUserLoginHistory::SetTempStamp(const std::string& Macs, bool NewID, int32_t ID) {
    std::lock_guard<std::mutex> L(FLock);
    FMacs = Macs;
    if (NewID) FRegStamp = FServerTime ? FServerTime() : FRegStamp;
    FTempID = ID;
}

// --- TUserManagerNetworkHost ------------------------------------------------------------

TUserManagerNetworkHost::TUserManagerNetworkHost(TNetwork* Network, TNetworkService* Service,
                                                 std::function<uint8_t()> State,
                                                 std::function<uint32_t()> ServerTime)
    : FNetwork(Network), FService(Service), FState(std::move(State)), FServerTime(std::move(ServerTime)) {}

bool TUserManagerNetworkHost::NatCheckHasResult() {
    TNetworkService* S = FService.load();
    // Without a NAT prober's verdict the service's connectivity stands for it.
    return S && (S->NatCheckHasResult() || S->State() == NetworkStateConnected);
}
bool TUserManagerNetworkHost::NetworkUsable() {
    return Net() && Net()->Online();
}
uint8_t TUserManagerNetworkHost::NatType() {
    return Net() ? Net()->GetNatType() : 0;
}
uint32_t TUserManagerNetworkHost::LocalIP() {
    return Net() ? Net()->GetLocalIP() : 0;
}
uint16_t TUserManagerNetworkHost::LocalPort() {
    return Net() ? Net()->GetLocalPort() : 0;
}
std::string TUserManagerNetworkHost::MacList() {
    return GetMacAddressList();
}
std::array<uint8_t, 6> TUserManagerNetworkHost::PhysicalMac() {
    TMacAddress Mac{};
    GetPhysicalMac(Mac);
    return Mac;
}
std::string TUserManagerNetworkHost::MachineString() {
    return GetMachineString();
}
void TUserManagerNetworkHost::SendLogin(const TLoginRequest& Request, TLoginResponse& Response) {
    if (TProtocolManager* P = ProtocolManager()) P->SendLoginRequest(Request, Response);
}
void TUserManagerNetworkHost::SendLogout(int32_t UserID, uint32_t LoginKey, uint32_t Timeout) {
    TProtocolManager* P = ProtocolManager();
    if (!P || !Net()) return;
    uint16_t Result = 0;
    P->SendLogout(UserID, LoginKey, Net()->GetLocalIP(), Net()->GetLocalPort(), Net()->GetNatType(), Timeout,
                  Result);
}
void TUserManagerNetworkHost::SendKeepAlive(int32_t UserID, uint8_t NatType, uint32_t LoginKey,
                                            TKeepLiveResponse& Response) {
    if (TProtocolManager* P = ProtocolManager()) P->SendLoginKeepAlive(UserID, NatType, LoginKey, Response);
}
void TUserManagerNetworkHost::UpdateIPToIPServer() {
    if (TProtocolManager* P = ProtocolManager()) P->UpdateIPToIPServer(false);
}
void TUserManagerNetworkHost::PublicAddressChanged(uint32_t IP, uint16_t Port) {
    if (TNetwork* N = Net()) {
        N->SetPublicIP(IP);
        N->SetPublicPort(Port);
    }
    // An address report that came before the answer's port goes out now.
    if (TProtocolManager* P = ProtocolManager()) P->PublicAddressKnown();
}

// --- TUserManager -----------------------------------------------------------------------

TUserManager::TUserManager(std::string HistoryFile, IUserManagerHost& Host)
    : TComponent(nullptr), FHistoryFile(std::move(HistoryFile)), FHost(Host),
      FStateNotifier(std::make_unique<TQXMultiNotifier>(nullptr)),
      FUserNotifier(std::make_unique<TQXMultiNotifier>(nullptr)) {}

TUserManager::~TUserManager() {
    Destroying();
    StopThreads();
    FHistory.reset();
    FStateNotifier.reset();
    FUserNotifier.reset();
}

TUserLoginHistory& TUserManager::History() {
    std::lock_guard<std::mutex> L(FDataLock);
    if (!FHistory)
        FHistory = std::make_unique<TUserLoginHistory>(
            FHistoryFile, [this] { return FHost.ServerTime(); }, [this] { return FHost.MacList(); });
    return *FHistory;
}

void TUserManager::RegisterStateNotify(Platform::TObject* Owner, int32_t Count, uint8_t Mode,
                                       TExecuteMethod Handler) {
    FStateNotifier->RegisterNotify(Owner, -1, Handler, Mode, Count);
}
void TUserManager::RegisterUserNotify(Platform::TObject* Owner, int32_t Count, uint8_t Mode,
                                      TExecuteMethod Handler) {
    FUserNotifier->RegisterNotify(Owner, -1, Handler, Mode, Count);
}

bool TUserManager::IsBusy() const {
    const uint8_t S = State();
    return S == lsLocalLoging || S == lsLoging || S == lsTmpLoging || S == lsLogouting;
}
bool TUserManager::IsLoggedIn() const {
    const uint8_t S = State();
    return S == lsLogined || S == lsTmpLogined;
}
uint8_t TUserManager::State() const {
    std::lock_guard<std::mutex> L(FDataLock);
    return FState;
}
int32_t TUserManager::UserID() const {
    std::lock_guard<std::mutex> L(FDataLock);
    return FAccount.UserID;
}
uint32_t TUserManager::LoginKey() const {
    std::lock_guard<std::mutex> L(FDataLock);
    return FLoginAnswer.LoginKey;
}

TCurrentLoginUser TUserManager::SnapshotLocked() const {
    TCurrentLoginUser U;
    U.UserID = FAccount.UserID;
    std::strncpy(U.UserName, FAccount.UserName.c_str(), MaxUserNameLength);
    U.Temporary = FAccount.Temporary;
    U.Zone = FAccount.Zone;
    U.State = FState;
    U.LoginResult = FLoginAnswer.Result;
    U.LoginKey = FLoginAnswer.LoginKey;
    U.PublicIP = FLoginAnswer.PublicIP;
    U.PublicPort = FLoginAnswer.PublicPort;
    U.KeepAliveValue1 = FKeepAliveAnswer.Value1;
    return U;
}

TCurrentLoginUser TUserManager::CurrentUser() const {
    std::lock_guard<std::mutex> L(FDataLock);
    return SnapshotLocked();
}

std::string TUserManager::AccountText(const TLoginAccount& A) {
    std::string T = Platform::Format("ID %d, %s, 临时 %s, 自动 %s, 空间 %s", A.UserID, A.UserName.c_str(),
                                     Bool(A.Temporary), Bool(A.AutoLogin), Bool(A.Zone));
    if (FHost.AppState() == 1) T += Platform::Format(", 网络 %s", Bool(FHost.NatCheckHasResult()));
    return T;
}

void TUserManager::SetLoginState(uint8_t Value) {
    const uint8_t App = FHost.AppState();
    if (App == 2 || App == 3) return;
    TCurrentLoginUser Copy;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        if (FState == Value) return;
        WriteLogFmt("用户状态改变 %d, %s -> %s", FAccount.UserID, LoginStateName(FState).c_str(),
                    LoginStateName(Value).c_str());
        FState = Value;
        if (Value == lsTmpLoginFailed) FNoTempFailureYet = false;
        Copy = SnapshotLocked();
    }
    FStateNotifier->DoNotifier(-1, Copy);
}

void TUserManager::AnnounceUser() {
    const uint8_t App = FHost.AppState();
    if (App == 2 || App == 3) return;
    TCurrentLoginUser Copy;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        const int32_t ID = FAccount.Temporary || FAccount.UserID < MinAccountID ? 0 : FAccount.UserID;
        if (ID == FAnnouncedID) return;
        WriteLogFmt("用户ID改变 %d -> %d", FAnnouncedID, ID);
        FAnnouncedID = ID;
        Copy = SnapshotLocked();
    }
    FUserNotifier->DoNotifier(-1, Copy);
}

TLoginAccount TUserManager::GetAutoLoginInfo() {
    TUserLoginHistory& H = History();
    TLoginAccount A = H.LastLogin();
    if (A.AutoLogin && A.UserID >= MinAccountID) return A;
    TLoginAccount T;
    T.UserID = H.TempID();
    T.Temporary = true;
    return T;
}

void TUserManager::AutoLocalLogin() {
    WriteLog("AutoLocalLogin");
    if (FAutoLocalLoginCount.fetch_add(1) > 0)
        throw Platform::EAssertionFailed("每次启动只能GetAutoLoginInfo一次！！");
    const TLoginAccount A = GetAutoLoginInfo();
    if (A.Temporary || !A.AutoLogin || A.UserID < MinAccountID) return;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        FAccount = A;
        FState = lsNone;
    }
    SetLoginState(lsLocalLogined);
    AnnounceUser();
    if (FHost.NatCheckHasResult()) {
        if (TQXThreadMgr* Threads = ThreadMgr()) {
            Threads->RemoveTasks(this, true, MakeExecuteMethod<&TUserManager::LoginThread>(this));
            {
                std::lock_guard<std::mutex> L(FDataLock);
                FPendingLogin = A;
            }
            FThreads.Run(*Threads, this, MakeExecuteMethod<&TUserManager::LoginThread>(this));
        }
    }
}

void TUserManager::LoginThread(Platform::TThread*, void*, int32_t) {
    TLoginAccount A;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        A = FPendingLogin;
    }
    Login(A);
}

int32_t TUserManager::Login(const TLoginAccount& Account) {
    WriteLogFmt("用户登录 %s, 当前状态%d, %s", AccountText(Account).c_str(), State(),
                LoginStateName(State()).c_str());
    std::unique_lock<std::recursive_timed_mutex> Op(FOpLock, std::try_to_lock);
    if (!Op.owns_lock() || IsBusy()) return LoginResultNotSent;
    EnsureKeepAliveThread();
    try {
        return DoLogin(Account);
    } catch (const std::exception& E) {
        FLastResult = LoginResultException;
        SetLoginState(lsLoginFailed);
        ReportException(E);
        return LoginResultException;
    }
}

int32_t TUserManager::DoLogin(const TLoginAccount& Account) {
    if (IsLoggedIn()) {
        TLoginAccount Cur;
        {
            std::lock_guard<std::mutex> L(FDataLock);
            Cur = FAccount;
        }
        if (Cur.UserID == Account.UserID || (!Account.UserName.empty() && Cur.UserName == Account.UserName)) {
            WriteLog("重复的用户登录");
            return LoginResultNotSent;
        }
        DoLogout(false, true);
    } else if (State() == lsLocalLogined && !FHost.NatCheckHasResult()) {
        return LoginResultNotSent;
    }
    const bool Nat = FHost.NatCheckHasResult();
    TUserLoginHistory& H = History();
    TLoginAccount Cur;
    bool Known = false, SamePassword = false;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        FState = lsNone;
        FAccount = TLoginAccount{};
        FLoginAnswer = TLoginResponse{};
    }
    ++FLoginCount;
    TLoginRequest R;
    if (Account.Temporary) {
        Cur.UserID = H.TempID();
        Cur.Temporary = true;
        FLastKind = 3;
        R.LoginKind = LoginKindMachine;
        {
            std::lock_guard<std::mutex> L(FDataLock);
            FAccount = Cur;
        }
        if (!Nat) {
            FLastResult = LoginResultUnreachable;
            SetLoginState(lsTmpLoginFailed);
            return LoginResultNotSent;
        }
        SetLoginState(lsTmpLoging);
    } else {
        if (Account.UserID >= MinAccountID) {
            FLastKind = 2;
            R.LoginKind = LoginKindByID;
        } else if (!Account.UserName.empty()) {
            FLastKind = 1;
            R.LoginKind = LoginKindByName;
        } else {
            WriteLog("登录信息不完整，不能登录！！");
            return LoginResultNotSent;
        }
        TLoginAccount Found;
        Known = (!Account.UserName.empty() && H.FindByName(Account.UserName, Found)) ||
                (Account.UserID >= MinAccountID && H.FindByID(Account.UserID, Found));
        Cur = Known ? Found : Account;
        SamePassword = Known && Found.Password == Account.Password;
        Cur.Password = Account.Password;
        Cur.Temporary = false;
        Cur.AutoLogin = Account.AutoLogin;
        Cur.RememberPassword = Account.RememberPassword;
        {
            std::lock_guard<std::mutex> L(FDataLock);
            FAccount = Cur;
        }
        if (SamePassword) {
            if (!Nat) {
                SetLoginState(lsLocalLogined);
                AnnounceUser();
                return LoginResultNotSent;
            }
            SetLoginState(lsLocalLoging);
            AnnounceUser();
        } else {
            if (!Nat) {
                FLastResult = LoginResultUnreachable;
                SetLoginState(lsLoginFailed);
                return LoginResultNotSent;
            }
            SetLoginState(lsLoging);
        }
    }
    // The request: 2.104's layout; the password goes as its digest only.
    R.UserID = Cur.UserID;
    R.LocalIP = FHost.LocalIP();
    R.LocalPort = FHost.LocalPort();
    QXAssert(R.LocalPort != 0, "LocalPort = 0");
    R.NatType = FHost.NatType();
    R.Mac = FHost.PhysicalMac();
    const TMD5Digest Digest = MD5StrToDigest(DecodeCheckedHex(Cur.Password));
    std::copy(Digest.begin(), Digest.end(), R.PasswordDigest.begin());
    R.AccountName = Cur.UserName;
    const std::string Machine = FHost.MachineString();
    if (!Machine.empty()) {
        TMD5Digest M;
        MD5String(Machine, M);
        std::copy(M.begin(), M.end(), R.MachineDigest.begin());
    }
    R.Password = Cur.Password;
    R.Channel = FHost.Channel();
    WriteLogFmt("SendLoginRequest UserID %d", R.UserID);
    TLoginResponse Answer;
    FHost.SendLogin(R, Answer);
    WriteLogFmt("SendLoginRequest UserID %d, Reply %d", R.UserID, Answer.ReplyLength);
    if (Answer.ReplyLength <= 0) {
        FLastResult = LoginResultNoReply;
        if (Cur.Temporary)
            SetLoginState(lsTmpLoginFailed);
        else
            SetLoginState(!Known || !SamePassword ? lsLoginFailed : lsLocalLogined);
        return LoginResultNotSent;
    }
    FLastResult = Answer.Result;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        FLoginAnswer = Answer;
    }
    if (Answer.Result == 0) {
        Cur.UserID = Answer.UserID;
        Cur.UserName = Cut(Answer.UserName, MaxUserNameLength);
        Cur.Zone = (Answer.Flags & ZoneFlagBit) != 0;
        Cur.Temporary = Answer.Temporary == 1;
        if (Cur.Temporary) H.SetTempStamp(FHost.MacList(), Answer.UserID != R.UserID, Answer.UserID);
        {
            std::lock_guard<std::mutex> L(FDataLock);
            FAccount = Cur;
        }
        // Before the login is told to anyone: an address report (54) sent
        // on a NAT probe that came with the answer carries this id and port.
        FHost.PublicAddressChanged(Answer.PublicIP, Answer.PublicPort);
        H.AddLogin(Cur);
        SetLoginState(Cur.Temporary ? lsTmpLogined : lsLogined);
        AnnounceUser();
        return 0;
    }
    // A refused account forgets its stored password and its auto login.
    Cur.Password.clear();
    Cur.AutoLogin = false;
    Cur.RememberPassword = false;
    H.AddLogin(Cur);
    {
        std::lock_guard<std::mutex> L(FDataLock);
        FAccount.UserID = 0;
        FAccount.UserName.clear();
        FAccount.Password.clear();
    }
    SetLoginState(Cur.Temporary ? lsTmpLoginFailed : lsLoginFailed);
    AnnounceUser();
    return Answer.Result;
}

int32_t TUserManager::TempLogin() {
    if (IsBusy()) return LoginResultNotSent;
    TLoginAccount A;
    A.Temporary = true;
    return Login(A);
}

void TUserManager::Logout(bool DoTempLogin, bool Manual) {
    std::unique_lock<std::recursive_timed_mutex> Op(FOpLock, std::try_to_lock);
    if (!Op.owns_lock() || IsBusy()) return;
    DoLogout(DoTempLogin, Manual);
}

void TUserManager::DoLogout(bool DoTempLogin, bool Manual) {
    if (DoTempLogin && State() == lsTmpLogined)
        throw Platform::EAssertionFailed("临时登录时,无需退出再临时登录");
    TLoginAccount Cur;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        Cur = FAccount;
    }
    WriteLogFmt("UserManager.Logout %s, ADoTempLogin %s AManual %s", AccountText(Cur).c_str(),
                Bool(DoTempLogin), Bool(Manual));
    SetLoginState(lsLogouting);
    int32_t ID;
    uint32_t Key;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        ID = FAccount.UserID;
        Key = FLoginAnswer.LoginKey;
    }
    FHost.SendLogout(ID, Key, Manual ? ManualLogoutWaitMs : ExitLogoutWaitMs);
    if (Manual) History().AddLogoutRecord(ID);
    {
        std::lock_guard<std::mutex> L(FDataLock);
        FLoginAnswer.LoginKey = 0;
        FAccount = TLoginAccount{};
        FAccount.Temporary = true;
    }
    SetLoginState(lsNone);
    AnnounceUser();
    if (DoTempLogin) {
        TLoginAccount T;
        T.Temporary = true;
        DoLogin(T);
    }
}

void TUserManager::LogoutAtExit() {
    const uint8_t App = FHost.AppState();
    if (App != 3) throw Platform::Exception("只能在退出时自动登出");
    // A keep-alive in flight holds the lock for its few seconds: the logout
    // waits for it rather than being lost.
    std::unique_lock<std::recursive_timed_mutex> Op(FOpLock, std::chrono::milliseconds(ExitLockWaitMs));
    if (!Op.owns_lock() || !IsLoggedIn()) return;
    // The state changes are not told at exit; the logout itself goes out.
    int32_t ID;
    uint32_t Key;
    {
        std::lock_guard<std::mutex> L(FDataLock);
        ID = FAccount.UserID;
        Key = FLoginAnswer.LoginKey;
        FState = lsLogouting;
    }
    WriteLogFmt("UserManager.Logout ID %d, ADoTempLogin False AManual False", ID);
    FHost.SendLogout(ID, Key, ExitLogoutWaitMs);
    std::lock_guard<std::mutex> L(FDataLock);
    FLoginAnswer.LoginKey = 0;
    FAccount = TLoginAccount{};
    FAccount.Temporary = true;
    FState = lsNone;
}

void TUserManager::LoginKeepAlive() {
    WriteLog("LoginKeepAlive");
    if (FAutoLocalLoginCount.load() == 0) {
        try {
            AutoLocalLogin();
        } catch (const std::exception& E) {
            ReportException(E);
        }
    }
    switch (State()) {
    case lsNone:
    case lsLoginFailed:
    case lsTmpLoginFailed:
        TempLogin();
        break;
    case lsLocalLogined: {
        TLoginAccount A;
        {
            std::lock_guard<std::mutex> L(FDataLock);
            A = FAccount;
        }
        Login(A);
        break;
    }
    case lsLogined:
    case lsTmpLogined: {
        std::unique_lock<std::recursive_timed_mutex> Op(FOpLock, std::try_to_lock);
        if (!Op.owns_lock() || !IsLoggedIn() || !FHost.NatCheckHasResult()) break;
        int32_t ID;
        uint32_t Key;
        {
            std::lock_guard<std::mutex> L(FDataLock);
            ID = FAccount.UserID;
            Key = FLoginAnswer.LoginKey;
        }
        const uint8_t Nat = FHost.NatType();
        WriteLogFmt("SendLoginKeepAlive, UserID %d, NATType %d", ID, Nat);
        TKeepLiveResponse Answer;
        FHost.SendKeepAlive(ID, Nat, Key, Answer);
        if (Answer.Value1 > 0) {
            std::lock_guard<std::mutex> L(FDataLock);
            FKeepAliveAnswer = Answer;
        }
        break;
    }
    case lsLocalLoging:
    case lsLoging:
    case lsTmpLoging:
    case lsLogouting:
        break;
    default:
        WriteLog("LoginKeepAlive: 未知的用户状态");
    }
}

void TUserManager::NetworkStateChanged(Platform::TThread*, void*, int32_t) {
    try {
        LoginKeepAlive();
    } catch (const std::exception& E) {
        ReportException(E);
    }
    EnsureKeepAliveThread();
}

void TUserManager::EnsureKeepAliveThread() {
    if (FStopping.load()) return;
    bool Expected = false;
    if (!FKeepAliveRunning.compare_exchange_strong(Expected, true)) return;
    TQXThreadMgr* Threads = ThreadMgr();
    if (!Threads || !FThreads.Run(*Threads, this, MakeExecuteMethod<&TUserManager::KeepAliveThread>(this)))
        FKeepAliveRunning = false;
}

void TUserManager::StopThreads() {
    FStopping = true;
    if (TQXThreadMgr* Threads = ThreadMgr()) Threads->RemoveTasks(this, true);
    FThreads.Close(NetworkThreadsStopMs, "TUserManager");
}

uint32_t TKeepAliveSchedule::StepInterval(bool Usable, uint8_t NatType) {
    if (!Usable) return KeepAliveStepOfflineMs;
    return NatType == ntWA || NatType == ntWB ? KeepAliveStepSlowNatMs : KeepAliveStepMs;
}

bool TKeepAliveSchedule::TakeStep(uint32_t Now, bool Usable, uint8_t NatType) {
    if (!Platform::TickReached(Now, FNextStep)) return false;
    FNextStep = Now + StepInterval(Usable, NatType);
    return true;
}

bool TKeepAliveSchedule::TakeReport(uint32_t Now, bool Usable) {
    if (!Usable || !Platform::TickReached(Now, FNextReport)) return false;
    FNextReport = Now + AddressReportMs;
    return true;
}

void TUserManager::KeepAlivePass(TKeepAliveSchedule& Schedule, uint32_t Now) {
    if (FHost.AppState() != 1 || !FHost.NatCheckHasResult()) return;
    const bool Usable = FHost.NetworkUsable();
    if (Schedule.TakeStep(Now, Usable, FHost.NatType())) LoginKeepAlive();
    if (Schedule.TakeReport(Now, Usable)) FHost.UpdateIPToIPServer();
}

void TUserManager::KeepAliveThread(Platform::TThread* Thread, void*, int32_t) {
    WriteLog("LoginKeepAlive_NewThread start");
    const uint32_t Start = Platform::GetTickCount();
    TKeepAliveSchedule Schedule(Start);
    uint32_t LastPass = Start;
    while (!(Thread && Thread->Terminated()) && !FStopping.load()) {
        // Short slices keep the thread quick to end; the passes go by the tick count.
        Platform::Sleep(KeepAliveSliceMs);
        const uint32_t Now = Platform::GetTickCount();
        if (Platform::TickElapsed(LastPass, Now) < KeepAliveTickMs) continue;
        LastPass = Now;
        try {
            KeepAlivePass(Schedule, Now);
        } catch (const std::exception& E) {
            ReportException(E);
        }
    }
    FKeepAliveRunning = false;
    WriteLog("LoginKeepAlive_NewThread end");
}
