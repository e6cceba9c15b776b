// Fair sharing of a few places among many requesters: the relay's peer
// places, the upload slots, the stream transport's incoming connections.
//
// Many real clients sit behind one home or office address, so no address is
// capped hard: while places are free, everyone gets one. Once they are all
// taken, a newcomer is given a place that another holder yields, chosen in
// this order:
//   1. a holder idle for IdleMs or longer (the idlest first) yields to anyone;
//   2. an unproven holder (one that has not yet shown that it receives at
//      its address) yields to a proven newcomer;
//   3. a holder whose address holds at least two places more than the
//      newcomer's yields (from the address holding most; there from the
//      user id holding most);
//   4. within the newcomer's own address, a holder whose user id holds at
//      least two places more than the newcomer's id yields;
//   5. with turns on (TurnMs > 0), a holder that has held its place for
//      TurnMs or longer yields to a newcomer whose address holds no more
//      places than the holder's (the longest held first), so that waiting
//      requesters take turns.
// Among the holders a rule names, the unproven yield before the proven and
// then the least recently active first. When no rule names one, the newcomer
// waits for a place to come free.
#pragma once

#include <cstdint>
#include <vector>

struct TPlaceHolder {
    uint32_t IP = 0;      // network order
    int32_t UserID = 0;   // 0 when the place knows none (a connection)
    bool Proven = true;   // has shown that it receives at its address
    uint32_t LastActiveTick = 0;
    uint32_t HeldSinceTick = 0;
};

struct TPlaceRequest {
    uint32_t IP = 0;
    int32_t UserID = 0;
    bool Proven = true;
};

struct TFairPlacesRules {
    uint32_t IdleMs = 0; // 0: no holder counts as idle
    uint32_t TurnMs = 0; // 0: no turns
};

// The index of the holder that yields its place to Newcomer, or -1 when the
// newcomer waits. Holders are the places all taken; ticks compare modulo
// 2^32, so they may wrap.
int ChooseYieldingPlace(const std::vector<TPlaceHolder>& Holders, const TPlaceRequest& Newcomer, uint32_t Now,
                        const TFairPlacesRules& Rules);
