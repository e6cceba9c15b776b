#include "uFairPlaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t A = 0x0100000A; // 10.0.0.1
constexpr uint32_t B = 0x0200000A;
constexpr uint32_t C = 0x0300000A;

TPlaceHolder Holder(uint32_t IP, int32_t UserID, uint32_t LastActive, bool Proven = true, uint32_t Since = 0) {
    TPlaceHolder H;
    H.IP = IP;
    H.UserID = UserID;
    H.Proven = Proven;
    H.LastActiveTick = LastActive;
    H.HeldSinceTick = Since;
    return H;
}

struct TPlaceCase {
    std::string Name;
    std::vector<TPlaceHolder> Holders;
    TPlaceRequest Newcomer;
    uint32_t Now;
    TFairPlacesRules Rules;
    int Expected;
};

TEST(FairPlaces, ChoosesTheHolderThatYields) {
    const TFairPlacesRules Idle{1000, 0};
    const std::vector<TPlaceCase> Cases = {
        {"no holders", {}, {A, 1, true}, 100, Idle, -1},
        {"one address each: the newcomer waits",
         {Holder(A, 1, 100), Holder(B, 2, 100), Holder(C, 3, 100)}, {0x0400000A, 4, true}, 150, Idle, -1},
        {"the idlest holder past the idle time yields to anyone",
         {Holder(A, 1, 100), Holder(B, 2, 10), Holder(C, 3, 50)}, {A, 9, true}, 1200, Idle, 1},
        {"one address holding all places yields one to another address",
         {Holder(A, 1, 100), Holder(A, 2, 90), Holder(A, 3, 100)}, {B, 4, true}, 150, Idle, 1},
        {"an address two ahead of the newcomer's yields; one ahead does not",
         {Holder(A, 1, 100), Holder(A, 2, 100), Holder(B, 3, 100)}, {B, 4, true}, 150, Idle, -1},
        {"from the address holding most, the user id holding most",
         {Holder(A, 1, 100), Holder(A, 1, 100), Holder(A, 2, 50), Holder(B, 3, 100)}, {C, 4, true}, 150, Idle, 0},
        {"an unproven holder yields to a proven newcomer before share rules",
         {Holder(A, 1, 100), Holder(B, 2, 100, false), Holder(C, 3, 100)}, {A, 5, true}, 150, Idle, 1},
        {"an unproven newcomer takes nothing from unproven holders",
         {Holder(A, 1, 100, false), Holder(B, 2, 100, false)}, {C, 3, false}, 150, Idle, -1},
        {"among equals the unproven go first",
         {Holder(A, 1, 100), Holder(A, 2, 100, false), Holder(A, 3, 100)}, {B, 4, false}, 150, Idle, 1},
        {"within one home, a user id two ahead yields to a new id",
         {Holder(A, 1, 100), Holder(A, 1, 100), Holder(A, 2, 100)}, {A, 3, true}, 150, Idle, 0},
        {"within one home, ids one place each: the newcomer waits",
         {Holder(A, 1, 100), Holder(A, 2, 100), Holder(A, 3, 100)}, {A, 4, true}, 150, Idle, -1},
        {"turns: the longest held yields to a waiting requester",
         {Holder(A, 1, 5000, true, 100), Holder(B, 2, 5000, true, 50), Holder(C, 3, 5000, true, 4000)},
         {A, 4, true}, 5100, TFairPlacesRules{0, 3000}, 1},
        {"turns: the holder itself asking again takes no turn",
         {Holder(A, 1, 5000, true, 100)}, {A, 1, true}, 5100, TFairPlacesRules{0, 3000}, -1},
        {"turns: an address holding fewer than the newcomer's keeps its place",
         {Holder(A, 1, 5000, true, 100), Holder(B, 2, 5000, true, 4000), Holder(B, 3, 5000, true, 4000)},
         {B, 4, true}, 5100, TFairPlacesRules{0, 3000}, -1},
    };
    for (const TPlaceCase& T : Cases)
        EXPECT_EQ(ChooseYieldingPlace(T.Holders, T.Newcomer, T.Now, T.Rules), T.Expected) << T.Name;
}

TEST(FairPlaces, IdleTimeCountsAcrossTheTickWraps) {
    for (const uint32_t Base : {0x7FFFFF00u, 0xFFFFFF00u}) {
        const std::vector<TPlaceHolder> Holders = {Holder(A, 1, Base + 100), Holder(B, 2, Base)};
        EXPECT_EQ(ChooseYieldingPlace(Holders, {C, 3, true}, Base + 1100, {1000, 0}), 1) << Base;
        EXPECT_EQ(ChooseYieldingPlace(Holders, {C, 3, true}, Base + 900, {1000, 0}), -1) << Base;
    }
    // A tick a little ahead of the clock counts as no time passed, not as a long idle.
    EXPECT_EQ(ChooseYieldingPlace({Holder(A, 1, 2000), Holder(B, 2, 2000)}, {C, 3, true}, 1990, {1000, 0}), -1);
}

TEST(FairPlaces, OneAddressCannotStarveTenClientsOfAnotherHome) {
    // A flood from one address holds all places; every newcomer of a home
    // behind another address gets one, until the two addresses hold them
    // about evenly.
    std::vector<TPlaceHolder> Places;
    for (int I = 0; I < 10; ++I)
        Places.push_back(Holder(A, 1000 + I, 100));
    int Home = 0;
    for (int Client = 0; Client < 10; ++Client) {
        const int I = ChooseYieldingPlace(Places, {B, Client + 1, true}, 150, {30000, 0});
        if (I < 0)
            continue;
        Places[I] = Holder(B, Client + 1, 150);
        ++Home;
    }
    EXPECT_EQ(Home, 5);
}

} // namespace
