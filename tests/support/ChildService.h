// What the tests' helper daemons (a SOCKS5 proxy, an HTTP proxy) share: a
// free TCP port, waiting until the started daemon listens on it, and ending
// it (SIGTERM, then SIGKILL after a grace period). A daemon may listen in a
// network namespace of its own (support/NetNamespace.h); an empty namespace
// name is the test's own network.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/NetNamespace.h"

namespace TestSupport {

// A TCP port of Host in namespace Ns that is free at the moment of asking; 0 when none could be had.
inline uint16_t FreeTcpPort(const std::string& Ns, const std::string& Host) {
    const int Fd = testsupport::SocketIn(Ns, AF_INET, SOCK_STREAM);
    if (Fd < 0) return 0;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    inet_pton(AF_INET, Host.c_str(), &A.sin_addr);
    uint16_t Port = 0;
    socklen_t L = sizeof A;
    if (bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
        getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) == 0)
        Port = ntohs(A.sin_port);
    close(Fd);
    return Port;
}

// A TCP port of 127.0.0.1 that is free at the moment of asking.
inline uint16_t FreeLoopbackTcpPort() {
    return FreeTcpPort("", "127.0.0.1");
}

// True once Host:Port in namespace Ns takes connections; false when Pid
// ends first or TimeoutMs pass.
inline bool WaitForTcpPort(pid_t Pid, const std::string& Ns, const std::string& Host, uint16_t Port,
                           int TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    if (inet_pton(AF_INET, Host.c_str(), &A.sin_addr) != 1) return false;
    while (std::chrono::steady_clock::now() < End) {
        int Status;
        if (waitpid(Pid, &Status, WNOHANG) == Pid) return false; // it ended
        const int Fd = testsupport::SocketIn(Ns, AF_INET, SOCK_STREAM);
        const bool Up = Fd >= 0 && connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
        if (Fd >= 0) close(Fd);
        if (Up) return true;
        pollfd None{};
        poll(&None, 0, 10);
    }
    return false;
}

// True once 127.0.0.1:Port takes connections; false when Pid ends first or
// TimeoutMs pass.
inline bool WaitForLoopbackPort(pid_t Pid, uint16_t Port, int TimeoutMs) {
    return WaitForTcpPort(Pid, "", "127.0.0.1", Port, TimeoutMs);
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
