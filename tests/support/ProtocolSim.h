// Runs the maker's simulator (tools/maker-sim) with the servers of the own
// protocol that a test names (its options, such as "--tcp-ack",
// "127.0.0.51:0", "--login", "127.0.0.52:0"), reads where they listen from
// its ready file, and reads the event pages that its TCP servers answer
// ("/__login/log", "/__ack/log", "/__transfer/log"). Started with a
// deadline, ended (SIGTERM, then SIGKILL) when the object goes; it also ends
// by itself should the test process die first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Win/Processes.h"
#include "uNetPacket.h"

namespace TestSupport {

class TProtocolSim {
public:
    static constexpr auto StartDeadline = std::chrono::seconds(20);
    static constexpr uint32_t StopWaitMs = 5000;
    static constexpr uint32_t PollMs = 20;
    static constexpr int SocketTimeoutSec = 10;

    struct TEndpoint {
        uint32_t IP = 0; // network order
        uint16_t Port = 0;
    };

    explicit TProtocolSim(const std::vector<std::string>& Options) {
        char Dir[] = "/tmp/lodra-protosim-XXXXXX";
        if (!mkdtemp(Dir)) return;
        FDir = Dir;
        const std::string Ready = FDir + "/ready.json";
        const std::string Tool = std::filesystem::path(LODRA_MAKER_SIM).parent_path().string();
        std::vector<std::string> Argv = {
            LODRA_PYTHON,   LODRA_MAKER_SIM, "--host", "127.0.0.1",         "--port", "0", "--data",
            Tool + "/demo", "--ready-file",  Ready,    "--exit-with-parent"};
        Argv.insert(Argv.end(), Options.begin(), Options.end());
        if (!Platform::CreateProcess(Argv, Platform::TProcessOptions{}, FProc)) return;
        const auto Deadline = std::chrono::steady_clock::now() + StartDeadline;
        while (std::chrono::steady_clock::now() < Deadline) {
            if (std::filesystem::exists(Ready)) {
                std::ifstream In(Ready);
                std::stringstream S;
                S << In.rdbuf();
                FReady = S.str();
                break;
            }
            // Waiting on the child's end is the pause between looks.
            if (Platform::WaitForProcess(FProc.pid, PollMs)) {
                FProc.pid = 0;
                break;
            }
        }
    }
    ~TProtocolSim() {
        if (FProc.pid > 0) {
            kill(FProc.pid, SIGTERM);
            if (!Platform::WaitForProcess(FProc.pid, StopWaitMs)) {
                kill(FProc.pid, SIGKILL);
                Platform::WaitForProcess(FProc.pid, StopWaitMs);
            }
        }
        Platform::CloseProcessInfo(FProc);
        if (!FDir.empty()) {
            std::error_code Ignored;
            std::filesystem::remove_all(FDir, Ignored);
        }
    }
    TProtocolSim(const TProtocolSim&) = delete;
    TProtocolSim& operator=(const TProtocolSim&) = delete;

    bool Running() const { return !FReady.empty(); }

    // The servers of the ready file's list Key ("udp_ack", "tcp_ack", "login", "transfer", ...).
    std::vector<TEndpoint> Endpoints(const std::string& Key) const {
        std::vector<TEndpoint> Out;
        const size_t At = FReady.find("\"" + Key + "\": [");
        if (At == std::string::npos) return Out;
        const size_t Open = FReady.find('[', At), End = FReady.find(']', Open);
        const std::string List = FReady.substr(Open + 1, End - Open - 1);
        for (size_t P = List.find('"'); P != std::string::npos; P = List.find('"', P + 1)) {
            const size_t Q = List.find('"', P + 1);
            if (Q == std::string::npos) break;
            const std::string Text = List.substr(P + 1, Q - P - 1);
            const size_t Colon = Text.rfind(':');
            TEndpoint E;
            if (Colon != std::string::npos && StrToIP(Text.substr(0, Colon), E.IP)) {
                E.Port = static_cast<uint16_t>(std::atoi(Text.c_str() + Colon + 1));
                Out.push_back(E);
            }
            P = Q;
        }
        return Out;
    }
    TEndpoint Endpoint(const std::string& Key) const {
        const std::vector<TEndpoint> All = Endpoints(Key);
        return All.empty() ? TEndpoint{} : All.front();
    }

    // The events of a log page on a server's TCP port, each as its JSON object text.
    static std::vector<std::string> Events(const TEndpoint& Server, const std::string& Page) {
        const std::string Json = Get(Server, Page);
        std::vector<std::string> Out;
        const size_t List = Json.find("\"events\": [");
        if (List == std::string::npos) return Out;
        int Depth = 0;
        size_t Start = 0;
        bool Quoted = false;
        for (size_t I = Json.find('[', List) + 1; I < Json.size(); ++I) {
            const char C = Json[I];
            if (Quoted) {
                if (C == '\\')
                    ++I;
                else if (C == '"')
                    Quoted = false;
            } else if (C == '"') {
                Quoted = true;
            } else if (C == '{') {
                if (Depth++ == 0) Start = I;
            } else if (C == '}') {
                if (--Depth == 0) Out.push_back(Json.substr(Start, I - Start + 1));
            } else if (C == ']' && Depth == 0) {
                break;
            }
        }
        return Out;
    }
    // The events of the page whose "event" is Name and that pass Filter,
    // waiting up to Deadline for at least Count of them.
    static std::vector<std::string>
    WaitForEvents(const TEndpoint& Server, const std::string& Page, const std::string& Name, size_t Count = 1,
                  const std::function<bool(const std::string&)>& Filter = {},
                  std::chrono::milliseconds Deadline = std::chrono::seconds(10)) {
        const auto End = std::chrono::steady_clock::now() + Deadline;
        for (;;) {
            std::vector<std::string> Found;
            for (const std::string& E : Events(Server, Page))
                if (Field(E, "event") == Name && (!Filter || Filter(E))) Found.push_back(E);
            if (Found.size() >= Count || std::chrono::steady_clock::now() >= End) return Found;
            timeval Pause{0, static_cast<suseconds_t>(PollMs * 1000)};
            select(0, nullptr, nullptr, nullptr, &Pause);
        }
    }

    // A value of a flat JSON object written by the simulator: the text of a
    // string (without escapes), else the number, true, false or null as written.
    static std::string Field(const std::string& Json, const std::string& Key) {
        const std::string K = "\"" + Key + "\": ";
        size_t P = Json.find(K);
        if (P == std::string::npos) return "";
        P += K.size();
        if (Json[P] == '"') return Json.substr(P + 1, Json.find('"', P + 1) - P - 1);
        return Json.substr(P, Json.find_first_of(",}", P) - P);
    }

    // GET of PathAndQuery on a server's TCP port; the body, or "".
    static std::string Get(const TEndpoint& Server, const std::string& PathAndQuery) {
        const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (S < 0) return "";
        timeval Tv{SocketTimeoutSec, 0};
        setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
        setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof Tv);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = Server.IP;
        A.sin_port = htons(Server.Port);
        std::string Answer;
        if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
            const std::string Request = "GET " + PathAndQuery + " HTTP/1.0\r\nConnection: close\r\n\r\n";
            if (send(S, Request.data(), Request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(Request.size())) {
                char Buf[4096];
                ssize_t N;
                while ((N = recv(S, Buf, sizeof Buf, 0)) > 0)
                    Answer.append(Buf, static_cast<size_t>(N));
            }
        }
        close(S);
        const size_t Body = Answer.find("\r\n\r\n");
        return Body == std::string::npos ? "" : Answer.substr(Body + 4);
    }

private:
    std::string FDir;
    std::string FReady;
    Platform::TProcessInfo FProc;
};

} // namespace TestSupport
