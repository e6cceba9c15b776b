// The relay on the fake clock, over a host that records what is sent: serving
// as relay (peer limit, expiry, registrations in another's name), choosing,
// confirming and keeping a relay, its timing across the tick wrap, the
// spare-relay query's pause, and the data messages.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Platform/Base/Tick.h"
#include "uNetwork.h"
#include "uTransmitProxy.h"

namespace {

constexpr int32_t kOwnID = 500;
constexpr uint32_t kRelayID = 900;

uint32_t Address(uint8_t Last) {
    return 0x0000007Fu | static_cast<uint32_t>(Last) << 24; // 127.0.0.Last
}

struct TSent {
    uint32_t IP;
    uint16_t Port;
    std::vector<uint8_t> Data;
    uint8_t SubKind() const { return Data.size() > 2 ? Data[2] : 0; }
    uint32_t DWordAt(size_t At) const {
        uint32_t v = 0;
        std::memcpy(&v, Data.data() + At, 4);
        return v;
    }
};

// What the fake host saw and answers; kept apart from the host, which the relay owns.
struct THostState {
    int32_t UserID = kOwnID;
    uint8_t NatType = ntNA;
    std::vector<TSent> Sent;
    std::vector<std::vector<uint8_t>> Reports;
    std::vector<TRelayAddress> Spares;
    int Queries = 0;
    TGetWNetIPRequest LastQuery;
    std::set<uint32_t> Own; // this machine's addresses
};

class TFakeProxyHost : public ITransmitProxyHost {
public:
    explicit TFakeProxyHost(THostState& AState) : S(AState) {}
    int32_t GetUserID() override { return S.UserID; }
    uint8_t GetNatType() override { return S.NatType; }
    bool SendMessage(uint32_t IP, uint16_t Port, const void* Data, int32_t Len) override {
        const auto* b = static_cast<const uint8_t*>(Data);
        S.Sent.push_back({IP, Port, std::vector<uint8_t>(b, b + Len)});
        return true;
    }
    bool SendToLoginServer(const void* Data, int32_t Len) override {
        const auto* b = static_cast<const uint8_t*>(Data);
        S.Reports.emplace_back(b, b + Len);
        return true;
    }
    void QuerySpareRelays(const TGetWNetIPRequest& Request, TGetWNetIPResponse& Response) override {
        ++S.Queries;
        S.LastQuery = Request;
        Response.Relays = S.Spares;
    }
    uint32_t GetLoginKey() override { return 0x11223344; }
    TNetwork* Network() override { return nullptr; }
    bool MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP) override {
        return NamedTargetAllowed(TargetIP, TargetPort, S.Own.count(TargetIP) != 0, SourceIP, false);
    }

private:
    THostState& S;
};

std::vector<uint8_t> Message(uint8_t SubKind, uint32_t UserID) {
    std::vector<uint8_t> m = {0x31, 0x01, SubKind, 0, 0, 0, 0};
    std::memcpy(m.data() + 3, &UserID, 4);
    return m;
}

std::vector<uint8_t> DataMessage(uint32_t Target, uint32_t Sender, const std::string& Data) {
    std::vector<uint8_t> m = Message(RelayData, Target);
    m.resize(RelayDataHeaderSize);
    std::memcpy(m.data() + 7, &Sender, 4);
    m[11] = static_cast<uint8_t>(Data.size());
    m[12] = static_cast<uint8_t>(Data.size() >> 8);
    m.insert(m.end(), Data.begin(), Data.end());
    return m;
}

// The tick counts the timing rules are run at: an ordinary one and the two
// where 32-bit tick arithmetic goes wrong when done carelessly.
constexpr uint64_t kBases[] = {1000000, (uint64_t(1) << 31) - 7000, (uint64_t(1) << 32) - 7000};

class TransmitProxyTest : public ::testing::TestWithParam<uint64_t> {
protected:
    TransmitProxyTest() : FClock(GetParam()) {
        TTransmitProxy::TOptions options;
        options.StartCheckThread = false;
        FProxy = std::make_unique<TTransmitProxy>(std::make_unique<TFakeProxyHost>(FState), options);
        FProxy->Start();
    }
    void Receive(uint32_t IP, uint16_t Port, const std::vector<uint8_t>& M) {
        FProxy->HandleRelayMessage(IP, Port, M.data(), static_cast<int32_t>(M.size()));
    }
    // Advances the clock and runs a work step; what it sent.
    std::vector<TSent> Step(uint32_t Ms) {
        FClock.clock.Advance(Ms);
        FHost->Sent.clear();
        FProxy->WorkStep();
        return FHost->Sent;
    }
    std::vector<TSent> Take() {
        std::vector<TSent> sent;
        sent.swap(FHost->Sent);
        return sent;
    }

    Platform::TScopedFakeClock FClock;
    THostState FState;
    THostState* FHost = &FState;
    std::unique_ptr<TTransmitProxy> FProxy;
};

TEST_P(TransmitProxyTest, PeerLimitAndExpiry) {
    for (uint8_t i = 1; i <= 10; ++i) {
        Receive(Address(10 + i), 7000, Message(RelayRegister, i));
        const auto sent = Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].IP, Address(10 + i));
        EXPECT_EQ(sent[0].SubKind(), RelayRegisterOK);
        EXPECT_EQ(sent[0].DWordAt(3), uint32_t(kOwnID));
    }
    // An eleventh peer gets no answer while ten are tracked.
    Receive(Address(30), 7000, Message(RelayRegister, 11));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(FProxy->Peers().size(), 10u);

    // Nine keep their entries alive; peer 10 stays silent past the lifetime.
    Step(10000);
    for (uint8_t i = 1; i <= 9; ++i)
        Receive(Address(10 + i), 7000, Message(RelayKeepAlive, i));
    EXPECT_EQ(Take().size(), 9u);
    Step(RelayPeerLifetimeMs - 10000);
    EXPECT_EQ(FProxy->Peers().size(), 10u) << "15000 ms is not yet more than the lifetime";
    Step(2000);
    const auto peers = FProxy->Peers();
    ASSERT_EQ(peers.size(), 9u);
    for (const auto& p : peers)
        EXPECT_NE(p.UserID, 10);
    Receive(Address(30), 7000, Message(RelayRegister, 11));
    ASSERT_EQ(Take().size(), 1u);
    EXPECT_EQ(FProxy->Peers().size(), 10u);
}

TEST_P(TransmitProxyTest, ARegistrationInAnothersNameChangesNothing) {
    Receive(Address(11), 7000, Message(RelayRegister, 5));
    ASSERT_EQ(Take().size(), 1u);

    // Another address claims peer 5: no answer, no move, and no keep-alive in its name.
    Receive(Address(66), 7000, Message(RelayRegister, 5));
    Receive(Address(11), 7001, Message(RelayRegister, 5));
    Receive(Address(66), 7000, Message(RelayKeepAlive, 5));
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(FProxy->Peers().size(), 1u);
    EXPECT_EQ(FProxy->Peers()[0].IP, Address(11));
    EXPECT_EQ(FProxy->Peers()[0].Port, 7000);
    // Data for peer 5 still goes to where it registered from.
    Receive(Address(40), 7000, DataMessage(5, 77, "hello"));
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].IP, Address(11));
    EXPECT_EQ(sent[0].Data, DataMessage(5, 77, "hello"));

    // Its own refresh is answered; once its entry lapses, the id may move.
    FClock.clock.Advance(RelayPeerLifetimeMs);
    Receive(Address(11), 7000, Message(RelayRegister, 5));
    ASSERT_EQ(Take().size(), 1u);
    FClock.clock.Advance(RelayPeerLifetimeMs + 1);
    Receive(Address(66), 7000, Message(RelayRegister, 5));
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].IP, Address(66));
    EXPECT_EQ(FProxy->Peers()[0].IP, Address(66));
}

// The relay sends only where a forward may go: a registration from this
// machine, a group address or port 0 is not taken (and not answered).
TEST_P(TransmitProxyTest, RegistrationsFromWhereNoForwardMayGoAreNotTaken) {
    FHost->Own = {Address(2)};
    const struct {
        uint32_t IP;
        uint16_t Port;
    } refused[] = {{LoopbackIP, 7000}, {Address(2), 7000}, {Address(11), 0},
                   {BroadcastIP, 7000}, {MakeIP(224, 0, 0, 9), 7000}, {0, 7000}};
    int32_t id = 50;
    for (const auto& r : refused)
        Receive(r.IP, r.Port, Message(RelayRegister, ++id));
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(FProxy->Peers().empty());
    Receive(Address(11), 7000, Message(RelayRegister, 5));
    ASSERT_EQ(Take().size(), 1u);
    // Data from a stranger is sent on to a peer, but a peer that came to
    // live at this machine's address afterwards gets none.
    Receive(Address(40), 7000, DataMessage(5, 77, "x"));
    ASSERT_EQ(Take().size(), 1u);
    FHost->Own.insert(Address(11));
    Receive(Address(40), 7000, DataMessage(5, 77, "x"));
    EXPECT_TRUE(Take().empty());
}

// Ten made-up ids from one address take every place; newcomers from other
// addresses still get theirs, from the ids that never kept alive, and
// further made-up ids take nobody's; a holder idle past the relay's timeout
// yields to anyone.
TEST_P(TransmitProxyTest, OneAddressCannotTakeEveryPlace) {
    const uint32_t attacker = Address(66);
    for (int32_t id = 1; id <= 10; ++id)
        Receive(attacker, static_cast<uint16_t>(7000 + id), Message(RelayRegister, id));
    ASSERT_EQ(Take().size(), 10u);
    // One of them keeps alive; the newcomers take the silent ones' places.
    Receive(attacker, 7001, Message(RelayKeepAlive, 1));
    Take();
    for (uint8_t n = 0; n < 5; ++n) {
        Receive(Address(static_cast<uint8_t>(11 + n)), 7000, Message(RelayRegister, 100 + n));
        const auto sent = Take();
        ASSERT_EQ(sent.size(), 1u) << int(n);
        EXPECT_EQ(sent[0].SubKind(), RelayRegisterOK);
    }
    std::map<uint32_t, int> held;
    std::set<int32_t> ids;
    for (const TRelayPeer& p : FProxy->Peers()) {
        ++held[p.IP];
        ids.insert(p.UserID);
    }
    EXPECT_EQ(held[attacker], 5);
    EXPECT_EQ(ids.count(1), 1u) << "the one that kept alive stays";
    // More made-up ids from the attacker take nobody's place now.
    for (int32_t id = 200; id < 220; ++id)
        Receive(attacker, 7100, Message(RelayRegister, id));
    EXPECT_TRUE(Take().empty());
    ids.clear();
    for (const TRelayPeer& p : FProxy->Peers())
        ids.insert(p.UserID);
    for (int32_t n = 0; n < 5; ++n)
        EXPECT_EQ(ids.count(100 + n), 1u);

    // Past the relay's timeout without a keep-alive a holder yields to anyone.
    FClock.clock.Advance(RelayPeerLifetimeMs - 1000);
    for (uint8_t n = 0; n < 5; ++n)
        Receive(Address(static_cast<uint8_t>(11 + n)), 7000, Message(RelayKeepAlive, 100 + n));
    FClock.clock.Advance(1000);
    Take();
    Receive(attacker, 7100, Message(RelayRegister, 300));
    ASSERT_EQ(Take().size(), 1u) << "an idle place went to the next comer";
}

TEST_P(TransmitProxyTest, TenClientsBehindOneAddressAreAllServed) {
    const uint32_t home = Address(50);
    for (int32_t id = 1; id <= 10; ++id)
        Receive(home, static_cast<uint16_t>(7000 + id), Message(RelayRegister, id));
    ASSERT_EQ(Take().size(), 10u);
    for (int32_t id = 1; id <= 10; ++id)
        Receive(home, static_cast<uint16_t>(7000 + id), Message(RelayKeepAlive, id));
    Take();
    // Nobody else wanted a place meanwhile; a newcomer from another address
    // now gets one of the home's, and the home keeps the other nine.
    Receive(Address(51), 7000, Message(RelayRegister, 99));
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u) << "an address with ten places yields one to an address with none";
    std::map<uint32_t, int> held;
    for (const TRelayPeer& p : FProxy->Peers())
        ++held[p.IP];
    EXPECT_EQ(held[home], 9);
    EXPECT_EQ(held[Address(51)], 1);
}

TEST_P(TransmitProxyTest, AClientThatCannotBeReachedNeitherRegistersNorForwards) {
    Receive(Address(11), 7000, Message(RelayRegister, 5));
    ASSERT_EQ(Take().size(), 1u);
    FHost->NatType = ntNB;
    Receive(Address(12), 7000, Message(RelayRegister, 6));
    Receive(Address(40), 7000, DataMessage(5, 77, "x"));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(FProxy->Peers().size(), 1u);
}

TEST_P(TransmitProxyTest, ChoosingConfirmingAndKeepingARelay) {
    FHost->NatType = ntNC;
    FHost->Spares = {{Address(21), 7021}, {Address(22), 7022}};
    int changed = 0;
    FProxy->OnRelayChanged = [&](TTransmitProxy*, const TRelayRecord& R) {
        ++changed;
        EXPECT_EQ(R.IP, Address(22));
    };
    // The first step goes straight to the server, which names two relays.
    EXPECT_TRUE(Step(0).empty());
    ASSERT_EQ(FHost->Queries, 1);
    EXPECT_EQ(FHost->LastQuery.Word, ClientProtocolVersion);
    EXPECT_EQ(FHost->LastQuery.DWord, uint32_t(kOwnID));
    EXPECT_EQ(FHost->LastQuery.Wanted.size(), 2u);
    // The next one registers with the last of them.
    auto sent = Step(RelayWorkIntervalMs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].IP, Address(22));
    EXPECT_EQ(sent[0].Port, 7022);
    EXPECT_EQ(sent[0].Data, Message(RelayRegister, kOwnID));

    // An answer from another address, or from another port of the relay's, changes nothing.
    Receive(Address(23), 7022, Message(RelayRegisterOK, kRelayID));
    Receive(Address(22), 7099, Message(RelayRegisterOK, kRelayID));
    EXPECT_FALSE(FProxy->Relay().Registered);
    EXPECT_FALSE(FProxy->IsOwnRelay(Address(23), 7022));
    EXPECT_FALSE(FProxy->IsOwnRelay(Address(22), 7099));
    EXPECT_EQ(FProxy->Relay().Port, 7022);
    // The relay's answer registers, reports the relay to the server once and says so.
    Receive(Address(22), 7022, Message(RelayRegisterOK, kRelayID));
    EXPECT_TRUE(FProxy->Relay().Registered);
    EXPECT_EQ(FProxy->Relay().UserID, kRelayID);
    EXPECT_TRUE(FProxy->IsOwnRelay(Address(22), 7022));
    EXPECT_FALSE(FProxy->IsOwnRelay(Address(22), 7023));
    ASSERT_EQ(FHost->Reports.size(), 1u);
    const std::vector<uint8_t> report = {66,   0,    0xF4, 0x01, 0, 0,  0x44, 0x33,
                                         0x22, 0x11, 127,  0,    0, 22, 0x6E, 0x1B};
    EXPECT_EQ(FHost->Reports[0], report);
    EXPECT_EQ(changed, 1);
    Receive(Address(22), 7022, Message(RelayRegisterOK, kRelayID));
    EXPECT_EQ(FHost->Reports.size(), 1u);

    // Unconfirmed for more than 10 s: a keep-alive, and unregistered until its answer.
    EXPECT_TRUE(Step(RelayWorkIntervalMs).empty());
    sent = Step(RelayConfirmMs - RelayWorkIntervalMs + 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Data, Message(RelayKeepAlive, kOwnID));
    EXPECT_FALSE(FProxy->Relay().Registered);
    // An answer in the relay's name from elsewhere does not count.
    Receive(Address(23), 7022, Message(RelayKeepAliveAnswer, kRelayID));
    Receive(Address(22), 7099, Message(RelayKeepAliveAnswer, kRelayID));
    Receive(Address(22), 7022, Message(RelayKeepAliveAnswer, kRelayID + 1));
    EXPECT_FALSE(FProxy->Relay().Registered);
    Receive(Address(22), 7022, Message(RelayKeepAliveAnswer, kRelayID));
    EXPECT_TRUE(FProxy->Relay().Registered);

    // The relay goes away: the other spare takes over at once, and a logout
    // from anyone else is ignored.
    Take();
    Receive(Address(23), 7022, Message(RelayLogout, kRelayID));
    EXPECT_TRUE(FProxy->Relay().Registered);
    Receive(Address(22), 7022, Message(RelayLogout, kRelayID));
    EXPECT_FALSE(FProxy->Relay().Registered);
    EXPECT_FALSE(FProxy->IsOwnRelay(Address(22), 7022));
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].IP, Address(21));
    EXPECT_EQ(sent[0].SubKind(), RelayRegister);
}

TEST_P(TransmitProxyTest, AnUnansweredRegistrationIsRepeatedOnceThenTheNextSpareTakesOver) {
    FHost->NatType = ntNC;
    FHost->Spares = {{Address(21), 7021}, {Address(22), 7022}};
    Step(0);
    ASSERT_EQ(Step(RelayWorkIntervalMs).size(), 1u); // to 127.0.0.22
    // Steps every 2000 ms: nothing until more than 5000 ms passed, then the
    // same relay once more (keeping the attempt's time), then the next spare.
    const struct {
        uint8_t Relay; // 0: nothing sent
    } expected[] = {{0}, {0}, {22}, {21}, {0}, {0}, {21}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto sent = Step(RelayWorkIntervalMs);
        if (expected[i].Relay == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].IP, Address(expected[i].Relay));
        EXPECT_EQ(sent[0].SubKind(), RelayRegister);
    }
    // A step never comes sooner than 2000 ms after the last one.
    FHost->Sent.clear();
    FClock.clock.Advance(RelayWorkIntervalMs - 1);
    FProxy->WorkStep();
    EXPECT_EQ(FHost->Queries, 1);
}

TEST_P(TransmitProxyTest, AfterThreeFailedQueriesTheServerIsLeftAloneForTenMinutes) {
    FHost->NatType = ntNC;
    for (int i = 0; i < 3; ++i)
        Step(RelayWorkIntervalMs);
    EXPECT_EQ(FHost->Queries, 3);
    Step(RelayWorkIntervalMs);
    // The pause counts from the last query sent.
    FClock.clock.Advance(RelayQueryPauseMs - 2 * RelayWorkIntervalMs);
    Step(RelayWorkIntervalMs);
    EXPECT_EQ(FHost->Queries, 3);
    Step(RelayWorkIntervalMs);
    EXPECT_EQ(FHost->Queries, 4);
}

TEST_P(TransmitProxyTest, DataMessages) {
    std::string got;
    uint32_t fromIP = 0;
    FProxy->OnRelayData = [&](TTransmitProxy*, const uint8_t* Data, uint16_t, uint32_t IP, int32_t Length) {
        got.assign(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length));
        fromIP = IP;
    };
    Receive(Address(22), 7022, DataMessage(kOwnID, 77, "for me"));
    EXPECT_EQ(got, "for me");
    EXPECT_EQ(fromIP, Address(22));
    // A length beyond the message, or data for nobody known, goes nowhere.
    got.clear();
    auto broken = DataMessage(kOwnID, 77, "abc");
    broken[11] = 4;
    Receive(Address(22), 7022, broken);
    Receive(Address(22), 7022, DataMessage(kOwnID + 1, 77, "lost"));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(Take().empty());

    const std::vector<uint8_t> full(RelayMaxData, 0x5A);
    ASSERT_TRUE(FProxy->SendByProxy(Address(22), 7022, 42, full.data(), RelayMaxData));
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Data.size(), 1392u);
    EXPECT_EQ(sent[0].DWordAt(3), 42u);
    EXPECT_EQ(sent[0].DWordAt(7), uint32_t(kOwnID));
    EXPECT_FALSE(FProxy->SendByProxy(Address(22), 7022, 42, full.data(), RelayMaxData + 1));

    // Going away tells every peer.
    Receive(Address(11), 7000, Message(RelayRegister, 5));
    Receive(Address(12), 7000, Message(RelayRegister, 6));
    Take();
    FProxy.reset();
    sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Data, Message(RelayLogout, kOwnID));
    EXPECT_EQ(sent[1].IP, Address(12));
}

INSTANTIATE_TEST_SUITE_P(AcrossTheTickWrap, TransmitProxyTest, ::testing::ValuesIn(kBases));

TEST(TransmitProxyStartTest, NothingIsSentOrHandledBeforeStart) {
    THostState state;
    THostState* h = &state;
    TTransmitProxy::TOptions options;
    options.StartCheckThread = false;
    TTransmitProxy proxy(std::make_unique<TFakeProxyHost>(state), options);
    const auto m = Message(RelayRegister, 5);
    proxy.HandleRelayMessage(Address(11), 7000, m.data(), static_cast<int32_t>(m.size()));
    proxy.WorkStep();
    EXPECT_FALSE(proxy.SendByProxy(Address(22), 7022, 42, "x", 1));
    EXPECT_TRUE(h->Sent.empty());
    EXPECT_EQ(h->Queries, 0);
    EXPECT_TRUE(proxy.Peers().empty());
}

} // namespace
