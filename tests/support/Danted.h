// Runs Debian's SOCKS5 server (danted) for a test, without authentication,
// allowing UDP ASSOCIATE (and nothing else) from its client network. The
// server runs in the foreground as a child of the test and is stopped when
// the object goes. By default it listens on 127.0.0.1 and a free port for
// clients of 127.0.0.0/8; a TPlace puts it on another address, with another
// outside address and client network, inside a network namespace.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/ChildService.h"

namespace TestSupport {

class TDanted {
public:
    static constexpr const char* Program = "/usr/sbin/danted";
    static constexpr int StartWaitMs = 10000;
    static constexpr int StopWaitMs = 5000;

    // Where it listens, where it goes out, and whom it serves.
    struct TPlace {
        std::string Namespace; // empty: the test's own network
        std::string Listen = "127.0.0.1";
        std::string External = "127.0.0.1"; // the address it talks to the world from
        std::string Allow = "127.0.0.0/8";  // the clients' network
        uint16_t Port = 0;                  // 0: a free one
    };

    static bool Available() { return access(Program, X_OK) == 0; }

    TDanted() : TDanted(TPlace{}) {}
    explicit TDanted(const TPlace& APlace) : FPlace(APlace) {
        char Dir[] = "/tmp/lodra-danted-XXXXXX";
        if (mkdtemp(Dir) == nullptr) throw std::runtime_error("mkdtemp");
        FDir = Dir;
        FPort = FPlace.Port != 0 ? FPlace.Port : FreeTcpPort(FPlace.Namespace, FPlace.Listen);
        const std::string Conf = FDir + "/danted.conf";
        {
            std::ofstream F(Conf);
            F << "logoutput: stderr\n"
              << "internal: " << FPlace.Listen << " port = " << FPort << "\n"
              << "external: " << FPlace.External << "\n"
              << "socksmethod: none\n"
              << "clientmethod: none\n";
            if (geteuid() == 0) F << "user.privileged: root\nuser.unprivileged: nobody\n";
            F << "client pass {\n  from: " << FPlace.Allow << " to: 0.0.0.0/0\n}\n"
              << "socks pass {\n  from: " << FPlace.Allow
              << " to: 0.0.0.0/0\n  command: udpassociate udpreply\n}\n"
              << "socks pass {\n  from: 0.0.0.0/0 to: " << FPlace.Allow << "\n  command: udpreply\n}\n";
        }
        const std::string Pid = FDir + "/danted.pid";
        const std::string Log = FDir + "/danted.log";
        // Without -D it stays in the foreground.
        std::vector<std::string> Argv = testsupport::NamespaceLauncher(FPlace.Namespace);
        for (const std::string& A : {std::string(Program), std::string("-f"), Conf, std::string("-N"),
                                     std::string("1"), std::string("-p"), Pid})
            Argv.push_back(A);
        std::vector<char*> CArgv;
        for (auto& A : Argv)
            CArgv.push_back(A.data());
        CArgv.push_back(nullptr);
        FPid = fork();
        if (FPid < 0) throw std::runtime_error("fork");
        if (FPid == 0) {
            const int Fd = open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
            throw std::runtime_error("danted did not start; see " + Log);
        }
    }
    ~TDanted() {
        Stop();
        std::error_code Ignored;
        std::filesystem::remove_all(FDir, Ignored);
    }
    TDanted(const TDanted&) = delete;
    TDanted& operator=(const TDanted&) = delete;

    uint16_t Port() const { return FPort; }
    const std::string& Host() const { return FPlace.Listen; }
    // "socks5://host:port", as a proxy setting names it.
    std::string Url() const { return "socks5://" + FPlace.Listen + ":" + std::to_string(FPort); }
    std::string LogPath() const { return FDir + "/danted.log"; }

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
