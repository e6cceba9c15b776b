// Runs Debian's HTTP proxy (tinyproxy) for a test: on 127.0.0.1 and a free
// port, in the foreground as a child of the test, allowing clients from
// 127.0.0.0/8, with a configuration and a log of its own; stopped when the
// object goes.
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildService.h"

namespace TestSupport {

class TTinyproxy {
public:
    static constexpr const char* Program = "/usr/bin/tinyproxy";
    static constexpr int StartWaitMs = 10000;
    static constexpr int StopWaitMs = 5000;

    static bool Available() { return access(Program, X_OK) == 0; }

    TTinyproxy() {
        char Dir[] = "/tmp/lodra-tinyproxy-XXXXXX";
        if (mkdtemp(Dir) == nullptr) throw std::runtime_error("mkdtemp");
        FDir = Dir;
        FPort = FreePort();
        const std::string Conf = FDir + "/tinyproxy.conf";
        {
            std::ofstream F(Conf);
            F << "Port " << FPort << "\n"
              << "Listen 127.0.0.1\n"
              << "Timeout 30\n"
              << "Allow 127.0.0.0/8\n"
              << "MaxClients 20\n"
              << "LogLevel Info\n"
              << "LogFile \"" << LogPath() << "\"\n";
        }
        FPid = fork();
        if (FPid < 0) throw std::runtime_error("fork");
        if (FPid == 0) {
            // What it says before its log file opens goes beside it.
            const int Fd = open((FDir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (Fd >= 0) {
                dup2(Fd, STDOUT_FILENO);
                dup2(Fd, STDERR_FILENO);
            }
            // -d: stays in the foreground.
            execl(Program, Program, "-d", "-c", Conf.c_str(), static_cast<char*>(nullptr));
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
    std::string LogPath() const { return FDir + "/tinyproxy.log"; }
    // The log so far.
    std::string Log() const {
        std::ifstream In(LogPath());
        std::stringstream S;
        S << In.rdbuf();
        return S.str();
    }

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
