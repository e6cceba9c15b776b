#include "uDownDigest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "DOWNObject.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

namespace {

// Reads Length bytes at Offset (fewer at the end of the file); -1 on an error.
int64_t ReadAt(int Fd, uint8_t* Buffer, int64_t Length, int64_t Offset) {
    int64_t done = 0;
    while (done < Length) {
        const ssize_t n =
            ::pread(Fd, Buffer + done, static_cast<size_t>(Length - done), static_cast<off_t>(Offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool FileOf(int Fd, dev_t& Device, ino_t& Inode) {
    struct stat st {};
    if (Fd < 0 || ::fstat(Fd, &st) != 0) return false;
    Device = st.st_dev;
    Inode = st.st_ino;
    return true;
}

} // namespace

// ------------------------------------------------------------------ TDownDisk

void TDownDisk::Restart(uint64_t Generation, const std::shared_ptr<TDownFd>& Fd,
                        const std::vector<TDownRange>& OnDisk) {
    bool queue = false;
    {
        std::lock_guard<std::mutex> g(FLock);
        StartOverLocked(Generation);
        if (Fd && !SameFileLocked(Fd)) {
            GiveUpLocked();
            return;
        }
        for (const TDownRange& r : OnDisk)
            if (r.Length > 0) AddRangeLocked(r.Offset, r.Offset + r.Length);
        queue = WantQueueLocked();
    }
    if (queue) FDigests.Queue(shared_from_this());
}

void TDownDisk::NoteWritten(uint64_t Generation, const std::shared_ptr<TDownFd>& Fd,
                            const std::vector<TDownRange>& Ranges) {
    bool queue = false;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (Generation < FGeneration) return;
        if (Generation > FGeneration) {
            // A map the disk was not told of: nothing of it is known to be on disk yet.
            StartOverLocked(Generation);
        }
        if (FGivenUp || FClaimed) return;
        // Bytes of another file than the one the digest reads describe neither.
        if (!Fd || !SameFileLocked(Fd)) {
            GiveUpLocked();
            return;
        }
        for (const TDownRange& r : Ranges) {
            if (r.Length <= 0) continue;
            const int64_t end = r.Offset + r.Length;
            // Written again where the digest has read already: it no longer tells what the file holds.
            if (r.Offset < FHashed) {
                GiveUpLocked();
                return;
            }
            // The piece under way may have read the bytes before this write.
            if (FPieceFrom >= 0 && r.Offset < FPieceEnd && end > FPieceFrom) FPieceSpoiled = true;
            AddRangeLocked(r.Offset, end);
        }
        queue = WantQueueLocked();
    }
    if (queue) FDigests.Queue(shared_from_this());
}

void TDownDisk::Drop() {
    std::lock_guard<std::mutex> g(FLock);
    GiveUpLocked();
}

bool TDownDisk::Claim(uint64_t Generation, int CheckFd, TMD5Context& Context, int64_t& Hashed) {
    std::lock_guard<std::mutex> g(FLock);
    if (Generation != FGeneration || FGivenUp || FClaimed) return false;
    FClaimed = true;
    if (FHashed == 0) return false;
    // The check reads the file it was given; the digest is of the file the writes went to.
    dev_t device;
    ino_t inode;
    if (!FKnowsFile || !FileOf(CheckFd, device, inode) || device != FDevice || inode != FInode) return false;
    Context = FContext;
    Hashed = FHashed;
    return true;
}

bool TDownDisk::HashPiece(std::vector<uint8_t>& Buffer) {
    TMD5Context context;
    std::shared_ptr<TDownFd> fd;
    uint64_t generation;
    int64_t from, length;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (!ReadyLocked()) {
            FQueued = false;
            return false;
        }
        from = FHashed;
        length = std::min(FWaiting.begin()->second - from, DownDigestPiece);
        context = FContext;
        fd = FFd;
        generation = FGeneration;
        FPieceFrom = from;
        FPieceEnd = from + length;
        FPieceSpoiled = false;
    }
    if (Buffer.size() < static_cast<size_t>(length)) Buffer.resize(static_cast<size_t>(length));
    // The only copy the digest makes: the page cache's bytes into a buffer that stays in the cache.
    const int64_t n = ReadAt(fd->Fd, Buffer.data(), length, from);
    if (n > 0) MD5Update(context, Buffer.data(), n);
    fd.reset();

    std::lock_guard<std::mutex> g(FLock);
    const bool spoiled = FPieceSpoiled;
    FPieceFrom = FPieceEnd = -1;
    FPieceSpoiled = false;
    if (generation == FGeneration && !spoiled && ReadyLocked() && FHashed == from) {
        if (n <= 0) {
            // The bytes cannot be read back: the check reads them; the next write tries again.
            FQueued = false;
            return false;
        }
        FContext = context;
        FHashed += n;
        auto first = FWaiting.begin();
        const int64_t end = first->second;
        FWaiting.erase(first);
        if (FHashed < end) FWaiting.emplace(FHashed, end);
    }
    if (!ReadyLocked()) {
        FQueued = false;
        return false;
    }
    return true;
}

int64_t TDownDisk::Hashed() const {
    std::lock_guard<std::mutex> g(FLock);
    return FHashed;
}

bool TDownDisk::GivenUp() const {
    std::lock_guard<std::mutex> g(FLock);
    return FGivenUp;
}

size_t TDownDisk::WaitingRanges() const {
    std::lock_guard<std::mutex> g(FLock);
    return FWaiting.size();
}

bool TDownDisk::ReadyLocked() const {
    return !FGivenUp && !FClaimed && FFd && !FWaiting.empty() && FWaiting.begin()->first == FHashed;
}

bool TDownDisk::WantQueueLocked() {
    if (FQueued || !ReadyLocked()) return false;
    FQueued = true;
    return true;
}

void TDownDisk::AddRangeLocked(int64_t Offset, int64_t End) {
    // Merged with every range it touches, so that a file written in order keeps one range.
    auto it = FWaiting.upper_bound(Offset);
    if (it != FWaiting.begin()) {
        auto before = std::prev(it);
        if (before->second >= Offset) {
            Offset = before->first;
            End = std::max(End, before->second);
            it = FWaiting.erase(before);
        }
    }
    while (it != FWaiting.end() && it->first <= End) {
        End = std::max(End, it->second);
        it = FWaiting.erase(it);
    }
    // Too many gaps: this range is the check's to read.
    if (FWaiting.size() >= DownDigestMaxRanges) return;
    FWaiting.emplace(Offset, End);
}

void TDownDisk::StartOverLocked(uint64_t Generation) {
    FGeneration = Generation;
    MD5Init(FContext);
    FHashed = 0;
    FWaiting.clear();
    FFd.reset();
    FKnowsFile = false;
    FGivenUp = false;
    FClaimed = false;
    FPieceSpoiled = FPieceFrom >= 0;
}

void TDownDisk::GiveUpLocked() {
    FGivenUp = true;
    MD5Init(FContext);
    FHashed = 0;
    FWaiting.clear();
    FFd.reset();
    FPieceSpoiled = FPieceFrom >= 0;
}

bool TDownDisk::SameFileLocked(const std::shared_ptr<TDownFd>& Fd) {
    if (Fd == FFd && FFd) return true;
    dev_t device;
    ino_t inode;
    if (!FileOf(Fd->Fd, device, inode)) return false;
    if (!FKnowsFile) {
        FKnowsFile = true;
        FDevice = device;
        FInode = inode;
    } else if (device != FDevice || inode != FInode) {
        return false;
    }
    // The latest descriptor of the file reads it back (an earlier one may be closed soon).
    FFd = Fd;
    return true;
}

// ------------------------------------------------------------------ TDownDigests

class TDownDigests::TThread final : public Platform::TThread {
public:
    explicit TThread(TDownDigests& AOwner) : FOwner(AOwner) {}
    ~TThread() override { TerminateAndWait(); }

protected:
    void Execute() override {
        Platform::SetCurrentThreadName("ftp-digest");
        while (!Terminated()) {
            bool worked = false;
            try {
                worked = FOwner.HashStep();
            } catch (const std::exception& e) {
                ReportException(e);
            }
            if (!worked && !Terminated()) FOwner.FWake.WaitFor(DownDigestIdleWaitMs);
        }
    }
    void TerminatedSet() override { FOwner.FWake.SetEvent(); }

private:
    TDownDigests& FOwner;
};

TDownDigests::TDownDigests() = default;

TDownDigests::~TDownDigests() {
    Stop();
}

void TDownDigests::Start() {
    std::lock_guard<std::mutex> g(FThreadLock);
    if (FThread) return;
    FThread = std::make_unique<TThread>(*this);
    FThread->Start();
}

void TDownDigests::Stop() {
    std::unique_ptr<TThread> thread;
    {
        std::lock_guard<std::mutex> g(FThreadLock);
        thread = std::move(FThread);
    }
    // Waits for the piece under way (one read and its hashing).
    thread.reset();
    Clear();
}

bool TDownDigests::Running() const {
    std::lock_guard<std::mutex> g(FThreadLock);
    return FThread != nullptr;
}

void TDownDigests::Queue(std::shared_ptr<TDownDisk> Disk) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(FLock);
        wake = FQueue.empty();
        FQueue.push_back(std::move(Disk));
    }
    if (wake) FWake.SetEvent();
}

bool TDownDigests::HashStep() {
    std::shared_ptr<TDownDisk> disk;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FQueue.empty()) return false;
        disk = std::move(FQueue.front());
        FQueue.pop_front();
    }
    thread_local std::vector<uint8_t> buffer;
    // Disks take turns piece by piece, so that one long file does not hold up the others.
    if (disk->HashPiece(buffer)) {
        std::lock_guard<std::mutex> g(FLock);
        FQueue.push_back(std::move(disk));
    }
    return true;
}

size_t TDownDigests::QueuedDisks() const {
    std::lock_guard<std::mutex> g(FLock);
    return FQueue.size();
}

void TDownDigests::Clear() {
    std::deque<std::shared_ptr<TDownDisk>> queue;
    {
        std::lock_guard<std::mutex> g(FLock);
        queue.swap(FQueue);
    }
    for (const auto& disk : queue) {
        std::lock_guard<std::mutex> g(disk->FLock);
        disk->FQueued = false;
    }
}
