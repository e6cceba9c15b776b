// Datagrams with a forged source, as an attacker on the same network sends
// them: a raw IPv4 socket writes the whole packet, source address and port
// included. Only root may open one; tests skip with the reason when
// Available() is false. Loopback delivers the forged packet like any other.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "uNetPacket.h"

namespace TestSupport {

class TSpoofedUdp {
public:
    static constexpr const char* SkipReason = "forging sources needs a raw socket (run as root)";

    TSpoofedUdp() { FFd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }
    ~TSpoofedUdp() {
        if (FFd >= 0) close(FFd);
    }
    TSpoofedUdp(const TSpoofedUdp&) = delete;
    TSpoofedUdp& operator=(const TSpoofedUdp&) = delete;

    bool Available() const { return FFd >= 0; }

    // One UDP datagram from FromIP:FromPort (addresses in network order,
    // ports in host order); the kernel fills in the IP checksum, the UDP
    // checksum is left 0 (none), which receivers accept over IPv4.
    bool Send(uint32_t FromIP, uint16_t FromPort, uint32_t ToIP, uint16_t ToPort, const void* Data,
              size_t Len) const {
        std::vector<uint8_t> Packet(sizeof(iphdr) + sizeof(udphdr) + Len);
        auto* Ip = reinterpret_cast<iphdr*>(Packet.data());
        Ip->version = 4;
        Ip->ihl = 5;
        Ip->ttl = 64;
        Ip->protocol = IPPROTO_UDP;
        Ip->tot_len = htons(static_cast<uint16_t>(Packet.size()));
        Ip->saddr = FromIP;
        Ip->daddr = ToIP;
        auto* Udp = reinterpret_cast<udphdr*>(Packet.data() + sizeof(iphdr));
        Udp->source = htons(FromPort);
        Udp->dest = htons(ToPort);
        Udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + Len));
        if (Len > 0) std::memcpy(Packet.data() + sizeof(iphdr) + sizeof(udphdr), Data, Len);
        sockaddr_in To{};
        To.sin_family = AF_INET;
        To.sin_addr.s_addr = ToIP;
        return sendto(FFd, Packet.data(), Packet.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To) ==
               static_cast<ssize_t>(Packet.size());
    }
    bool Send(uint32_t FromIP, uint16_t FromPort, uint32_t ToIP, uint16_t ToPort,
              const std::vector<uint8_t>& Data) const {
        return Send(FromIP, FromPort, ToIP, ToPort, Data.data(), Data.size());
    }

    // A kind-101 datagram of Payload in the name of UserID; its length is added to Sent.
    bool Send101(uint32_t FromIP, uint16_t FromPort, uint32_t ToIP, uint16_t ToPort, int32_t UserID,
                 const std::vector<uint8_t>& Payload, int64_t& Sent) const {
        std::vector<uint8_t> Datagram(Payload.size() + IdHeaderSize);
        int32_t Length = 0;
        if (!BuildPacket101(Datagram.data(), static_cast<int32_t>(Datagram.size()), UserID, ++FSequence,
                            Payload.data(), static_cast<int32_t>(Payload.size()), Length))
            return false;
        Datagram.resize(static_cast<size_t>(Length));
        if (!Send(FromIP, FromPort, ToIP, ToPort, Datagram)) return false;
        Sent += Length;
        return true;
    }

private:
    int FFd = -1;
    mutable uint32_t FSequence = 0;
};

} // namespace TestSupport
