#include "uUnrar.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

using Platform::HWND;
using Platform::LPARAM;
using Platform::LRESULT;
using Platform::TCriticalSection;
using Platform::TLockGuard;
using Platform::TUnrarEntry;
using Platform::TUnrarError;
using Platform::TUnrarOperation;
using Platform::UINT;
using Platform::WPARAM;

// What a TUnrar and its threads share. It outlives the TUnrar as long as a
// thread still holds it, so that a thread that ends after the TUnrar is gone
// still finds the lock it must take to learn that it was detached.
struct TUnrarShared {
    TCriticalSection Lock;
    std::vector<TUnrarThread*> Threads;
    // Records posted to the window and not yet handled. The window layer
    // drops the messages of a destroyed window, so whatever is left here
    // when the TUnrar goes is freed by it.
    std::set<TUnrarRec*> Pending;
    HWND Window = 0;
    // Read and written on the window's thread only.
    TUnrar* Self = nullptr;

    ~TUnrarShared() {
        for (TUnrarRec* r : Pending)
            delete r;
    }

    // The record a message carries, when it is one of ours still pending.
    std::unique_ptr<TUnrarRec> Take(WPARAM wParam) {
        auto* rec = reinterpret_cast<TUnrarRec*>(wParam);
        TLockGuard g(Lock);
        auto it = Pending.find(rec);
        if (it == Pending.end()) return nullptr;
        Pending.erase(it);
        return std::unique_ptr<TUnrarRec>(rec);
    }
};

namespace {

constexpr const char* kPrivateInfix = ".unpack-";
constexpr mode_t kPrivateFolderMode = 0700;

class TDirFd {
public:
    explicit TDirFd(int fd = -1) : fd_(fd) {}
    ~TDirFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    TDirFd(const TDirFd&) = delete;
    TDirFd& operator=(const TDirFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int OpenDirAt(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::pair<std::string, unsigned char>> ListDir(int fd) {
    std::vector<std::pair<std::string, unsigned char>> out;
    int dup = ::dup(fd);
    if (dup < 0) return out;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return out;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.emplace_back(name, S_ISDIR(st.st_mode) ? DT_DIR : DT_REG);
    }
    ::closedir(d);
    return out;
}

// Removes name inside at and everything under it, never through a link.
void RemoveAt(int at, const std::string& name) {
    TDirFd dir(OpenDirAt(at, name.c_str()));
    if (dir.Get() < 0) {
        ::unlinkat(at, name.c_str(), 0);
        return;
    }
    for (const auto& [child, type] : ListDir(dir.Get())) {
        if (type == DT_DIR)
            RemoveAt(dir.Get(), child);
        else
            ::unlinkat(dir.Get(), child.c_str(), 0);
    }
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// Moves every file of from over the same name in to, making folders as
// needed; what to holds and from does not stays.
bool MoveAt(int from, int to, const std::string& shown, std::string& error) {
    for (const auto& [name, type] : ListDir(from)) {
        if (type == DT_DIR) {
            if (::mkdirat(to, name.c_str(), 0755) != 0 && errno != EEXIST) {
                error = shown + "/" + name + ": " + std::strerror(errno);
                return false;
            }
            TDirFd src(OpenDirAt(from, name.c_str()));
            TDirFd dst(OpenDirAt(to, name.c_str()));
            if (src.Get() < 0 || dst.Get() < 0) {
                error = shown + "/" + name + ": not a folder";
                return false;
            }
            if (!MoveAt(src.Get(), dst.Get(), shown + "/" + name, error)) return false;
        } else if (::renameat(from, name.c_str(), to, name.c_str()) != 0) {
            error = shown + "/" + name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::mutex gPasswordLock;
std::string gPassword = DefaultUnrarPassword;

LRESULT UnrarWindowProc(const std::shared_ptr<TUnrarShared>& Shared, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg != WM_UNRAR_DONE && Msg != WM_UNRAR_FAILED && Msg != WM_UNRAR_PROGRESS)
        return Platform::DefWindowProc(Shared->Window, Msg, wParam, lParam);
    std::unique_ptr<TUnrarRec> rec = Shared->Take(wParam);
    if (!rec) return 0;
    TUnrar* self = Shared->Self;
    if (!self || !rec->Owner) return 0;
    const TUnrarEvent& event = Msg == WM_UNRAR_DONE     ? rec->OnDone
                               : Msg == WM_UNRAR_FAILED ? rec->OnFail
                                                        : rec->OnProgress;
    if (!event) return 0;
    TUnrarNotification n;
    n.GameId = rec->GameId;
    n.DestFolder = rec->DestFolder;
    n.Percent = rec->Percent;
    // The handler may free the TUnrar; nothing of it is touched afterwards.
    event(self, n);
    return 0;
}

} // namespace

void SetUnrarPassword(const std::string& Password) {
    std::lock_guard<std::mutex> g(gPasswordLock);
    gPassword = Password;
}

std::string UnrarPassword() {
    std::lock_guard<std::mutex> g(gPasswordLock);
    return gPassword;
}

namespace {
std::atomic<uint64_t> gMaxUnpackedBytes{DefaultUnrarMaxUnpackedMiB << 20};
}

void SetUnrarMaxUnpackedBytes(uint64_t Bytes) {
    gMaxUnpackedBytes = Bytes;
}

uint64_t UnrarMaxUnpackedBytes() {
    return gMaxUnpackedBytes;
}

uint64_t UnrarUnpackBudget(uint64_t FreeBytes, uint64_t LimitBytes) {
    const uint64_t room = FreeBytes > UnrarFreeSpaceMargin ? FreeBytes - UnrarFreeSpaceMargin : 0;
    return std::min(room, LimitBytes);
}

void UnrarRemoveTree(const std::string& Path) {
    const size_t slash = Path.rfind('/');
    if (slash == std::string::npos) return;
    TDirFd parent(::open(slash == 0 ? "/" : Path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() >= 0) RemoveAt(parent.Get(), Path.substr(slash + 1));
}

bool UnrarMakePrivateFolder(const std::string& Parent, const std::string& Base, std::string& Folder) {
    if (!WideForceDirectories(Parent)) return false;
    // Folders of unpacks whose process is gone: a killed unpack leaves one.
    const std::string prefix = "." + Base + kPrivateInfix;
    {
        TDirFd dir(::open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.Get() < 0) return false;
        for (const auto& [name, type] : ListDir(dir.Get())) {
            if (type != DT_DIR || name.compare(0, prefix.size(), prefix) != 0) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && pid != long(::getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                RemoveAt(dir.Get(), name);
        }
    }
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        Folder = Parent + "/" + prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (::mkdir(Folder.c_str(), kPrivateFolderMode) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool UnrarMoveIntoPlace(const std::string& From, const std::string& To, std::string& Error) {
    if (!WideForceDirectories(To)) {
        Error = "cannot make " + To;
        return false;
    }
    TDirFd from(::open(From.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    TDirFd to(::open(To.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.Get() < 0 || to.Get() < 0) {
        Error = "cannot open " + (from.Get() < 0 ? From : To);
        return false;
    }
    return MoveAt(from.Get(), to.Get(), To, Error);
}

uint8_t UnrarPercent(uint64_t BytesDone, uint64_t BytesTotal) {
    if (BytesTotal == 0) return 0;
    if (BytesDone >= BytesTotal) return 100;
    // BytesDone x 100 may not fit 64 bits; the quotient always does.
    return static_cast<uint8_t>(static_cast<unsigned __int128>(BytesDone) * 100 / BytesTotal);
}

bool UnrarProgressDue(bool HasLast, uint32_t LastTick, uint32_t Now) {
    return !HasLast || Platform::TickElapsed(LastTick, Now) > UnrarProgressIntervalMs;
}

// --- TUnrar ------------------------------------------------------------------

TUnrar::TUnrar() : FShared(std::make_shared<TUnrarShared>()) {
    std::shared_ptr<TUnrarShared> shared = FShared;
    FWindow = Platform::AllocateHWnd([shared](UINT Msg, WPARAM wParam, LPARAM lParam) {
        return UnrarWindowProc(shared, Msg, wParam, lParam);
    });
    FShared->Window = FWindow;
    FShared->Self = this;
}

TUnrar::~TUnrar() {
    {
        TLockGuard g(FShared->Lock);
        for (TUnrarThread* t : FShared->Threads) {
            t->FUnrar = nullptr;
            t->Terminate(); // also aborts its archive
        }
        FShared->Threads.clear();
    }
    FShared->Self = nullptr;
    Platform::DeallocateHWnd(FWindow);
    TLockGuard g(FShared->Lock);
    for (TUnrarRec* r : FShared->Pending)
        delete r;
    FShared->Pending.clear();
}

void TUnrar::Extract(const TUnrarRec& Rec) {
    QXAssert(!Rec.DestFolder.empty(), "TUnrar.Extract: DestFolder is empty");
    QXAssert(!Rec.Volumes.empty(), "TUnrar.Extract: no volumes");
    TUnrarRec copy = Rec;
    if (copy.DestFolder.back() != '/') copy.DestFolder += '/';
    copy.Percent = 0;

    TLockGuard g(FShared->Lock);
    for (TUnrarThread* t : FShared->Threads)
        if (t->FRec.GameId == Rec.GameId) return;
    std::unique_ptr<TUnrarThread> thread(new TUnrarThread(this, FShared, copy, FProbe));
    FShared->Threads.push_back(thread.get());
    thread->Start();
    thread.release(); // frees itself
}

int TUnrar::RunningCount() const {
    TLockGuard g(FShared->Lock);
    return static_cast<int>(FShared->Threads.size());
}

void TUnrar::SetProgressProbeForTesting(TProgressProbe Probe) {
    FProbe = std::move(Probe);
}

// --- TUnrarThread --------------------------------------------------------------

TUnrarThread::TUnrarThread(TUnrar* AUnrar, std::shared_ptr<TUnrarShared> AShared, const TUnrarRec& ARec,
                           TUnrar::TProgressProbe AProbe)
    : TThread(true), FUnrar(AUnrar), FShared(std::move(AShared)), FRec(ARec), FProbe(std::move(AProbe)) {
    FreeOnTerminate = true;
}

TUnrarThread::~TUnrarThread() {
    // Only matters for a thread that was never started; a running one is
    // destroyed by itself after Execute.
    TerminateAndWait();
    TLockGuard g(FShared->Lock);
    if (FUnrar) {
        auto& list = FShared->Threads;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        FUnrar = nullptr;
    }
}

void TUnrarThread::TerminatedSet() {
    FArchive.Abort();
}

void TUnrarThread::Execute() {
    if (Terminated()) return;
    bool ok = false;
    try {
        ok = Unpack();
    } catch (const std::exception& e) {
        WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) +
                 " failed: " + Platform::ExceptionClassName(e) + ": " + e.what());
        ok = false;
    }
    FArchive.Close();
    // A thread terminated during the unpack posts nothing.
    if (Terminated()) return;
    if (ok)
        PostRecord(WM_UNRAR_DONE, FRec.OnDone, 100);
    else
        PostRecord(WM_UNRAR_FAILED, FRec.OnFail, 0);
}

bool TUnrarThread::Check(TUnrarError Error, const char* Step) {
    if (Error == TUnrarError::None) return true;
    if (!Terminated())
        WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": " + Step +
                 " failed: " + Platform::UnrarErrorName(Error) + ": " + FArchive.ErrorText());
    return false;
}

// Reads every entry of the set into Folder (made when missing).
bool TUnrarThread::Extract(const std::string& Folder) {
    if (!Check(FArchive.Open(FRec.Volumes.front(), this), "open")) return false;
    while (!Terminated()) {
        TUnrarEntry entry;
        TUnrarError e = FArchive.ReadHeader(entry);
        if (e == TUnrarError::EndArchive) return true;
        if (!Check(e, "read header")) return false;
        if (entry.Kind == Platform::TUnrarEntryKind::Link) {
            // Real packages hold harmless links now and then; none is ever made.
            WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": link left out: " + entry.FileName);
            if (!Check(FArchive.ProcessFile(TUnrarOperation::Skip, std::string()), "skip")) return false;
        } else if (!Check(FArchive.ProcessFile(TUnrarOperation::Extract, Folder), "extract")) {
            return false;
        }
        FDoneBefore += entry.UnpSize;
    }
    return false;
}

bool TUnrarThread::Unpack() {
    std::string dest = FRec.DestFolder;
    while (dest.size() > 1 && dest.back() == '/')
        dest.pop_back();
    const size_t slash = dest.rfind('/');
    if (slash == std::string::npos || slash + 1 >= dest.size()) {
        WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": no place to unpack to: " + dest);
        return false;
    }
    const std::string parent = slash == 0 ? "/" : dest.substr(0, slash);
    const std::string base = dest.substr(slash + 1);

    // The header pass: the total for progress, and an early end for a wrong
    // password or a missing volume before anything is written.
    Platform::TUnrarSetInfo info;
    if (!Check(FArchive.Scan(FRec.Volumes.front(), this, info), "read headers")) return false;
    FTotalBytes = info.TotalBytes;
    FVolumeIndex = 0;
    FDoneBefore = 0;

    std::string privateFolder;
    if (!UnrarMakePrivateFolder(parent, base, privateFolder)) {
        WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": cannot make a folder in " + parent);
        return false;
    }
    // The headers' total against the limit and the room on the target.
    const uint64_t limit = UnrarMaxUnpackedBytes();
    struct statvfs fs {};
    const bool haveFree = ::statvfs(privateFolder.c_str(), &fs) == 0;
    const uint64_t freeBytes = haveFree ? uint64_t(fs.f_bavail) * fs.f_frsize : UINT64_MAX;
    FBudget = UnrarUnpackBudget(freeBytes, limit);
    if (info.TotalBytes > FBudget) {
        WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": refused: the archive unpacks to " +
                 std::to_string(info.TotalBytes) + " bytes; the limit is " + std::to_string(limit) +
                 " bytes, and " + (haveFree ? std::to_string(freeBytes) + " bytes are free" : "the free space is unknown") +
                 " in " + parent);
        UnrarRemoveTree(privateFolder);
        return false;
    }
    bool ok = Extract(privateFolder + "/");
    FArchive.Close();
    if (ok && !Terminated() && FRec.BeforeMove && !FRec.BeforeMove(privateFolder)) {
        WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": the unpacked files were refused");
        ok = false;
    }
    if (ok && !Terminated()) {
        std::string error;
        ok = UnrarMoveIntoPlace(privateFolder, dest, error);
        if (!ok) WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": cannot move into place: " + error);
    } else {
        ok = false;
    }
    UnrarRemoveTree(privateFolder);
    return ok;
}

bool TUnrarThread::PostRecord(UINT Msg, const TUnrarEvent& Event, uint8_t Percent) {
    if (!FRec.Owner || !Event) return false;
    TLockGuard g(FShared->Lock);
    if (!FUnrar) return false;
    auto rec = std::make_unique<TUnrarRec>(FRec);
    rec->Percent = Percent;
    FShared->Pending.insert(rec.get());
    if (!Platform::PostMessage(FShared->Window, Msg, reinterpret_cast<WPARAM>(rec.get()), 0)) {
        // Nobody will ever see this record: free it now.
        FShared->Pending.erase(rec.get());
        return false;
    }
    rec.release(); // the window procedure's now
    return true;
}

std::string TUnrarThread::NeedPassword() {
    return UnrarPassword();
}

std::string TUnrarThread::NeedNextVolume(const std::string&) {
    return FVolumeIndex + 1 < FRec.Volumes.size() ? FRec.Volumes[FVolumeIndex + 1] : std::string();
}

void TUnrarThread::VolumeChanged(const std::string&) {
    ++FVolumeIndex;
}

bool TUnrarThread::ReplaceExisting(const std::string&) {
    return true;
}

bool TUnrarThread::Progress(uint64_t EntryDone, uint64_t) {
    // Over the whole set: what the entries before this one brought, and this one's part.
    const uint64_t BytesDone = FDoneBefore + EntryDone;
    const uint64_t BytesTotal = std::max(FTotalBytes, BytesDone);
    if (FProbe) FProbe(BytesDone, BytesTotal);
    if (Terminated()) return false;
    if (BytesDone > FBudget) {
        WriteLog("TUnrarThread: game " + std::to_string(FRec.GameId) + ": stopped: more than the " +
                 std::to_string(FBudget) + " bytes the unpack may write");
        return false;
    }
    uint32_t now = Platform::GetTickCount();
    if (UnrarProgressDue(FHasProgressTick, FLastProgressTick, now) &&
        PostRecord(WM_UNRAR_PROGRESS, FRec.OnProgress, UnrarPercent(BytesDone, BytesTotal))) {
        FHasProgressTick = true;
        FLastProgressTick = now;
    }
    return !Terminated();
}
