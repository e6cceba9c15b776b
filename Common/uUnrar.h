// The unrar worker: unpacks a game's RAR archive (often split into volumes)
// on a thread of its own and hands the outcome back through a hidden window,
// so that the events run on the thread that made the TUnrar: done, failed,
// and progress at most once a second.
//
// An unpack writes into a private folder beside the destination and moves
// its files over the destination only when the whole archive came out
// right, so a failed or killed unpack leaves the destination as it was (a
// private folder a killed process left behind goes at the next unpack into
// the same place). Progress runs over the bytes of the whole volume set,
// learnt from a pass over all headers first. Link entries are never made:
// they are logged and left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Thread.h"
#include "Platform/Unrar/Unrar.h"
#include "Platform/Win/WinTypes.h"

class TUnrar;

struct TUnrarNotification {
    int64_t GameId = 0;
    std::string DestFolder;
    uint8_t Percent = 0; // 100 for done, 0 for failed, the progress otherwise
};

using TUnrarEvent = std::function<void(TUnrar* Sender, const TUnrarNotification& Notification)>;

// An unpack request; the worker keeps its own copy.
struct TUnrarRec {
    int64_t GameId = 0;               // at most one unpack per game runs at a time
    std::vector<std::string> Volumes; // full paths in order; the first is opened
    std::string DestFolder;           // receives the content ("/" is added when missing)
    const void* Owner = nullptr;      // the object the events belong to; null: no events
    TUnrarEvent OnDone;
    TUnrarEvent OnFail;
    TUnrarEvent OnProgress;
    // Runs on the worker thread once the whole archive came out, with the
    // private folder that holds it, before anything goes over DestFolder:
    // what must be true of the files the moment they are in place is done
    // here. False fails the unpack and leaves DestFolder as it was.
    std::function<bool(const std::string& UnpackedFolder)> BeforeMove;
    uint8_t Percent = 0; // 0 in requests
};

// Messages of the hidden window; wParam carries a TUnrarRec of the window's
// own, freed by the window procedure.
constexpr Platform::UINT WM_UNRAR_DONE = Platform::WM_USER + 1;
constexpr Platform::UINT WM_UNRAR_FAILED = Platform::WM_USER + 2;
constexpr Platform::UINT WM_UNRAR_PROGRESS = Platform::WM_USER + 3;

// A thread posts a progress message only when more than this has passed
// since its last one.
constexpr uint32_t UnrarProgressIntervalMs = 1000;

// The archive password: a setting of the program, the answer to every
// password request of an archive. Never logged.
constexpr const char* DefaultUnrarPassword = "Rd4!xQ7&mT=b9?pL^w2";
void SetUnrarPassword(const std::string& Password);
std::string UnrarPassword();

// The unpack's folder handling (also used by the tests): a private folder
// "." + Base + ".unpack-<pid>-<n>" inside Parent (made when missing), after
// removing those of processes that are gone; moving a tree's files over a
// destination (made when missing); removing a tree without following links.
bool UnrarMakePrivateFolder(const std::string& Parent, const std::string& Base, std::string& Folder);
bool UnrarMoveIntoPlace(const std::string& From, const std::string& To, std::string& Error);
void UnrarRemoveTree(const std::string& Path);

// Bytes done x 100 / total bytes in 64-bit arithmetic, 0 when the total is 0,
// never above 100.
uint8_t UnrarPercent(uint64_t BytesDone, uint64_t BytesTotal);
// Whether a progress message may go out at Now (a tick count), given the
// tick of the thread's last one (HasLast false: none yet). Wrap-safe.
bool UnrarProgressDue(bool HasLast, uint32_t LastTick, uint32_t Now);

// What one game's archive may unpack to at most, unless the settings name
// another limit; and the free space an unpack leaves on the target's file
// system at least. The header pass gives the total before anything is
// written: an archive over its budget is refused, and an unpack that writes
// more than the budget all the same (entries of unknown size) is stopped.
constexpr uint64_t DefaultUnrarMaxUnpackedMiB = 4096;
constexpr uint64_t UnrarFreeSpaceMargin = uint64_t(64) << 20;
void SetUnrarMaxUnpackedBytes(uint64_t Bytes);
uint64_t UnrarMaxUnpackedBytes();
// What an unpack may write: at most LimitBytes, and no more than FreeBytes
// less the margin (nothing when that is all there is).
uint64_t UnrarUnpackBudget(uint64_t FreeBytes, uint64_t LimitBytes);

class TUnrarThread;
struct TUnrarShared;

class TUnrar {
public:
    // Called on the worker thread with every progress report of the archive
    // library, before the once-a-second rule; threads started later take a copy.
    using TProgressProbe = std::function<void(uint64_t BytesDone, uint64_t BytesTotal)>;

    TUnrar();
    // Detaches every running thread (it posts nothing from then on), asks it
    // to abort and terminates it; the threads end and free themselves. Frees
    // the messages still queued for the window. Call on the thread that made
    // the TUnrar.
    ~TUnrar();
    TUnrar(const TUnrar&) = delete;
    TUnrar& operator=(const TUnrar&) = delete;

    // A request without DestFolder or without volumes raises
    // Platform::EAssertionFailed. Nothing happens while a thread for the same
    // GameId runs; else a thread starts on a copy of the request.
    void Extract(const TUnrarRec& Rec);

    int RunningCount() const;
    Platform::HWND Handle() const { return FWindow; }

    void SetProgressProbeForTesting(TProgressProbe Probe);

private:
    std::shared_ptr<TUnrarShared> FShared;
    Platform::HWND FWindow = 0;
    TProgressProbe FProbe;
};

class TUnrarThread final : public Platform::TThread, private Platform::IUnrarCallback {
public:
    ~TUnrarThread() override;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    friend class TUnrar;
    TUnrarThread(TUnrar* AUnrar, std::shared_ptr<TUnrarShared> AShared, const TUnrarRec& ARec,
                 TUnrar::TProgressProbe AProbe);

    bool Unpack();
    bool Extract(const std::string& Folder);
    bool Check(Platform::TUnrarError Error, const char* Step);
    // Posts a copy of the request with Percent when still attached, the
    // request has an Owner and Event is assigned. True when posted.
    bool PostRecord(Platform::UINT Msg, const TUnrarEvent& Event, uint8_t Percent);

    std::string NeedPassword() override;
    std::string NeedNextVolume(const std::string& CurrentVolume) override;
    void VolumeChanged(const std::string& NewVolume) override;
    bool ReplaceExisting(const std::string& Path) override;
    bool Progress(uint64_t BytesDone, uint64_t BytesTotal) override;

    TUnrar* FUnrar; // guarded by the shared lock; null once the TUnrar is gone
    std::shared_ptr<TUnrarShared> FShared;
    TUnrarRec FRec;
    size_t FVolumeIndex = 0;
    uint64_t FTotalBytes = 0; // of the whole set, from the header pass
    uint64_t FDoneBefore = 0; // bytes of the entries already extracted
    uint64_t FBudget = UINT64_MAX; // bytes the unpack may write
    bool FHasProgressTick = false;
    uint32_t FLastProgressTick = 0;
    TUnrar::TProgressProbe FProbe;
    Platform::TUnrarArchive FArchive;
};
