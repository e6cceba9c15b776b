// Drives the readers of the server table's outside input: the ACK reply (as
// it comes, and compressed here so that the table reader sees every byte),
// "Ziridoz.SVC" and a SID record's text. The first byte chooses the reader
// and the serial in memory. A reader may refuse its input only by its
// documented exceptions; whatever it accepts must write back to the same
// table.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "Platform/Base/Exceptions.h"
#include "uServerHelper.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

void Decode(const void* Data, int32_t Len, uint32_t Serial) {
    TAckReply Reply;
    try {
        DecodeAckReply(Data, Len, Serial, Reply);
        Check(Reply.HasTable == Reply.TableFollows);
        if (Reply.HasTable) {
            Check(Reply.Serial != Serial);
            Check(Reply.Table.ServerGroup.size() <= MaxServerGroups);
            for (const TBalanceService& g : Reply.Table.ServerGroup)
                for (const TServerList& l : g.Lists) Check(l.size() <= MaxServersPerList);
            // What the reply held survives the file.
            TServerEntry Ack;
            TServices Back;
            DecodeServices(EncodeServices(TServerEntry{}, Reply.Table), Ack, Back);
            Check(Back == Reply.Table);
        }
    } catch (const Platform::EAssertionFailed&) {
        // The header, when it was read whole, stays; the table never does.
        Check(!Reply.HasTable);
    } catch (const EZDecompressionError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const uint8_t Mode = Data[0] % 4;
    const uint32_t Serial = Data[0] >> 2; // small serials meet the reply's now and then
    const uint8_t* Body = Data + 1;
    const auto Len = static_cast<int32_t>(Size - 1);
    switch (Mode) {
    case 0:
        Decode(Body, Len, Serial);
        break;
    case 1: {
        uLongf Out = compressBound(static_cast<uLong>(Len));
        std::vector<uint8_t> Packed(Out);
        Check(compress(Packed.data(), &Out, Body, static_cast<uLong>(Len)) == Z_OK);
        Decode(Packed.data(), static_cast<int32_t>(Out), Serial);
        break;
    }
    case 2: {
        const std::string File(reinterpret_cast<const char*>(Body), Size - 1);
        TServerEntry Ack;
        TServices Table;
        try {
            DecodeServices(File, Ack, Table);
        } catch (const Platform::EReadError&) {
            break;
        }
        TServerEntry Ack2;
        TServices Table2;
        DecodeServices(EncodeServices(Ack, Table), Ack2, Table2);
        Check(Ack2 == Ack && Table2 == Table);
        break;
    }
    default: {
        const std::string Text(reinterpret_cast<const char*>(Body), Size - 1);
        const TSidRecord Record = DecodeSidRecord(Text);
        if (Record.SID != EmptySID) {
            const TSidRecord Back = DecodeSidRecord(EncodeSidRecord(Record));
            Check(Back.SID == Record.SID && Back.Why == Record.Why && Back.Level == Record.Level &&
                  Back.Style == Record.Style && Back.Transfer == Record.Transfer);
        }
        break;
    }
    }
    return 0;
}
