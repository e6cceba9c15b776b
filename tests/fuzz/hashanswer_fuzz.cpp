// Drives the reader of the hash servers' answers (commands 38 and 46) to
// the share report. Each input sends a batch to each of two servers, then
// hands in answers: a byte saying which server the answer claims to come
// from, a length byte and that many bytes of answer. An answer counts only
// for a pending batch of its sequence sent to that server, at most once,
// and gives at most one count per file of that batch, for its files alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "uHashUpdater.h"
#include "uNetPacket.h"

namespace {

void Check(bool Ok) {
    if (!Ok) std::abort();
}

const THashServerSlot Servers[] = {{MakeIP(10, 0, 0, 1), 8801, ShareReportSlotValue, 0, {}},
                                   {MakeIP(10, 0, 0, 2), 8802, ShareReportSlotValue, 0, {}}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    THashUpdater Updater(nullptr);
    Updater.SetSlots({Servers[0], Servers[1]});
    std::set<int32_t> Files;
    Updater.OnSendReport = [](uint32_t, uint16_t, const std::vector<uint8_t>& Report) {
        Check(Report.size() <= static_cast<size_t>(ShareReportBufferSize));
        return true;
    };
    for (int32_t Id = 1; Id <= 12; ++Id) {
        TUpdateHashFileInfo F;
        F.ShareFileID = Id;
        F.Digest.fill(0);
        F.Digest[0] = static_cast<uint8_t>(Id); // odd and even ids go to the two servers
        F.FileSize = 1000u * static_cast<uint32_t>(Id);
        F.Name = "f" + std::to_string(Id);
        Check(Updater.AddFile(F));
        Files.insert(Id);
    }
    Updater.SendAll();
    const int Sent = Updater.PendingCount();
    std::set<int32_t> Counted;
    int Taken = 0;
    Updater.OnAnswerReceived = [&](const std::vector<THashAnswerItem>& Items, bool) {
        for (const THashAnswerItem& I : Items) {
            Check(Files.count(I.ShareFileID) == 1);
            Check(I.OwnerCount >= 0);
            Check(Counted.insert(I.ShareFileID).second); // once per file
        }
    };
    size_t At = 0;
    while (At + 2 <= Size) {
        const THashServerSlot& From = Servers[Data[At] & 1];
        const uint16_t Port = (Data[At] & 2) ? From.Port : static_cast<uint16_t>(From.Port + 1);
        const size_t Len = std::min<size_t>(Data[At + 1], Size - At - 2);
        At += 2;
        const int Before = Updater.PendingCount();
        const bool Ok = Updater.HandleAnswer(From.IP, Port, Data + At, static_cast<int32_t>(Len));
        At += Len;
        Check(Updater.PendingCount() == Before - (Ok ? 1 : 0));
        if (Ok) ++Taken;
        Check(Port == From.Port || !Ok);
    }
    Check(Taken <= Sent);
    return 0;
}
