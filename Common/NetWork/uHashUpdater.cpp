#include "uHashUpdater.h"

#include <algorithm>
#include <mutex>

#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "uNetwork.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uServerHelper.h"

namespace {

void PutReportWord(std::vector<uint8_t>& Out, uint16_t V) {
    Out.push_back(static_cast<uint8_t>(V));
    Out.push_back(static_cast<uint8_t>(V >> 8));
}
void PutReportDWord(std::vector<uint8_t>& Out, uint32_t V) {
    for (int i = 0; i < 4; ++i)
        Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
}

} // namespace

std::string ShareReportName(const std::string& Utf8Name) {
    std::string bytes = Platform::Utf8ToGbk(Utf8Name);
    if (static_cast<int32_t>(bytes.size()) > ShareReportMaxNameBytes) return std::string();
    return bytes;
}

int32_t ShareReportEntryCost(const TUpdateHashFileInfo& Info) {
    return ShareReportFileFixedSize + static_cast<int32_t>(ShareReportName(Info.Name).size());
}

std::vector<uint8_t> BuildShareReport(int32_t UserID, uint32_t Sequence,
                                      const std::vector<TUpdateHashFileInfo>& Files) {
    std::vector<uint8_t> out;
    out.reserve(ShareReportBufferSize);
    PutReportWord(out, CmdShareReport);
    PutReportDWord(out, static_cast<uint32_t>(UserID));
    PutReportDWord(out, Sequence);
    PutReportDWord(out, static_cast<uint32_t>(ShareReportSlotValue));
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(Files.size()));
    for (const TUpdateHashFileInfo& f : Files) {
        out.insert(out.end(), f.Digest.begin(), f.Digest.end());
        PutReportDWord(out, f.FileSize);
        PutReportWord(out, static_cast<uint16_t>(f.TimeLength / 1000));
        PutReportWord(out, f.Type);
        const std::string name = ShareReportName(f.Name);
        out.push_back(static_cast<uint8_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

THashUpdater::THashUpdater(TNetwork* Network) : FNetwork(Network) {
    if (FNetwork) {
        OnSendReport = [this](uint32_t IP, uint16_t Port, const std::vector<uint8_t>& Data) {
            return FNetwork->Send2(IP, Port, 0, 0, static_cast<int32_t>(Data.size()), Data.data());
        };
        // The notifier keeps one registration per owner and method (a second
        // one would move it to the other command), so each command has its own.
        FNetwork->RegisterCommand(this, CmdShareReport, -1, NotifyModeDefault,
                                  MakeExecuteMethod<&THashUpdater::HandleReportAnswer>(this));
        FNetwork->RegisterCommand(this, CmdShareReportAnswer, -1, NotifyModeDefault,
                                  MakeExecuteMethod<&THashUpdater::HandleAnswerCommand>(this));
    }
}

THashUpdater::~THashUpdater() {
    // Unregisters from the network's notifier and waits for a running handler.
    BeginDestroy();
}

int THashUpdater::MakeSlots(TServerHelper* Servers) {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    if (FSlots.empty() && Servers) {
        const int lists = Servers->GetListCount(HashServerService);
        for (int i = 0; i < lists; ++i) {
            THashServerSlot slot;
            if (Servers->GetRoute(static_cast<uint64_t>(i), HashServerService, slot.Port, slot.IP))
                FSlots.push_back(slot);
        }
    }
    return static_cast<int>(FSlots.size());
}

void THashUpdater::SetSlots(const std::vector<THashServerSlot>& Slots) {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    FSlots = Slots;
}

int THashUpdater::SlotCount() {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    return static_cast<int>(FSlots.size());
}

bool THashUpdater::AddFile(const TUpdateHashFileInfo& Info) {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    if (FSlots.empty()) return false;
    uint32_t sum = 0;
    for (uint8_t b : Info.Digest)
        sum += b;
    THashServerSlot& slot = FSlots[sum % FSlots.size()];
    const int32_t cost = ShareReportEntryCost(Info);
    if (slot.Bytes + cost > ShareReportBatchBytes ||
        static_cast<int32_t>(slot.Batch.size()) >= ShareReportBatchFiles)
        SendSlot(slot);
    slot.Batch.push_back(Info);
    slot.Bytes += cost;
    return true;
}

void THashUpdater::SendAll() {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    for (THashServerSlot& slot : FSlots)
        SendSlot(slot);
}

void THashUpdater::SendSlot(THashServerSlot& Slot) {
    if (Slot.Batch.empty()) return;
    if (OnBatchSent) OnBatchSent();
    TPendingBatch pending;
    pending.Sequence = FSequence.fetch_add(1) + 1;
    pending.IP = Slot.IP;
    pending.Port = Slot.Port;
    pending.SentTick = Platform::GetTickCount();
    pending.FileIDs.reserve(Slot.Batch.size());
    for (const TUpdateHashFileInfo& f : Slot.Batch)
        pending.FileIDs.push_back(f.ShareFileID);
    const std::vector<uint8_t> data =
        BuildShareReport(FNetwork ? FNetwork->GetUserID() : 0, pending.Sequence, Slot.Batch);
    FPending.push_back(std::move(pending));
    Slot.Batch.clear();
    Slot.Bytes = 0;
    // A batch that does not go out stays pending: its files keep waiting for
    // an answer and become due again a day later.
    if (OnSendReport) OnSendReport(Slot.IP, Slot.Port, data);
}

bool THashUpdater::HandleAnswer(uint32_t IP, uint16_t Port, const uint8_t* Payload, int32_t Len) {
    if (!Payload || Len <= 0) return false;
    TCmdStream s;
    s.AttachRead(Payload, Len);
    s.ReadWord();
    const uint32_t sequence = s.ReadDWord();
    std::vector<int32_t> ids;
    std::vector<int32_t> expired;
    bool nonePending = false;
    {
        std::lock_guard<TQXCriticalSection> guard(FLock);
        // Only the server the batch went to answers for it, and only while
        // the batch has not expired: its files may be in a newer batch now.
        auto it = std::find_if(FPending.begin(), FPending.end(), [&](const TPendingBatch& p) {
            return p.Sequence == sequence && p.IP == IP && p.Port == Port;
        });
        if (it == FPending.end()) return false;
        ids = std::move(it->FileIDs);
        FPending.erase(it);
        // A batch that expired meanwhile must not keep this answer from
        // being the last one awaited.
        expired = TakeExpiredLocked();
        nonePending = FPending.empty();
    }
    if (!expired.empty() && OnBatchesExpired) OnBatchesExpired(expired, nonePending);
    std::vector<THashAnswerItem> items;
    for (int32_t id : ids) {
        if (s.Size - s.Position < 4) break;
        const int32_t count = static_cast<int32_t>(s.ReadDWord());
        if (count >= 0) items.push_back({id, count});
    }
    if (OnAnswerReceived) OnAnswerReceived(items, nonePending);
    return true;
}

std::vector<int32_t> THashUpdater::TakeExpiredLocked() {
    const uint32_t now = Platform::GetTickCount();
    const uint32_t timeout = FAnswerTimeoutMs.load();
    std::vector<int32_t> ids;
    auto expired = std::stable_partition(FPending.begin(), FPending.end(), [&](const TPendingBatch& p) {
        return Platform::TickElapsed(p.SentTick, now) < timeout;
    });
    for (auto it = expired; it != FPending.end(); ++it)
        ids.insert(ids.end(), it->FileIDs.begin(), it->FileIDs.end());
    FPending.erase(expired, FPending.end());
    // A file that a batch still awaiting its answer holds is not given back.
    std::erase_if(ids, [&](int32_t id) {
        return std::any_of(FPending.begin(), FPending.end(), [id](const TPendingBatch& p) {
            return std::find(p.FileIDs.begin(), p.FileIDs.end(), id) != p.FileIDs.end();
        });
    });
    return ids;
}

bool THashUpdater::ExpirePending() {
    std::vector<int32_t> ids;
    bool nonePending;
    bool anyExpired;
    {
        std::lock_guard<TQXCriticalSection> guard(FLock);
        const size_t before = FPending.size();
        ids = TakeExpiredLocked();
        anyExpired = FPending.size() != before;
        nonePending = FPending.empty();
    }
    if (anyExpired) {
        WriteLogFmt("THashUpdater: report batches without answer expired, %d file(s) to report again",
                    static_cast<int>(ids.size()));
        if (OnBatchesExpired) OnBatchesExpired(ids, nonePending);
    }
    return nonePending;
}

int THashUpdater::PendingCount() {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    return static_cast<int>(FPending.size());
}

void THashUpdater::HandleReportAnswer(Platform::TThread* Thread, void* Param, int32_t ParamSize) {
    HandleNetworkAnswer(Thread, Param, ParamSize);
}

void THashUpdater::HandleAnswerCommand(Platform::TThread* Thread, void* Param, int32_t ParamSize) {
    HandleNetworkAnswer(Thread, Param, ParamSize);
}

void THashUpdater::HandleNetworkAnswer(Platform::TThread*, void* Param, int32_t ParamSize) {
    try {
        if (!Param || ParamSize < NetMessageHeaderSize) return;
        const TNetMessage& m = *static_cast<const TNetMessage*>(Param);
        if (m.PayloadLength <= 0 || NetMessageHeaderSize + m.PayloadLength > ParamSize) return;
        HandleAnswer(m.IP, m.Port, m.Payload, m.PayloadLength);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}
