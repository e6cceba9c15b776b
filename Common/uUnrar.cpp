#include "uUnrar.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "uQXExceptionLog.h"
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

bool TUnrarThread::Unpack() {
    if (!Check(FArchive.Open(FRec.Volumes.front(), this), "open")) return false;
    while (!Terminated()) {
        TUnrarEntry entry;
        TUnrarError e = FArchive.ReadHeader(entry);
        if (e == TUnrarError::EndArchive) return true;
        if (!Check(e, "read header")) return false;
        if (!Check(FArchive.ProcessFile(TUnrarOperation::Extract, FRec.DestFolder), "extract")) return false;
    }
    return false;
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

bool TUnrarThread::Progress(uint64_t BytesDone, uint64_t BytesTotal) {
    if (FProbe) FProbe(BytesDone, BytesTotal);
    if (Terminated()) return false;
    uint32_t now = Platform::GetTickCount();
    if (UnrarProgressDue(FHasProgressTick, FLastProgressTick, now) &&
        PostRecord(WM_UNRAR_PROGRESS, FRec.OnProgress, UnrarPercent(BytesDone, BytesTotal))) {
        FHasProgressTick = true;
        FLastProgressTick = now;
    }
    return !Terminated();
}
