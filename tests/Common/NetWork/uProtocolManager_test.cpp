#include "uProtocolManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "QXEncrypt.h"

namespace {

TEST(LoginRequest, BytesFollowTheOneLayout) {
    TLoginRequest R;
    R.UserID = 0x01020304;
    R.LocalIP = 0x0100007F;
    R.LocalPort = 7000;
    R.NatType = 3;
    R.LoginKind = LoginKindByName;
    R.Mac = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    R.PasswordDigest.fill(0x11);
    R.AccountName = "ab";
    R.MachineDigest.fill(0x22);
    R.Password = "SECRET-STORED-FORM";
    R.Channel = 0x0506;
    const std::vector<uint8_t> Want = {1,    0,             // command
                                       0,    0,    0,    0, // kind 1: no user id
                                       0x7F, 0,    0,    1, // local IPv4
                                       0x58, 0x1B,          // port
                                       3,    0,    0,       // NAT, zero, kind code of a name login
                                       0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, // MAC
                                       0x00, 0x19, 0,    0,                // 6400, zero
                                       0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 2,    'a',  'b', // account name
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0, // not kind 3
                                       6,    5};                        // channel
    EXPECT_EQ(BuildLoginRequest(R), Want);

    // The kind codes of kinds 0..3, and the machine digest only for kind 3.
    const uint8_t Codes[4] = {3, 0, 2, 4};
    for (uint8_t Kind = 0; Kind < 4; ++Kind) {
        R.LoginKind = Kind;
        const std::vector<uint8_t> B = BuildLoginRequest(R);
        EXPECT_EQ(B[14], Codes[Kind]);
        const size_t Name = 41, NameLen = B[Name];
        EXPECT_EQ(NameLen, Kind == LoginKindByName ? 2u : 0u);
        EXPECT_EQ(B[Name + 1 + NameLen], Kind == LoginKindMachine ? 0x22 : 0);
        // The stored password form never goes out.
        EXPECT_EQ(std::search(B.begin(), B.end(), R.Password.begin(), R.Password.end()), B.end());
    }
}

TEST(LoginRequest, RouteKeys) {
    TLoginRequest R;
    R.LoginKind = LoginKindRemembered;
    R.UserID = 0;
    R.Mac = {1, 2, 3, 4, 5, 6};
    const uint64_t Key = LoginRouteKey(R);
    EXPECT_TRUE(Key == 100 || Key == 101);
    uint8_t Bytes[10] = {1, 2, 3, 4, 5, 6};
    const uint32_t Serial = ProgramVolumeSerial();
    std::memcpy(Bytes + 6, &Serial, 4);
    EXPECT_EQ(Key, 100u + (CalcCrc32(Bytes, 10) & 1));
    // The volume serial is the file system's, the same at every call.
    EXPECT_EQ(Serial, ProgramVolumeSerial());
    R.UserID = 12345;
    EXPECT_EQ(LoginRouteKey(R), 12345u);
    R.LoginKind = LoginKindByName;
    EXPECT_EQ(LoginRouteKey(R), 0u);
    R.LoginKind = LoginKindMachine;
    R.MachineDigest.fill(2);
    EXPECT_EQ(LoginRouteKey(R), 32u);
}

TEST(LoginReply, ResultCodes) {
    struct TCase {
        std::vector<uint8_t> Reply;
        int32_t Result;
    } Cases[] = {
        {{}, 1},                   // no first word
        {{2, 0, 144, 0}, 1},       // not a login reply
        {{1, 0}, 146},             // status missing
        {{1, 0, 145, 0}, 65535},   // failure without its code
        {{1, 0, 145, 0, 7, 0}, 7}, // failure code
        {{1, 0, 0, 0}, 1},         // status 0
        {{1, 0, 99, 0}, 99},       // any other status
        {{1, 0, 144, 0, 0x39, 0x30, 0, 0}, 0},
    };
    for (const TCase& C : Cases) {
        TLoginResponse R;
        ParseLoginReply(C.Reply.data(), static_cast<int32_t>(C.Reply.size()), R);
        EXPECT_EQ(R.Result, C.Result) << C.Reply.size();
    }
    TLoginResponse R;
    const std::vector<uint8_t> Short = {1, 0, 144, 0, 0x39, 0x30, 0, 0};
    ParseLoginReply(Short.data(), static_cast<int32_t>(Short.size()), R);
    EXPECT_EQ(R.UserID, 12345);
    // Fields past the end keep their read defaults.
    EXPECT_EQ(R.Value10, 5);
    EXPECT_EQ(R.Value13, 25);
}

TEST(ServerRequests, FixedLayouts) {
    const std::vector<uint8_t> K = BuildKeepAliveRequest(0x0A0B0C0D, 2, 0x01020304);
    ASSERT_EQ(K.size(), 33u);
    EXPECT_EQ(std::vector<uint8_t>(K.begin(), K.begin() + 11),
              (std::vector<uint8_t>{11, 0, 0x0D, 0x0C, 0x0B, 0x0A, 1, 1, 2, 0x00, 0x19}));
    EXPECT_EQ(std::vector<uint8_t>(K.begin() + 15, K.begin() + 19), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(BuildUpdateIPRequest(9, 7000, true, 5),
              (std::vector<uint8_t>{54, 0, 0x00, 0x19, 9, 0, 0, 0, 0x58, 0x1B, 1, 5, 0, 0, 0}));
    EXPECT_EQ(BuildLogoutRequest(1, 2, 3, 4, 5),
              (std::vector<uint8_t>{2, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 5, 0}));

    uint8_t Nat = 9;
    TKeepLiveResponse KA;
    const std::vector<uint8_t> Reply = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    ParseKeepAliveReply(Reply.data(), static_cast<int32_t>(Reply.size()), KA, Nat);
    EXPECT_EQ(KA.Value1, 1u);
    EXPECT_EQ(Nat, 3);

    TGetWNetIPResponse Spare;
    const std::vector<uint8_t> Relays = {144, 0, 1, 2, 3, 4, 0x58, 0x1B, 5, 6, 7, 8, 1, 0, 9};
    ParseSpareRelaysReply(Relays.data(), static_cast<int32_t>(Relays.size()), 1, Spare);
    ASSERT_EQ(Spare.Relays.size(), 1u); // no more than were asked for
    EXPECT_EQ(Spare.Relays[0].Port, 7000);
}

} // namespace
