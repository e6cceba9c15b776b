// Datagrams with a forged source address, sent through a raw socket: what an
// attacker on the same network sends in another's name. Opening the socket
// needs root (CAP_NET_RAW); Usable says whether it could be opened.
#pragma once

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

class TForgedUdp {
public:
    // A raw IPPROTO_RAW socket writes its own IP header (IP_HDRINCL); the
    // kernel fills in the header's checksum and total length.
    TForgedUdp() : FFd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
    ~TForgedUdp() {
        if (FFd >= 0) close(FFd);
    }
    TForgedUdp(const TForgedUdp&) = delete;
    TForgedUdp& operator=(const TForgedUdp&) = delete;

    bool Usable() const { return FFd >= 0; }

    // IPs in network order, ports in host order. The UDP checksum is left 0 (none).
    bool Send(uint32_t FromIP, uint16_t FromPort, uint32_t ToIP, uint16_t ToPort,
              const std::vector<uint8_t>& Payload) const {
        std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + Payload.size());
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = sizeof(iphdr) / 4;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
        ip->saddr = FromIP;
        ip->daddr = ToIP;
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = htons(FromPort);
        udp->dest = htons(ToPort);
        udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + Payload.size()));
        std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), Payload.data(), Payload.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ToIP;
        return sendto(FFd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(packet.size());
    }

    // A kind-101 datagram of Payload in the name of UserID; its length in Sent.
    bool Send101(uint32_t FromIP, uint16_t FromPort, uint32_t ToIP, uint16_t ToPort, int32_t UserID,
                 const std::vector<uint8_t>& Payload, int64_t& Sent) const {
        std::vector<uint8_t> datagram(Payload.size() + IdHeaderSize);
        int32_t length = 0;
        if (!BuildPacket101(datagram.data(), static_cast<int32_t>(datagram.size()), UserID, ++FSequence,
                            Payload.data(), static_cast<int32_t>(Payload.size()), length))
            return false;
        datagram.resize(static_cast<size_t>(length));
        if (!Send(FromIP, FromPort, ToIP, ToPort, datagram)) return false;
        Sent += length;
        return true;
    }

private:
    int FFd;
    mutable uint32_t FSequence = 0;
};

} // namespace TestSupport
