// What the tests' helper daemons (a SOCKS5 proxy, an HTTP proxy) share: a
// free loopback TCP port, waiting until the started daemon listens on it,
// and ending it (SIGTERM, then SIGKILL after a grace period).
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// A TCP port of 127.0.0.1 that is free at the moment of asking.
inline uint16_t FreeLoopbackTcpPort() {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    socklen_t L = sizeof A;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
    close(Fd);
    return ntohs(A.sin_port);
}

// True once 127.0.0.1:Port takes connections; false when Pid ends first or
// TimeoutMs pass.
inline bool WaitForLoopbackPort(pid_t Pid, uint16_t Port, int TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < End) {
        int Status;
        if (waitpid(Pid, &Status, WNOHANG) == Pid) return false; // it ended
        const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        A.sin_port = htons(Port);
        const bool Up = connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
        close(Fd);
        if (Up) return true;
        pollfd None{};
        poll(&None, 0, 10);
    }
    return false;
}

// Ends a child of ours and reaps it: SIGTERM, and SIGKILL when it has not
// ended within GraceMs.
inline void StopChildService(pid_t Pid, int GraceMs) {
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(GraceMs);
    int Status;
    while (waitpid(Pid, &Status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= End) {
            kill(Pid, SIGKILL);
            waitpid(Pid, &Status, 0);
            return;
        }
        pollfd None{};
        poll(&None, 0, 10);
    }
}

} // namespace TestSupport
