// engine-node: one transfer-engine node in a process of its own, for the
// end-to-end peer tests and the loopback transfer benchmark (not shipped).
//
// One process is one TNetwork bound to a given loopback address and port,
// with a user id of its own, a server table (from an ACK server, or naming a
// search server directly), a TFtpManager with its database in the node's
// folder, and OnLocateFile answering from the files of shared folders
// (digests taken when a folder is shared). It runs headless: its main thread
// runs the layer's message loop, which delivers the engine's notifications
// and the HTTP downloader's results; commands arrive from the command line
// (--cmd) and from standard input, one per line; events go to standard
// output, one per line, as "event key=value ...". It ends on SIGTERM or
// SIGINT, on "quit", on the end of standard input, or (--exit-when-done)
// once every download it was given has completed or been held. With
// --old-rhythm it stands in for an engine of the older kind: its block
// requests ask for at most 16 blocks, and it neither announces nor serves more.
// With --no-udp its requests to peers go over the HTTP-wrapped TCP transport
// (its UDP socket still answers).
//
// With --connect it is a client's engine as the application object makes it
// (ClientStack.h): its connection manager knows only the ACK server of --ack
// (UDP and HTTP-wrapped TCP on the same port number) and the network service
// finds the way to the servers; the sign-in restores the account of --user
// (and --account NAME:PASSWORD, its name and password) from the node's login
// history and signs in once the servers are reached, or signs in by name with
// --account alone, or takes a temporary account without either; the relay
// starts once connected; shared files go into the share library, which tells
// the engine where they lie and reports them to the hash servers. --ip may
// then be 0.0.0.0 (every address). A node that cannot reach its servers keeps
// running and says so. --proxy-from-env applies the proxy the user set for
// the session (the environment's all_proxy and http_proxy, else the
// desktop's), as the client does. --no-udp holds there only until the
// connectivity set-up decides whether UDP is usable.
//
// Commands:
//   share FOLDER                          hash FOLDER's files and serve them
//                                         (--connect: through the share library)
//   get GAMEID DIGEST SIZE FOLDER NAME [URL]   a game file (task type 0)
//   seed GAMEID DIGEST FOLDER [URL]       a seed and its parts (task type 1);
//                                         URL defaults to the API host's seed page
//   flush                                 writes the database queue now
//   dump                                  writes the logs to DIR/dump.txt
//   threads                               CPU time of each thread
//   status                                (--connect) the node's network state now
//   keepalive                             (--connect) one step of the sign-in now
//                                         (its own thread makes one every 45 s)
//   quit
//
// Events:
//   ready ip= port= user= pid=
//   shared digest= size= path=            share-done files=
//   loaded task= game= digest= status= recv= total=   (tasks of the database)
//   added task= digest= existed=
//   progress task= recv= total= status= speed= held= err=
//   stats block_msgs= block_bytes= requests= asked= uploads= rss_mib= rate_down= rate_up=
//         threads= udp= relay_peers= udp_reads= udp_msgs= udp_datagrams=
//   request user= digest= n= indices=     (--log-requests: each block request that arrives)
//   saved task= path=                     flushed saved=
//   thread tid= name= cpu_s=              dumped path=
//   held task= error=
//   done task= digest= result=ok wall_s= cpu_s= peak_rss_mib= vm_hwm_mib= block_bytes=
//        new_bytes=
//   (block_msgs, block_bytes, requests and asked count the peer messages 6 and
//   52 as they arrive; new_bytes counts the bytes of the files that arrived
//   new, once each, from peers and by HTTP)
//   error text=                           bye
// With --connect also (the first of them may come before "ready"):
//   connect result= style= summary=       each connectivity set-up's end
//   state value=                          1 connected, 2 not connected
//   login result= user= public=           each sign-in attempt's end
//   keepalive ok= n=                      nat type=
//   relay ip= port= user=                 relay-lost
//   share-refused path= size=             a file the library does not take
//   share-done files= [unhashed=]         share-reported files= answered=
//   status user= nat= public= style= online= relay= login=
//   proxy mode= kind= host= port=         (--proxy-from-env) the session's proxy
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ClientStack.h"
#include "FtpManager.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "QXMD5.h"
#include "uInternetDownloader.h"
#include "uNetPacket.h"
#include "uNetwork.h"
#include "uQXCriticalSection.h"
#include "uQXDbMgr.h"
#include "uQXDbScheme.h"
#include "uQXLog.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"
#include "uStreamClient.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t DefaultProgressMs = 500;
constexpr uint16_t DefaultNodePort = 7000;
constexpr double KiB = 1024.0;
constexpr double MiB = 1024.0 * 1024.0;
// The search and share-report commands, served by the search servers (group 18).
constexpr uint16_t FirstSearchCommand = 44;
constexpr uint16_t LastSearchCommand = 47;
// The seed page of the API host, as the application asks for a game's seed.
constexpr const char* SeedUrlFormat = "api/game/DownBigGame.aspx?id=%lld&hash=%s&isseed=1&ClientVer=%d";
// Payload offsets of the peer messages this node counts (word command first).
constexpr int32_t BlockRequestCountOffset = 23;
constexpr const char* DumpFileName = "dump.txt";
// How often a connected node looks at its NAT type, its relay and its shares.
constexpr int64_t ConnectPollMs = 100;

// --- Output ----------------------------------------------------------------------------------

std::mutex gOutLock;

void Emit(const std::string& Line) {
    std::lock_guard<std::mutex> g(gOutLock);
    std::fwrite(Line.data(), 1, Line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Paths and texts travel as one token: blanks would split them.
std::string Token(const std::string& Text) {
    std::string out = Text;
    std::replace(out.begin(), out.end(), ' ', '?');
    return out;
}

std::string Seconds(double S) {
    return Platform::Format("%.3f", S);
}

struct TUsage {
    double CpuSeconds = 0;
    double PeakRssMiB = 0;
};

TUsage SelfUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    TUsage out;
    out.CpuSeconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    out.PeakRssMiB = static_cast<double>(u.ru_maxrss) * KiB / MiB; // ru_maxrss is in KiB
    return out;
}

// A size of /proc/self/status ("VmRSS:  1234 kB") in MiB.
double StatusMiB(const char* Field) {
    std::ifstream in("/proc/self/status");
    const size_t n = std::strlen(Field);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, n, Field) == 0) return std::atof(line.c_str() + n) * KiB / MiB;
    return 0;
}

// Threads of the process now.
int ThreadCount() {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The resident set now, and its peak.
double CurrentRssMiB() {
    return StatusMiB("VmRSS:");
}
double PeakRssMiB() {
    return StatusMiB("VmHWM:");
}

bool ParseEndpoint(const std::string& Text, uint32_t& IP, uint16_t& Port) {
    const size_t colon = Text.rfind(':');
    if (colon == std::string::npos || !StrToIP(Text.substr(0, colon), IP)) return false;
    const long p = std::strtol(Text.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    Port = static_cast<uint16_t>(p);
    return true;
}

std::vector<std::string> Words(const std::string& Line) {
    std::vector<std::string> out;
    std::istringstream in(Line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// --- Options ---------------------------------------------------------------------------------

struct TOptions {
    std::string Dir;
    uint32_t IP = 0;
    uint16_t Port = DefaultNodePort;
    int32_t User = 0;
    std::string Ack;                   // host:port of an ACK server
    std::vector<std::string> Searches; // host:port of search servers, for a table of our own
    std::string Api;                   // the application API host, "http://host:port/"
    std::vector<std::string> Commands; // --share and --cmd, in order
    bool HttpOnly = false;
    int32_t DownLimit = -1; // KiB/s
    int32_t UpLimit = -1;
    int32_t MaxSources = -1;
    uint32_t SilentMs = 0;
    int SaveEvery = 0;        // seconds between the writes of rows and resume maps
    bool LogRequests = false; // a "request" event for every block request that arrives
    bool OldRhythm = false;   // speaks only the older request rhythm (at most 16 blocks a request)
    int32_t MaxUploads = -1;
    uint32_t ProgressMs = DefaultProgressMs;
    bool ExitWhenDone = false;
    bool UseStdin = true;
    bool NoUdp = false; // peers are reached over the HTTP-wrapped TCP transport only
    bool IPGiven = false;
    bool Connect = false; // the client's network stack (ClientStack.h)
    std::string Account;  // NAME:PASSWORD
    bool ProxyFromEnv = false;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: engine-node --dir DIR --ip 127.0.0.X --user N [--port P]\n"
                 "         [--ack HOST:PORT | --search HOST:PORT ...] [--api URL]\n"
                 "         [--share FOLDER ...] [--cmd COMMAND ...] [--http-only]\n"
                 "         [--down-limit KIBPS] [--up-limit KIBPS] [--max-sources N] [--max-uploads N]\n"
                 "         [--silent-ms MS] [--save-every S] [--log-requests] [--old-rhythm]\n"
                 "         [--progress-ms MS] [--exit-when-done] [--no-stdin] [--no-udp]\n"
                 "       engine-node --connect --dir DIR --ip A.B.C.D|0.0.0.0 --ack HOST:PORT\n"
                 "         [--user N] [--account NAME:PASSWORD] [--proxy-from-env] [other options]\n");
}

bool ParseOptions(int argc, char** argv, TOptions& O) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](std::string& Out) {
            if (i + 1 >= argc) return false;
            Out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--http-only") {
            O.HttpOnly = true;
        } else if (a == "--no-udp") {
            O.NoUdp = true;
        } else if (a == "--exit-when-done") {
            O.ExitWhenDone = true;
        } else if (a == "--no-stdin") {
            O.UseStdin = false;
        } else if (a == "--log-requests") {
            O.LogRequests = true;
        } else if (a == "--old-rhythm") {
            O.OldRhythm = true;
        } else if (a == "--connect") {
            O.Connect = true;
        } else if (a == "--proxy-from-env") {
            O.ProxyFromEnv = true;
        } else if (!value(v)) {
            std::fprintf(stderr, "engine-node: %s needs a value or is unknown\n", a.c_str());
            return false;
        } else if (a == "--dir") {
            O.Dir = v;
        } else if (a == "--ip") {
            if (!StrToIP(v, O.IP)) return false;
            O.IPGiven = true;
        } else if (a == "--account") {
            if (v.find(':') == std::string::npos) return false;
            O.Account = v;
        } else if (a == "--port") {
            O.Port = static_cast<uint16_t>(std::atoi(v.c_str()));
        } else if (a == "--user") {
            O.User = std::atoi(v.c_str());
        } else if (a == "--ack") {
            O.Ack = v;
        } else if (a == "--search") {
            O.Searches.push_back(v);
        } else if (a == "--api") {
            O.Api = v;
        } else if (a == "--share") {
            O.Commands.push_back("share " + v);
        } else if (a == "--cmd") {
            O.Commands.push_back(v);
        } else if (a == "--down-limit") {
            O.DownLimit = std::atoi(v.c_str());
        } else if (a == "--up-limit") {
            O.UpLimit = std::atoi(v.c_str());
        } else if (a == "--silent-ms") {
            O.SilentMs = static_cast<uint32_t>(std::atoi(v.c_str()));
        } else if (a == "--save-every") {
            O.SaveEvery = std::atoi(v.c_str());
        } else if (a == "--max-sources") {
            O.MaxSources = std::atoi(v.c_str());
        } else if (a == "--max-uploads") {
            O.MaxUploads = std::atoi(v.c_str());
        } else if (a == "--progress-ms") {
            O.ProgressMs = static_cast<uint32_t>(std::max(10, std::atoi(v.c_str())));
        } else {
            std::fprintf(stderr, "engine-node: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (O.Connect) {
        // Ids of 9 and below are no accounts: the sign-in would not remember one.
        if (O.User > 0 && O.User < MinAccountID) {
            std::fprintf(stderr, "engine-node: --user %d is no account (ids start at %d)\n", O.User,
                         MinAccountID);
            return false;
        }
        return !O.Dir.empty() && O.IPGiven && O.User >= 0 && O.Port != 0 && !O.Ack.empty();
    }
    return !O.Dir.empty() && O.IP != 0 && O.User > 0 && O.Port != 0;
}

// --- The shared files ------------------------------------------------------------------------

// Digest -> file, read by the engine's handlers on worker 0 and filled on the main thread.
class TShareTable {
public:
    void Add(const TMD5Digest& Digest, const std::string& Path, int64_t Size) {
        std::lock_guard<std::mutex> g(FLock);
        FFiles[MD5DigestToStr(Digest)] = {Path, Size};
    }
    bool Locate(const TMD5Digest& Digest, std::string& Path, int64_t& Size) const {
        std::lock_guard<std::mutex> g(FLock);
        const auto it = FFiles.find(MD5DigestToStr(Digest));
        if (it == FFiles.end()) return false;
        Path = it->second.first;
        Size = it->second.second;
        return true;
    }

private:
    mutable std::mutex FLock;
    std::map<std::string, std::pair<std::string, int64_t>> FFiles;
};

// --- A server table that names the search servers directly -------------------------------------

class TSearchOnlyTable final : public INetworkServerTable {
public:
    explicit TSearchOnlyTable(std::vector<std::pair<uint32_t, uint16_t>> AServers)
        : FServers(std::move(AServers)) {}

    bool GetRoute(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) override {
        if (Command < FirstSearchCommand || Command > LastSearchCommand || FServers.empty()) return false;
        // One list per server, as the ACK servers hand it out: key mod list count.
        const auto& s = FServers[Key % FServers.size()];
        IP = s.first;
        Port = s.second;
        return true;
    }
    bool GetSecondAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) override {
        return GetRoute(Key, Command, Port, IP);
    }
    bool GetThirdAddress(uint64_t, uint16_t, uint16_t& Port, uint32_t& IP) override {
        Port = 0;
        IP = 0;
        return false;
    }
    void GetStyleOf(uint32_t, uint8_t& Style, uint32_t& TransferIP, uint16_t& TransferPort) override {
        Style = csNULL;
        TransferIP = 0;
        TransferPort = 0;
    }
    bool IsKnownServer(uint32_t IP) override {
        return std::any_of(FServers.begin(), FServers.end(), [&](const auto& s) { return s.first == IP; });
    }
    bool IsKnownServerAt(uint32_t IP, uint16_t UdpPort) override {
        return std::any_of(FServers.begin(), FServers.end(),
                           [&](const auto& s) { return s.first == IP && s.second == UdpPort; });
    }

private:
    std::vector<std::pair<uint32_t, uint16_t>> FServers;
};

// --- The node --------------------------------------------------------------------------------

class TNode : public Platform::TObject {
public:
    explicit TNode(const TOptions& AOptions) : O(AOptions) {}
    int Run();

private:
    struct TDownload {
        TMD5Digest Digest{};
        int32_t TaskID = -1;
        std::chrono::steady_clock::time_point Start;
        bool Finished = false;
    };

    void Setup();
    void SetupConnect();
    void Teardown();
    void Loop();
    void Command(const std::string& Line);
    void Share(const std::string& Folder);
    void Download(const std::vector<std::string>& W, bool Seed);
    void Progress();
    void Dump();
    void Threads();
    bool AllDone() const;
    TDownload* DownloadOf(int32_t TaskID);
    int32_t TaskIDOf(const TMD5Digest& Digest);

    // Engine notifications (main thread).
    void OnTaskComplete(Platform::TThread*, void* Param, int32_t ParamSize);
    void OnTaskHeld(Platform::TThread*, void* Param, int32_t ParamSize);
    void OnFileSaved(Platform::TThread*, void* Param, int32_t ParamSize);
    // Peer messages counted as they arrive (receive thread).
    void OnBlockRequest(Platform::TThread*, void* Param, int32_t ParamSize);

    const TOptions O;
    TShareTable FShares;
    std::unique_ptr<TQXDatabase> FDb;
    std::unique_ptr<TNetwork> FNet;
    std::unique_ptr<TServerHelper> FHelper;
    std::unique_ptr<TSearchOnlyTable> FSearchTable;
    std::unique_ptr<TInternetDownloader> FDownloader;
    std::unique_ptr<TFtpManager> FEngine;
    // --connect: the client's network stack around the engine.
    std::unique_ptr<TClientStack> FStack;
    std::vector<TDownload> FDownloads;
    int FSavedSinceFlush = 0;
    bool FStop = false;
    int FSignalFd = -1;
    std::string FStdinBuffer;

    std::atomic<int64_t> FRequests{0}, FBlocksAsked{0};
};

void TNode::Setup() {
    fs::create_directories(O.Dir + "/prog");
    fs::create_directories(O.Dir + "/user");
    fs::create_directories(O.Dir + "/down");
    // The program folder of this node: the switch file, the server table and
    // the database live there, apart from every other node's.
    Platform::SetPathRootsForTesting(O.Dir + "/prog", O.Dir + "/user");
    Platform::SetWindowTableNameForTesting("/lodra-wnd-node-" + std::to_string(getpid()));
    const std::string httpOnly = Platform::ProgramDataDir() + DownHttpOnlyFileName;
    if (O.HttpOnly) {
        std::ofstream(httpOnly).flush();
    } else {
        std::error_code ec;
        fs::remove(httpOnly, ec);
    }

    CreateCriticalSectionList();
    CreateThreadMgr();
    CreateMultiNotifierManager();

    FDb = std::make_unique<TQXDatabase>();
    const std::string dbFile = Platform::ProgramDataDir() + "NBGame.db";
    if (!FDb->OpenDatabase(dbFile)) throw std::runtime_error("cannot open the database " + dbFile);

    if (O.Connect) {
        TClientStackOptions stack;
        stack.HistoryFile = Platform::ProgramDataDir() + LoginHistoryFileName;
        stack.User = O.User;
        if (!O.Account.empty()) {
            const size_t colon = O.Account.find(':');
            stack.AccountName = O.Account.substr(0, colon);
            stack.AccountPassword = O.Account.substr(colon + 1);
        }
        stack.ProxyFromEnvironment = O.ProxyFromEnv;
        FStack = std::make_unique<TClientStack>(std::move(stack), Emit);
        // As the application object: the sign-in first, then the network.
        FStack->CreateUserManager();
    }

    // The stream transport as the client makes it: peers that cannot be
    // reached by UDP are reached over TCP on the same port number.
    FNet = std::make_unique<TNetwork>(nullptr, std::make_unique<TSTREAMClient>());
    FNet->SetBindAddress(O.IP);
    FNet->SetDefaultPort(O.Port);
    if (FStack) {
        TClientStack* stack = FStack.get();
        FNet->OnGetUserID = [stack](Platform::TObject*, int32_t& Id) { Id = stack->UserID(); };
    } else {
        const int32_t user = O.User;
        FNet->OnGetUserID = [user](Platform::TObject*, int32_t& Id) { Id = user; };
    }
    FNet->SetActive(true);
    if (!FNet->Active()) throw std::runtime_error("the network did not open");
    if (O.NoUdp) FNet->SetUdpUsable(false);

    if (FStack) {
        SetupConnect();
    } else if (!O.Ack.empty()) {
        TServerEntry ack;
        if (!ParseEndpoint(O.Ack, ack.IPv4, ack.UdpPort)) throw std::runtime_error("bad --ack " + O.Ack);
        ack.Operator = 1;
        TServerHelperSettings settings;
        settings.DefaultAckServer = ack;
        FHelper = std::make_unique<TServerHelper>(nullptr, settings);
        FHelper->SetNetwork(FNet.get());
        FHelper->SetUserID(O.User);
        FNet->SetServerHelper(FHelper.get());
        int32_t latency = -1;
        if (!FHelper->AckUdp(ack, latency))
            throw std::runtime_error("no answer from the ACK server " + O.Ack);
    } else if (!O.Searches.empty()) {
        std::vector<std::pair<uint32_t, uint16_t>> servers;
        for (const std::string& s : O.Searches) {
            uint32_t ip = 0;
            uint16_t port = 0;
            if (!ParseEndpoint(s, ip, port)) throw std::runtime_error("bad --search " + s);
            servers.emplace_back(ip, port);
        }
        FSearchTable = std::make_unique<TSearchOnlyTable>(std::move(servers));
        FNet->SetServerTable(FSearchTable.get());
    }

    FDownloader = std::make_unique<TInternetDownloader>();
    FEngine = std::make_unique<TFtpManager>();
    FEngine->SetNetwork(FNet.get());
    FEngine->SetDataBase(FDb.get());
    FEngine->SetServerListManager(FHelper.get());
    FEngine->SetInternetDownloader(FDownloader.get());
    FEngine->SetClientVersion(ClientProtocolVersion);
    if (!O.Api.empty()) FEngine->SetApiHost(O.Api);
    if (O.MaxSources > 0) FEngine->SetMaxSourceCount(O.MaxSources);
    if (O.SilentMs > 0) FEngine->SetSilentPeriodMs(O.SilentMs);
    if (O.SaveEvery > 0) FEngine->SetSaveProgressTicks(O.SaveEvery);
    if (O.MaxUploads > 0) FEngine->SetMaxUpFileCount(O.MaxUploads);
    if (O.OldRhythm) FEngine->SetLargeRequests(false);
    FEngine->SetMaxUpBandwide(O.UpLimit);
    FEngine->SetMaxDownBandwide(O.DownLimit);
    if (FStack) {
        FStack->WireEngine(FEngine.get());
    } else {
        FEngine->OnLocateFile = [this](TFtpManager*, const TMD5Digest& Digest, std::string& Name,
                                       int64_t& Size, int32_t& TimeLength) {
            TimeLength = 0;
            if (!FShares.Locate(Digest, Name, Size)) {
                Name.clear();
                Size = 0;
            }
        };
    }
    const std::string downPath = O.Dir + "/down/";
    FEngine->OnGetDownPath = [downPath](TFtpManager*, std::string& Path) { Path = downPath; };
    FEngine->RegisterTaskCompleteNotify(this, -1, -1, NotifyModeDefault,
                                        MakeExecuteMethod<&TNode::OnTaskComplete>(this));
    FEngine->RegisterTaskHeldNotify(this, -1, -1, NotifyModeDefault,
                                    MakeExecuteMethod<&TNode::OnTaskHeld>(this));
    FEngine->RegisterFileSavedNotify(this, -1, -1, NotifyModeDefault,
                                     MakeExecuteMethod<&TNode::OnFileSaved>(this));
    // Counted in the receiving thread, beside the engine's own handlers
    // (measured: no difference to the transfer's time). Block data is
    // counted by the engine, which takes UDP blocks straight from the listener.
    FNet->RegisterCommand(this, PeerCmdBlockRequest, -1, NotifyModeDirect,
                          MakeExecuteMethod<&TNode::OnBlockRequest>(this));
    FEngine->SetActive(true);
    // The client makes its share library last, on its main thread.
    if (FStack) FStack->CreateShareLibrary(FDb.get(), FEngine.get());

    Emit("ready ip=" + IPToStr(FStack ? FNet->GetLocalIP() : O.IP) +
         " port=" + std::to_string(FNet->DefaultPort()) + " user=" + std::to_string(FNet->GetUserID()) +
         " pid=" + std::to_string(getpid()));
    if (FStack) FStack->Ready();
    // The tasks of the database, as the restarted node found them.
    const int count = FEngine->GetTaskCount();
    for (int i = 0; i < count; ++i) {
        TDownTaskInformation info;
        if (!FEngine->GetTaskInformationByIndex(i, info)) continue;
        std::string digest;
        FEngine->ForEachTask([&](TDownTask& Task) {
            if (Task.TaskID() == info.TaskID && Task.ItemCount() > 0)
                digest = MD5DigestToStr(Task.Item(0).FileHash);
        });
        Emit("loaded task=" + std::to_string(info.TaskID) + " game=" + std::to_string(info.GameID) +
             " digest=" + digest + " status=" + std::to_string(info.Status) +
             " recv=" + std::to_string(info.RecvSize) + " total=" + std::to_string(info.TotalSize));
    }
}

// The connection manager as the client makes it, with the one ACK server
// given (operator 1, UDP and HTTP-wrapped TCP on one port number) and no
// fallback servers; the network service asks it at its start. Then the
// protocol manager, the relay and the service, started.
void TNode::SetupConnect() {
    TServerHelperSettings settings;
    TServerEntry& ack = settings.DefaultAckServer;
    if (!ParseEndpoint(O.Ack, ack.IPv4, ack.UdpPort)) throw std::runtime_error("bad --ack " + O.Ack);
    ack.TcpPort = ack.UdpPort;
    ack.Operator = DirectOperator;
    FHelper = std::make_unique<TServerHelper>(nullptr, settings);
    FHelper->SetNetwork(FNet.get());
    FNet->SetServerHelper(FHelper.get());
    FHelper->SetUserID(FStack->UserID());
    FStack->CreateNetworkStack(FNet.get(), FHelper.get());
}

void TNode::Teardown() {
    if (FEngine) {
        try {
            Dump();
        } catch (const std::exception& e) {
            Emit("error text=" + Token(e.what()));
        }
    }
    // As the client ends: the relay tells its peers, the sign-in logs out,
    // the engine and the network stop, and the objects around the engine go
    // before it.
    if (FStack) {
        // First, as the application object does: no worker takes a message
        // any more and the one-shot threads (the sign-in's, the service's)
        // end, so that nothing reaches the stack's objects while they go.
        if (TQXThreadMgr* threads = ThreadMgr()) {
            threads->RemoveTasks(this, true);
            threads->TerminateNewThreads();
            threads->StopWorkers();
        }
        FStack->BeginExit();
    }
    if (FEngine) FEngine->SetActive(false);
    if (FStack) {
        if (FNet) FNet->SetActive(false);
        FStack.reset();
        // The network's user id came from the sign-in.
        if (FNet) FNet->OnGetUserID = nullptr;
    }
    FEngine.reset();
    if (FNet) FNet->UnregisterCommand(this, {});
    FDownloader.reset();
    if (FNet) FNet->SetActive(false);
    FNet.reset();
    FHelper.reset();
    FSearchTable.reset();
    if (FDb) FDb->Close();
    FDb.reset();
    if (TQXThreadMgr* threads = ThreadMgr()) {
        threads->RemoveTasks(this, true);
        threads->StopWorkers();
    }
    FreeThreadMgr();
    FreeMultiNotifierManager();
    Platform::UnlinkWindowTableForTesting();
}

int TNode::Run() {
    // SIGTERM and SIGINT come through a descriptor of the loop; every thread
    // made from here on inherits the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    FSignalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (FSignalFd < 0) {
        std::perror("engine-node: signalfd");
        return 2;
    }
    int code = 0;
    try {
        Setup();
        for (const std::string& c : O.Commands)
            Command(c);
        Loop();
    } catch (const std::exception& e) {
        Emit("error text=" + Token(e.what()));
        code = 1;
    }
    try {
        Teardown();
    } catch (const std::exception& e) {
        Emit("error text=" + Token(e.what()));
        code = 1;
    }
    close(FSignalFd);
    Emit("bye");
    return code;
}

void TNode::Loop() {
    if (O.UseStdin) fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    bool stdinOpen = O.UseStdin;
    auto nextTick = std::chrono::steady_clock::now();
    while (!FStop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            Progress();
            nextTick = now + std::chrono::milliseconds(O.ProgressMs);
        }
        if (O.ExitWhenDone && AllDone()) break;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count();
        wait = std::clamp<int64_t>(wait, 0, O.ProgressMs);
        wait = std::min<int64_t>(wait, Platform::QueueNextTimerDue());
        if (FStack) wait = std::min<int64_t>(wait, ConnectPollMs);
        pollfd fds[3] = {
            {FSignalFd, POLLIN, 0}, {Platform::QueueEventFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        poll(fds, stdinOpen ? 3 : 2, static_cast<int>(wait));
        if (fds[0].revents & POLLIN) break;
        Platform::ProcessMessages();
        if (FStack) FStack->Poll();
        if (stdinOpen && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t n;
            while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
                FStdinBuffer.append(buf, static_cast<size_t>(n));
            if (n == 0) stdinOpen = false;
            for (size_t nl; (nl = FStdinBuffer.find('\n')) != std::string::npos;) {
                const std::string line = FStdinBuffer.substr(0, nl);
                FStdinBuffer.erase(0, nl + 1);
                Command(line);
            }
            // The end of the input ends the node, as a closed terminal would.
            if (!stdinOpen) break;
        }
    }
}

void TNode::Command(const std::string& Line) {
    const std::vector<std::string> w = Words(Line);
    if (w.empty()) return;
    try {
        if (w[0] == "share" && w.size() == 2) {
            if (FStack)
                FStack->Share(w[1]);
            else
                Share(w[1]);
        } else if (w[0] == "status" && FStack) {
            Emit(FStack->StatusLine());
        } else if (w[0] == "keepalive" && FStack) {
            FStack->SignInStep();
        } else if (w[0] == "get" && (w.size() == 6 || w.size() == 7)) {
            Download(w, false);
        } else if (w[0] == "seed" && (w.size() == 4 || w.size() == 5)) {
            Download(w, true);
        } else if (w[0] == "flush") {
            FDb->FlushSQLCache();
            Emit("flushed saved=" + std::to_string(FSavedSinceFlush));
            FSavedSinceFlush = 0;
        } else if (w[0] == "dump") {
            Dump();
        } else if (w[0] == "threads") {
            Threads();
        } else if (w[0] == "quit") {
            FStop = true;
        } else {
            Emit("error text=" + Token("unknown command: " + Line));
        }
    } catch (const std::exception& e) {
        Emit("error text=" + Token(e.what()));
    }
}

void TNode::Share(const std::string& Folder) {
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Folder)) {
        if (!entry.is_regular_file()) continue;
        TMD5Digest digest{};
        MD5File(entry.path().string(), nullptr, false, {}, digest);
        const auto size = static_cast<int64_t>(entry.file_size());
        FShares.Add(digest, entry.path().string(), size);
        Emit("shared digest=" + MD5DigestToStr(digest) + " size=" + std::to_string(size) +
             " path=" + Token(entry.path().string()));
        ++files;
    }
    Emit("share-done files=" + std::to_string(files));
}

void TNode::Download(const std::vector<std::string>& W, bool Seed) {
    const int64_t game = std::atoll(W[1].c_str());
    const TMD5Digest digest = MD5StrToDigest(W[2]);
    if (MD5DigestIsEmpty(digest)) throw std::runtime_error("not a digest: " + W[2]);
    TDownload d;
    d.Digest = digest;
    d.Start = std::chrono::steady_clock::now();
    bool existed = false;
    if (Seed) {
        std::string url = W.size() == 5 ? W[4] : "";
        if (url.empty()) {
            if (O.Api.empty()) throw std::runtime_error("a seed needs its URL or --api");
            url = FEngine->ApiHost() + Platform::Format(SeedUrlFormat, static_cast<long long>(game),
                                                        MD5DigestToStr(digest).c_str(), QXSoftVersion);
        }
        existed =
            FEngine->AddTask(W[1], W[1] + DownSeedPartSuffix, DownTaskTypeSeed, W[3], url, 0, digest, game);
    } else {
        existed = FEngine->AddTask(W[5], W[5], DownTaskTypeGame, W[4], W.size() == 7 ? W[6] : "",
                                   std::atoll(W[3].c_str()), digest, game);
    }
    d.TaskID = TaskIDOf(digest);
    FDownloads.push_back(d);
    Emit("added task=" + std::to_string(d.TaskID) + " digest=" + MD5DigestToStr(digest) +
         " existed=" + (existed ? "1" : "0"));
}

int32_t TNode::TaskIDOf(const TMD5Digest& Digest) {
    int32_t id = -1;
    FEngine->ForEachTask([&](TDownTask& Task) {
        if (id < 0 && Task.FindItem(Digest) >= 0) id = Task.TaskID();
    });
    return id;
}

TNode::TDownload* TNode::DownloadOf(int32_t TaskID) {
    for (TDownload& d : FDownloads)
        if (d.TaskID == TaskID && !d.Finished) return &d;
    return nullptr;
}

bool TNode::AllDone() const {
    return !FDownloads.empty() &&
           std::all_of(FDownloads.begin(), FDownloads.end(), [](const TDownload& d) { return d.Finished; });
}

void TNode::Progress() {
    const int count = FEngine->GetTaskCount();
    for (int i = 0; i < count; ++i) {
        TDownTaskInformation info;
        if (!FEngine->GetTaskInformationByIndex(i, info)) continue;
        Emit("progress task=" + std::to_string(info.TaskID) + " recv=" + std::to_string(info.RecvSize) +
             " total=" + std::to_string(info.TotalSize) + " status=" + std::to_string(info.Status) +
             " speed=" + std::to_string(info.Speed) + " held=" + (info.Held ? "1" : "0") +
             " err=" + std::to_string(info.ErrorCode));
    }
    const TFtpRateInfo rate = FEngine->GetRateInfo();
    const TUDPClient::TReceiveCounts udp = FNet->UDPClient().ReceiveCounts();
    Emit("stats block_msgs=" + std::to_string(FEngine->BlockMessagesIn()) +
         " block_bytes=" + std::to_string(FEngine->BlockBytesIn()) +
         " requests=" + std::to_string(FRequests.load()) + " asked=" + std::to_string(FBlocksAsked.load()) +
         " uploads=" + std::to_string(FEngine->GetUpFileCount()) +
         " rss_mib=" + Platform::Format("%.1f", CurrentRssMiB()) +
         " rate_down=" + std::to_string(rate.RateA) + " rate_up=" + std::to_string(rate.RateUp) +
         " threads=" + std::to_string(ThreadCount()) + " udp=" + (FNet->UdpUsable() ? "1" : "0") +
         " relay_peers=" + std::to_string(FStack ? FStack->RelayPeers() : 0) +
         " udp_reads=" + std::to_string(udp.Reads) + " udp_msgs=" + std::to_string(udp.Messages) +
         " udp_datagrams=" + std::to_string(udp.Datagrams));
    // A saved file's row reaches the database a moment after its
    // notification (the scheduler writes it on its next pass); the next tick
    // writes the queue, so that a node killed after "flushed" keeps it.
    if (FSavedSinceFlush > 0) {
        FDb->FlushSQLCache();
        Emit("flushed saved=" + std::to_string(FSavedSinceFlush));
        FSavedSinceFlush = 0;
    }
}

void TNode::Dump() {
    std::ofstream out(O.Dir + "/" + DumpFileName, std::ios::trunc);
    out << "== log\n";
    for (const TLogInfo& e : QXLog().Entries())
        out << e.Text << "\n";
    FEngine->ForEachTask([&](TDownTask& Task) {
        out << "== task " << Task.TaskID() << " status " << int(Task.Status()) << " held " << Task.Held()
            << " error " << int(Task.ErrorCode()) << "\n";
        for (int i = 0; i < Task.ItemCount(); ++i) {
            const TDownItemEx item = Task.Item(i);
            out << "-- item " << i << " " << MD5DigestToStr(item.FileHash) << " " << item.DestFileName
                << " method " << int(item.Method) << " recv " << item.RecvSize << " size " << item.FileSize
                << " finish " << item.Finish << "\n";
            if (TDownFile* f = Task.FileOf(i)) {
                out << "   state " << int(f->State()) << " error " << int(f->ErrorCode()) << " requested "
                    << f->BlocksRequested.load() << " arrived " << f->BlocksArrived.load() << " again "
                    << f->BlocksArrivedAgain.load() << "\n";
                for (const std::string& l : f->InfoLog())
                    out << "   info: " << l << "\n";
                for (const std::string& l : f->ConnectLog())
                    out << "   conn: " << l << "\n";
            }
        }
    });
    // Whoever reads the file on "dumped" finds it whole.
    out.close();
    Emit("dumped path=" + Token(O.Dir + "/" + DumpFileName));
}

// CPU seconds of each thread (/proc/self/task/<tid>/stat fields 14 and 15).
void TNode::Threads() {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; rest >> x;)
            f.push_back(x);
        // After the name: state is field 3, so utime (14) and stime (15) are at 11 and 12 here.
        if (f.size() < 13) continue;
        const double cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks;
        Emit("thread tid=" + t.path().filename().string() +
             " name=" + Token(stat.substr(open + 1, close - open - 1)) + " cpu_s=" + Seconds(cpu));
    }
}

void TNode::OnTaskComplete(Platform::TThread*, void* Param, int32_t ParamSize) {
    TDownTaskRecordView r;
    if (!ReadDownTaskRecord(Param, ParamSize, r)) return;
    TDownload* d = DownloadOf(r.TaskID);
    if (!d) return;
    d->Finished = true;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - d->Start).count();
    const TUsage u = SelfUsage();
    Emit("done task=" + std::to_string(r.TaskID) + " digest=" + MD5DigestToStr(d->Digest) +
         " result=ok wall_s=" + Seconds(wall) + " cpu_s=" + Seconds(u.CpuSeconds) + " peak_rss_mib=" +
         Platform::Format("%.1f", u.PeakRssMiB) + " vm_hwm_mib=" + Platform::Format("%.1f", PeakRssMiB()) +
         " block_bytes=" + std::to_string(FEngine->BlockBytesIn()) +
         " new_bytes=" + std::to_string(FEngine->ReceivedBytesTotal()));
}

void TNode::OnTaskHeld(Platform::TThread*, void* Param, int32_t ParamSize) {
    TDownTaskRecordView r;
    if (!ReadDownTaskRecord(Param, ParamSize, r)) return;
    int error = 0;
    FEngine->ForEachTask([&](TDownTask& Task) {
        if (Task.TaskID() == r.TaskID) error = Task.ErrorCode();
    });
    Emit("held task=" + std::to_string(r.TaskID) + " error=" + std::to_string(error));
    // A held task waits for somebody; a node told to end when done ends.
    if (TDownload* d = DownloadOf(r.TaskID); d && O.ExitWhenDone) d->Finished = true;
}

void TNode::OnFileSaved(Platform::TThread*, void* Param, int32_t ParamSize) {
    TDownFileRecordView r;
    if (!ReadDownFileRecord(Param, ParamSize, r)) return;
    ++FSavedSinceFlush;
    Emit("saved task=" + std::to_string(r.TaskID) + " path=" + Token(r.Path));
    if (FStack) FStack->ShareSavedFile(r.Path);
}

void TNode::OnBlockRequest(Platform::TThread*, void* Param, int32_t) {
    const auto& m = *static_cast<const TNetMessage*>(Param);
    FRequests.fetch_add(1, std::memory_order_relaxed);
    if (m.PayloadLength > BlockRequestCountOffset)
        FBlocksAsked.fetch_add(m.Payload[BlockRequestCountOffset], std::memory_order_relaxed);
    if (!O.LogRequests) return;
    TBlockRequest r;
    if (!ParseBlockRequest(m.Payload, m.PayloadLength, r)) return;
    std::string indices;
    for (int32_t i : r.Indices)
        indices += (indices.empty() ? "" : ",") + std::to_string(i);
    Emit("request user=" + std::to_string(r.UserID) + " digest=" + MD5DigestToStr(r.Digest) +
         " n=" + std::to_string(r.Indices.size()) + " indices=" + (indices.empty() ? "-" : indices));
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        Usage();
        return 2;
    }
    TNode node(options);
    return node.Run();
}
