// Decodes arbitrary bodies as the stream transport's TCP frame. The first
// byte says whether the harness makes the frame's length field, its check
// and a block packet's inner CRC right first, so that inputs also reach
// what lies behind the checks; the rest is the body. The payload must lie
// within the body; a body that is no valid frame comes back whole and
// unchanged; a valid frame of kind 0 or 1 built again from its payload gives
// the body back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QXEncrypt.h"
#include "uStreamClient.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

void Put32(uint8_t* P, uint32_t V) {
    std::memcpy(P, &V, sizeof V);
}

// Makes the frame in Body right, by the kind in its first byte.
void FixUp(std::vector<uint8_t>& Body, bool InnerBlock) {
    if (Body.size() < static_cast<size_t>(TcpFrameHeaderSize)) return;
    const auto N = static_cast<int32_t>(Body.size()) - TcpFrameHeaderSize;
    Put32(Body.data() + 2, static_cast<uint32_t>(N));
    uint8_t* P = Body.data() + TcpFrameHeaderSize;
    switch (Body[0] % 3) {
    case 0:
        Body[0] = FrameCheckCrc32;
        Put32(Body.data() + 6, CalcCrc32(P, N));
        break;
    case 1:
        Body[0] = FrameCheckScheme2;
        Put32(Body.data() + 6, ScrambleWithCrc(P, N));
        break;
    default:
        Body[0] = FrameCheckBlock;
        Put32(Body.data() + 6, 0);
        if (InnerBlock && N >= BlockHeaderSize)
            Put32(P + 1, CalcCrc32(P + BlockHeaderSize, N - BlockHeaderSize));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1 || Size > static_cast<size_t>(TcpFrameBufferSize)) return 0;
    std::vector<uint8_t> Body(Data + 1, Data + Size);
    if (Data[0] & 1) FixUp(Body, Data[0] & 2);
    const std::vector<uint8_t> Sent = Body;
    // An exact-size heap copy, so that a read past the end is caught.
    const auto Len = static_cast<int32_t>(Body.size());
    auto* b = new uint8_t[Body.size() ? Body.size() : 1];
    if (!Body.empty()) std::memcpy(b, Body.data(), Body.size());
    uint8_t* Payload = nullptr;
    int32_t PayloadLen = -1;
    const uint8_t Kind = DecodeTcpFrame(b, Len, Payload, PayloadLen);
    Check(PayloadLen >= 0 && Payload >= b && Payload + PayloadLen <= b + Len);
    if (Kind == FrameCheckInvalid) {
        Check(Payload == b && PayloadLen == Len);
        Check(Body.empty() || std::memcmp(b, Sent.data(), Sent.size()) == 0);
    } else {
        Check(Kind == FrameCheckCrc32 || Kind == FrameCheckScheme2 || Kind == FrameCheckBlock);
        if (Kind != FrameCheckBlock) {
            Check(PayloadLen == Len - TcpFrameHeaderSize);
            std::vector<uint8_t> Again;
            Check(BuildTcpFrame(Kind, Payload, PayloadLen, Again));
            // The value byte is not kept; every other byte comes back.
            Again[1] = Sent[1];
            Check(Again == Sent);
        }
    }
    delete[] b;
    return 0;
}
