// The SOCKS5 side of the UDP transport: the association with a proxy's UDP
// relay (RFC 1928, user name and password by RFC 1929), and the request
// header that every datagram carries through the relay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "uNetPacket.h"

constexpr uint8_t Socks5Version = 5;
constexpr uint8_t Socks5MethodNone = 0;
constexpr uint8_t Socks5MethodUserPassword = 2;
constexpr uint8_t Socks5AuthVersion = 1;
constexpr uint8_t Socks5CommandUdpAssociate = 3;
constexpr uint8_t Socks5AddressIPv4 = 1;
constexpr uint8_t Socks5AddressDomain = 3;
constexpr uint8_t Socks5AddressIPv6 = 4;
constexpr uint8_t Socks5Succeeded = 0;

// The UDP request header before every datagram: two zero bytes, fragment 0,
// address type 1, destination IPv4 and port (network byte order).
constexpr int32_t Socks5UdpHeaderSize = 10;
// How long a set-up may take before it counts as failed.
constexpr uint32_t Socks5SetupTimeoutMs = 5000;

void WriteSocks5UdpHeader(uint8_t* Out, uint32_t IP, uint16_t Port);
// False unless Data holds a whole header that starts with [0, 0, 0, 1]
// (fragmented datagrams and other address types are not carried).
bool ReadSocks5UdpHeader(const uint8_t* Data, int32_t Len, uint32_t& IP, uint16_t& Port);

// An established association: the control connection, which the proxy
// keeps the relay open for, and the relay's address. Owns the connection
// and closes it when it goes.
class TSocks5Association {
public:
    TSocks5Association(int AControlSocket, uint32_t ARelayIP, uint16_t ARelayPort,
                       const TProxySettings& ASettings);
    ~TSocks5Association();
    TSocks5Association(const TSocks5Association&) = delete;
    TSocks5Association& operator=(const TSocks5Association&) = delete;

    int ControlSocket() const { return FControlSocket; }
    uint32_t RelayIP() const { return FRelayIP; }
    uint16_t RelayPort() const { return FRelayPort; }
    const TProxySettings& Settings() const { return FSettings; }

private:
    int FControlSocket;
    uint32_t FRelayIP;
    uint16_t FRelayPort;
    TProxySettings FSettings;
};

class THostCache;

// Connects to the proxy of Settings (its host looked up through Hosts, the
// shared cache when null, within the deadline),
// negotiates the method (and authenticates when a user is set) and asks for
// a UDP association for LocalPort. LocalIP, when not 0, is the address the
// control connection leaves from (the one the UDP socket is bound to), so
// that the proxy sees both from the same address. Every step shares one
// deadline of TimeoutMs and stops early once Cancelled() says so.
//
// The relay address is what the proxy answers, read by its address type; a
// bound address of 0.0.0.0 means the proxy's own address. Raises
// Platform::Exception with the reason when the set-up fails.
std::unique_ptr<TSocks5Association> Socks5Associate(const TProxySettings& Settings, uint32_t LocalIP,
                                                    uint16_t LocalPort, uint32_t TimeoutMs,
                                                    const std::function<bool()>& Cancelled,
                                                    THostCache* Hosts = nullptr);
