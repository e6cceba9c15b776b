#include "uSocks5.h"

#include <gtest/gtest.h>
#include <thread>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Tick.h"
#include "support/FakeSocks5Proxy.h"
#include "support/LoopbackUdp.h"

using TestSupport::TFakeSocks5Proxy;
using Bytes = std::vector<uint8_t>;

namespace {

const uint32_t SocksProxyIP = MakeIP(127, 0, 0, 31);
const uint32_t SocksClientIP = MakeIP(127, 0, 0, 32);
constexpr uint16_t LocalPort = 0x1B58; // 7000

const Bytes GreetingNoUser = {5, 1, 0};
const Bytes GreetingWithUser = {5, 2, 0, 2};
// UDP ASSOCIATE for port 7000 from 0.0.0.0.
const Bytes Associate7000 = {5, 3, 0, 1, 0, 0, 0, 0, 0x1B, 0x58};
// Relay 127.0.0.9:8080.
const Bytes AssociateOk = {5, 0, 0, 1, 127, 0, 0, 9, 0x1F, 0x90};

TProxySettings Settings(uint16_t Port, const std::string& User = "", const std::string& Password = "") {
    TProxySettings S;
    S.Kind = ProxyKindSocks5;
    S.Host = "127.0.0.31";
    S.Port = Port;
    S.User = User;
    S.Password = Password;
    return S;
}

std::unique_ptr<TSocks5Association> Associate(const TProxySettings& S) {
    return Socks5Associate(S, SocksClientIP, LocalPort, Socks5SetupTimeoutMs, nullptr);
}

} // namespace

TEST(Socks5Association, WithoutUserAsksForUdpAssociateOfTheLocalPort) {
    TFakeSocks5Proxy Proxy(SocksProxyIP, {{3, {5, 0}}, {10, AssociateOk}});
    auto A = Associate(Settings(Proxy.Port()));
    ASSERT_TRUE(A);
    EXPECT_EQ(A->RelayIP(), MakeIP(127, 0, 0, 9));
    EXPECT_EQ(A->RelayPort(), 8080);
    EXPECT_GE(A->ControlSocket(), 0);
    Bytes Expected = GreetingNoUser;
    Expected.insert(Expected.end(), Associate7000.begin(), Associate7000.end());
    EXPECT_EQ(Proxy.Received(0), Expected);
}

TEST(Socks5Association, UserAndPasswordByRfc1929) {
    TFakeSocks5Proxy Proxy(SocksProxyIP, {{4, {5, 2}}, {11, {1, 0}}, {10, AssociateOk}});
    auto A = Associate(Settings(Proxy.Port(), "user", "pass"));
    ASSERT_TRUE(A);
    Bytes Expected = GreetingWithUser;
    const Bytes Auth = {1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'};
    Expected.insert(Expected.end(), Auth.begin(), Auth.end());
    Expected.insert(Expected.end(), Associate7000.begin(), Associate7000.end());
    EXPECT_EQ(Proxy.Received(0), Expected);
}

TEST(Socks5Association, RelayAddressIsReadByItsType) {
    struct TCase {
        const char* Name;
        Bytes Reply;
        uint32_t RelayIP;
        uint16_t RelayPort;
    };
    const TCase Cases[] = {
        // An unspecified bound address is the proxy's own.
        {"0.0.0.0", {5, 0, 0, 1, 0, 0, 0, 0, 0x04, 0x00}, SocksProxyIP, 1024},
        {"domain",
         {5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x04, 0x01},
         LoopbackIP,
         1025},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFakeSocks5Proxy Proxy(SocksProxyIP, {{3, {5, 0}}, {10, C.Reply}});
        auto A = Associate(Settings(Proxy.Port()));
        ASSERT_TRUE(A);
        EXPECT_EQ(A->RelayIP(), C.RelayIP);
        EXPECT_EQ(A->RelayPort(), C.RelayPort);
    }
}

TEST(Socks5Association, FailedSetUps) {
    struct TCase {
        const char* Name;
        std::vector<TFakeSocks5Proxy::TStep> Script;
        bool WithUser;
    };
    const TCase Cases[] = {
        {"method 0 although a user is set", {{4, {5, 0}}}, true},
        {"no acceptable method", {{3, {5, 0xFF}}}, false},
        {"password refused", {{4, {5, 2}}, {11, {1, 1}}}, true},
        {"reply code not 0", {{3, {5, 0}}, {10, {5, 1, 0, 1, 127, 0, 0, 9, 0x1F, 0x90}}}, false},
        {"reply version not 5", {{3, {5, 0}}, {10, {4, 0, 0, 1, 127, 0, 0, 9, 0x1F, 0x90}}}, false},
        {"relay port 0", {{3, {5, 0}}, {10, {5, 0, 0, 1, 127, 0, 0, 9, 0, 0}}}, false},
        {"IPv6 relay",
         {{3, {5, 0}}, {10, {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}}},
         false},
        {"unknown address type", {{3, {5, 0}}, {10, {5, 0, 0, 9, 1, 2, 3, 4, 5, 6}}}, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFakeSocks5Proxy Proxy(SocksProxyIP, C.Script);
        EXPECT_THROW(Associate(C.WithUser ? Settings(Proxy.Port(), "user", "pass") : Settings(Proxy.Port())),
                     Platform::Exception);
    }
    TProxySettings Unresolvable = Settings(1080);
    Unresolvable.Host = "no-such-proxy.invalid";
    EXPECT_THROW(Associate(Unresolvable), Platform::Exception);
}

TEST(Socks5Association, SilentProxyFailsAtTheDeadline) {
    Platform::TScopedFakeClock Clock(1000);
    // The proxy reads the greeting and never answers.
    TFakeSocks5Proxy Proxy(SocksProxyIP, {{3, {}}, {1000, {}}});
    std::atomic<bool> Failed{false};
    std::thread Client([&] {
        try {
            Associate(Settings(Proxy.Port()));
        } catch (const Platform::Exception&) {
            Failed = true;
        }
    });
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Proxy.Received(0).size() == 3; }));
    EXPECT_FALSE(Failed.load());
    Clock.clock.Advance(Socks5SetupTimeoutMs);
    Client.join();
    EXPECT_TRUE(Failed.load());
}

TEST(Socks5UdpHeader, WrapAndUnwrap) {
    uint8_t H[Socks5UdpHeaderSize];
    WriteSocks5UdpHeader(H, MakeIP(10, 1, 2, 3), 8801);
    EXPECT_EQ(Bytes(H, H + sizeof H), (Bytes{0, 0, 0, 1, 10, 1, 2, 3, 0x22, 0x61}));
    uint32_t IP = 0;
    uint16_t Port = 0;
    ASSERT_TRUE(ReadSocks5UdpHeader(H, sizeof H, IP, Port));
    EXPECT_EQ(IP, MakeIP(10, 1, 2, 3));
    EXPECT_EQ(Port, 8801);
    const Bytes Refused[] = {{0, 0, 1, 1, 10, 1, 2, 3, 0x22, 0x61}, // fragment 1
                             {0, 0, 0, 3, 10, 1, 2, 3, 0x22, 0x61}, // domain address
                             {1, 0, 0, 1, 10, 1, 2, 3, 0x22, 0x61}, // reserved byte set
                             {0, 0, 0, 1, 10, 1, 2, 3, 0x22}};      // short
    for (const Bytes& R : Refused)
        EXPECT_FALSE(ReadSocks5UdpHeader(R.data(), static_cast<int32_t>(R.size()), IP, Port));
}
