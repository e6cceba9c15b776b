// The share library's daily report: each shared file's digest goes to the
// hash server responsible for it (command 38), in batches that fit one
// datagram, and the owner counts the servers answer (command 38 or 46) are
// handed back to the library.
//
// A batch whose answer does not come within the answer time-out (datagrams
// get lost, servers go away) expires: its record is dropped, so that the
// list of batches awaiting an answer stays bounded and a pass of the library
// waits only for answers that can still come, and the library is told its
// files so that they are reported again. An answer to a batch that has
// expired is ignored. Expiry is counted on the tick clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Base/Thread.h"
#include "QXMD5.h"
#include "uQXCriticalSection.h"
#include "uQXObject.h"

class TNetwork;
class TServerHelper;

// Commands of the report and of its answers.
constexpr uint16_t CmdShareReport = 38;
constexpr uint16_t CmdShareReportAnswer = 46;
// The servers a report goes to are those of this service's group.
constexpr uint16_t HashServerService = 46;

// The report's buffer, and the budget of one batch inside it.
constexpr int32_t ShareReportBufferSize = 1360;
constexpr int32_t ShareReportHeaderSize = 16;
constexpr int32_t ShareReportBatchBytes = 1300;
constexpr int32_t ShareReportBatchFiles = 30;
// Per file: digest, size, time length, type and the name's length byte.
constexpr int32_t ShareReportFileFixedSize = 25;
// Longer names (in the 8-bit bytes sent) go out empty.
constexpr int32_t ShareReportMaxNameBytes = 50;
// The slot value of every report.
constexpr int32_t ShareReportSlotValue = -1;
// How long a batch waits for its answer before it expires.
constexpr uint32_t ShareReportAnswerTimeoutMs = 30000;

// One file of a batch.
struct TUpdateHashFileInfo {
    int32_t ShareFileID = 0;
    uint8_t Flag = 0;
    TMD5Digest Digest{};
    uint32_t FileSize = 0;
    std::string Name; // file name without folder, UTF-8
    uint16_t TimeLength = 0;
    uint16_t Type = 0;
};

// The 8-bit (GBK) name a report carries for a file: empty when it takes more
// than ShareReportMaxNameBytes bytes.
std::string ShareReportName(const std::string& Utf8Name);
// What a file adds to a batch: the fixed fields and the name sent.
int32_t ShareReportEntryCost(const TUpdateHashFileInfo& Info);
// Command 38 for a batch.
std::vector<uint8_t> BuildShareReport(int32_t UserID, uint32_t Sequence,
                                      const std::vector<TUpdateHashFileInfo>& Files);

// One hash server and the batch gathered for it.
struct THashServerSlot {
    uint32_t IP = 0; // network order
    uint16_t Port = 0;
    int32_t SlotValue = ShareReportSlotValue;
    int32_t Bytes = 0;
    std::vector<TUpdateHashFileInfo> Batch;
};

// The owner count a server answered for one file of a batch.
struct THashAnswerItem {
    int32_t ShareFileID = 0;
    int32_t OwnerCount = 0;
};

class THashUpdater : public TQXObject {
public:
    // Sends a report to a server; true when it went out.
    using TSendReport = std::function<bool(uint32_t IP, uint16_t Port, const std::vector<uint8_t>& Data)>;
    // A batch went out.
    using TBatchSent = std::function<void()>;
    // The answer to a batch: its files' counts in order (a count of -1 and
    // the files past a short answer are left out). Called without the
    // updater's lock.
    using TAnswerReceived = std::function<void(const std::vector<THashAnswerItem>& Items, bool NonePending)>;
    // Batches expired: the ids of their files that no batch still awaiting
    // an answer holds, and whether none awaits one now. Called without the
    // updater's lock.
    using TBatchesExpired = std::function<void(const std::vector<int32_t>& FileIDs, bool NonePending)>;

    // With a network, the answer handlers for commands 38 and 46 are
    // registered with it and reports go out through it.
    explicit THashUpdater(TNetwork* Network);
    ~THashUpdater() override;

    // Makes one slot per hash server of the table, in list order, when none
    // exist yet. The count of slots afterwards.
    int MakeSlots(TServerHelper* Servers);
    // For tests and for tables of another kind.
    void SetSlots(const std::vector<THashServerSlot>& Slots);
    int SlotCount();

    // Adds the file to the batch of its slot (the digest's byte sum modulo
    // the number of slots), sending that batch first when the file would
    // take it past its budget. False when there is no slot.
    bool AddFile(const TUpdateHashFileInfo& Info);
    // Sends every slot's batch that holds files.
    void SendAll();
    // Hands an answer in; false when it is not the answer of a pending batch
    // sent to that address.
    bool HandleAnswer(uint32_t IP, uint16_t Port, const uint8_t* Payload, int32_t Len);
    // Drops the batches whose answer time-out has passed (OnBatchesExpired
    // hears of them); true when no batch awaits an answer afterwards.
    bool ExpirePending();
    int PendingCount();
    // ShareReportAnswerTimeoutMs unless set (tests shorten it).
    void SetAnswerTimeout(uint32_t Ms) { FAnswerTimeoutMs = Ms; }

    TSendReport OnSendReport;
    TBatchSent OnBatchSent;
    TAnswerReceived OnAnswerReceived;
    TBatchesExpired OnBatchesExpired;

private:
    struct TPendingBatch {
        uint32_t Sequence = 0;
        uint32_t IP = 0;
        uint16_t Port = 0;
        uint32_t SentTick = 0;
        std::vector<int32_t> FileIDs;
    };
    void SendSlot(THashServerSlot& Slot); // with FLock held
    // Takes the expired batches out; the ids of their files that no batch
    // left holds. With FLock held.
    std::vector<int32_t> TakeExpiredLocked();
    // The registered handlers of commands 38 and 46.
    void HandleReportAnswer(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleAnswerCommand(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleNetworkAnswer(Platform::TThread* Thread, void* Param, int32_t ParamSize);

    TNetwork* FNetwork;
    TQXCriticalSection FLock{"THashUpdater"};
    std::vector<THashServerSlot> FSlots;
    std::atomic<uint32_t> FSequence{0};
    std::vector<TPendingBatch> FPending;
    std::atomic<uint32_t> FAnswerTimeoutMs{ShareReportAnswerTimeoutMs};
};
