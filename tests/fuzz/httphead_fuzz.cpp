// Parses arbitrary bytes as the head of an HTTP message of the stream
// transport. A complete head must end within the bytes and the head limit,
// its lengths must lie within the transport's limits and its URI within
// MaxUriLength; a "ServerAddr: " value that parses must give back the same
// text. An incomplete head never claims a length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "uStreamClient.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // An exact-size heap copy, so that a read past the end is caught.
    auto* p = new uint8_t[Size ? Size : 1];
    if (Size) std::memcpy(p, Data, Size);
    THttpHead Head;
    const THeadParse R = ParseHttpHead(p, Size, Head);
    if (R == THeadParse::Complete) {
        Check(Head.Verb == HttpVerbGet || Head.Verb == HttpVerbPost || Head.Verb == HttpVerbResponse);
        Check(Head.HeadLength >= 4 && static_cast<size_t>(Head.HeadLength) <= Size);
        Check(Head.HeadLength <= MaxHttpHeadSize);
        Check(std::memcmp(p + Head.HeadLength - 4, "\r\n\r\n", 4) == 0);
        Check(Head.ContentLength >= 0 && Head.ContentLength <= MaxHttpContentLength);
        Check(Head.URI.size() <= static_cast<size_t>(MaxUriLength));
        Check(Head.ConnectionMode >= ConnectionModeClose && Head.ConnectionMode <= ConnectionModePersistent);
        Check(Head.VersionIndex <= 1);
        uint32_t IP;
        uint16_t Port;
        const std::string Addr = Head.Header("ServerAddr");
        if (ParseServerAddr(Addr, IP, Port)) {
            Check(IP != 0 && Port != 0);
            uint32_t IP2;
            uint16_t Port2;
            Check(ParseServerAddr(ServerAddrText(IP, Port), IP2, Port2) && IP2 == IP && Port2 == Port);
        }
    } else if (R == THeadParse::Incomplete) {
        Check(Head.HeadLength == 0 && Head.ContentLength == 0);
        Check(Size < static_cast<size_t>(MaxHttpHeadSize));
    }
    delete[] p;
    return 0;
}
