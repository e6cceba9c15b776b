// Runs the maker's simulator (tools/maker-sim) for a test: started on
// 127.0.0.1 with a free port, ready once it has written its ready file (with
// a deadline), ended (SIGTERM, then SIGKILL) when the object goes. It also
// ends by itself should the test process die first.
//
// Control(...) reaches the simulator's "/__sim/" pages over a plain loopback
// socket, so that any test can switch its misbehaviours without an HTTP library.
//
// With TMakerSimOptions::ProtocolServers it also runs an ACK server and a
// search server on 127.0.0.1 (free ports); the ACK server's table then lists
// the search server for commands 44 to 47. SearchControl(...) reaches the
// search server's "/__search/" pages, which say who owns which digest.
//
// A TMakerSimPlace puts the simulator on another address inside a network
// namespace (support/NetNamespace.h); its control pages are
// then reached through a socket of that namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Win/Processes.h"
#include "support/NetNamespace.h"

namespace lodratest {

struct TMakerSimOptions {
    std::string DataDir; // empty: the demo catalogue
    // Also an ACK server and a search server on 127.0.0.1.
    bool ProtocolServers = false;
    // More options of the simulator ("--ack-status-probe", "--ack-log", a file, ...).
    std::vector<std::string> ExtraArgs;
};

// Where the simulator runs: the HTTP API's address and port (0: a free one),
// and the network namespace (empty: the test's own network).
struct TMakerSimPlace {
    std::string Host = "127.0.0.1";
    int Port = 0;
    std::string Namespace;
};

class TMakerSim {
public:
    static constexpr auto kStartDeadline = std::chrono::seconds(20);
    static constexpr uint32_t kStopWaitMs = 5000;
    static constexpr int kSocketTimeoutSec = 10;

    // The folder of the simulator's program, and its demo catalogue.
    static std::string ToolDir() { return std::filesystem::path(LODRA_MAKER_SIM).parent_path().string(); }
    static std::string DemoDir() { return ToolDir() + "/demo"; }

    // DataDir empty: the demo catalogue.
    explicit TMakerSim(const std::string& DataDir = "") : TMakerSim(TMakerSimOptions{DataDir, false, {}}) {}

    explicit TMakerSim(const TMakerSimOptions& Options, const TMakerSimPlace& Place = TMakerSimPlace())
        : FProtocol(Options.ProtocolServers), FHost(Place.Host), FNamespace(Place.Namespace) {
        char tmpl[] = "/tmp/lodra-makersim-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        FDir = tmpl;
        const std::string ready = FDir + "/ready.json";
        std::vector<std::string> argv = testsupport::NamespaceLauncher(FNamespace);
        for (const std::string& arg :
             {std::string(LODRA_PYTHON), std::string(LODRA_MAKER_SIM), std::string("--host"), FHost,
              std::string("--port"), std::to_string(Place.Port)})
            argv.push_back(arg);
        for (const std::string& arg :
             std::vector<std::string>{"--data", Options.DataDir.empty() ? DemoDir() : Options.DataDir,
                                      "--ready-file", ready, "--exit-with-parent"})
            argv.push_back(arg);
        if (FProtocol) {
            for (const char* arg : {"--udp-ack", "127.0.0.1:0", "--udp-search", "127.0.0.1:0"})
                argv.emplace_back(arg);
        }
        for (const std::string& arg : Options.ExtraArgs)
            argv.push_back(arg);
        Platform::TProcessOptions options;
        if (!Platform::CreateProcess(argv, options, FProc)) return;
        const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(ready)) {
                const std::string json = ReadText(ready);
                FReady = json;
                FPort = std::atoi(Field(json, "http").c_str());
                FAck = Endpoints(json, "udp_ack");
                FSearch = Endpoints(json, "udp_search");
                break;
            }
            // Waiting on the child's end doubles as the pause between looks.
            int code = 0;
            if (Platform::WaitForProcess(FProc.pid, 20, &code)) {
                FProc.pid = 0;
                break;
            }
        }
    }

    ~TMakerSim() {
        if (FProc.pid > 0) {
            kill(FProc.pid, SIGTERM);
            if (!Platform::WaitForProcess(FProc.pid, kStopWaitMs)) {
                kill(FProc.pid, SIGKILL);
                Platform::WaitForProcess(FProc.pid, kStopWaitMs);
            }
        }
        Platform::CloseProcessInfo(FProc);
        if (!FDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(FDir, ec);
        }
    }

    TMakerSim(const TMakerSim&) = delete;
    TMakerSim& operator=(const TMakerSim&) = delete;

    bool Running() const { return FPort > 0 && (!FProtocol || (!FAck.empty() && !FSearch.empty())); }
    int HttpPort() const { return FPort; }
    const std::string& Host() const { return FHost; }
    std::string BaseUrl() const { return "http://" + FHost + ":" + std::to_string(FPort); }
    std::string Url(const std::string& PathAndQuery) const { return BaseUrl() + PathAndQuery; }

    // An ACK or search server: "127.0.0.1" and its port (UDP, and TCP on the same number).
    struct TEndpoint {
        std::string Host;
        int Port = 0;
        std::string Text() const { return Host + ":" + std::to_string(Port); }
    };
    const std::vector<TEndpoint>& AckServers() const { return FAck; }
    const std::vector<TEndpoint>& SearchServers() const { return FSearch; }
    // The "host:port" list of the ready file under Key ("login", "transfer", "udp_relay", ...).
    std::vector<TEndpoint> ReadyEndpoints(const std::string& Key) const { return Endpoints(FReady, Key); }

    // GET of PathAndQuery; the body, or "" when the simulator could not be reached.
    std::string Control(const std::string& PathAndQuery) const { return Get(FHost, FPort, PathAndQuery); }
    // GET of a page on another server of the simulator (the TCP port of a login or search server).
    std::string ControlAt(const TEndpoint& Server, const std::string& PathAndQuery) const {
        return Get(Server.Host, Server.Port, PathAndQuery);
    }

    // --- The search server (ProtocolServers only) ---

    // GET of a page on the first search server's TCP port; the body, or "".
    std::string SearchControl(const std::string& PathAndQuery) const {
        return FSearch.empty() ? "" : ControlAt(FSearch.front(), PathAndQuery);
    }
    // User (signed 32-bit) owns the digest (32 hex digits) at IP:Port; kind 0
    // is a client reachable from outside, 255 a server holding the file.
    bool AddOwner(const std::string& DigestHex, int32_t User, const std::string& IP, int Port,
                  int Kind = 0) const {
        return Ok(SearchControl("/__search/add?digest=" + DigestHex + "&user=" + std::to_string(User) +
                                "&ip=" + IP + "&port=" + std::to_string(Port) +
                                "&kind=" + std::to_string(Kind)));
    }
    // That owner of the digest, or every owner of it.
    bool RemoveOwner(const std::string& DigestHex, int32_t User) const {
        return Ok(SearchControl("/__search/remove?digest=" + DigestHex + "&user=" + std::to_string(User)));
    }
    bool RemoveOwner(const std::string& DigestHex) const {
        return Ok(SearchControl("/__search/remove?digest=" + DigestHex));
    }
    // Every owner and the mute switch go.
    bool ClearOwners() const { return Ok(SearchControl("/__search/clear")); }
    // The next Times searches get no answer.
    bool MuteSearches(int Times = 1) const {
        return Ok(SearchControl("/__search/mute?times=" + std::to_string(Times)));
    }

    // One event of the search server's log.
    struct TSearchEvent {
        std::string Event;     // "search", "report", "dropped", "malformed", "unknown", "error"
        std::string Digest;    // upper-case hex (searches)
        int64_t Requester = 0; // user id of the searcher, or of the reporter
        int Status = 0;        // 144 found, 145 none; 0 when muted
        int Owners = 0;        // owners listed in the answer
        bool Muted = false;
        std::string Transport; // "udp" or "tcp"
        std::string Json;      // the whole event
    };
    // The events since the log was last cleared, oldest first.
    std::vector<TSearchEvent> SearchLog(bool ClearAfter = false) const {
        const std::string json = SearchControl(ClearAfter ? "/__search/log?clear=1" : "/__search/log");
        std::vector<TSearchEvent> out;
        const size_t list = json.find("\"events\": [");
        if (list == std::string::npos) return out;
        for (const std::string& e : Objects(json, list + 10)) {
            TSearchEvent ev;
            ev.Event = Field(e, "event");
            ev.Digest = Field(e, "digest");
            ev.Requester = std::atoll(
                Field(e, e.find("\"requester\"") != std::string::npos ? "requester" : "reporter").c_str());
            ev.Status = std::atoi(Field(e, "status").c_str());
            ev.Owners = std::atoi(Field(e, "owners").c_str());
            ev.Muted = Field(e, "muted") == "true";
            ev.Transport = Field(e, "transport");
            ev.Json = e;
            out.push_back(std::move(ev));
        }
        return out;
    }

    // Makes requests of Path misbehave; Params are further "&key=value" pairs.
    bool Set(const std::string& Path, const std::string& Mode, const std::string& Params = "") const {
        std::string q = "/__sim/set?path=" + Path + "&mode=" + Mode;
        if (!Params.empty()) q += "&" + Params;
        return Control(q).find("\"ok\": true") != std::string::npos;
    }
    bool Clear() const { return Control("/__sim/clear").find("\"ok\": true") != std::string::npos; }

    // A game added to the simulator's catalogue at run time, as it answered.
    struct TSimPart {
        std::string Name, Hash; // Hash: the part's MD5, 32 lower-case hex digits
        int64_t Size = 0;
    };
    struct TSimGame {
        bool Ok = false;
        int DownType = 0;
        std::string Hash; // the seed file's MD5 (parts) or the archive's
        int64_t Size = 0; // the parts' total, or the archive's size
        std::vector<TSimPart> Parts;
    };
    // A game (replacing one with that id) downloaded in parts: the files of
    // Folder in name order, listed in its seed file. Params: further
    // "&key=value" pairs (name, type, recommended, ...).
    TSimGame AddGameParts(int64_t GameID, const std::string& Folder, const std::string& Params = "") const {
        return AddGame(GameID, "parts", Folder, Params);
    }
    // A game downloaded as the one archive File.
    TSimGame AddGamePackage(int64_t GameID, const std::string& File, const std::string& Params = "") const {
        return AddGame(GameID, "package", File, Params);
    }
    bool RemoveGame(int64_t GameID) const {
        return Control("/__sim/removegame?id=" + std::to_string(GameID)).find("\"ok\": true") !=
               std::string::npos;
    }

    // One request as the simulator saw it.
    struct TLoggedRequest {
        std::string Method, Path, Query, Range, UserAgent;
        int Status = 0;
        double Start = 0, End = 0;
    };
    // The requests since the log was last cleared, oldest first.
    std::vector<TLoggedRequest> Requests(bool ClearAfter = false) const {
        std::string json = Control(ClearAfter ? "/__sim/log?clear=1" : "/__sim/log");
        std::vector<TLoggedRequest> out;
        size_t pos = 0;
        while ((pos = json.find("{\"seq\"", pos)) != std::string::npos) {
            size_t end = json.find('}', pos);
            std::string e = json.substr(pos, end - pos);
            TLoggedRequest r;
            r.Method = Field(e, "method");
            r.Path = Field(e, "path");
            r.Query = Field(e, "query");
            r.Range = Field(e, "range");
            r.UserAgent = Field(e, "user_agent");
            r.Status = std::atoi(Field(e, "status").c_str());
            r.Start = std::atof(Field(e, "start").c_str());
            r.End = std::atof(Field(e, "end").c_str());
            out.push_back(r);
            pos = end;
        }
        return out;
    }
    void ClearRequests() const { Requests(true); }

private:
    TSimGame AddGame(int64_t GameID, const std::string& Key, const std::string& Path,
                     const std::string& Params) const {
        std::string q = "/__sim/addgame?id=" + std::to_string(GameID) + "&" + Key + "=" + QueryEscape(Path);
        if (!Params.empty()) q += "&" + Params;
        const std::string json = Control(q);
        TSimGame game;
        game.Ok = Field(json, "ok") == "true";
        if (!game.Ok) return game;
        game.DownType = std::atoi(Field(json, "downtype").c_str());
        // The game's own values come before its parts.
        const size_t parts = json.find("\"parts\": [");
        const std::string head = json.substr(0, parts);
        game.Hash = Field(head, "hash");
        game.Size = std::atoll(Field(head, "size").c_str());
        size_t pos = parts;
        while (pos != std::string::npos && (pos = json.find("{\"name\"", pos)) != std::string::npos) {
            const size_t end = json.find('}', pos);
            const std::string e = json.substr(pos, end - pos);
            game.Parts.push_back({Field(e, "name"), Field(e, "hash"), std::atoll(Field(e, "size").c_str())});
            pos = end;
        }
        return game;
    }

    static std::string QueryEscape(const std::string& Text) {
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : Text) {
            if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0F]);
            }
        }
        return out;
    }

    std::string Get(const std::string& Host, int Port, const std::string& PathAndQuery) const {
        if (Port <= 0) return "";
        int s = testsupport::SocketIn(FNamespace, AF_INET, SOCK_STREAM);
        if (s < 0) return "";
        timeval tv{kSocketTimeoutSec, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(Port));
        inet_pton(AF_INET, Host.c_str(), &addr.sin_addr);
        std::string answer;
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::string request = "GET " + PathAndQuery + " HTTP/1.0\r\nHost: " + Host + ":" +
                                  std::to_string(Port) + "\r\nConnection: close\r\n\r\n";
            if (send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                char buf[4096];
                ssize_t n;
                while ((n = recv(s, buf, sizeof buf, 0)) > 0)
                    answer.append(buf, static_cast<size_t>(n));
            }
        }
        close(s);
        size_t body = answer.find("\r\n\r\n");
        return body == std::string::npos ? "" : answer.substr(body + 4);
    }

    static bool Ok(const std::string& Json) { return Json.find("\"ok\": true") != std::string::npos; }

    static std::string ReadText(const std::string& File) {
        std::ifstream in(File);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The "host:port" texts of the list under Key.
    static std::vector<TEndpoint> Endpoints(const std::string& Json, const std::string& Key) {
        std::vector<TEndpoint> out;
        const size_t key = Json.find("\"" + Key + "\": [");
        if (key == std::string::npos) return out;
        const size_t open = Json.find('[', key), end = Json.find(']', open);
        if (end == std::string::npos) return out;
        std::string list = Json.substr(open + 1, end - open - 1);
        for (size_t p = 0; (p = list.find('"', p)) != std::string::npos;) {
            const size_t q = list.find('"', p + 1);
            if (q == std::string::npos) break;
            const std::string text = list.substr(p + 1, q - p - 1);
            const size_t colon = text.rfind(':');
            if (colon != std::string::npos)
                out.push_back({text.substr(0, colon), std::atoi(text.c_str() + colon + 1)});
            p = q + 1;
        }
        return out;
    }

    // The objects of the JSON list that starts at From ("[" there), each whole,
    // nested objects and lists included.
    static std::vector<std::string> Objects(const std::string& Json, size_t From) {
        std::vector<std::string> out;
        int depth = 0;
        bool quoted = false;
        size_t start = 0;
        for (size_t i = From + 1; i < Json.size(); ++i) {
            const char c = Json[i];
            if (quoted) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '{' || c == '[') {
                if (depth++ == 0) start = i;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break; // the end of the list
                if (--depth == 0 && c == '}') out.push_back(Json.substr(start, i - start + 1));
            }
        }
        return out;
    }

    // The value of "key" in a flat JSON object written by the simulator
    // (strings without escapes, numbers, null).
    static std::string Field(const std::string& Json, const std::string& Key) {
        std::string k = "\"" + Key + "\": ";
        size_t p = Json.find(k);
        if (p == std::string::npos) return "";
        p += k.size();
        if (Json[p] == '"') {
            size_t q = Json.find('"', p + 1);
            return Json.substr(p + 1, q - p - 1);
        }
        size_t q = Json.find_first_of(",}", p);
        std::string v = Json.substr(p, q - p);
        return v == "null" ? "" : v;
    }

    std::string FDir;
    Platform::TProcessInfo FProc;
    int FPort = 0;
    bool FProtocol = false;
    std::string FHost, FNamespace;
    std::string FReady; // the ready file's text
    std::vector<TEndpoint> FAck, FSearch;
};

} // namespace lodratest
