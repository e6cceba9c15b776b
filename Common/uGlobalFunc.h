// General helpers of the client: program and user folders, drives for
// downloads, file facts, file and folder moves, desktop shortcuts, the disk
// space probe, auto-start, and small text and list tasks.
//
// Paths are native UTF-8 with "/" as the delimiter; folders are returned with
// a trailing "/". None of these routines keeps state of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "uQXFileUtils.h"
#include <array>
#include "Platform/Base/DateTime.h"
#include "Platform/Win/Messages.h"

// --- Folders and paths -------------------------------------------------------

// Full path of the running program.
std::string GetExeFileName();
// Folder of GetExeFileName, with a trailing "/".
std::string GetExeDir();
// The system's own folder, which the download drive is kept off when it can
// be: the file-system root "/" here, with no trailing delimiter to remove.
std::string GetWindowsDir();
// The user's data folder for the client ($XDG_DATA_HOME/Lodra/), created when
// missing; "" when it cannot be had.
std::string GetAppDataDir();
// The user's desktop folder (XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs,
// else ~/Desktop/). There is no all-users desktop here: GetCommonDesktopDir
// gives the same folder.
std::string GetDesktopDir();
std::string GetCommonDesktopDir();
// Folders of application launchers: $XDG_DATA_HOME/applications/ and
// /usr/share/applications/.
std::string GetProgramsDir();
std::string GetCommonProgramsDir();
// The special-folder routines above raise EAssertionFailed when the user's
// home folder is unknown.

// Appends "/" to a non-empty path that does not end with one.
std::string AddBackslash(const std::string& Path);
// Removes one trailing "/".
std::string RemoveBackslash(const std::string& Path);
// An absolute path (starting with "/") is returned unchanged; a relative one
// is taken relative to the program folder and resolved to a full path.
std::string GetAbsolutePath(const std::string& Path);

// One line of the mount table.
struct TMountEntry {
    std::string Device;
    std::string MountPoint;
    std::string FsType;
};
// Parses the text of /proc/self/mounts (octal escapes such as \040 decoded).
std::vector<TMountEntry> ParseMounts(const std::string& Text);
// The entry whose mount point is the longest whole-folder prefix of the full
// path Path (a later entry wins a tie, as a later mount hides an earlier one);
// nullptr when none is.
const TMountEntry* FindMountFor(const std::vector<TMountEntry>& Mounts, const std::string& Path);
// The trimmed path is absolute and lies on a file system of a local block
// device (a device under /dev/).
bool IsFixedDrivePath(const std::string& Path);

// A place where downloads may go, in the order the system lists them.
struct TDriveCandidate {
    std::string Root; // with a trailing "/"
    uint64_t FreeBytes = 0;
    bool HoldsSystem = false;
};
using TDriveProvider = std::function<std::vector<TDriveCandidate>()>;
// The local block-device file systems the user can write to (the root of
// each; for the file system that holds the user's home folder, the home
// folder), with their free space; HoldsSystem marks the file system of "/".
std::vector<TDriveCandidate> ListFixedDrives();
// The root chosen for downloads: the first candidate, replaced by each later
// one that has more free space or that does not hold the system while the
// current choice does. With no candidate, the program folder.
std::string GetDownloadDrive();
std::string GetDownloadDrive(const TDriveProvider& Provider);

// --- Files and shell ---------------------------------------------------------

// The directory entry of the trimmed path without its trailing "/"; all zero
// (and false) when it is not there.
bool GetFileFindData(const std::string& Path, TSearchRecW& Data);
// Size of the file in bytes; 0 when missing, blank or a folder.
int64_t GetFileSizeByName(const std::string& Path);
// The file version of a Windows program or library (its version resource) as
// four numbers joined by "."; for "" or one of our own programs, the version
// compiled into this program. "" on any failure.
std::string GetFileVersionText(const std::string& FileName);
// The same for the bytes of a Windows executable image.
std::string ReadPeFileVersion(const uint8_t* Data, size_t Size);

// Deletes the file Src (Dest empty) or moves it to Dest (into Dest when that
// is a folder), replacing a file there and creating missing folders. False when
// Src is not an existing file or the operation fails.
bool FileOperation(const std::string& Src, const std::string& Dest);
// The same for a folder and its contents (a move to another file system
// copies, keeping modes and times, then removes the original). Src is the
// folder itself, with or without a trailing "/": a symbolic link there is no
// folder, so nothing is done (false) and the folder it points at stays as it
// is. Symbolic links inside the tree are removed, moved or copied as links,
// never followed. There is no confirmation or progress window: Confirm and
// ShowProgress have no effect.
bool FolderOperation(const std::string& Src, const std::string& Dest, bool Confirm, bool ShowProgress);

// The file name of a game's shortcut: the name without the characters a file
// name cannot hold on the system the shortcut format comes from, nor control
// characters, nor the leading dots that would hide it or name a folder.
std::string ShortcutName(const std::string& GameName);
// Writes a desktop entry that starts Target with Arguments (a command-line
// text, split into parameters). A LinkFile ending in ".lnk" is written with
// the ending ".desktop". Name is Description, or the link file's name without
// its ending; Path is WorkDir and Icon is IconFile when given. IconIndex,
// ShowCmd and HotKey have no counterpart in a desktop entry. SavedFile is the
// file written.
bool CreateShortcut(const std::string& LinkFile, const std::string& Description, const std::string& Target,
                    const std::string& Arguments, const std::string& WorkDir, const std::string& IconFile,
                    int IconIndex, int ShowCmd, uint16_t HotKey, std::string& SavedFile);
// Reads the program and its arguments (as a command-line text) back from a
// desktop entry written by CreateShortcut (or any other).
bool ReadShortcut(const std::string& LinkFile, std::string& Target, std::string& Arguments);

// Whether a file of Size bytes (0: 10 MiB) fits at Path: more than twice Size
// free, the folder of Path created when missing, and a probe file of a fresh
// hidden name created there and deleted again.
bool CheckDiskSpace(const std::string& Path, int64_t Size);

// The desktop entry that starts the client at log-in ($XDG_CONFIG_HOME/autostart/Lodra.desktop).
std::string AutoStartFileName();
// Writes that entry (the program, started with "mini:1") or deletes it; every
// error is ignored.
void SetAutoStart(bool Enable);

// --- Keys and memory ---------------------------------------------------------

// Shift-state bits of a class-library short-cut value and of a hot key.
constexpr uint16_t scShift = 0x2000;
constexpr uint16_t scCtrl = 0x4000;
constexpr uint16_t scAlt = 0x8000;
using Platform::MOD_ALT;
using Platform::MOD_CONTROL;
using Platform::MOD_SHIFT;

void ShortCutToHotKey(uint16_t ShortCut, uint32_t& Modifiers, uint32_t& Key);
// Returns freed heap memory to the system.
void TrimWorkingSet();

// --- Texts and lists ---------------------------------------------------------

// Replaces Parts by the pieces of Text between occurrences of Separator; every
// piece counts, empty ones included ("" gives one empty piece).
void SplitString(const std::string& Text, const std::string& Separator, std::vector<std::string>& Parts);

// The class library's comma texts: commas and blanks separate, double quotes
// group (a doubled quote inside stands for one), a final comma adds an empty item.
std::vector<std::string> CommaTextToList(const std::string& Text);
// Items with blanks, commas or quotes are quoted; a single empty item is "\"\"".
std::string ListToCommaText(const std::vector<std::string>& Items);
// Whether the comma texts share an item (compared with regard to case).
bool CommaListsIntersect(const std::string& A, const std::string& B);
// Whether both comma texts, each sorted, give the same text without regard to case.
bool CommaListsEqual(const std::string& A, const std::string& B);

// "#RRGGBB" (the first "#" read as "$") as 0xFFRRGGBB; a text that is no number gives 0xFF000000.
uint32_t HtmlColorToARGB(const std::string& Text);

enum TFontStyle : uint8_t { fsBold = 0, fsItalic = 1, fsUnderline = 2, fsStrikeOut = 3 };
// A set of font styles.
class TFontStyles {
public:
    bool Contains(::TFontStyle s) const { return (FBits >> s) & 1u; }
    void Include(::TFontStyle s) { FBits = static_cast<uint8_t>(FBits | (1u << s)); }
    bool Empty() const { return FBits == 0; }
    bool operator==(const TFontStyles&) const = default;

private:
    uint8_t FBits = 0;
};
// The letters B, I, U and S anywhere in Text (any case) give the bits 1, 2, 4 and 8.
int ParseFontStyle(const std::string& Text);
// Bits 1, 2, 4 and 8 give bold, italic, underline and strike-out.
::TFontStyles IntToFontStyles(int Bits);

// The first two characters, "**", then the characters from the fifth on,
// padded with "*" to at least four characters (characters are code points).
std::string MaskName(const std::string& Name);
// N, or N - 1 when cutting an 8-bit double-byte text after N bytes would split
// a character (an odd number of bytes with bit 7 set stand right before N).
int MbcsSafeLength(std::string_view S, int N);

// Binary search of a list sorted by Compare(item, Key) (negative: the item
// sorts before the key). True with Index at the first match; else false with
// Index at the insertion point.
template <class T, class K, class Cmp>
bool ListBinarySearch(const std::vector<T>& List, const K& Key, Cmp Compare, int& Index) {
    size_t lo = 0, hi = List.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (Compare(List[mid], Key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    Index = static_cast<int>(lo);
    return lo < List.size() && Compare(List[lo], Key) == 0;
}

// Appends a non-null Item; with Unique only when it is not in the list yet.
template <class T> void AddToList(T* Item, std::vector<T*>& List, bool Unique) {
    if (!Item) return;
    if (Unique) {
        for (T* p : List)
            if (p == Item) return;
    }
    List.push_back(Item);
}

inline void ZeroMem(void* P, int64_t Count) {
    if (P && Count > 0) std::memset(P, 0, static_cast<size_t>(Count));
}

// ================================================================ identity and exchange

// ---------------------------------------------------------------- identity

// The word that ends every machine string.
constexpr const char* MachineStringSuffix = "Lodra";

// The input of the machine id: the physical MAC as 12 upper-case hexadecimal
// digits (nothing when there is none), the trimmed CPU id (nothing when it is
// all zeros), the trimmed disk serial and MachineStringSuffix, without
// separators. Reads the facts afresh each time.
std::string GetMachineString();

// ---------------------------------------------------------------- DES text encryption

constexpr int DESBlockSize = 8;
using TDESBlock = std::array<uint8_t, DESBlockSize>;

// The key and initialisation vector that every program of the system and the
// server share for EncryptUtf8Fixed, unless the options set others.
inline constexpr TDESBlock DefaultTextEncryptionKey = {0x3A, 0x91, 0xC4, 0x7E, 0x0B, 0x5D, 0xF2, 0x68};
inline constexpr TDESBlock DefaultTextEncryptionIV = {0xD4, 0x07, 0xB9, 0x3E, 0x5C, 0x1A, 0xF8, 0x26};

// The settings EncryptUtf8Fixed uses; they start at the defaults. Never logged.
void SetTextEncryptionKey(const TDESBlock& Key, const TDESBlock& IV);
TDESBlock GetTextEncryptionKey();
TDESBlock GetTextEncryptionIV();

// DES-CBC of the bytes of Text up to its first zero byte, padded to the next
// multiple of 8 above its length with 1 to 8 bytes that each hold the number
// of padding bytes; the cipher text as upper-case hexadecimal.
std::string EncryptStrDES(std::string_view Text, const TDESBlock& IV, const TDESBlock& Key);
// The inverse of EncryptStrDES; empty when HexText is not a whole number of
// hexadecimal blocks or the padding count in the last byte is not 1 to 8.
std::string DecryptStrDES(std::string_view HexText, const TDESBlock& IV, const TDESBlock& Key);
// EncryptStrDES of a UTF-8 text, as it is, with the configured key and IV.
std::string EncryptUtf8Fixed(std::string_view Text);

// ---------------------------------------------------------------- hexadecimal and Base64

// The bytes that a hexadecimal text (digits of either case) spells; empty when
// the text has an odd length or a character that is not a digit.
std::string HexToStr(std::string_view Hex);
// Each byte as two upper-case hexadecimal digits.
std::string StrToHex(std::string_view Bytes);
// A checked hexadecimal text: its first two bytes (little-endian) are the
// CRC-16 of the scrambled rest; the result is the rest unscrambled. Empty when
// the text is not hexadecimal, holds 2 bytes or fewer, or the check fails.
std::string DecodeCheckedHex(std::string_view Hex);
// The checked hexadecimal text of Text (what DecodeCheckedHex reads back):
// the form in which a typed password's MD5 text is kept.
std::string EncodeCheckedHex(std::string_view Text);

// Standard Base64 (RFC 4648) with "=" padding.
std::string Base64Encode(std::string_view Bytes);
// Blanks and line ends are skipped; empty when the text is not Base64.
std::string Base64Decode(std::string_view Text);

// ---------------------------------------------------------------- size and date texts

// "%dB" up to 1024, "%.2fK" up to 1 MiB, "%.2fM" up to 1 GiB, "%.2fG" above;
// always with "." as the decimal separator.
std::string FormatSize(int64_t Size);
// "yyyy-mm-dd hh:mm:ss", always with "-" and ":".
std::string DateTimeToText(Platform::TDateTime DateTime);
// Parses "yyyy-mm-dd" with an optional time "hh:mm" or "hh:mm:ss" after one
// or more blanks (1 or 2 digits for each field but the 4-digit year); Default
// for anything else, invalid dates and times included.
Platform::TDateTime TextToDateTime(std::string_view Text, Platform::TDateTime Default);

// ---------------------------------------------------------------- internet-café software

// The machine-wide settings that internet-café management software leaves
// behind, read only. Key paths lie below the machine's root and use "\"; names
// are compared without regard to case. Any call may throw, which ends a search.
class INetBarRegistry {
public:
    virtual ~INetBarRegistry() = default;
    virtual bool KeyExists(const std::string& Key) const = 0;
    // An empty Name reads the key's default value; false when the key or the value is missing.
    virtual bool ReadValue(const std::string& Key, const std::string& Name, std::string& Value) const = 0;
    // false when the key cannot be opened.
    virtual bool ListSubKeys(const std::string& Key, std::vector<std::string>& SubKeys) const = 0;
    virtual bool FileExists(const std::string& Path) const = 0;
};

// This system keeps no machine-wide settings of that kind: finds nothing.
class TNoNetBarRegistry : public INetBarRegistry {
public:
    bool KeyExists(const std::string&) const override { return false; }
    bool ReadValue(const std::string&, const std::string&, std::string&) const override { return false; }
    bool ListSubKeys(const std::string&, std::vector<std::string>&) const override { return false; }
    bool FileExists(const std::string&) const override { return false; }
};

// Codes of the internet-café software found; NetBarNone when none.
constexpr int NetBarNone = -1;

// The code 0 to 13 of the internet-café management software found in Registry
// (the first key that exists, then values naming files that exist, then the
// display names of installed programs), NetBarNone when none. A failing
// read ends the search with what was found so far.
int DetectNetBarSoftware(const INetBarRegistry& Registry);
// The same over this system's settings.
int DetectNetBarSoftware();

// ---------------------------------------------------------------- copied-data messages

// Sends WM_COPYDATA to Wnd with wParam = Sender (0 where the sender has no
// window) and a block whose code is Code and whose data are the Size bytes at
// Data (none for Size 0). Returns the receiver's result; 0 when Wnd is not a
// window, the message was refused, or it was not answered within TimeoutMs,
// so that a hung receiver never hangs the sender for longer than that.
Platform::LRESULT SendCopyData(Platform::HWND Wnd, Platform::HWND Sender, uintptr_t Code, uint32_t Size,
                               const void* Data, uint32_t TimeoutMs = Platform::kDefaultSendTimeoutMs);

// A copied-data text: the UTF-16 characters up to the first zero character or
// the end of the block, whichever comes first; no block is no text.
std::string CopyDataText(std::string_view Data);
std::string CopyDataText(const void* Data, uint32_t Size);
// A text as copied data: UTF-16 with its terminating zero.
std::string CopyDataTextBytes(const std::string& Text);
