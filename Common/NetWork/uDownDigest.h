// The running MD5 of the data files that peers fill, kept by a thread of the
// engine behind the writes (TDownDigests), so that the thread that receives
// and writes a file's blocks does not hash them too, and the check at the end
// of a file reads only what the digest has not covered yet.
//
// A writer tells the file's TDownDisk which ranges it wrote (NoteWritten); no
// bytes are kept for the digest. The digest covers a run from the file's
// start; ranges written ahead of it wait as (offset, end) pairs, merged with
// their neighbours, until the gap before them is written. The digest thread
// reads the range that continues the run back from the data file (the page
// cache, as a rule) in pieces of DownDigestPiece bytes and hashes each piece
// on a copy of the digest, which it keeps only when nothing touched the piece
// meanwhile. A newer block map (generation) starts the digest again with the
// ranges already on disk; a range written again inside the hashed run, or
// through a descriptor of another file, gives the digest up for its
// generation, and so does a file that drops its data or goes. The check at
// the end takes the digest over (Claim) without waiting: the thread leaves
// that disk from then on, and the check reads the rest of the file itself.
//
// The file makes its disk with the engine's TDownDigests; TFtpManager starts
// the thread when it becomes active and stops it when it becomes inactive.
// Without the thread nothing is hashed on the way and the check reads it all.
//
// Locks: a disk's lock and the queue's lock are leaves; neither is taken
// while the other is held. The disk holds a queue entry of its own at most
// once (its Queued flag), so the queue never holds more entries than there
// are disks, and what waits costs two numbers per range, never a copy of data.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "QXMD5.h"

class TDownDigests;
struct TDownFd;

// What the digest thread reads back and hashes at once.
constexpr int64_t DownDigestPiece = 256 * 1024;
// Ranges waiting ahead of the hashed run at most; one beyond them is left to the check.
constexpr size_t DownDigestMaxRanges = 4096;
// The longest wait of the digest thread without a wake-up (it checks its stop flag then).
constexpr uint32_t DownDigestIdleWaitMs = 200;

// One range of a data file that a write filled.
struct TDownRange {
    int64_t Offset = 0;
    int64_t Length = 0;
};

// The running digest of one data file, shared by the file, its writes in
// flight and the digest thread's queue.
class TDownDisk : public std::enable_shared_from_this<TDownDisk> {
public:
    explicit TDownDisk(TDownDigests& ADigests) : FDigests(ADigests) { MD5Init(FContext); }
    TDownDisk(const TDownDisk&) = delete;
    TDownDisk& operator=(const TDownDisk&) = delete;

    // A new block map: the digest starts again from the file's start, and
    // OnDisk (ranges the data file holds already, from a resume map) waits to
    // be read back through Fd (null: through the first write's descriptor).
    void Restart(uint64_t Generation, const std::shared_ptr<TDownFd>& Fd,
                 const std::vector<TDownRange>& OnDisk);
    // Writes of the block map Generation through Fd succeeded for Ranges.
    // A write of an older map changes nothing.
    void NoteWritten(uint64_t Generation, const std::shared_ptr<TDownFd>& Fd,
                     const std::vector<TDownRange>& Ranges);
    // The file's data of this generation goes (dropped, deleted, or the file
    // object goes): what waits is forgotten and the descriptor let go.
    void Drop();
    // The check at the end of the file takes the digest of Generation over:
    // answers the digest of the bytes [0, Hashed) of the file that CheckFd
    // reads, or false when there is none to trust (the check reads it all).
    // Never waits for the digest thread, which leaves the disk from then on.
    bool Claim(uint64_t Generation, int CheckFd, TMD5Context& Context, int64_t& Hashed);

    // The digest thread's work: reads back and hashes one piece into Buffer.
    // Answers whether more is ready (the disk keeps its queue entry then).
    bool HashPiece(std::vector<uint8_t>& Buffer);

    // The end of the hashed run (0 once the digest was given up), whether the
    // digest of the current generation was given up, and the ranges waiting
    // ahead of the run.
    int64_t Hashed() const;
    bool GivenUp() const;
    size_t WaitingRanges() const;

private:
    friend class TDownDigests;
    bool ReadyLocked() const;
    // Marks the disk queued when it has work and is not queued yet; answers
    // whether the caller (with the lock left) is to queue it.
    bool WantQueueLocked();
    void AddRangeLocked(int64_t Offset, int64_t End);
    // An empty digest of the given map; a piece under way is spoiled.
    void StartOverLocked(uint64_t Generation);
    void GiveUpLocked();
    // Whether Fd is the file the digest reads (the first one seen decides).
    bool SameFileLocked(const std::shared_ptr<TDownFd>& Fd);

    TDownDigests& FDigests;
    mutable std::mutex FLock;
    uint64_t FGeneration = 0;
    TMD5Context FContext{};
    int64_t FHashed = 0;
    std::map<int64_t, int64_t> FWaiting; // offset -> end; every offset >= FHashed
    std::shared_ptr<TDownFd> FFd;        // where pieces are read back
    bool FKnowsFile = false;
    dev_t FDevice = 0;
    ino_t FInode = 0;
    bool FGivenUp = false;
    bool FClaimed = false;
    bool FQueued = false;
    // The piece the thread reads now; a write that touches it spoils it.
    int64_t FPieceFrom = -1, FPieceEnd = -1;
    bool FPieceSpoiled = false;
};

// The engine's digest thread and the disks that wait for it.
class TDownDigests {
public:
    TDownDigests();
    // Stops the thread.
    ~TDownDigests();
    TDownDigests(const TDownDigests&) = delete;
    TDownDigests& operator=(const TDownDigests&) = delete;

    // The thread starts (the engine becomes active) or ends (inactive); the
    // disks that waited lose their entries, and their checks read what is left.
    void Start();
    void Stop();
    bool Running() const;

    // A disk with work ready (TDownDisk calls it with no lock held).
    void Queue(std::shared_ptr<TDownDisk> Disk);
    // One piece of the first waiting disk; false when none waits. The
    // thread's loop; a test without the thread calls it itself.
    bool HashStep();
    size_t QueuedDisks() const;

private:
    class TThread;
    // The disks of the queue lose their entries.
    void Clear();

    mutable std::mutex FLock;
    std::deque<std::shared_ptr<TDownDisk>> FQueue;
    Platform::TEvent FWake{false, false};
    mutable std::mutex FThreadLock; // Start and Stop
    std::unique_ptr<TThread> FThread;
};
