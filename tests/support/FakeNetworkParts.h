// Stand-ins for the server table and the stream transport that TNetwork
// consults, recording what it asks of them.
#pragma once

#include <arpa/inet.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "uNetwork.h"

namespace TestSupport {

class TFakeServerTable : public INetworkServerTable {
public:
    struct TAddress {
        uint32_t IP = 0;
        uint16_t Port = 0;
    };
    struct TStyle {
        uint8_t Style = csNULL;
        uint32_t TransferIP = 0;
        uint16_t TransferPort = 0;
    };

    bool GetRoute(uint64_t, uint16_t, uint16_t& Port, uint32_t& IP) override { return Give(0, Port, IP); }
    bool GetSecondAddress(uint64_t, uint16_t, uint16_t& Port, uint32_t& IP) override {
        return Give(1, Port, IP);
    }
    bool GetThirdAddress(uint64_t, uint16_t, uint16_t& Port, uint32_t& IP) override {
        return Give(2, Port, IP);
    }
    void GetStyleOf(uint32_t IP, uint8_t& Style, uint32_t& TransferIP, uint16_t& TransferPort) override {
        std::lock_guard<std::mutex> L(FLock);
        const auto It = Styles.find(IP);
        const TStyle S = It == Styles.end() ? TStyle{} : It->second;
        Style = S.Style;
        TransferIP = S.TransferIP;
        TransferPort = S.TransferPort;
    }
    bool IsKnownServer(uint32_t IP) override {
        std::lock_guard<std::mutex> L(FLock);
        return Servers.count(IP) != 0;
    }
    bool IsKnownServerAt(uint32_t IP, uint16_t UdpPort) override {
        std::lock_guard<std::mutex> L(FLock);
        return ServerPorts.count({IP, UdpPort}) != 0;
    }

    // Set before use.
    std::vector<TAddress> Addresses; // first, second, third
    std::map<uint32_t, TStyle> Styles;
    std::set<uint32_t> Servers;
    std::set<std::pair<uint32_t, uint16_t>> ServerPorts; // address and UDP port

private:
    bool Give(size_t I, uint16_t& Port, uint32_t& IP) {
        std::lock_guard<std::mutex> L(FLock);
        if (I >= Addresses.size() || Addresses[I].IP == 0) return false;
        IP = Addresses[I].IP;
        Port = Addresses[I].Port;
        return true;
    }
    std::mutex FLock;
};

// Records every call. With a bind address it also listens on a real TCP
// port (moving up while auto-increment is on), as the real transport does.
class TFakeStream : public IStreamTransport {
public:
    struct TCall {
        char What = 0; // 'P'ost, 'R'equest, 'A'nswer on a connection
        TStreamRoute Route = TStreamRoute::Direct;
        uint32_t IP = 0;
        uint16_t Port = 0;
        uint8_t Frame = 0;
        uint32_t ViaIP = 0; // proxy or transfer address
        uint16_t ViaPort = 0;
        std::vector<uint8_t> Data;
        bool operator==(const TCall&) const = default;
    };

    explicit TFakeStream(uint32_t ABindIP = 0) : FBindIP(ABindIP) {}
    ~TFakeStream() override { SetActive(false); }

    void SetPort(uint16_t Port) override { FPort = Port; }
    uint16_t Port() const override { return FPort; }
    void SetAutoIncrement(bool Value) override { FAutoIncrement = Value; }
    void SetActive(bool Value) override {
        if (Value == FActive) return;
        FActive = Value;
        if (FListen >= 0) {
            close(FListen);
            FListen = -1;
        }
        if (!Value || FBindIP == 0) return;
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (;;) {
            sockaddr_in A{};
            A.sin_family = AF_INET;
            A.sin_addr.s_addr = FBindIP;
            A.sin_port = htons(FPort);
            if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) break;
            if (!FAutoIncrement || FPort == 65535) break;
            ++FPort;
        }
        listen(FListen, 5);
    }
    bool Active() const override { return FActive; }
    void SetMessageHandler(TStreamMessageHandler Handler) override { FHandler = std::move(Handler); }

    bool Post(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len,
              const void* Data) override {
        Record('P', Path, IP, Port, Frame, Len, Data);
        return PostResult;
    }
    bool Request(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint32_t, uint8_t Frame,
                 int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) override {
        const size_t N = Record('R', Path, IP, Port, Frame, Len, Data);
        if (N != AnswerAtCall || ReplyLen < static_cast<int32_t>(Answer.size())) {
            ReplyLen = 0;
            return false;
        }
        std::memcpy(Reply, Answer.data(), Answer.size());
        ReplyLen = static_cast<int32_t>(Answer.size());
        return true;
    }
    bool ReplyOnConnection(const TNetMessage& Message, uint8_t Frame, int32_t Len,
                           const void* Data) override {
        Record('A', TStreamPath{}, Message.IP, Message.Port, Frame, Len, Data);
        return true;
    }

    std::vector<TCall> Calls() {
        std::lock_guard<std::mutex> L(FLock);
        return FCalls;
    }
    void Deliver(TNetMessage& M) { FHandler(M); }

    bool PostResult = true;
    // The 1-based Request call that gets Answer; 0: none does.
    size_t AnswerAtCall = 0;
    std::vector<uint8_t> Answer;

private:
    size_t Record(char What, const TStreamPath& Path, uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len,
                  const void* Data) {
        TCall C;
        C.What = What;
        C.Route = Path.Route;
        C.IP = IP;
        C.Port = Port;
        C.Frame = Frame;
        const bool ViaProxy =
            Path.Route == TStreamRoute::ViaProxy || Path.Route == TStreamRoute::ViaProxyAndTransfer;
        C.ViaIP = ViaProxy ? Path.ProxyIP : Path.TransferIP;
        C.ViaPort = ViaProxy ? Path.ProxyPort : Path.TransferPort;
        const auto* P = static_cast<const uint8_t*>(Data);
        if (Len > 0) C.Data.assign(P, P + Len);
        std::lock_guard<std::mutex> L(FLock);
        FCalls.push_back(std::move(C));
        size_t Requests = 0;
        for (const TCall& X : FCalls)
            Requests += X.What == 'R';
        return Requests;
    }

    uint32_t FBindIP;
    int FListen = -1;
    uint16_t FPort = 0;
    bool FAutoIncrement = true;
    bool FActive = false;
    TStreamMessageHandler FHandler;
    std::mutex FLock;
    std::vector<TCall> FCalls;
};

} // namespace TestSupport
