// File and folder routines by full (UTF-8) name: path pieces, existence
// tests, folder creation, opening with the class library's access and
// sharing modes, directory searches, the program's parameters, and a file
// stream and a memory stream opened by name.
//
// Paths are native: "/" is the only delimiter (":" is an ordinary character
// here). None of these routines keeps shared state; all may be used from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Classes.h"

// File open modes, as the class library numbers them: the low two bits choose
// the access, bits 4 to 6 the sharing. fmCreate creates or truncates.
constexpr uint32_t fmOpenRead = 0x0000;
constexpr uint32_t fmOpenWrite = 0x0001;
constexpr uint32_t fmOpenReadWrite = 0x0002;
constexpr uint32_t fmShareCompat = 0x0000;
constexpr uint32_t fmShareExclusive = 0x0010;
constexpr uint32_t fmShareDenyWrite = 0x0020;
constexpr uint32_t fmShareDenyRead = 0x0030;
constexpr uint32_t fmShareDenyNone = 0x0040;
constexpr uint32_t fmCreate = 0xFFFF;

// File attributes of a search record.
constexpr int faReadOnly = 0x01;
constexpr int faHidden = 0x02;
constexpr int faSysFile = 0x04;
constexpr int faDirectory = 0x10;
constexpr int faArchive = 0x20;
constexpr int faAnyFile = 0x3F;

// --- Paths ---------------------------------------------------------------

// Appends "/" unless the path already ends with one ("" becomes "/").
std::string WideIncludeTrailingBackslash(const std::string& Path);
// Removes one trailing "/".
std::string WideExcludeTrailingBackslash(const std::string& Path);
// Up to and including the last "/".
std::string WideExtractFilePath(const std::string& Name);
// The same without the final "/", except that a "/" at the start or directly
// after another "/" stays: the folder of "/a" is "/", of "/" it is "/".
std::string WideExtractFileDir(const std::string& Name);
// "//server/share" of a path that starts with two slashes; else empty.
std::string WideExtractFileDrive(const std::string& Name);
// After the last "/".
std::string WideExtractFileName(const std::string& Name);
// From the last "." after the last "/", dot included; else empty.
std::string WideExtractFileExt(const std::string& Name);
// The name without its extension, plus Ext.
std::string WideChangeFileExt(const std::string& Name, const std::string& Ext);
// Full path: a relative name is taken relative to the current folder, and
// "." and ".." steps and doubled slashes are resolved without touching the
// disk. A trailing "/" is kept. Empty for an empty name or on failure.
std::string WideExpandFileName(const std::string& Name);

// --- Files and folders -----------------------------------------------------

// A file (not a folder) of that name exists. A file that cannot be read, or
// that another process holds locked, exists too; when its attributes cannot be
// read for another reason than "not there", a search of its folder decides.
bool WideFileExists(const std::string& Name);
// The same test for files and folders, telling which one it found.
bool WideFileAttrExists(const std::string& Name, bool& IsDirectory);
bool WideDirectoryExists(const std::string& Name);
// Creates every missing folder of the chain. True only when the folder exists
// afterwards. An empty Dir raises EInOutError "Unable to create directory" (3).
bool WideForceDirectories(const std::string& Dir);
// Creates one folder.
bool WideCreateDir(const std::string& Dir);
// Opens an existing file (not a folder) with the access and sharing of Mode and
// returns its descriptor, or -1. Sharing maps to advisory locks: deny-none
// takes none, deny-write a shared lock, exclusive and deny-read an exclusive
// lock; a lock held against us is a sharing violation (-1, errno EBUSY).
int WideFileOpen(const std::string& Name, uint32_t Mode);

// Process-local state of an open search.
struct TFindState;

// One directory entry found by WideFindFirst/WideFindNext. Copies share the
// open search; the search is closed by WideFindClose or when the last copy goes.
struct TSearchRecW {
    uint32_t Time = 0; // DOS date (high word) and time of the last write, local time
    int64_t Size = 0;  // 0 for folders
    int Attr = 0;
    std::string Name;
    int ExcludeAttr = 0;
    std::shared_ptr<TFindState> FindHandle; // empty when closed

    bool IsOpen() const { return FindHandle != nullptr; }
};

// Path is a folder plus a name pattern ("*" and "?", matched without regard to
// case; "*.*" matches every name). Entries whose hidden, system or directory
// bits Attr does not ask for are skipped. "." and ".." are listed like the
// system's own search lists them. Returns 0 or an errno code (ENOENT when
// nothing matches); on failure the search is closed.
int WideFindFirst(const std::string& Path, int Attr, TSearchRecW& F);
int WideFindNext(TSearchRecW& F);
void WideFindClose(TSearchRecW& F);
// Fills Time, Size, Attr and Name of F for the one file or folder Name, as a
// search would list it; false (F untouched) when it is not there.
bool WideGetFileEntry(const std::string& Name, TSearchRecW& F);

// --- The program's parameters ---------------------------------------------

// Number of parameters after the program's own name.
int WideParamCount();
// Parameter Index; 0 gives the full path of the executable; beyond the last, "".
std::string WideParamStr(int Index);
// Splits a command line written as one text into its parameters (the
// program's name as written first, when the text holds one): blanks (codes 1
// to 32) separate, double quotes group blanks into a parameter and are
// dropped, an empty pair "" before a parameter is skipped, and the list ends
// at the first parameter that comes out empty.
std::vector<std::string> WideSplitCommandLine(const std::string& CommandLine);
// Tests replace the process's argument vector (Args[0] the program's name as
// written); ClearParamsForTesting returns to the real one.
void SetParamsForTesting(const std::vector<std::string>& Args);
void ClearParamsForTesting();

// Whether CharCode (a Unicode code point) is the accelerator of Caption: the
// character after a single "&" ("&&" is a literal ampersand; the last one
// counts), compared without regard to case.
bool WideIsAccel(uint32_t CharCode, const std::string& Caption);

// --- Streams -----------------------------------------------------------------

// A file stream opened by name. Mode fmCreate creates or truncates the file
// with read and write access and no sharing; other modes open an existing
// file through WideFileOpen. Failures raise EFCreateError / EFOpenError with
// the expanded name and the system's message. The stream owns the descriptor.
class TFileStreamW : public Platform::THandleStream {
public:
    TFileStreamW(const std::string& AFileName, uint32_t Mode);
    ~TFileStreamW() override;
    TFileStreamW(const TFileStreamW&) = delete;
    TFileStreamW& operator=(const TFileStreamW&) = delete;

    const std::string FileName;
};

// A memory stream that loads a file by name (read access, writing denied).
class TMemoryStreamW : public Platform::TMemoryStream {
public:
    void LoadFromFile(const std::string& FileName);
};
