// The world of the netlab cases: a lab of routers (support/NetLab.h) whose
// internet holds the maker's servers (tools/maker-sim), each on an address of
// its own, and clients that are engine nodes with the client's network stack
// (engine-node --connect), one process per client, each on its address in
// its home, port 7000. A case reads as its topology: which homes behind which
// routers, who shares a file, who fetches it; this header keeps the process
// plumbing.
//
// What a client does comes back as the node's events; a file that arrived is
// compared with what was shared byte for byte; the path it took is read from
// the routers' counters (support/NetLab.h) and the nodes' logs.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/NetLab.h"
#include "support/TempDir.h"
#include "tools/engine-node/EngineNodeProcess.h"

namespace netlab {

namespace fs = std::filesystem;
using enginenode::TEvent;
using enginenode::TNodeProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::TLabSite;
using testsupport::TNetLab;
using testsupport::TSiteKind;

// Where the maker's servers live in the lab's internet.
struct TServerPlan {
    static constexpr const char* Ack = "198.51.100.10";
    static constexpr const char* Login = "198.51.100.11";
    static constexpr const char* Search = "198.51.100.12";
    static constexpr const char* Hash = "198.51.100.13";
    static constexpr const char* IPServer = "198.51.100.14"; // spare relays, relay reports
    static constexpr const char* Transfer = "198.51.100.15";
    static constexpr const char* Http = "198.51.100.20";
    // The NAT check's second address, of the other range.
    static constexpr const char* Prober = "203.0.113.250";
    static constexpr uint16_t Port = 8801;
    static constexpr uint16_t HttpPort = 80;
    static std::string At(const char* IP, uint16_t P = Port) {
        return std::string(IP) + ":" + std::to_string(P);
    }
};

// How long the steps of a client may take in the lab. A client behind a
// router without UDP finds its way only after its UDP tries have timed out.
constexpr auto kStartWait = seconds(30);
constexpr auto kConnectWait = seconds(60);
constexpr auto kSignInWait = seconds(60);
constexpr auto kShareWait = seconds(60);
constexpr auto kStepWait = seconds(30);

// The tail of a node's output that a failure shows.
constexpr size_t kTranscriptLines = 60;

inline std::string NodeProgram() {
    return (fs::read_symlink("/proc/self/exe").parent_path() / "engine-node").string();
}

// One client: an engine node in its home.
class TLabClient {
public:
    TLabClient(std::string AName, const TLabSite& ASite, size_t AIndex, int32_t AUser)
        : Name(std::move(AName)), Site(&ASite), Index(AIndex), IP(ASite.ClientIPs.at(AIndex)), User(AUser) {}

    const std::string Name;
    const TLabSite* Site;
    const size_t Index;
    const std::string IP;
    const int32_t User;
    std::unique_ptr<TNodeProcess> Proc;

    // The first event from From on that Match accepts.
    std::optional<TEvent> Wait(const std::function<bool(const TEvent&)>& Match, milliseconds Timeout,
                               size_t From = 0) {
        return Proc->WaitFor(Match, Timeout, From);
    }
    std::optional<TEvent> Wait(const std::string& Event, milliseconds Timeout, size_t From = 0) {
        return Proc->WaitFor(Event, Timeout, From);
    }
    size_t Mark() const { return Proc->EventCount(); }
    bool Send(const std::string& Command) { return Proc->Send(Command); }

    // The node's status line, asked for now.
    std::optional<TEvent> Status() {
        const size_t from = Mark();
        if (!Send("status")) return std::nullopt;
        return Wait("status", seconds(10), from);
    }
    // The node's transcript and its logs, for a failure message.
    std::string Describe() {
        return "== " + Name + " (" + IP + " in " + Site->Name + ", " + testsupport::SiteKindName(Site->Kind) +
               ")\n" + Proc->Transcript(kTranscriptLines) + Dump() + "== stderr\n" +
               testsupport::ReadAll(Proc->Dir() + "/stderr.txt");
    }
    // The node's log and its tasks' logs now (engine-node's dump).
    std::string Dump() {
        const size_t from = Mark();
        if (!Send("dump") || !Wait("dumped", seconds(10), from)) return "";
        return testsupport::ReadAll(Proc->Dir() + "/dump.txt");
    }
};

struct TClientOptions {
    // More options of the node (--down-limit, ...).
    std::vector<std::string> Args;
    // The node reads the proxy of its site from the environment.
    bool ProxyFromSite = true;
};

class TLabWorld {
public:
    // Why the world cannot be made here ("" when it can).
    static std::string Unavailable() {
        if (!TNetLab::Unavailable().empty()) return TNetLab::Unavailable();
        if (!fs::exists(NodeProgram())) return "engine-node is not built beside the tests";
        if (!TestSupport::TTinyproxy::Available()) return "tinyproxy is not installed";
        if (!TestSupport::TDanted::Available()) return "danted is not installed";
        return "";
    }

    // SimArgs: more options of the simulator.
    explicit TLabWorld(const std::vector<std::string>& SimArgs = {}) {
        for (const char* ip :
             {TServerPlan::Ack, TServerPlan::Login, TServerPlan::Search, TServerPlan::Hash,
              TServerPlan::IPServer, TServerPlan::Transfer, TServerPlan::Http, TServerPlan::Prober})
            Lab.AddInternetAddress(ip);
        lodratest::TMakerSimOptions options;
        lodratest::TMakerSimPlace place;
        place.Host = TServerPlan::Http;
        place.Port = TServerPlan::HttpPort;
        place.Namespace = Lab.Internet();
        options.ExtraArgs = ServerArgs();
        const std::string table = Dir / "servers.json";
        testsupport::WriteAll(table, ServerTable());
        options.ExtraArgs.insert(options.ExtraArgs.end(), {"--ack-table", table});
        options.ExtraArgs.insert(options.ExtraArgs.end(), SimArgs.begin(), SimArgs.end());
        const std::vector<std::string> accounts = AccountArgs();
        options.ExtraArgs.insert(options.ExtraArgs.end(), accounts.begin(), accounts.end());
        Sim = std::make_unique<lodratest::TMakerSim>(options, place);
    }
    TLabWorld(const TLabWorld&) = delete;
    TLabWorld& operator=(const TLabWorld&) = delete;

    // Made first, gone last: everything else runs inside it.
    TNetLab Lab;
    testsupport::TempDir Dir;
    std::unique_ptr<lodratest::TMakerSim> Sim;

    bool SimRunning() const { return Sim && Sim->Running() && !Sim->ReadyEndpoints("login").empty(); }

    // A client called Name on address Index of Site, signed in with an account of its own.
    TLabClient& Start(const std::string& Name, const TLabSite& Site, size_t Index = 0,
                      const TClientOptions& Options = {}) {
        if (FClients.size() >= kAccounts) throw std::logic_error("more clients than accounts");
        const int32_t user = kFirstUser + static_cast<int32_t>(FClients.size());
        auto client = std::make_unique<TLabClient>(Name, Site, Index, user);
        std::vector<std::string> args = {"--connect",
                                         "--ip",
                                         client->IP,
                                         "--port",
                                         std::to_string(TNetLab::ClientPort),
                                         "--ack",
                                         TServerPlan::At(TServerPlan::Ack),
                                         "--api",
                                         "http://" +
                                             TServerPlan::At(TServerPlan::Http, TServerPlan::HttpPort) + "/",
                                         "--user",
                                         std::to_string(user),
                                         "--account",
                                         AccountName(user) + ":" + Password(user)};
        // The node reads its proxy where a client does; nothing of the test's own environment leaks in.
        std::vector<std::string> launcher = TNetLab::Launcher(Site.Namespace);
        for (const char* w :
             {"env", "-u", "http_proxy", "-u", "HTTP_PROXY", "-u", "https_proxy", "-u", "HTTPS_PROXY", "-u",
              "all_proxy", "-u", "ALL_PROXY", "-u", "no_proxy", "-u", "NO_PROXY"})
            launcher.emplace_back(w);
        if (Options.ProxyFromSite && !Site.ProxyUrl.empty()) {
            const bool socks = Site.ProxyUrl.rfind("socks", 0) == 0;
            launcher.push_back(std::string(socks ? "all_proxy=" : "http_proxy=") + Site.ProxyUrl);
            args.emplace_back("--proxy-from-env");
        }
        args.insert(args.end(), Options.Args.begin(), Options.Args.end());
        client->Proc = std::make_unique<TNodeProcess>(NodeProgram(), Dir / ("nodes/" + Name), args, launcher);
        EXPECT_TRUE(client->Proc->Started()) << Name;
        EXPECT_TRUE(client->Wait("ready", kStartWait).has_value()) << client->Describe();
        FClients.push_back(std::move(client));
        return *FClients.back();
    }

    // Waits until the client has found its way to the servers and signed in.
    static bool Online(TLabClient& C, milliseconds Timeout = kConnectWait) {
        const auto connected =
            C.Wait([](const TEvent& e) { return e.Name == "connect" && e.Int("result") == 0; }, Timeout);
        if (!connected) return false;
        return C
            .Wait(
                [&](const TEvent& e) {
                    return e.Name == "login" && e.Int("result") == 0 && e.Int("user") == C.User;
                },
                kSignInWait)
            .has_value();
    }

    // A file of Size patterned bytes shared by C (in a folder of its own);
    // its digest once the hash servers answered the report. Empty on failure.
    std::string Share(TLabClient& C, const std::string& FileName, size_t Size, uint32_t Seed) {
        const std::string folder = Dir / ("shares/" + C.Name);
        FContent[FileName] = testsupport::PatternedContent(Size, Seed);
        testsupport::WriteAll(SharedPath(C, FileName), FContent[FileName]);
        const size_t from = C.Mark();
        if (!C.Send("share " + folder)) return "";
        const auto shared = C.Wait("shared", kShareWait, from);
        const auto reported = C.Wait("share-reported", kShareWait, from);
        if (!shared || !reported || reported->Int("answered") < 1) return "";
        return shared->Get("digest");
    }

    // C fetches the shared file (game file task); true when it arrived whole and equal.
    struct TFetch {
        bool Done = false;
        double Seconds = 0;
        std::string Outcome; // the "done" or "held" line
    };
    TFetch Fetch(TLabClient& C, const std::string& FileName, const std::string& Digest, milliseconds Timeout,
                 int64_t GameID = 7001, const std::string& Url = "") {
        TFetch f;
        const std::string folder = FetchFolder(C);
        const size_t from = C.Mark();
        const auto start = std::chrono::steady_clock::now();
        C.Send("get " + std::to_string(GameID) + " " + Digest + " " +
               std::to_string(FContent[FileName].size()) + " " + folder + " " + FileName +
               (Url.empty() ? "" : " " + Url));
        const auto outcome =
            C.Wait([](const TEvent& e) { return e.Name == "done" || e.Name == "held"; }, Timeout, from);
        f.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome) return f;
        f.Outcome = outcome->Line;
        f.Done = outcome->Name == "done";
        return f;
    }
    std::string SharedPath(const TLabClient& C, const std::string& FileName) const {
        return Dir / ("shares/" + C.Name + "/" + FileName);
    }
    std::string FetchFolder(const TLabClient& C) const { return Dir / ("fetched/" + C.Name); }
    // The fetched file equals the shared one, byte for byte.
    bool Arrived(const TLabClient& C, const std::string& FileName) {
        const std::string path = FetchFolder(C) + "/" + FileName;
        return fs::exists(path) && testsupport::ReadAll(path) == FContent[FileName];
    }
    const std::string& Content(const std::string& FileName) { return FContent[FileName]; }

    // The NAT type the servers' NAT check found for User (its last check), -1 before any.
    int NatVerdict(int32_t User) const {
        const auto logins = Sim->ReadyEndpoints("login");
        if (logins.empty()) return -1;
        const std::string log = Sim->ControlAt(logins.front(), "/__login/log");
        static const std::regex field("\"user_id\": (-?\\d+).*?\"nat_type\": (\\d+)");
        int verdict = -1;
        const std::string key = "\"event\": \"nat_result\"";
        for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
            const size_t next = log.find("\"event\": ", at + key.size());
            const std::string event =
                log.substr(at, next == std::string::npos ? std::string::npos : next - at);
            std::smatch m;
            if (std::regex_search(event, m, field) && std::stoi(m[1]) == User) verdict = std::stoi(m[2]);
        }
        return verdict;
    }

    // Everything the clients said, for a failure message.
    std::string DescribeAll() {
        std::string out;
        for (auto& c : FClients)
            out += c->Describe();
        return out + Lab.DescribeTraffic();
    }

private:
    // The accounts the login servers know, one per client in the order the clients start.
    static constexpr size_t kAccounts = 48;
    static constexpr int32_t kFirstUser = 3001;
    static std::string AccountName(int32_t User) { return "lab" + std::to_string(User); }
    static std::string Password(int32_t User) { return "pw" + std::to_string(User * 7); }
    static std::vector<std::string> AccountArgs() {
        std::vector<std::string> out;
        for (size_t i = 0; i < kAccounts; ++i) {
            const int32_t user = kFirstUser + static_cast<int32_t>(i);
            out.insert(out.end(), {"--login-account",
                                   AccountName(user) + ":" + Password(user) + ":" + std::to_string(user)});
        }
        return out;
    }

    // The table the ACK servers hand out, over UDP and over TCP alike: every
    // server of the plan, one line of one operator.
    static std::string ServerTable() {
        using P = TServerPlan;
        const auto server = [](const char* IP, bool Tcp) {
            return std::string("{\"ip\": \"") + IP + "\", \"udp\": " + std::to_string(P::Port) +
                   ", \"tcp\": " + std::to_string(Tcp ? P::Port : 0) +
                   ", \"http\": 0, \"operator\": 1, \"line\": 0}";
        };
        const std::string ack = server(P::Ack, true);
        return "{\"serial\": 7701, \"recommend\": [],\n"
               " \"groups\": [{\"group\": 12, \"lists\": [[" +
               ack +
               "]]},\n"
               "  {\"group\": 18, \"lists\": [[" +
               server(P::Search, true) + "], [" + server(P::Hash, true) +
               "]]},\n"
               "  {\"group\": 17, \"lists\": [[" +
               server(P::IPServer, false) +
               "]]}],\n"
               " \"transfer\": [], \"relay\": [], \"ack\": [" +
               ack + "]}\n";
    }

    static std::vector<std::string> ServerArgs() {
        using P = TServerPlan;
        return {"--udp-ack", P::At(P::Ack), "--tcp-ack", P::At(P::Ack), "--login", P::At(P::Login),
                "--udp-search", P::At(P::Search), "--udp-hash", P::At(P::Hash), "--udp-relay",
                P::At(P::IPServer), "--transfer", P::At(P::Transfer), "--nat-prober", P::At(P::Prober),
                // The transfer relay forwards to the clients' public addresses and to the servers.
                "--transfer-allow", std::string(TNetLab::OuterNet) + "0/24", "--transfer-allow",
                std::string(TNetLab::ServerNet) + "0/24"};
    }

    std::vector<std::unique_ptr<TLabClient>> FClients;
    std::map<std::string, std::string> FContent;
};

} // namespace netlab
