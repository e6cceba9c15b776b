// Test helpers for the UDP transport: a plain datagram socket on a loopback
// address, and a sink that collects the messages a handler receives.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "uNetPacket.h"

namespace TestSupport {

// How long a test waits for something that should happen at once.
constexpr int DefaultWaitMs = 5000;

class TLoopbackUdp {
public:
    // Binds to IP (network order) on a free port.
    explicit TLoopbackUdp(uint32_t AIP) : FIP(AIP) {
        FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (FFd < 0) throw std::runtime_error("socket");
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = AIP;
        if (bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) throw std::runtime_error("bind");
        socklen_t L = sizeof A;
        getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &L);
        FPort = ntohs(A.sin_port);
    }
    ~TLoopbackUdp() { close(FFd); }
    TLoopbackUdp(const TLoopbackUdp&) = delete;
    TLoopbackUdp& operator=(const TLoopbackUdp&) = delete;

    uint32_t IP() const { return FIP; }
    uint16_t Port() const { return FPort; }

    void SendTo(uint32_t IP, uint16_t Port, const std::vector<uint8_t>& Data) const {
        sockaddr_in To{};
        To.sin_family = AF_INET;
        To.sin_addr.s_addr = IP;
        To.sin_port = htons(Port);
        if (sendto(FFd, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To) < 0)
            throw std::runtime_error("sendto");
    }

    // One datagram, waiting up to TimeoutMs; false when none came.
    bool Receive(std::vector<uint8_t>& Data, uint32_t& FromIP, uint16_t& FromPort,
                 int TimeoutMs = DefaultWaitMs) const {
        pollfd P{FFd, POLLIN, 0};
        if (poll(&P, 1, TimeoutMs) <= 0) return false;
        Data.resize(65536);
        sockaddr_in From{};
        socklen_t L = sizeof From;
        const ssize_t N = recvfrom(FFd, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&From), &L);
        if (N < 0) return false;
        Data.resize(static_cast<size_t>(N));
        FromIP = From.sin_addr.s_addr;
        FromPort = ntohs(From.sin_port);
        return true;
    }
    bool Receive(std::vector<uint8_t>& Data, int TimeoutMs = DefaultWaitMs) const {
        uint32_t IP;
        uint16_t Port;
        return Receive(Data, IP, Port, TimeoutMs);
    }

private:
    int FFd = -1;
    uint32_t FIP;
    uint16_t FPort = 0;
};

// A copy of what a handler got.
struct TReceived {
    uint8_t Kind = 0;
    uint32_t IP = 0;
    uint16_t Port = 0;
    int32_t Connection = 0;
    int32_t UserID = 0;
    uint32_t Sequence = 0;
    std::vector<uint8_t> Payload;
};

class TMessageSink {
public:
    void Add(const TNetMessage& M) {
        TReceived R;
        R.Kind = M.Kind;
        R.IP = M.IP;
        R.Port = M.Port;
        R.Connection = M.Connection;
        R.UserID = M.UserID;
        R.Sequence = M.Sequence;
        R.Payload.assign(M.Payload, M.Payload + M.PayloadLength);
        {
            std::lock_guard<std::mutex> L(FLock);
            FList.push_back(std::move(R));
        }
        FChanged.notify_all();
    }
    // Waits until at least Count messages came; false after TimeoutMs.
    bool WaitForCount(size_t Count, int TimeoutMs = DefaultWaitMs) {
        std::unique_lock<std::mutex> L(FLock);
        return FChanged.wait_for(L, std::chrono::milliseconds(TimeoutMs),
                                 [&] { return FList.size() >= Count; });
    }
    std::vector<TReceived> List() {
        std::lock_guard<std::mutex> L(FLock);
        return FList;
    }
    size_t Count() {
        std::lock_guard<std::mutex> L(FLock);
        return FList.size();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TReceived> FList;
};

// Waits for a condition that other threads make true, checking it every
// millisecond up to TimeoutMs.
inline bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = DefaultWaitMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() >= End) return false;
        pollfd None{};
        poll(&None, 0, 1);
    }
    return true;
}

} // namespace TestSupport
