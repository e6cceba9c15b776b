#include "uFairPlaces.h"

#include <map>
#include <utility>

namespace {

// Ticks compare modulo 2^32; a tick "in the future" counts as no time passed.
uint32_t ElapsedSince(uint32_t Now, uint32_t Then) {
    const uint32_t D = Now - Then;
    return D > 0x80000000u ? 0 : D;
}

} // namespace

int ChooseYieldingPlace(const std::vector<TPlaceHolder>& Holders, const TPlaceRequest& Newcomer, uint32_t Now,
                        const TFairPlacesRules& Rules) {
    if (Holders.empty())
        return -1;
    std::map<uint32_t, int> PerAddress;
    std::map<std::pair<uint32_t, int32_t>, int> PerUser;
    for (const TPlaceHolder& H : Holders) {
        ++PerAddress[H.IP];
        ++PerUser[{H.IP, H.UserID}];
    }
    const auto CountOf = [&](uint32_t IP) {
        const auto It = PerAddress.find(IP);
        return It == PerAddress.end() ? 0 : It->second;
    };
    const auto UserCountOf = [&](uint32_t IP, int32_t UserID) {
        const auto It = PerUser.find({IP, UserID});
        return It == PerUser.end() ? 0 : It->second;
    };
    const int NewcomerAddress = CountOf(Newcomer.IP);
    const int NewcomerUser = UserCountOf(Newcomer.IP, Newcomer.UserID);

    // The best of the holders that Eligible names: the address holding most,
    // there the user id holding most, the unproven before the proven, then
    // the least recently active.
    const auto Best = [&](auto Eligible) {
        int Chosen = -1;
        for (int I = 0; I < static_cast<int>(Holders.size()); ++I) {
            const TPlaceHolder& H = Holders[I];
            if (!Eligible(H))
                continue;
            if (Chosen < 0) {
                Chosen = I;
                continue;
            }
            const TPlaceHolder& C = Holders[Chosen];
            const int HA = CountOf(H.IP), CA = CountOf(C.IP);
            if (HA != CA) {
                if (HA > CA)
                    Chosen = I;
                continue;
            }
            const int HU = UserCountOf(H.IP, H.UserID), CU = UserCountOf(C.IP, C.UserID);
            if (HU != CU) {
                if (HU > CU)
                    Chosen = I;
                continue;
            }
            if (H.Proven != C.Proven) {
                if (!H.Proven)
                    Chosen = I;
                continue;
            }
            if (ElapsedSince(Now, H.LastActiveTick) > ElapsedSince(Now, C.LastActiveTick))
                Chosen = I;
        }
        return Chosen;
    };

    // 1. The idlest holder past the idle time.
    if (Rules.IdleMs > 0) {
        int Idlest = -1;
        for (int I = 0; I < static_cast<int>(Holders.size()); ++I) {
            const uint32_t Idle = ElapsedSince(Now, Holders[I].LastActiveTick);
            if (Idle >= Rules.IdleMs &&
                (Idlest < 0 || Idle > ElapsedSince(Now, Holders[Idlest].LastActiveTick)))
                Idlest = I;
        }
        if (Idlest >= 0)
            return Idlest;
    }
    // 2. Unproven holders yield to a proven newcomer.
    if (Newcomer.Proven) {
        const int I = Best([](const TPlaceHolder& H) { return !H.Proven; });
        if (I >= 0)
            return I;
    }
    // 3. An address holding at least two more places than the newcomer's.
    {
        const int I = Best([&](const TPlaceHolder& H) { return CountOf(H.IP) >= NewcomerAddress + 2; });
        if (I >= 0)
            return I;
    }
    // 4. Within the newcomer's address, a user id holding at least two more.
    {
        const int I = Best([&](const TPlaceHolder& H) {
            return H.IP == Newcomer.IP && UserCountOf(H.IP, H.UserID) >= NewcomerUser + 2;
        });
        if (I >= 0)
            return I;
    }
    // 5. Turns: the longest held, from an address holding no fewer places.
    if (Rules.TurnMs > 0) {
        int Longest = -1;
        for (int I = 0; I < static_cast<int>(Holders.size()); ++I) {
            const TPlaceHolder& H = Holders[I];
            const uint32_t Held = ElapsedSince(Now, H.HeldSinceTick);
            if (Held < Rules.TurnMs || CountOf(H.IP) < NewcomerAddress)
                continue;
            if (H.IP == Newcomer.IP && H.UserID == Newcomer.UserID)
                continue;
            if (Longest < 0 || Held > ElapsedSince(Now, Holders[Longest].HeldSinceTick))
                Longest = I;
        }
        if (Longest >= 0)
            return Longest;
    }
    return -1;
}
