#include "WindowTable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ObjectNames.h"
#include "Platform/Base/Exceptions.h"
#include "Processes.h"

namespace Platform {

namespace {

constexpr uint32_t kTableMagic = 0x444E574C; // "LWND"
constexpr uint32_t kTableVersion = 1;
constexpr uint32_t kSlotAlive = 1;
constexpr uint64_t kHandleLimit = uint64_t(1) << 32;
constexpr mode_t kTableOwnerOnly = 0600;

// Layout of the shared object: this header, then slotCount slots. Every
// process of the user maps it; the mutex is process-shared and robust, so a
// process that dies holding it does not stop the others.
struct TTableHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint32_t slotSize;
    uint64_t nextHandle; // 64 bits, so that running past the last 32-bit value shows
    pthread_mutex_t mutex;
};
constexpr size_t kHeaderSize = 128;
static_assert(sizeof(TTableHeader) <= kHeaderSize);

struct TWindowSlot {
    uint32_t handle;
    uint32_t flags;
    int32_t pid;
    uint32_t threadId;
    uint64_t startTime;
    uint64_t x11Window;
};
static_assert(sizeof(TWindowSlot) == 32);

uint64_t OwnStartTime() {
    // Recomputed in a forked child, which is another process.
    static std::mutex lock;
    static pid_t cachedPid = 0;
    static uint64_t cachedStart = 0;
    pid_t self = getpid();
    std::lock_guard<std::mutex> g(lock);
    if (cachedPid != self) {
        cachedStart = ProcessStartTime(self);
        cachedPid = self;
    }
    return cachedStart;
}

class TWindowTable {
public:
    TWindowTable(const std::string& path, uint32_t slotCount, uint32_t firstHandle) : name_(path) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kTableOwnerOnly);
        if (fd < 0)
            throw EOSError("Cannot open the window table " + path + ": " + SysErrorMessage(errno), errno);
        try {
            Map(fd, slotCount, firstHandle);
        } catch (...) {
            close(fd);
            throw;
        }
        close(fd);
    }
    ~TWindowTable() {
        if (base_) munmap(base_, size_);
    }
    TWindowTable(const TWindowTable&) = delete;
    TWindowTable& operator=(const TWindowTable&) = delete;

    const std::string& Name() const { return name_; }

    HWND Allocate(uint32_t threadId, uint64_t x11Window) {
        TLock lock(*this);
        pid_t self = getpid();
        uint64_t selfStart = OwnStartTime();
        // A slot still held by a live window makes its handle value be skipped
        // for good; the counter never goes back, so no value comes twice.
        for (uint32_t tries = 0; tries < header_->slotCount; ++tries) {
            if (header_->nextHandle >= kHandleLimit)
                throw EOSError("The window table has used up its handle values", EMFILE);
            HWND h = static_cast<HWND>(header_->nextHandle++);
            if (h == 0) continue;
            TWindowSlot& s = Slot(h);
            if ((s.flags & kSlotAlive) && OwnerLives(s)) continue;
            s.flags = 0;
            s.handle = h;
            s.pid = self;
            s.threadId = threadId;
            s.startTime = selfStart;
            s.x11Window = x11Window;
            s.flags = kSlotAlive;
            return h;
        }
        throw EOSError("The window table is full", ENOSPC);
    }

    void Release(HWND h) {
        TLock lock(*this);
        TWindowSlot& s = Slot(h);
        if (s.handle == h && s.pid == getpid()) s.flags &= ~kSlotAlive;
    }

    bool Lookup(HWND h, TWindowOwner& owner) {
        if (h == 0) return false;
        TLock lock(*this);
        const TWindowSlot& s = Slot(h);
        if (s.handle != h) return false;
        owner.handle = h;
        owner.alive = (s.flags & kSlotAlive) != 0;
        owner.pid = s.pid;
        owner.threadId = s.threadId;
        owner.startTime = s.startTime;
        owner.x11Window = s.x11Window;
        return true;
    }

    bool SetX11(HWND h, uint64_t x11Window) {
        if (h == 0) return false;
        TLock lock(*this);
        TWindowSlot& s = Slot(h);
        if (s.handle != h || s.pid != getpid() || !(s.flags & kSlotAlive)) return false;
        s.x11Window = x11Window;
        return true;
    }

private:
    class TLock {
    public:
        explicit TLock(TWindowTable& t) : m_(&t.header_->mutex) {
            int r = pthread_mutex_lock(m_);
            // The previous holder died inside the lock. Each update makes a
            // slot alive only as its last step, so the table is usable as it is.
            if (r == EOWNERDEAD) r = pthread_mutex_consistent(m_);
            if (r != 0) throw EOSError("Cannot lock the window table: " + SysErrorMessage(r), r);
        }
        ~TLock() { pthread_mutex_unlock(m_); }
        TLock(const TLock&) = delete;
        TLock& operator=(const TLock&) = delete;

    private:
        pthread_mutex_t* m_;
    };

    TWindowSlot& Slot(HWND h) { return slots_[h % header_->slotCount]; }

    static bool OwnerLives(const TWindowSlot& s) {
        if (s.pid == getpid()) return s.startTime == OwnStartTime();
        return IsProcessAlive(s.pid, s.startTime);
    }

    void Map(int fd, uint32_t slotCount, uint32_t firstHandle) {
        struct stat st {};
        if (fstat(fd, &st) != 0) RaiseLastOSError();
        // The object root is the user's own; a file that someone with more
        // rights put there would have slots that are theirs to forge.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
            throw EOSError("The window table " + name_ + " belongs to another user", EACCES);
        // The first process makes and fills the object; the exclusive lock
        // keeps the others from seeing it half made.
        if (flock(fd, LOCK_EX) != 0) RaiseLastOSError();
        struct TUnlock {
            int fd;
            ~TUnlock() { flock(fd, LOCK_UN); }
        } unlock{fd};
        if (fstat(fd, &st) != 0) RaiseLastOSError();
        bool fresh = st.st_size == 0;
        if (fresh) {
            if (slotCount == 0) throw EOSError("A window table needs slots", EINVAL);
            size_ = kHeaderSize + size_t(slotCount) * sizeof(TWindowSlot);
            if (fchmod(fd, kTableOwnerOnly) != 0 || ftruncate(fd, static_cast<off_t>(size_)) != 0)
                RaiseLastOSError();
        } else {
            size_ = static_cast<size_t>(st.st_size);
            if (size_ < kHeaderSize) throw EOSError("The window table " + name_ + " is damaged", EINVAL);
        }
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) RaiseLastOSError();
        base_ = p;
        header_ = static_cast<TTableHeader*>(p);
        slots_ = reinterpret_cast<TWindowSlot*>(static_cast<char*>(p) + kHeaderSize);
        if (fresh) {
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
            pthread_mutex_init(&header_->mutex, &attr);
            pthread_mutexattr_destroy(&attr);
            header_->slotCount = slotCount;
            header_->slotSize = sizeof(TWindowSlot);
            header_->nextHandle = firstHandle;
            header_->version = kTableVersion;
            header_->magic = kTableMagic;
        } else if (header_->magic != kTableMagic || header_->version != kTableVersion ||
                   header_->slotSize != sizeof(TWindowSlot) || header_->slotCount == 0 ||
                   size_ != kHeaderSize + size_t(header_->slotCount) * sizeof(TWindowSlot)) {
            throw EOSError("The window table " + name_ + " has another layout", EINVAL);
        }
    }

    std::string name_;
    void* base_ = nullptr;
    size_t size_ = 0;
    TTableHeader* header_ = nullptr;
    TWindowSlot* slots_ = nullptr;
};

struct TTableChoice {
    std::mutex lock;
    std::string name;
    uint32_t slotCount = kWindowTableSlots;
    uint32_t firstHandle = kFirstWindowHandle;
    std::shared_ptr<TWindowTable> table;
};

TTableChoice& Choice() {
    static TTableChoice* choice = new TTableChoice; // outlives every static destructor
    return *choice;
}

constexpr const char* kDefaultTableName = "windows";

// The table's file in the user's object root; a leading "/" of a test's
// name (the form of a shared memory name) is dropped.
std::string TablePath(const std::string& name) {
    size_t start = name.find_first_not_of('/');
    return ObjectFilePath("", start == std::string::npos ? name : name.substr(start));
}

std::shared_ptr<TWindowTable> Table() {
    TTableChoice& c = Choice();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.table) {
        if (c.name.empty()) c.name = kDefaultTableName;
        c.table = std::make_shared<TWindowTable>(TablePath(c.name), c.slotCount, c.firstHandle);
    }
    return c.table;
}

} // namespace

bool IsWindow(HWND h) {
    TWindowOwner o;
    if (!LookupWindowOwner(h, o) || !o.alive) return false;
    if (o.pid == getpid()) return o.startTime == OwnStartTime();
    return IsProcessAlive(o.pid, o.startTime);
}

DWORD GetWindowThreadProcessId(HWND h, pid_t* processId) {
    if (processId) *processId = 0;
    TWindowOwner o;
    if (!IsWindow(h) || !LookupWindowOwner(h, o)) return 0;
    if (processId) *processId = o.pid;
    return o.threadId;
}

uint64_t GetWindowX11Id(HWND h) {
    TWindowOwner o;
    if (!IsWindow(h) || !LookupWindowOwner(h, o)) return 0;
    return o.x11Window;
}

bool SetWindowX11Id(HWND h, uint64_t x11Window) {
    try {
        return Table()->SetX11(h, x11Window);
    } catch (const EOSError&) {
        return false;
    }
}

std::string WindowTableName() {
    TTableChoice& c = Choice();
    std::lock_guard<std::mutex> g(c.lock);
    return c.name.empty() ? std::string(kDefaultTableName) : c.name;
}

std::string WindowTablePath() {
    TTableChoice& c = Choice();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.table) return c.table->Name();
    return TablePath(c.name.empty() ? std::string(kDefaultTableName) : c.name);
}

void SetWindowTableNameForTesting(const std::string& shmName, uint32_t slotCount, uint32_t firstHandle) {
    TTableChoice& c = Choice();
    std::lock_guard<std::mutex> g(c.lock);
    c.name = shmName;
    c.slotCount = slotCount;
    c.firstHandle = firstHandle;
    c.table.reset();
}

void UnlinkWindowTableForTesting() {
    try {
        unlink(WindowTablePath().c_str());
    } catch (const EOSError&) {
        // No object root: no table either.
    }
}

HWND AllocateWindowHandle(uint32_t threadId, uint64_t x11Window) {
    return Table()->Allocate(threadId, x11Window);
}

void ReleaseWindowHandle(HWND h) {
    try {
        Table()->Release(h);
    } catch (const EOSError&) {
        // A table that cannot be reached holds no live window of ours to mark.
    }
}

// Queries answer "no window" when the table cannot be reached, as for any
// handle that names nothing.
bool LookupWindowOwner(HWND h, TWindowOwner& owner) {
    if (h == 0) return false;
    try {
        return Table()->Lookup(h, owner);
    } catch (const EOSError&) {
        return false;
    }
}

} // namespace Platform
