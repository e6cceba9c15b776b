// The client's network stack inside an engine node (--connect): the objects
// the application object makes around the transfer engine, made and wired
// the same way, so that a node behaves towards the servers and its peers as
// a client does. The sign-in (TUserManager) restores the node's account from
// its login history and signs in once the network service has reached the
// servers; the connection manager knows only the ACK server it is given; the
// relay starts when the service is connected; the share library offers the
// node's shared files and tells the engine where they lie.
//
// The node's main thread makes the stack, runs Poll between its other work
// and frees it; the stack's events (one line each, see engine_node.cpp) come
// from the service's loop, the sign-in's threads, the relay's worker and the
// main thread, each written whole through the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uServerHelper.h"
#include "uUserManager.h"

class TFtpManager;
class TNetwork;
class TNetworkService;
class TProtocolManager;
class TQXDatabase;
class TShareLibrary;
class TTransmitProxy;
struct TRelayRecord;

struct TClientStackOptions {
    // The login history ("LoginSave.bin" in the node's program folder).
    std::string HistoryFile;
    // The account the history remembers (auto login); 0: none.
    int32_t User = 0;
    // An account signed in by name once the servers are reached, as the
    // login dialog does; empty: none. With User, the remembered account's
    // name and password.
    std::string AccountName;
    std::string AccountPassword;
    // The proxy the user set for the session (environment, desktop), applied
    // before the service starts, as the client does.
    bool ProxyFromEnvironment = false;
};

// The sign-in's host as the client has it, telling each keep-alive.
class TNodeSignInHost final : public TUserManagerNetworkHost {
public:
    using TUserManagerNetworkHost::TUserManagerNetworkHost;
    void SendKeepAlive(int32_t UserID, uint8_t NatType, uint32_t LoginKey,
                       TKeepLiveResponse& Response) override;
    // Ok: an answer came; Count: keep-alives so far.
    std::function<void(bool Ok, int Count)> OnKeepAlive;

private:
    std::atomic<int> FCount{0};
};

class TClientStack : public Platform::TObject {
public:
    using TEventSink = std::function<void(const std::string& Line)>;

    TClientStack(TClientStackOptions Options, TEventSink Emit);
    // Ends the stack's threads and frees its objects: the share library, the
    // relay, the network service, the protocol manager and the sign-in, in
    // that order. The network and the connection manager must still exist.
    ~TClientStack() override;
    TClientStack(const TClientStack&) = delete;
    TClientStack& operator=(const TClientStack&) = delete;

    // Before the network: the sign-in, with the account remembered.
    void CreateUserManager();
    // The signed-in user id (0 before a sign-in); the network's own id.
    int32_t UserID() const;
    // After the network (active) and its connection manager: the protocol
    // manager, the relay and the network service, started.
    void CreateNetworkStack(TNetwork* Network, TServerHelper* Helper);
    // The engine's locate and relay calls, as the client wires them.
    void WireEngine(TFtpManager* Engine);
    // Last, on the main thread (its digests come back there).
    void CreateShareLibrary(TQXDatabase* Database, TFtpManager* Engine);
    // Once the node is ready: the NAT type it starts with.
    void Ready();

    // Shares the folder's files (AddShareFile) and tells each one's digest
    // once the library has it; reports them to the hash servers then.
    void Share(const std::string& Folder);
    // A file a download saved is offered to other peers at once, as the
    // client does; on the main thread.
    void ShareSavedFile(const std::string& Path);
    // The NAT type, the relay's registration and the pending shares; on the main thread.
    void Poll();
    // One step of the sign-in now (the keep-alive thread makes one every
    // 45 s), on a thread of its own.
    void SignInStep();
    // "status user= nat= public= style= online= relay= login="
    std::string StatusLine();
    // Peers this node relays for.
    int RelayPeers();
    // The orderly exit: the relay stops and tells its peers, the sign-in logs out.
    void BeginExit();

private:
    struct TShareJob {
        struct TItem {
            int32_t ID = 0;
            std::string Path;
            int64_t Size = 0;
            bool Told = false;
        };
        std::vector<TItem> Items;
        uint32_t Start = 0;
        bool DigestsDone = false;
        uint32_t DigestsDoneAt = 0;
    };

    void ApplySystemProxy();
    void ConnectDone(int Result, const TConnectReport& Report);
    void ServiceStateChanged(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void LoginStateChanged(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void RelayChanged(const TRelayRecord& Record);
    void AccountLoginThread(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void SignInStepThread(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void PollRelay();
    void PollShares();
    std::string StyleName();
    TLoginAccount TypedAccount() const;

    // The application states the sign-in asks for: running, exiting.
    static constexpr uint8_t AppStateRunning = 1;
    static constexpr uint8_t AppStateExiting = 3;

    const TClientStackOptions FOptions;
    const TEventSink FEmit;
    std::atomic<uint8_t> FAppState{AppStateRunning};

    TNetwork* FNetwork = nullptr;
    TServerHelper* FHelper = nullptr;
    std::unique_ptr<TNodeSignInHost> FSignInHost;
    TUserManager* FUserManager = nullptr; // a component, freed by the stack
    std::unique_ptr<TProtocolManager> FProtocolManager;
    std::unique_ptr<TTransmitProxy> FTransmitProxy;
    std::atomic<TFtpManager*> FRelayEngine{nullptr};
    TNetworkService* FNetworkService = nullptr;
    std::atomic<TShareLibrary*> FShareLibrary{nullptr};

    std::atomic<uint8_t> FLastLoginState{lsNone};
    std::atomic<bool> FAccountLoginStarted{false};
    uint8_t FLastNat = 0xFF; // main thread

    std::mutex FRelayLock;
    bool FRelayShown = false;
    bool FRelayEverShown = false;

    std::deque<TShareJob> FShareJobs; // main thread
    uint32_t FLastShareReport = 0;

    TThreadFence FThreads;
};
