#include "ClientStack.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "FtpManager.h"
#include "FtpMessages.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXMD5.h"
#include "uGlobalFunc.h"
#include "uNetWorkConfig.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uProtocolManager.h"
#include "uQXExceptionLog.h"
#include "uShareLibrary.h"
#include "uSystemProxy.h"
#include "uTransmitProxy.h"

namespace fs = std::filesystem;

namespace {

// How long a share waits for the library's digests, and then for the hash
// servers' answers to its report; how often the report is made again while
// it is not answered.
constexpr uint32_t ShareDigestWaitMs = 120000;
constexpr uint32_t ShareReportWaitMs = 60000;
constexpr uint32_t ShareReportRetryMs = 2000;
// How long the typed account keeps trying to sign in while the sign-in is
// busy with another login (a temporary one the service's news set off).
constexpr uint32_t AccountLoginWaitMs = 60000;
constexpr uint32_t AccountLoginSliceMs = 100;

// Texts travel as one token: blanks would split them.
std::string Token(const std::string& Text) {
    if (Text.empty()) return "-";
    std::string out = Text;
    std::replace(out.begin(), out.end(), ' ', '?');
    return out;
}

std::string Endpoint(uint32_t IP, uint16_t Port) {
    return IPToStr(IP) + ":" + std::to_string(Port);
}

// The stored form of a typed password, as the sign-in keeps it: the
// password's MD5 text in checked hexadecimal.
std::string StoredPassword(const std::string& Password) {
    if (Password.empty()) return "";
    TMD5Digest digest;
    MD5String(Password, digest);
    return EncodeCheckedHex(MD5DigestToStr(digest));
}

bool LoggedInState(uint8_t State) {
    return State == lsLogined || State == lsTmpLogined;
}

} // namespace

// --- TNodeSignInHost ---------------------------------------------------------------

void TNodeSignInHost::SendKeepAlive(int32_t UserID, uint8_t NatType, uint32_t LoginKey,
                                    TKeepLiveResponse& Response) {
    TUserManagerNetworkHost::SendKeepAlive(UserID, NatType, LoginKey, Response);
    const int count = ++FCount;
    if (OnKeepAlive) OnKeepAlive(Response.ReplyLength > 0, count);
}

// --- TClientStack ------------------------------------------------------------------

TClientStack::TClientStack(TClientStackOptions Options, TEventSink Emit)
    : FOptions(std::move(Options)), FEmit(std::move(Emit)) {}

TClientStack::~TClientStack() {
    FAppState = AppStateExiting;
    FThreads.Close(NetworkThreadsStopMs, "TClientStack");
    if (FUserManager) FUserManager->StopThreads();
    UnregisterFromAllNotifiers(this);
    delete FShareLibrary.exchange(nullptr);
    FRelayEngine = nullptr;
    if (FNetwork) FNetwork->OnGetRelayRecord = nullptr;
    FTransmitProxy.reset();
    delete FNetworkService;
    FNetworkService = nullptr;
    if (ProtocolManager() == FProtocolManager.get()) SetProtocolManager(nullptr);
    FProtocolManager.reset();
    delete FUserManager;
    FUserManager = nullptr;
    FSignInHost.reset();
}

TLoginAccount TClientStack::TypedAccount() const {
    TLoginAccount account;
    account.UserID = FOptions.User;
    account.UserName = FOptions.AccountName;
    account.Password = StoredPassword(FOptions.AccountPassword);
    account.AutoLogin = true;
    account.RememberPassword = true;
    return account;
}

void TClientStack::CreateUserManager() {
    const auto serverTime = [this]() -> uint32_t {
        if (FHelper)
            if (const uint32_t t = FHelper->GetServerTime()) return t;
        return ShareRules::LocalSecondsSince2000();
    };
    FSignInHost = std::make_unique<TNodeSignInHost>(
        nullptr, nullptr, [this] { return FAppState.load(); }, serverTime);
    FSignInHost->OnKeepAlive = [this](bool Ok, int Count) {
        FEmit("keepalive ok=" + std::string(Ok ? "1" : "0") + " n=" + std::to_string(Count));
    };
    // A client that remembers its account with auto login: the sign-in
    // restores it at start and logs it in once the servers are reached.
    if (FOptions.User >= MinAccountID) {
        TUserLoginHistory history(FOptions.HistoryFile, serverTime,
                                  [this] { return FSignInHost->MacList(); });
        history.AddLogin(TypedAccount());
    }
    FUserManager = new TUserManager(FOptions.HistoryFile, *FSignInHost);
    // In the thread that changes the state: the result and the state belong together then.
    FUserManager->RegisterStateNotify(this, -1, NotifyModeDirect,
                                      MakeExecuteMethod<&TClientStack::LoginStateChanged>(this));
    FUserManager->AutoLocalLogin();
}

int32_t TClientStack::UserID() const {
    return FUserManager ? FUserManager->UserID() : 0;
}

void TClientStack::CreateNetworkStack(TNetwork* Network, TServerHelper* Helper) {
    FNetwork = Network;
    FHelper = Helper;
    FProtocolManager = std::make_unique<TProtocolManager>(Network, Helper);
    FProtocolManager->IsApplicationRunning = [this] { return FAppState.load() == AppStateRunning; };
    SetProtocolManager(FProtocolManager.get());

    FTransmitProxy = std::make_unique<TTransmitProxy>(
        std::make_unique<TNetworkTransmitProxyHost>(Network, Helper, FProtocolManager.get(), [this] {
            return FUserManager ? FUserManager->LoginKey() : 0;
        }));
    // Connect requests that reach this node through its relay are answered
    // like those that come straight.
    FTransmitProxy->OnRelayData = [this](TTransmitProxy*, const uint8_t* Data, uint16_t SourcePort,
                                         uint32_t SourceIP, int32_t Length) {
        if (TFtpManager* engine = FRelayEngine.load()) engine->AnswerRelayData(Data, SourcePort, SourceIP, Length);
    };
    FTransmitProxy->OnRelayChanged = [this](TTransmitProxy*, const TRelayRecord& Record) {
        RelayChanged(Record);
    };
    TTransmitProxy* proxy = FTransmitProxy.get();
    Network->OnGetRelayRecord = [proxy](uint32_t& UserID, uint32_t& IP, uint16_t& Port) {
        const TRelayRecord relay = proxy->Relay();
        UserID = relay.UserID;
        IP = relay.IP;
        Port = relay.Port;
    };

    FNetworkService = new TNetworkService(nullptr);
    FNetworkService->SetNetwork(Network);
    FNetworkService->SetServerHelper(Helper);
    FNetworkService->StartTransmitProxy = [this] {
        if (FTransmitProxy) FTransmitProxy->Start();
    };
    FNetworkService->OnConnectDone = [this](int Result, const TConnectReport& Report) {
        ConnectDone(Result, Report);
    };
    FSignInHost->SetNetwork(Network, FNetworkService);
    FNetworkService->RegisterStateNotify(FUserManager, -1, -1, NotifyModeDefault,
                                         MakeExecuteMethod<&TUserManager::NetworkStateChanged>(FUserManager));
    FNetworkService->RegisterStateNotify(this, NetworkStateEvent, -1, NotifyModeDirect,
                                         MakeExecuteMethod<&TClientStack::ServiceStateChanged>(this));
    if (FOptions.ProxyFromEnvironment) ApplySystemProxy();
    FNetworkService->Start();
}

void TClientStack::ApplySystemProxy() {
    // As the application object: the session's proxy to the network, its
    // mode to the service's connectivity set-up, before the service starts.
    const uint8_t mode = UseSystemProxy(*FNetwork, *FNetworkService);
    const TProxySettings proxy = FNetwork->ProxySettings();
    FEmit("proxy mode=" + std::to_string(mode) + " kind=" + std::to_string(proxy.Kind) +
          " host=" + Token(proxy.Host) + " port=" + std::to_string(proxy.Port));
}

void TClientStack::WireEngine(TFtpManager* Engine) {
    // A local copy counts only while it is the file the share library
    // recorded: there now, with the recorded last-write time.
    Engine->OnLocateFile = [this](TFtpManager*, const TMD5Digest& Digest, std::string& FileName,
                                  int64_t& FileSize, int32_t& TimeLength) {
        FileName.clear();
        FileSize = 0;
        TimeLength = 0;
        if (TShareLibrary* library = FShareLibrary.load()) library->LocateCurrentCopy(Digest, FileName, FileSize, TimeLength);
    };
    Engine->OnSendByProxy = [this](TDownFile*, int32_t UserID, uint32_t ProxyIP, uint16_t ProxyPort,
                                   const void* Buffer, int32_t BufferLength, bool& Sended) {
        Sended =
            FTransmitProxy && FTransmitProxy->SendByProxy(ProxyIP, ProxyPort, UserID, Buffer, BufferLength);
    };
    FRelayEngine = Engine;
}

void TClientStack::CreateShareLibrary(TQXDatabase* Database, TFtpManager* Engine) {
    auto* library = new TShareLibrary(FNetwork, FHelper, Database);
    if (Engine)
        library->OnDeleteFile = [Engine](const std::string& Path) { Engine->DeleteFileOrRemember(Path); };
    FShareLibrary = library;
}

void TClientStack::Ready() {
    FLastNat = FNetwork ? FNetwork->GetNatType() : 0;
    FEmit("nat type=" + std::to_string(FLastNat));
}

// --- Events ----------------------------------------------------------------------

std::string TClientStack::StyleName() {
    if (!FHelper) return ConnectStyleName(csNULL);
    return ConnectStyleName(FHelper->StyleOfSID(FHelper->CurrentAckServer().SID()));
}

void TClientStack::ConnectDone(int Result, const TConnectReport& Report) {
    FEmit("connect result=" + std::to_string(Result) + " style=" + StyleName() +
          " summary=" + Token(Report.Summary));
}

void TClientStack::ServiceStateChanged(Platform::TThread*, void*, int32_t) {
    const uint8_t state = FNetworkService ? FNetworkService->State() : NetworkStateUnknown;
    FEmit("state value=" + std::to_string(state));
    if (state != NetworkStateConnected || FOptions.AccountName.empty() || FOptions.User >= MinAccountID)
        return;
    bool expected = false;
    if (FAccountLoginStarted.compare_exchange_strong(expected, true)) {
        if (TQXThreadMgr* threads = ThreadMgr())
            FThreads.Run(*threads, this, MakeExecuteMethod<&TClientStack::AccountLoginThread>(this));
    }
}

void TClientStack::LoginStateChanged(Platform::TThread*, void* Param, int32_t ParamSize) {
    if (!Param || ParamSize != static_cast<int32_t>(sizeof(TCurrentLoginUser))) return;
    TCurrentLoginUser user;
    std::memcpy(&user, Param, sizeof user);
    const uint8_t before = FLastLoginState.exchange(user.State);
    // The end of a sign-in attempt: signed in, refused or unanswered; a
    // remembered account that got no answer goes back to its local state.
    const bool ended = LoggedInState(user.State) || user.State == lsLoginFailed ||
                       user.State == lsTmpLoginFailed ||
                       (user.State == lsLocalLogined && before == lsLocalLoging);
    if (!ended) return;
    // The application object's part: the connection manager's user id.
    if (LoggedInState(user.State) && FHelper) FHelper->SetUserID(user.UserID);
    FEmit("login result=" + std::to_string(FUserManager ? FUserManager->LastResult() : 0) +
          " user=" + std::to_string(user.UserID) + " public=" + Endpoint(user.PublicIP, user.PublicPort));
}

void TClientStack::RelayChanged(const TRelayRecord& Record) {
    std::lock_guard<std::mutex> guard(FRelayLock);
    FRelayShown = FRelayEverShown = true;
    FEmit("relay ip=" + IPToStr(Record.IP) + " port=" + std::to_string(Record.Port) +
          " user=" + std::to_string(Record.UserID));
}

void TClientStack::AccountLoginThread(Platform::TThread* Thread, void*, int32_t) {
    const TLoginAccount account = TypedAccount();
    const uint32_t start = Platform::GetTickCount();
    while (!(Thread && Thread->Terminated()) && FAppState.load() == AppStateRunning &&
           Platform::TickElapsed(start, Platform::GetTickCount()) < AccountLoginWaitMs) {
        const TCurrentLoginUser user = FUserManager->CurrentUser();
        if (LoggedInState(user.State) && !user.Temporary &&
            Platform::SameText(user.UserName, FOptions.AccountName))
            return;
        if (!FUserManager->IsBusy() && FUserManager->Login(account) != LoginResultNotSent) return;
        Platform::Sleep(AccountLoginSliceMs);
    }
}

void TClientStack::SignInStep() {
    if (TQXThreadMgr* threads = ThreadMgr())
        FThreads.Run(*threads, this, MakeExecuteMethod<&TClientStack::SignInStepThread>(this));
}

void TClientStack::SignInStepThread(Platform::TThread*, void*, int32_t) {
    try {
        if (FUserManager) FUserManager->LoginKeepAlive();
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

// --- State ---------------------------------------------------------------------

std::string TClientStack::StatusLine() {
    std::string relay = "-";
    if (FTransmitProxy) {
        const TRelayRecord r = FTransmitProxy->Relay();
        if (r.Registered) relay = Endpoint(r.IP, r.Port);
    }
    const uint8_t state = FUserManager ? FUserManager->State() : static_cast<uint8_t>(lsNone);
    return "status user=" + std::to_string(UserID()) +
           " nat=" + std::to_string(FNetwork ? FNetwork->GetNatType() : 0) +
           " public=" + (FNetwork ? Endpoint(FNetwork->GetPublicIP(), FNetwork->GetPublicPort()) : "-") +
           " style=" + StyleName() + " online=" + (FNetwork && FNetwork->Online() ? "1" : "0") +
           " relay=" + relay + " login=" + std::to_string(state);
}

int TClientStack::RelayPeers() {
    return FTransmitProxy ? static_cast<int>(FTransmitProxy->Peers().size()) : 0;
}

void TClientStack::BeginExit() {
    if (FTransmitProxy) {
        try {
            FTransmitProxy->Stop();
        } catch (const std::exception& e) {
            ReportException(e);
        }
        FTransmitProxy->NotifyPeersLogout();
    }
    FAppState = AppStateExiting;
    if (FUserManager) {
        try {
            FUserManager->LogoutAtExit();
        } catch (const std::exception& e) {
            ReportException(e);
        }
    }
}

// --- The main thread's part ------------------------------------------------------

void TClientStack::Poll() {
    if (FNetwork) {
        const uint8_t nat = FNetwork->GetNatType();
        if (nat != FLastNat) {
            FLastNat = nat;
            FEmit("nat type=" + std::to_string(nat));
        }
    }
    PollRelay();
    PollShares();
}

void TClientStack::PollRelay() {
    if (!FTransmitProxy) return;
    const TRelayRecord r = FTransmitProxy->Relay();
    std::lock_guard<std::mutex> guard(FRelayLock);
    // A registration counts as lost once its keep-alive went unanswered and
    // the repeat went out (or the relay said it goes); a repeat answered
    // registers it again without a new report.
    if (FRelayShown && !r.Registered && r.Attempts >= 1) {
        FRelayShown = false;
        FEmit("relay-lost");
    } else if (!FRelayShown && FRelayEverShown && r.Registered) {
        FRelayShown = true;
        FEmit("relay ip=" + IPToStr(r.IP) + " port=" + std::to_string(r.Port) +
              " user=" + std::to_string(r.UserID));
    }
}

void TClientStack::Share(const std::string& Folder) {
    TShareLibrary* library = FShareLibrary.load();
    if (!library) throw std::runtime_error("no share library");
    TShareJob job;
    job.Start = Platform::GetTickCount();
    std::vector<int32_t> folders;
    for (const auto& entry : fs::recursive_directory_iterator(Folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        const auto size = static_cast<int64_t>(entry.file_size());
        // The library takes files of its filter on local disks; the digest
        // queue leaves out empty files and those of 100 MiB and more.
        const int32_t id = size > 0 && size < MaxHashFileSize ? library->AddShareFile(path) : 0;
        if (id == 0) {
            FEmit("share-refused path=" + Token(path) + " size=" + std::to_string(size));
            continue;
        }
        job.Items.push_back({id, path, size, false});
    }
    // A file the library took waits for the next pass (five minutes) for
    // its digest; the node has its folders scanned now instead.
    for (const TShareLibrary::TFileView& f : library->Files())
        for (const TShareJob::TItem& item : job.Items)
            if (item.ID == f.ID && std::find(folders.begin(), folders.end(), f.FolderID) == folders.end())
                folders.push_back(f.FolderID);
    for (int32_t id : folders)
        library->RescanFolder(id);
    FShareJobs.push_back(std::move(job));
    PollShares();
}

void TClientStack::PollShares() {
    TShareLibrary* library = FShareLibrary.load();
    if (!library || FShareJobs.empty()) return;
    const uint32_t now = Platform::GetTickCount();
    const std::vector<TShareLibrary::TFileView> files = library->Files();
    const auto viewOf = [&](int32_t ID) -> const TShareLibrary::TFileView* {
        for (const auto& f : files)
            if (f.ID == ID) return &f;
        return nullptr;
    };
    bool reportWanted = false;
    for (auto it = FShareJobs.begin(); it != FShareJobs.end();) {
        TShareJob& job = *it;
        if (!job.DigestsDone) {
            int known = 0;
            for (TShareJob::TItem& item : job.Items) {
                const TShareLibrary::TFileView* f = viewOf(item.ID);
                if (!item.Told && f && !MD5DigestIsEmpty(f->Hash) && f->HashState >= hsHashed) {
                    item.Told = true;
                    FEmit("shared digest=" + MD5DigestToStr(f->Hash) + " size=" + std::to_string(item.Size) +
                          " path=" + Token(item.Path));
                }
                known += item.Told ? 1 : 0;
            }
            const int missing = static_cast<int>(job.Items.size()) - known;
            if (missing > 0 && Platform::TickElapsed(job.Start, now) < ShareDigestWaitMs) {
                ++it;
                continue;
            }
            job.DigestsDone = true;
            job.DigestsDoneAt = now;
            FEmit("share-done files=" + std::to_string(known) +
                  (missing > 0 ? " unhashed=" + std::to_string(missing) : ""));
        }
        // The library reports new digests at its next pass; the node makes
        // the report now, and again while it is not answered.
        int told = 0, answered = 0;
        for (const TShareJob::TItem& item : job.Items) {
            if (!item.Told) continue;
            ++told;
            const TShareLibrary::TFileView* f = viewOf(item.ID);
            if (f && f->HashState == hsUpToDate) ++answered;
        }
        if (answered < told && Platform::TickElapsed(job.DigestsDoneAt, now) < ShareReportWaitMs) {
            reportWanted = true;
            ++it;
            continue;
        }
        FEmit("share-reported files=" + std::to_string(told) + " answered=" + std::to_string(answered));
        it = FShareJobs.erase(it);
    }
    if (reportWanted && FNetworkService && FNetworkService->State() == NetworkStateConnected &&
        (FLastShareReport == 0 || Platform::TickElapsed(FLastShareReport, now) >= ShareReportRetryMs)) {
        FLastShareReport = now;
        library->UpdateHashServer();
    }
}

void TClientStack::ShareSavedFile(const std::string& Path) {
    std::error_code ec;
    TShareLibrary* library = FShareLibrary.load();
    if (library && std::filesystem::is_regular_file(Path, ec)) library->AddShareFile(Path);
}
