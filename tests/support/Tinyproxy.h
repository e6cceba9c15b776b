// Runs Debian's HTTP proxy (tinyproxy) for a test, in the foreground as a
// child of the test, with a configuration and a log of its own; stopped when
// the object goes. By default it listens on 127.0.0.1 and a free port and
// allows clients from 127.0.0.0/8; a TPlace puts it on another address,
// for another client network, inside a network namespace.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/ChildService.h"

namespace TestSupport {

class TTinyproxy {
public:
    static constexpr const char* Program = "/usr/bin/tinyproxy";
    static constexpr int StartWaitMs = 10000;
    static constexpr int StopWaitMs = 5000;

    // Where it listens and whom it serves.
    struct TPlace {
        std::string Namespace; // empty: the test's own network
        std::string Listen = "127.0.0.1";
        std::string Allow = "127.0.0.0/8"; // the clients' network
        uint16_t Port = 0;                 // 0: a free one
    };

    static bool Available() { return access(Program, X_OK) == 0; }

    TTinyproxy() : TTinyproxy(TPlace{}) {}
    explicit TTinyproxy(const TPlace& APlace) : FPlace(APlace) {
        char Dir[] = "/tmp/lodra-tinyproxy-XXXXXX";
        if (mkdtemp(Dir) == nullptr) throw std::runtime_error("mkdtemp");
        FDir = Dir;
        FPort = FPlace.Port != 0 ? FPlace.Port : FreeTcpPort(FPlace.Namespace, FPlace.Listen);
        const std::string Conf = FDir + "/tinyproxy.conf";
        {
            std::ofstream F(Conf);
            F << "Port " << FPort << "\n"
              << "Listen " << FPlace.Listen << "\n"
              << "Timeout 30\n"
              << "Allow " << FPlace.Allow << "\n"
              << "MaxClients 20\n"
              << "LogLevel Info\n"
              << "LogFile \"" << LogPath() << "\"\n";
        }
        // -d: stays in the foreground.
        std::vector<std::string> Argv = testsupport::NamespaceLauncher(FPlace.Namespace);
        for (const char* A : {Program, "-d", "-c"})
            Argv.emplace_back(A);
        Argv.push_back(Conf);
        std::vector<char*> CArgv;
        for (auto& A : Argv)
            CArgv.push_back(A.data());
        CArgv.push_back(nullptr);
        const std::string Early = FDir + "/stderr.txt";
        FPid = fork();
        if (FPid < 0) throw std::runtime_error("fork");
        if (FPid == 0) {
            // What it says before its log file opens goes beside it.
            const int Fd = open(Early.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (Fd >= 0) {
                dup2(Fd, STDOUT_FILENO);
                dup2(Fd, STDERR_FILENO);
            }
            // It goes with the test, also when the test is killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execv(CArgv[0], CArgv.data());
            _exit(127);
        }
        if (!WaitForPort()) {
            Stop();
            throw std::runtime_error("tinyproxy did not start; see " + FDir);
        }
    }
    ~TTinyproxy() {
        Stop();
        std::error_code Ignored;
        std::filesystem::remove_all(FDir, Ignored);
    }
    TTinyproxy(const TTinyproxy&) = delete;
    TTinyproxy& operator=(const TTinyproxy&) = delete;

    uint16_t Port() const { return FPort; }
    const std::string& Host() const { return FPlace.Listen; }
    // "http://host:port", as a proxy setting names it.
    std::string Url() const { return "http://" + FPlace.Listen + ":" + std::to_string(FPort); }
    std::string LogPath() const { return FDir + "/tinyproxy.log"; }
    // The log so far.
    std::string Log() const {
        std::ifstream In(LogPath());
        std::stringstream S;
        S << In.rdbuf();
        return S.str();
    }

private:
    bool WaitForPort() const {
        return WaitForTcpPort(FPid, FPlace.Namespace, FPlace.Listen, FPort, StartWaitMs);
    }
    void Stop() {
        StopChildService(FPid, StopWaitMs);
        FPid = -1;
    }

    TPlace FPlace;
    std::string FDir;
    uint16_t FPort = 0;
    pid_t FPid = -1;
};

} // namespace TestSupport
