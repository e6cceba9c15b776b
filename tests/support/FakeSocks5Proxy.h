// A scripted SOCKS5 proxy for tests: it accepts connections on a loopback
// address and, on each, reads the bytes the script expects and writes the
// script's answers; it records what it read and keeps each connection open
// until the test ends, so that a test can see which ones the client closed.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace TestSupport {

class TFakeSocks5Proxy {
public:
    struct TStep {
        size_t Expect = 0;          // bytes to read before answering
        std::vector<uint8_t> Reply; // written after them
    };

    TFakeSocks5Proxy(uint32_t IP, std::vector<TStep> AScript) : FScript(std::move(AScript)) {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = IP;
        if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FListen, 8) != 0)
            throw std::runtime_error("listen");
        socklen_t L = sizeof A;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
        FPort = ntohs(A.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TFakeSocks5Proxy() {
        FStop = true;
        FThread.join();
        for (int Fd : FConnections)
            close(Fd);
        close(FListen);
    }

    uint16_t Port() const { return FPort; }
    int Accepted() const { return FAccepted.load(); }
    // What connection N sent (read up to the script's expectations).
    std::vector<uint8_t> Received(size_t N) {
        std::lock_guard<std::mutex> L(FLock);
        return N < FReceived.size() ? FReceived[N] : std::vector<uint8_t>{};
    }
    // Whether the client has closed connection N (peeks without reading).
    bool ClosedByClient(size_t N) {
        int Fd;
        {
            std::lock_guard<std::mutex> L(FLock);
            if (N >= FConnections.size()) return false;
            Fd = FConnections[N];
        }
        pollfd P{Fd, POLLIN, 0};
        if (poll(&P, 1, 0) <= 0) return false;
        uint8_t B;
        return recv(Fd, &B, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

private:
    void Run() {
        while (!FStop) {
            pollfd P{FListen, POLLIN, 0};
            if (poll(&P, 1, 20) <= 0) continue;
            const int Fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd < 0) continue;
            size_t Index;
            {
                std::lock_guard<std::mutex> L(FLock);
                Index = FConnections.size();
                FConnections.push_back(Fd);
                FReceived.emplace_back();
            }
            ++FAccepted;
            Serve(Fd, Index);
        }
    }

    void Serve(int Fd, size_t Index) {
        for (const TStep& Step : FScript) {
            size_t Got = 0;
            while (Got < Step.Expect && !FStop) {
                pollfd P{Fd, POLLIN, 0};
                if (poll(&P, 1, 20) <= 0) continue;
                uint8_t Buf[512];
                const ssize_t N = recv(Fd, Buf, std::min(sizeof Buf, Step.Expect - Got), 0);
                if (N <= 0) return;
                std::lock_guard<std::mutex> L(FLock);
                FReceived[Index].insert(FReceived[Index].end(), Buf, Buf + N);
                Got += static_cast<size_t>(N);
            }
            if (FStop) return;
            if (!Step.Reply.empty() && send(Fd, Step.Reply.data(), Step.Reply.size(), MSG_NOSIGNAL) < 0)
                return;
        }
    }

    std::vector<TStep> FScript;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAccepted{0};
    std::mutex FLock;
    std::vector<int> FConnections;
    std::vector<std::vector<uint8_t>> FReceived;
    std::thread FThread;
};

} // namespace TestSupport
