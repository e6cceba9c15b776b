// Drives the reader of the servers' NAT probe (command 49) over arbitrary
// payloads: a payload shorter than a probe is refused, a probe of exactly
// nine bytes is never final, and the fields are the payload's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "uNetworkService.h"
#include "uProtocolManager.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const auto Len = static_cast<int32_t>(Size);
    TNatProbe Probe;
    const bool Taken = ParseNatProbe(Size > 0 ? Data : nullptr, Len, Probe);
    Check(Taken == (Len >= NatProbeFinalOffset));
    if (!Taken) return 0;
    uint32_t Token;
    std::memcpy(&Token, Data + 2, sizeof Token);
    Check(Probe.Token == Token && Probe.NatType == Data[6]);
    Check(Probe.Final == (Len > NatProbeFinalOffset && Data[NatProbeFinalOffset] == NatProbeFinal));
    return 0;
}
