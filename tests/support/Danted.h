// Runs Debian's SOCKS5 server (danted) for a test: on 127.0.0.1 and a free
// port, without authentication, allowing UDP ASSOCIATE from 127.0.0.0/8.
// The server runs in the foreground as a child of the test and is stopped
// when the object goes.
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildService.h"

namespace TestSupport {

class TDanted {
public:
    static constexpr const char* Program = "/usr/sbin/danted";
    static constexpr int StartWaitMs = 10000;
    static constexpr int StopWaitMs = 5000;

    static bool Available() { return access(Program, X_OK) == 0; }

    TDanted() {
        char Dir[] = "/tmp/lodra-danted-XXXXXX";
        if (mkdtemp(Dir) == nullptr) throw std::runtime_error("mkdtemp");
        FDir = Dir;
        FPort = FreePort();
        const std::string Conf = FDir + "/danted.conf";
        {
            std::ofstream F(Conf);
            F << "logoutput: stderr\n"
              << "internal: 127.0.0.1 port = " << FPort << "\n"
              << "external: 127.0.0.1\n"
              << "socksmethod: none\n"
              << "clientmethod: none\n";
            if (geteuid() == 0) F << "user.privileged: root\nuser.unprivileged: nobody\n";
            F << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
              << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: udpassociate udpreply\n}\n"
              << "socks pass {\n  from: 0.0.0.0/0 to: 127.0.0.0/8\n  command: udpreply\n}\n";
        }
        const std::string Pid = FDir + "/danted.pid";
        const std::string Log = FDir + "/danted.log";
        FPid = fork();
        if (FPid < 0) throw std::runtime_error("fork");
        if (FPid == 0) {
            const int Fd = open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (Fd >= 0) {
                dup2(Fd, STDOUT_FILENO);
                dup2(Fd, STDERR_FILENO);
            }
            // Without -D it stays in the foreground.
            execl(Program, Program, "-f", Conf.c_str(), "-N", "1", "-p", Pid.c_str(),
                  static_cast<char*>(nullptr));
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

private:
    static uint16_t FreePort() { return FreeLoopbackTcpPort(); }
    bool WaitForPort() const { return WaitForLoopbackPort(FPid, FPort, StartWaitMs); }
    void Stop() {
        StopChildService(FPid, StopWaitMs);
        FPid = -1;
    }

    std::string FDir;
    uint16_t FPort = 0;
    pid_t FPid = -1;
};

} // namespace TestSupport
