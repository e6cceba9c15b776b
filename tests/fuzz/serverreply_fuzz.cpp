// Drives the readers of the servers' answers to the sign-in requests: the
// login reply, the keep-alive reply and the spare-relay reply. The first
// byte chooses the reader (and for the spare relays, how many were asked
// for); the rest is the answer. A reader takes any bytes: what it reports
// must lie within what it was given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "uProtocolManager.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const uint8_t* Body = Data + 1;
    const auto Len = static_cast<int32_t>(Size - 1);
    switch (Data[0] % 3) {
    case 0: {
        TLoginResponse R;
        ParseLoginReply(Body, Len, R);
        // Texts are read from the reply, so none is longer than it.
        for (const std::string* T : {&R.UserName, &R.NickName, &R.Message, &R.Text27, &R.Text28})
            Check(T->size() <= static_cast<size_t>(Len) * 4 + 4);
        break;
    }
    case 1: {
        TKeepLiveResponse R;
        uint8_t Nat = 0;
        ParseKeepAliveReply(Body, Len, R, Nat);
        Check(R.Text.size() <= static_cast<size_t>(Len) * 4 + 4);
        break;
    }
    default: {
        const size_t Wanted = Data[0] / 3 % 8;
        TGetWNetIPResponse R;
        ParseSpareRelaysReply(Body, Len, Wanted, R);
        Check(R.Relays.size() <= Wanted);
        Check(R.Relays.size() * 6 <= static_cast<size_t>(Len));
        break;
    }
    }
    return 0;
}
