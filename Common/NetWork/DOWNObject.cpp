#include "DOWNObject.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <pugixml.hpp>

#include "FtpManager.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXEncrypt.h"
#include "uGlobalFunc.h"
#include "uInternetDownloader.h"
#include "uQXDbMgr.h"
#include "uQXDbScheme.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"

using Platform::Format;
using TQXLock = std::lock_guard<TQXCriticalSection>;
using TPlainLock = std::lock_guard<Platform::TCriticalSection>;

namespace {

constexpr const char* STaskStop = "****task Stop";
constexpr const char* STaskCompletion = "***Task Completion";
constexpr const char* SFileStop = "**** DownFile Stop";
constexpr const char* SFileStopped = "停止下载";
constexpr const char* SFileDestroy = "****DownFile Destroy";
constexpr const char* SHashStart = "文件传输完成，正在进行文件校验...";
constexpr const char* SHashLeave = "CheckFileHash LeaveCriticalSection";
constexpr const char* SHashDeleted = "文件已经被删除了";
constexpr const char* SHashOK = "****文件校验成功！";
constexpr const char* SHashFailed = "文件校验失败 %s <> %s";
constexpr const char* SSaved = "文件保存成功 %s";
constexpr const char* SSwitchToHttp = "p2p下载失败 使用http方式下载";
constexpr const char* SBlockPastEnd = "Pos: %lld, Length: %d, FileSize: %lld";
constexpr const char* SSeedInvalid =
    "TDownTask: the seed file %s lists no file or an item without a valid digest";
constexpr const char* SNoDigest = "TDownTask: %s has no digest and is not downloaded";
constexpr const char* SSaveFailed = "TDownFile: cannot move %s to %s";
constexpr const char* SNoDownloader = "TDownFile: no HTTP downloader for %s";

constexpr const char* InsertTaskSQL =
    "insert into DownTasks (ID, GameID, TaskName, TaskType) values(?, ?, ?, ?)";
constexpr const char* InsertFileSQL =
    "insert into DownFiles (ID, FileOrder, TaskID, FileName, DestFileName, FileSize, FileHash, Url, Method, "
    "RecvSize, Finish, InetSize)values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* UpdateFileSQL =
    "update DownFiles set FileOrder=?, TaskID=?, FileName=?,DestFileName=?, FileSize=?, FileHash=?, Url=?, "
    "Method=?, RecvSize=?,Finish=?, InetSize=? where ID=?";
constexpr const char* DeleteTaskSQL = "Delete From DownTasks where ID=?";
constexpr const char* DeleteTaskFilesSQL = "Delete From DownFiles where TaskID=?";
constexpr const char* DownTasksTable = "DownTasks";
constexpr const char* DownFilesTable = "DownFiles";

constexpr const char* SeedCountAttr = "Count";
constexpr const char* SeedItemFormat = "File%d";
constexpr const char* SeedHashAttr = "Hash";
constexpr const char* SeedSizeAttr = "FileSize";

const char* const StatusTexts[] = {"等待", "等待", "连接", "下载", "校验", "停止", "完成", "分析"};

void PutLE(std::vector<uint8_t>& Out, uint64_t Value, int Bytes) {
    for (int i = 0; i < Bytes; ++i)
        Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}

uint64_t GetLE(const uint8_t* P, int Bytes) {
    uint64_t v = 0;
    for (int i = 0; i < Bytes; ++i)
        v |= uint64_t(P[i]) << (8 * i);
    return v;
}

void PutPath(std::vector<uint8_t>& Out, const std::string& Path) {
    const std::string bytes = Platform::Utf8ToUtf16LEBytes(Path, true);
    Out.insert(Out.end(), bytes.begin(), bytes.end());
}

// Reads one UTF-16 text with its terminator from P; false when it runs past End.
bool ReadPath(const uint8_t*& P, const uint8_t* End, std::string& Path) {
    const uint8_t* q = P;
    while (q + 1 < End && (q[0] != 0 || q[1] != 0))
        q += 2;
    if (q + 1 >= End) return false;
    Path = Platform::Utf16LEBytesToUtf8(std::string_view(reinterpret_cast<const char*>(P), size_t(q - P)));
    P = q + 2;
    return true;
}

bool IsDigestText(std::string_view Text) {
    if (Text.size() != size_t(MD5DigestTextLength)) return false;
    return std::all_of(Text.begin(), Text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The bytes of block Index of a file of Size bytes.
int64_t BlockLength(int64_t Size, int64_t Index) {
    return std::min<int64_t>(DownBlockSize, Size - Index * DownBlockSize);
}

// Lets the owner write (and so delete or replace) a file, as clearing its
// attributes does where files carry a read-only flag.
void MakeWritable(const std::string& Path) {
    std::error_code ec;
    std::filesystem::permissions(Path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
}

std::string ReadFileBytes(const std::string& Path) {
    TMemoryStreamW stream;
    stream.LoadFromFile(Path);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

void WriteFileBytes(const std::string& Path, const std::string& Bytes) {
    const std::string temp = Path + ".tmp";
    {
        TFileStreamW out(temp, fmCreate);
        out.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    }
    std::filesystem::rename(temp, Path);
}

bool IsNormalType(uint8_t Type) {
    return Type == DownTaskTypeGame || Type == DownTaskTypeSeed;
}

} // namespace

// ------------------------------------------------------------------ names and records

std::string DownStatusText(uint8_t Status) {
    return Status < std::size(StatusTexts) ? StatusTexts[Status] : "";
}

std::string DownDataFileName(const std::string& Dest, const TMD5Digest& Digest) {
    const std::string name = WideExtractFileName(Dest);
    return WideExtractFilePath(Dest) + DownTempFolder + "/" + WideChangeFileExt(name, "") +
           MD5DigestToStr(Digest) + DownDataFileSuffix;
}

std::string DownResumeFileName(const std::string& Dest, const TMD5Digest& Digest) {
    return DownDataFileName(Dest, Digest) + DownResumeFileSuffix;
}

std::string DownHttpFileName(const std::string& Dest, const TMD5Digest& Digest) {
    return DownDataFileName(Dest, Digest) + DownHttpFileSuffix;
}

std::string BuildResumeFile(const std::vector<uint8_t>& Map) {
    std::vector<uint8_t> out;
    PutLE(out, CalcCrc32(Map.data(), static_cast<int64_t>(Map.size())), 4);
    out.insert(out.end(), Map.begin(), Map.end());
    return std::string(out.begin(), out.end());
}

bool ParseResumeFile(std::string_view Bytes, std::vector<uint8_t>& Map) {
    if (Bytes.size() <= 4) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(Bytes.data());
    const uint32_t crc = static_cast<uint32_t>(GetLE(p, 4));
    if (CalcCrc32(p + 4, static_cast<int64_t>(Bytes.size() - 4)) != crc) return false;
    Map.assign(p + 4, p + Bytes.size());
    return true;
}

std::vector<uint8_t> BuildDownTaskRecord(int32_t TaskID, int64_t GameID, uint8_t TaskType,
                                         const std::vector<std::string>& Paths) {
    std::vector<uint8_t> out;
    PutLE(out, static_cast<uint32_t>(TaskID), 4);
    PutLE(out, static_cast<uint64_t>(GameID), 8);
    out.push_back(TaskType);
    PutLE(out, static_cast<uint32_t>(Paths.size()), 4);
    PutLE(out, 0, 4);
    for (const std::string& p : Paths)
        PutPath(out, p);
    return out;
}

bool ReadDownTaskRecord(const void* Param, int32_t ParamSize, TDownTaskRecordView& Record) {
    if (!Param || ParamSize < DownTaskRecordHeaderSize) return false;
    const auto* p = static_cast<const uint8_t*>(Param);
    const uint8_t* end = p + ParamSize;
    TDownTaskRecordView r;
    r.TaskID = static_cast<int32_t>(GetLE(p, 4));
    r.GameID = static_cast<int64_t>(GetLE(p + 4, 8));
    r.TaskType = p[12];
    const uint32_t count = static_cast<uint32_t>(GetLE(p + 13, 4));
    p += DownTaskRecordHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        std::string path;
        if (!ReadPath(p, end, path)) return false;
        r.Paths.push_back(std::move(path));
    }
    Record = std::move(r);
    return true;
}

std::vector<uint8_t> BuildDownFileRecord(int32_t TaskID, int64_t GameID, uint8_t TaskType,
                                         const std::string& Path) {
    std::vector<uint8_t> out;
    PutLE(out, static_cast<uint32_t>(TaskID), 4);
    PutLE(out, static_cast<uint32_t>(static_cast<uint64_t>(GameID)), 4);
    out.push_back(TaskType);
    PutPath(out, Path);
    return out;
}

bool ReadDownFileRecord(const void* Param, int32_t ParamSize, TDownFileRecordView& Record) {
    if (!Param || ParamSize < DownFileRecordHeaderSize) return false;
    const auto* p = static_cast<const uint8_t*>(Param);
    const uint8_t* end = p + ParamSize;
    TDownFileRecordView r;
    r.TaskID = static_cast<int32_t>(GetLE(p, 4));
    r.GameIDLow = static_cast<uint32_t>(GetLE(p + 4, 4));
    r.TaskType = p[8];
    p += DownFileRecordHeaderSize;
    if (!ReadPath(p, end, r.Path)) return false;
    Record = std::move(r);
    return true;
}

std::vector<uint8_t> BuildDownPathRecord(const std::string& Path) {
    std::vector<uint8_t> out;
    PutPath(out, Path);
    return out;
}

// ------------------------------------------------------------------ the seed file

bool TSeedFileParser::ParseText(std::string_view Text, std::vector<TSeedItem>& Items) {
    Items.clear();
    pugi::xml_document doc;
    if (!doc.load_buffer(Text.data(), Text.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
    pugi::xml_node root = doc.document_element();
    if (!root) return false;
    const long long count = root.attribute(SeedCountAttr).as_llong(0);
    if (count < 1) return false;
    // The items by name, so that a long seed is read in one pass.
    std::unordered_map<std::string, pugi::xml_node> byName;
    for (pugi::xml_node child : root.children())
        byName.emplace(child.name(), child);
    std::vector<TSeedItem> items;
    for (long long k = 1; k <= count; ++k) {
        auto it = byName.find(Format(SeedItemFormat, static_cast<int>(k)));
        if (k > INT32_MAX || it == byName.end()) return false;
        const std::string hash = it->second.attribute(SeedHashAttr).as_string();
        TSeedItem item;
        item.Digest = MD5StrToDigest(hash);
        if (!IsDigestText(hash) || MD5DigestIsEmpty(item.Digest)) return false;
        item.FileSize = std::max<long long>(0, it->second.attribute(SeedSizeAttr).as_llong(0));
        items.push_back(item);
    }
    Items = std::move(items);
    return true;
}

void TSeedFileParser::Parse() {
    if (FParsed) return;
    FParsed = true;
    try {
        if (!WideFileExists(FFileName)) return;
        FValid = ParseText(ReadFileBytes(FFileName), FItems);
    } catch (const std::exception& e) {
        ReportException(e);
        FItems.clear();
        FValid = false;
    }
}

int TSeedFileParser::GetCount() {
    Parse();
    return static_cast<int>(FItems.size());
}

bool TSeedFileParser::GetItem(int Index, TSeedItem& Item) {
    Parse();
    if (Index < 0 || Index >= static_cast<int>(FItems.size())) return false;
    Item = FItems[static_cast<size_t>(Index)];
    return true;
}

bool TSeedFileParser::Valid() {
    Parse();
    return FValid;
}

// ------------------------------------------------------------------ the hash thread

THashThread::~THashThread() {
    TerminateAndWait();
}

void THashThread::Execute() {
    try {
        FFile.CheckFileHash(FCancel);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

// ------------------------------------------------------------------ TDownFile

// What the HTTP downloader's handlers hold of the file: the file while it
// lives. The file clears it (under Lock) before it goes, so a handler either
// finishes its call first or finds nothing.
struct TDownFile::THttpLink {
    std::mutex Lock;
    TDownFile* File = nullptr;
};

TDownFile::TDownFile(TDownTask& ATask, const TDownItemEx& Item)
    : FTask(ATask), FManager(ATask.Owner()), FFileHash(Item.FileHash) {
    FFileName = Item.FileName.empty() ? WideExtractFileName(Item.DestFileName) : Item.FileName;
    FFileSize = Item.FileSize;
    FInetSize = Item.InetSize;
    FUrl = Item.Url;
    FDestFileName = Item.DestFileName;
    FRowID = Item.ID;
    FFileOrder = Item.FileOrder;
    FTaskID = Item.TaskID;
    FMethod = Item.Method;
    FRecvSize.store(std::clamp<int64_t>(Item.RecvSize, 0, std::max<int64_t>(Item.FileSize, Item.InetSize)));
    FHttpLink = std::make_shared<THttpLink>();
    FHttpLink->File = this;
    bool folder = false;
    try {
        const std::string dir = WideExtractFilePath(FDestFileName);
        folder = !dir.empty() && (WideDirectoryExists(dir) || WideForceDirectories(dir));
    } catch (const std::exception&) {
        folder = false;
    }
    if (!folder) TakeBackupPath();
}

TDownFile::~TDownFile() {
    {
        std::lock_guard<std::mutex> g(FHttpLink->Lock);
        FHttpLink->File = nullptr;
    }
    try {
        if (TInternetDownloader* dl = FManager.InternetDownloader()) dl->RemoveOwner(FHttpLink.get());
        Stop();
    } catch (const std::exception& e) {
        ReportException(e);
    }
    // A check still running is cancelled; it takes only this file's lock, which nobody holds here.
    FHashThread.reset();
    try {
        TQXLock g(FLock);
        CloseStream();
        if (FDeleted) RemoveDataFiles(false);
    } catch (const std::exception& e) {
        ReportException(e);
    }
    WriteLog(SFileDestroy);
}

uint8_t TDownFile::Method() const {
    TQXLock g(FLock);
    return FMethod;
}

int64_t TDownFile::FileSize() const {
    TQXLock g(FLock);
    return FFileSize;
}

std::string TDownFile::DestFileName() const {
    TQXLock g(FLock);
    return FDestFileName;
}

bool TDownFile::Complete() const {
    TQXLock g(FLock);
    return FComplete;
}

bool TDownFile::Finished() const {
    TQXLock g(FLock);
    return FFinished;
}

int32_t TDownFile::BlockCount() const {
    TQXLock g(FLock);
    return static_cast<int32_t>(FBlockMap.size());
}

int32_t TDownFile::PrefixEnd() const {
    TQXLock g(FLock);
    return FPrefixEnd;
}

int32_t TDownFile::HighestPresent() const {
    TQXLock g(FLock);
    return FHighestPresent;
}

std::vector<uint8_t> TDownFile::BlockMap() const {
    TQXLock g(FLock);
    return FBlockMap;
}

int32_t TDownFile::BlockBudget() const {
    TQXLock g(FLock);
    return FBlockBudget;
}

int TDownFile::FailedChecks() const {
    TQXLock g(FLock);
    return FFailedChecks;
}

std::vector<std::string> TDownFile::InfoLog() const {
    TPlainLock g(FLogLock);
    return {FInfoLog.begin(), FInfoLog.end()};
}

std::vector<std::string> TDownFile::ConnectLog() const {
    TPlainLock g(FLogLock);
    return {FConnectLog.begin(), FConnectLog.end()};
}

void TDownFile::AddInfoLog(const std::string& Line) {
    TPlainLock g(FLogLock);
    FInfoLog.push_front(Line);
    if (FInfoLog.size() > DownFileLogLines) FInfoLog.pop_back();
}

void TDownFile::AddConnectLog(const std::string& Line) {
    TPlainLock g(FLogLock);
    FConnectLog.push_front(Line);
    if (FConnectLog.size() > DownFileLogLines) FConnectLog.pop_back();
}

void TDownFile::RemoveFile(const std::string& Path) {
    FManager.DeleteFileOrRemember(Path);
}

void TDownFile::RemoveDataFiles(bool CancelHttp) {
    RemoveFile(ResumeFileName());
    if (CancelHttp) {
        if (TInternetDownloader* dl = FManager.InternetDownloader()) dl->CancelByHash(FFileHash, true);
    }
    RemoveFile(DataFileName());
    RemoveFile(HttpFileName());
}

void TDownFile::CloseStream() {
    FDataStream.reset();
}

void TDownFile::ResetBlocks() {
    FBlockMap.clear();
    FPresentBlocks = 0;
    FPrefixEnd = -1;
    FHighestPresent = 0;
}

void TDownFile::DropAllOwners() {
    // The peer machinery keeps its owners here; none are kept yet.
}

void TDownFile::PeerSteps() {
    // The owners' connection steps and the source management go here.
}

bool TDownFile::TakeBackupPath() {
    if (!FManager.OnGetDownPath) return false;
    std::string downPath;
    FManager.OnGetDownPath(&FManager, downPath);
    if (downPath.empty()) return false;
    try {
        std::string folder = WideIncludeTrailingBackslash(downPath) + DownBackupFolder + "/";
        if (FTask.TaskType() == DownTaskTypeSeed) folder += Platform::IntToStr(FTask.GameID()) + "/";
        if (!WideDirectoryExists(folder) && !WideForceDirectories(folder)) return false;
        const std::string dest = folder + FFileName;
        if (Platform::SameText(dest, FDestFileName)) return false;
        FDestFileName = dest;
        FBackupTaken = true;
        return true;
    } catch (const std::exception& e) {
        ReportException(e);
        return false;
    }
}

bool TDownFile::OpenDataFile() {
    TQXLock g(FLock);
    CloseStream();
    if (!CheckDiskSpace(FDestFileName, FFileSize) &&
        (!TakeBackupPath() || !CheckDiskSpace(FDestFileName, FFileSize)))
        return false;
    try {
        const std::string path = DataFileName();
        WideForceDirectories(WideExtractFilePath(path));
        if (WideFileExists(path))
            MakeWritable(path);
        else
            TFileStreamW created(path, fmCreate);
        auto stream = std::make_unique<TFileStreamW>(path, fmOpenReadWrite | fmShareDenyNone);
        stream->SetSize(FFileSize);
        FDataStream = std::move(stream);
        return true;
    } catch (const std::exception& e) {
        ReportException(e);
        return false;
    }
}

bool TDownFile::ApplyResume(const std::vector<uint8_t>* Resume) {
    TQXLock g(FLock);
    if (FFileSize == 0) return true;
    if (!OpenDataFile()) return false;
    const int64_t blocks = (FFileSize + DownBlockSize - 1) / DownBlockSize;
    FBlockMap.assign(static_cast<size_t>(blocks), 0);
    FPresentBlocks = 0;
    FPrefixEnd = -1;
    FHighestPresent = 0;
    int64_t received = 0;
    if (Resume && static_cast<int64_t>(Resume->size()) <= blocks) {
        for (size_t i = 0; i < Resume->size(); ++i) {
            if ((*Resume)[i] != DownBlockPresent) continue;
            FBlockMap[i] = DownBlockPresent;
            ++FPresentBlocks;
            FHighestPresent = static_cast<int32_t>(i);
            // The last block holds only the rest of the file.
            received += BlockLength(FFileSize, static_cast<int64_t>(i));
        }
    }
    while (FPrefixEnd + 1 < blocks && FBlockMap[static_cast<size_t>(FPrefixEnd + 1)] == DownBlockPresent)
        ++FPrefixEnd;
    FRecvSize.store(received);
    // A file whose every block is on disk goes straight to its check.
    FComplete = blocks > 0 && FPresentBlocks == blocks;
    if (Resume) FState.store(DownStatusStopped);
    FBlockBudget = DownStartBlockBudget;
    return true;
}

bool TDownFile::LearnFileSize(int64_t Size) {
    TQXLock g(FLock);
    if (FFileSize != 0 || Size <= 0) return false;
    FFileSize = Size;
    if (ApplyResume(nullptr)) return true;
    FFileSize = 0;
    return false;
}

bool TDownFile::ReceiveBlock(int32_t Index, const void* Data, int32_t Length) {
    TQXLock g(FLock);
    const uint8_t state = FState.load();
    if (!FDataStream || FComplete || (state != DownStatusConnecting && state != DownStatusDownloading))
        return false;
    if (Index < 0 || Length <= 0 || !Data) return false;
    BlocksArrived.fetch_add(1);
    FState.store(DownStatusDownloading);
    const int64_t offset = int64_t(Index) * DownBlockSize;
    // A block is at most one block long, and the last one ends with the file.
    const int32_t length =
        static_cast<int32_t>(std::min<int64_t>(std::min(Length, DownBlockSize), FFileSize - offset));
    try {
        if (offset >= FFileSize || static_cast<size_t>(Index) >= FBlockMap.size())
            throw Platform::Exception(Format(SBlockPastEnd, static_cast<long long>(offset), Length,
                                             static_cast<long long>(FFileSize)));
    } catch (const std::exception& e) {
        ReportException(e);
        return false;
    }
    uint8_t& slot = FBlockMap[static_cast<size_t>(Index)];
    if (slot == DownBlockPresent) {
        BlocksArrivedAgain.fetch_add(1);
        return false;
    }
    int64_t written = 0;
    try {
        if (FDataStream->Seek(offset, Platform::soBeginning) == offset)
            written = FDataStream->Write(Data, length);
    } catch (const std::exception& e) {
        ReportException(e);
        written = 0;
    }
    if (written != length) {
        // The data file failed: it is opened again and the block asked for again.
        slot = 0;
        OpenDataFile();
        return false;
    }
    slot = DownBlockPresent;
    ++FPresentBlocks;
    FHighestPresent = std::max(FHighestPresent, Index);
    while (FPrefixEnd + 1 < static_cast<int32_t>(FBlockMap.size()) &&
           FBlockMap[static_cast<size_t>(FPrefixEnd + 1)] == DownBlockPresent)
        ++FPrefixEnd;
    FRecvSize.fetch_add(written);
    if (FPresentBlocks == static_cast<int32_t>(FBlockMap.size())) FComplete = true;
    return true;
}

void TDownFile::SwitchToHttp() {
    TQXLock g(FLock);
    CloseStream();
    RemoveFile(DataFileName());
    RemoveFile(HttpFileName());
    AddInfoLog(SSwitchToHttp);
    ResetBlocks();
    FRecvSize.store(0);
    FPosted = false;
    FState.store(DownStatusConnecting);
    FMethod = DownMethodHttp;
}

void TDownFile::Restart() {
    TQXLock g(FLock);
    const uint8_t state = FState.load();
    if (state != DownStatusStopped && state != DownStatusWaiting) return;
    FBlockBudget = DownStartBlockBudget;
    FState.store(DownStatusWaiting);
}

void TDownFile::SetRate(int64_t KBps) {
    TQXLock g(FLock);
    FBlockBudget = static_cast<int32_t>(std::clamp<int64_t>(KBps, 0, INT32_MAX));
    if (FMethod == DownMethodHttp && FPosted) {
        if (TInternetDownloader* dl = FManager.InternetDownloader())
            dl->LimitByHash(FFileHash, static_cast<int>(std::min<int64_t>(KBps, INT32_MAX)));
    }
}

void TDownFile::Stop() {
    WriteLog(SFileStop);
    AddInfoLog(SFileStopped);
    TQXLock g(FLock);
    if (FState.load() >= DownStatusVerifying) return;
    FState.store(DownStatusStopped);
    if (FMethod == DownMethodP2P) {
        DropAllOwners();
        if (!FBlockMap.empty()) {
            try {
                WriteFileBytes(ResumeFileName(), BuildResumeFile(FBlockMap));
            } catch (const std::exception& e) {
                ReportException(e);
            }
        }
    } else {
        if (TInternetDownloader* dl = FManager.InternetDownloader()) dl->CancelByHash(FFileHash, false);
        FPosted = false;
        ++FHttpGeneration;
        FHttpDone = FHttpFailed = FHttpFileError = false;
    }
}

void TDownFile::Delete() {
    TQXLock g(FLock);
    if (FState.load() == DownStatusVerifying) {
        // The check finds the flag and removes the data.
        FDeleted = true;
        RemoveFile(ResumeFileName());
        return;
    }
    FState.store(DownStatusStopped);
    DropAllOwners();
    CloseStream();
    FPosted = false;
    ++FHttpGeneration;
    RemoveDataFiles(true);
}

void TDownFile::WriteRow() {
    TQXDatabase* db = FManager.DataBase();
    if (!db) return;
    TQXLock g(FLock);
    if (FRowID < 1) return;
    db->AddUpdateSQL(DownFilesTable, FRowID, UpdateFileSQL,
                     QXDbValues(FFileOrder, FTaskID, FFileName, FDestFileName, FFileSize,
                                MD5DigestToStr(FFileHash), FUrl, FMethod, FRecvSize.load(), FFinished ? 1 : 0,
                                FInetSize, FRowID));
}

bool TDownFile::Step() {
    TQXLock g(FLock);
    if (FState.load() == DownStatusStopped || FTask.Held() || FFinished) return FFinished;
    if (FMethod == DownMethodP2P) {
        if (FDataStream || OpenDataFile()) {
            if (!FComplete) PeerSteps();
            CompletionCheck();
        } else {
            FErrorCode.store(DownErrorCannotCreate);
            FManager.Notify(fnFileCreateFail, BuildDownPathRecord(FDestFileName));
            FTask.SetHeld(true);
            Stop();
        }
    } else {
        ProcessHttpEvents();
        if (FTask.Held()) return FFinished;
        if (FPosted || FComplete)
            CompletionCheck();
        else
            PostHttpRequest();
    }
    return FFinished;
}

void TDownFile::CompletionCheck() {
    const uint8_t state = FState.load();
    if (!FComplete || state == DownStatusVerifying || state == DownStatusDone) return;
    DropAllOwners();
    RemoveFile(ResumeFileName());
    if (MD5DigestIsEmpty(FFileHash)) {
        // Nothing is accepted without its check.
        FErrorCode.store(DownErrorNoDigest);
        FTask.Fail(DownErrorNoDigest);
        return;
    }
    if (!FDataStream) {
        FComplete = false;
        FPosted = false;
        FState.store(DownStatusConnecting);
        return;
    }
    FState.store(DownStatusVerifying);
    FHashThread.reset();
    FHashThread = std::make_unique<THashThread>(*this);
    FHashThread->Start();
}

void TDownFile::CheckFileHash(const std::atomic<bool>& Cancel) {
    Platform::TStream* stream;
    {
        TQXLock g(FLock);
        stream = FDataStream.get();
    }
    if (!stream) return;
    const uint8_t type = FTask.TaskType();
    const bool notifyGame = type == DownTaskTypeGame;
    if (notifyGame) FManager.Notify(fnVerifyStart, FTask.TaskRecord());
    AddInfoLog(SHashStart);
    // The stream is left alone while the file is in state 4: no step, stop or
    // delete touches it, and the file waits for this thread before it closes it.
    TMD5Digest digest{};
    MD5Stream(*stream, &Cancel, false, nullptr, digest);
    if (Cancel.load()) return;

    bool hold = false;
    TFtpNotifyEvent verdict = fnVerifyOK;
    bool notify = false;
    std::vector<uint8_t> createFail;
    {
        TQXLock g(FLock);
        CloseStream();
        const bool match = !MD5DigestIsEmpty(digest) && digest == FFileHash;
        if (match) FState.store(DownStatusDone);
        if (FDeleted) {
            WriteLog(SHashDeleted);
            RemoveDataFiles(false);
        } else if (match) {
            WriteLog(SHashOK);
            if (Save()) {
                FFinished = true;
                notify = notifyGame;
            } else {
                // Saved nowhere is not done: the user hears of it, and the task waits.
                FState.store(DownStatusStopped);
                FErrorCode.store(DownErrorCannotCreate);
                createFail = BuildDownPathRecord(FDestFileName);
                hold = true;
            }
        } else {
            AddInfoLog(
                Format(SHashFailed, MD5DigestToStr(digest).c_str(), MD5DigestToStr(FFileHash).c_str()));
            ++FFailedChecks;
            FErrorCode.store(DownErrorDigestMismatch);
            verdict = fnVerifyFailed;
            notify = notifyGame;
            FFileSize = 0;
            FComplete = false;
            FRecvSize.store(0);
            ResetBlocks();
            if (FMethod == DownMethodHttp) RemoveFile(HttpFileName());
            FPosted = false;
            if (FFailedChecks >= DownMaxFailedChecks) {
                // Stopped, so that a resume of the task starts the file again.
                FState.store(DownStatusStopped);
                hold = true;
            } else {
                FState.store(DownStatusConnecting);
            }
        }
    }
    WriteLog(SHashLeave);
    if (notify) FManager.Notify(verdict, FTask.TaskRecord());
    if (!createFail.empty()) FManager.Notify(fnFileCreateFail, createFail);
    if (hold) FTask.SetHeld(true);
    FManager.WakeScheduler();
}

bool TDownFile::Save() {
    const std::string source = FMethod == DownMethodP2P ? DataFileName() : HttpFileName();
    if (!WideFileExists(source)) {
        WriteLogFmt(SSaveFailed, source.c_str(), FDestFileName.c_str());
        return false;
    }
    std::error_code ec;
    if (WideFileExists(FDestFileName)) {
        MakeWritable(FDestFileName);
        std::filesystem::remove(FDestFileName, ec);
    }
    WideForceDirectories(WideExtractFilePath(FDestFileName));
    std::filesystem::rename(source, FDestFileName, ec);
    if (ec) {
        std::filesystem::copy_file(source, FDestFileName, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec) {
            WriteLogFmt(SSaveFailed, source.c_str(), FDestFileName.c_str());
            return false;
        }
    }
    RemoveFile(source);
    MakeWritable(FDestFileName);
    AddInfoLog(Format(SSaved, FDestFileName.c_str()));
    if (FState.load() == DownStatusDone)
        FManager.Notify(fnFileSaved,
                        BuildDownFileRecord(FTask.TaskID(), FTask.GameID(), FTask.TaskType(), FDestFileName));
    return true;
}

void TDownFile::PostHttpRequest() {
    TInternetDownloader* dl = FManager.InternetDownloader();
    if (!dl || FUrl.empty()) {
        WriteLogFmt(SNoDownloader, FDestFileName.c_str());
        FErrorCode.store(DownErrorHttpFailed);
        FTask.SetHeld(true);
        return;
    }
    const uint64_t generation = ++FHttpGeneration;
    FHttpDone = FHttpFailed = FHttpFileError = false;
    FHttpLastProgress = -1;
    const std::string http = HttpFileName();
    TDownRec r;
    r.Tag1 = 0;
    r.Tag2 = 0;
    r.Mode = DownModeThread;
    r.Url = FUrl;
    r.HashText = MD5DigestToStr(FFileHash);
    r.Folder = WideExtractFilePath(http);
    r.FileName = WideExtractFileName(http);
    r.Resume = true;
    r.Owner = FHttpLink.get();
    std::shared_ptr<THttpLink> link = FHttpLink;
    // Each handler reaches the file through the link and only while it lives.
    r.OnDone = [link, generation](TInternetDownloader*, const TDownNotification&) {
        std::lock_guard<std::mutex> g(link->Lock);
        if (link->File) link->File->HttpDone(generation);
    };
    r.OnFail = [link, generation](TInternetDownloader*, const TDownNotification&) {
        std::lock_guard<std::mutex> g(link->Lock);
        if (link->File) link->File->HttpFailed(generation);
    };
    r.OnFileError = [link, generation](TInternetDownloader*, const TDownNotification& n) {
        std::lock_guard<std::mutex> g(link->Lock);
        if (link->File) link->File->HttpFileError(generation, n);
    };
    r.OnProgress = [link, generation](TInternetDownloader*, const TDownNotification& n) {
        std::lock_guard<std::mutex> g(link->Lock);
        if (link->File) link->File->HttpProgress(generation, n.BytesReceived, n.TotalSize);
    };
    try {
        WideForceDirectories(r.Folder);
    } catch (const std::exception&) {
        // The downloader reports a folder it cannot use as a file error.
    }
    // Registered at once (the downloader takes requests from any thread), so
    // that a stop right after this finds the download to cancel.
    dl->AddTask(r);
    FPosted = true;
}

void TDownFile::HttpDone(uint64_t Generation) {
    TQXLock g(FLock);
    if (Generation != FHttpGeneration) return;
    FHttpDone = true;
    FManager.WakeScheduler();
}

void TDownFile::HttpFailed(uint64_t Generation) {
    TQXLock g(FLock);
    if (Generation != FHttpGeneration) return;
    FHttpFailed = true;
    FManager.WakeScheduler();
}

void TDownFile::HttpFileError(uint64_t Generation, const TDownNotification& Notification) {
    TQXLock g(FLock);
    if (Generation != FHttpGeneration) return;
    FHttpFileError = true;
    FHttpErrorPath = Notification.Folder + Notification.FileName;
    FManager.WakeScheduler();
}

void TDownFile::HttpProgress(uint64_t Generation, int64_t Received, int64_t Total) {
    TQXLock g(FLock);
    if (Generation != FHttpGeneration) return;
    // Only growth within one request counts: its first report may start at
    // the bytes a resumed file already had, and a restart from zero shrinks.
    if (FHttpLastProgress >= 0 && Received > FHttpLastProgress)
        FManager.AddReceivedBytes(Received - FHttpLastProgress, false);
    FHttpLastProgress = Received;
    if (Total > 0) FFileSize = Total;
    FRecvSize.store(std::clamp<int64_t>(Received, 0, FFileSize > 0 ? FFileSize : Received));
}

void TDownFile::ProcessHttpEvents() {
    if (FHttpDone) {
        FHttpDone = false;
        try {
            auto stream = std::make_unique<TFileStreamW>(HttpFileName(), fmOpenRead | fmShareDenyNone);
            FFileSize = stream->Size();
            FRecvSize.store(FFileSize);
            FDataStream = std::move(stream);
            FComplete = true;
        } catch (const std::exception& e) {
            ReportException(e);
            FErrorCode.store(DownErrorHttpFailed);
            FTask.SetHeld(true);
        }
    }
    if (FHttpFailed) {
        FHttpFailed = false;
        FErrorCode.store(DownErrorHttpFailed);
        FTask.SetHeld(true);
    }
    if (FHttpFileError) {
        FHttpFileError = false;
        FPosted = false;
        if (!TakeBackupPath()) {
            FErrorCode.store(DownErrorCannotCreate);
            FFileSize = 0;
            FManager.Notify(fnFileCreateFail, BuildDownPathRecord(FHttpErrorPath));
            // Posting again would meet the same error at once.
            FTask.SetHeld(true);
        }
    }
}

// ------------------------------------------------------------------ TDownTask

TDownTask::TDownTask(TFtpManager& AOwner, const TDownTaskParams& Params)
    : FOwner(AOwner), FTaskID(Params.TaskID), FGameID(Params.GameID), FTaskType(Params.TaskType),
      FTaskName(Params.TaskName) {
    for (const TDownItemEx& item : Params.Items)
        FEntries.push_back(TEntry{item, nullptr});
    if (FTaskID < 1) WriteRows();
    TQXLock g(FLock);
    RefreshRecord();
}

TDownTask::~TDownTask() {
    TQXLock g(FLock);
    for (auto it = FEntries.rbegin(); it != FEntries.rend(); ++it) {
        try {
            it->File.reset();
        } catch (const std::exception& e) {
            ReportException(e);
        }
    }
}

void TDownTask::WriteRows() {
    TQXDatabase* db = FOwner.DataBase();
    FTaskID = db ? static_cast<int32_t>(db->GetTableNewId(DownTasksTable)) : FOwner.NextLocalTaskID();
    if (db)
        db->AddInsertSQL(DownTasksTable, FTaskID, InsertTaskSQL,
                         QXDbValues(FTaskID, FGameID.load(), FTaskName, FTaskType));
    for (TEntry& e : FEntries) {
        e.Item.TaskID = FTaskID;
        if (e.Item.ID < 1) InsertRow(e.Item);
    }
}

void TDownTask::InsertRow(TDownItemEx& Item) {
    TQXDatabase* db = FOwner.DataBase();
    if (!db) return;
    Item.ID = static_cast<int32_t>(db->GetTableNewId(DownFilesTable));
    db->AddInsertSQL(DownFilesTable, Item.ID, InsertFileSQL,
                     QXDbValues(Item.ID, Item.FileOrder, Item.TaskID, Item.FileName, Item.DestFileName,
                                Item.FileSize, MD5DigestToStr(Item.FileHash), Item.Url, Item.Method,
                                Item.RecvSize, Item.Finish ? 1 : 0, Item.InetSize));
}

void TDownTask::RefreshRecord() {
    std::vector<std::string> paths;
    for (const TEntry& e : FEntries)
        paths.push_back(e.Item.DestFileName);
    auto record = BuildDownTaskRecord(FTaskID, FGameID.load(), FTaskType, paths);
    TPlainLock g(FRecordLock);
    FRecord = std::move(record);
}

std::vector<uint8_t> TDownTask::TaskRecord() const {
    TPlainLock g(FRecordLock);
    return FRecord;
}

std::string TDownTask::OwnPathOf(const TDownItemEx& Item) const {
    if (FTaskType != DownTaskTypeSeed || Item.FileOrder < 1 || FEntries.empty()) return Item.DestFileName;
    return WideExtractFilePath(FEntries.front().Item.DestFileName) + Item.FileName;
}

void TDownTask::DeriveBorrowed() {
    TQXLock g(FLock);
    if (FTaskType != DownTaskTypeSeed) return;
    std::string backup;
    if (FOwner.OnGetDownPath) {
        std::string downPath;
        FOwner.OnGetDownPath(&FOwner, downPath);
        if (!downPath.empty())
            backup = WideIncludeTrailingBackslash(downPath) + DownBackupFolder + "/" +
                     Platform::IntToStr(FGameID.load()) + "/";
    }
    for (size_t i = 1; i < FEntries.size(); ++i) {
        TDownItemEx& item = FEntries[i].Item;
        item.Borrowed = item.DestFileName != OwnPathOf(item) &&
                        (backup.empty() || !Platform::SameText(item.DestFileName, backup + item.FileName));
    }
}

bool TDownTask::MakeFile(TEntry& Entry) {
    TDownItemEx& item = Entry.Item;
    if (MD5DigestIsEmpty(item.FileHash)) {
        WriteLogFmt(SNoDigest, item.DestFileName.c_str());
        Fail(DownErrorNoDigest);
        return false;
    }
    if (WideFileExists(GetExeDir() + DownHttpOnlyFileName)) item.Method = DownMethodHttp;
    auto file = std::make_unique<TDownFile>(*this, item);
    if (item.Method == DownMethodP2P) {
        std::vector<uint8_t> map;
        bool resume = false;
        const std::string name = DownResumeFileName(file->DestFileName(), item.FileHash);
        try {
            if (WideFileExists(name)) resume = ParseResumeFile(ReadFileBytes(name), map);
        } catch (const std::exception& e) {
            ReportException(e);
        }
        if (!file->ApplyResume(resume ? &map : nullptr)) {
            FOwner.Notify(fnFileCreateFail, BuildDownPathRecord(file->DestFileName()));
            SetHeld(true);
            return false;
        }
    }
    file->SetState(DownStatusWaiting);
    Entry.File = std::move(file);
    SyncEntry(Entry);
    return true;
}

void TDownTask::SyncEntry(TEntry& Entry) {
    if (!Entry.File) return;
    const std::string dest = Entry.File->DestFileName();
    Entry.Item.Method = Entry.File->Method();
    if (dest != Entry.Item.DestFileName) {
        Entry.Item.DestFileName = dest;
        RefreshRecord();
    }
}

bool TDownTask::Execute() {
    if (Held()) {
        Stop();
        return false;
    }
    int active = 0;
    bool expand = false;
    {
        TQXLock g(FLock);
        for (TEntry& e : FEntries) {
            if (active >= DownFilesAtOnce) break;
            TDownItemEx& item = e.Item;
            if (item.Finish && WideFileExists(item.DestFileName)) continue;
            if (item.Finish && item.Borrowed) {
                // The located copy is gone: the file is fetched into the task's own place.
                item.Borrowed = false;
                item.DestFileName = OwnPathOf(item);
                item.RecvSize = 0;
                RefreshRecord();
            }
            item.Finish = false;
            if (!e.File) {
                if (MakeFile(e)) ++active;
                continue;
            }
            TDownFile& file = *e.File;
            const uint8_t state = file.State();
            if (state == DownStatusWaiting || state == DownStatusConnecting || state == DownStatusStopped)
                file.SetState(DownStatusDownloading);
            const bool finished = file.Step();
            SyncEntry(e);
            if (finished) {
                item.Finish = true;
                item.FileSize = file.FileSize();
                item.RecvSize = file.RecvSize();
                file.WriteRow();
                e.File.reset();
            } else {
                ++active;
            }
        }
        expand = active == 0 && !Held() && FTaskType == DownTaskTypeSeed && FEntries.size() == 1 &&
                 WideFileExists(FEntries.front().Item.DestFileName);
    }
    bool completed = false;
    if (active == 0 && !Held()) {
        if (FTaskType == DownTaskTypeSeed && ItemCount() < 2) {
            if (expand) ExpandSeed();
        } else {
            FStatus.store(DownStatusDone);
            WriteLog(STaskCompletion);
            completed = true;
        }
    }
    UpdateProgress();
    return completed;
}

void TDownTask::ExpandSeed() {
    TQXLock g(FLock);
    if (FEntries.size() != 1) return;
    const std::string seed = FEntries.front().Item.DestFileName;
    TSeedFileParser parser(seed);
    if (!parser.Valid()) {
        WriteLogFmt(SSeedInvalid, seed.c_str());
        Fail(DownErrorSeedInvalid);
        return;
    }
    const std::string folder = WideExtractFilePath(seed);
    const std::string host = FOwner.ApiHost();
    for (int i = 0; i < parser.GetCount(); ++i) {
        TSeedItem seedItem;
        parser.GetItem(i, seedItem);
        const std::string hash = MD5DigestToStr(seedItem.Digest);
        TDownItemEx item;
        item.ID = -1;
        item.FileOrder = i + 1;
        item.TaskID = FTaskID;
        item.FileName = hash + DownSeedPartSuffix;
        item.FileSize = 0;
        item.InetSize = seedItem.FileSize;
        item.FileHash = seedItem.Digest;
        item.Method = DownMethodP2P;
        item.Url = host + Format(DownSeedPartUrlFormat, static_cast<long long>(FGameID.load()), hash.c_str(),
                                 0, QXSoftVersion);
        const std::string own = folder + item.FileName;
        std::string located;
        int64_t size = 0;
        int32_t timeLength = 0;
        if (FOwner.CheckLocalCopy(seedItem.Digest, located, size, timeLength)) {
            item.DestFileName = located;
            item.RecvSize = size;
            item.Finish = true;
            item.Borrowed = located != own;
        } else {
            item.DestFileName = own;
            item.RecvSize = 0;
        }
        InsertRow(item);
        FEntries.push_back(TEntry{item, nullptr});
    }
    RefreshRecord();
}

void TDownTask::SetRate(int64_t KBps) {
    TQXLock g(FLock);
    int running = 0;
    for (const TEntry& e : FEntries) {
        if (!e.File) continue;
        const uint8_t state = e.File->State();
        if (state == DownStatusConnecting || state == DownStatusDownloading) ++running;
    }
    const int64_t share = KBps / std::max(running, 1);
    for (TEntry& e : FEntries)
        if (!e.Item.Finish && e.File) e.File->SetRate(share);
}

void TDownTask::UpdateProgress(bool Force) {
    const uint32_t now = Platform::GetTickCount();
    TQXLock g(FLock);
    if (!Force && FProgressTaken && Platform::TickElapsed(FLastProgressTick, now) < DownProgressIntervalMs)
        return;
    int64_t total = 0;
    int64_t received = 0;
    for (TEntry& e : FEntries) {
        TDownItemEx& item = e.Item;
        if (!item.Finish && e.File && e.File->RecvSize() > 0) {
            item.RecvSize = e.File->RecvSize();
            item.FileSize = e.File->FileSize();
        }
        const int64_t size = item.FileSize != 0 ? item.FileSize : item.InetSize;
        received +=
            size > 0 ? std::clamp<int64_t>(item.RecvSize, 0, size) : std::max<int64_t>(item.RecvSize, 0);
        total += size;
    }
    if (FProgressTaken) {
        const int64_t elapsed = Platform::TickElapsed(FLastProgressTick, now);
        const int64_t growth = received - FLastProgressRecv;
        FSpeed = growth > 0 && elapsed > 0 ? growth * 1000 / elapsed : 0;
    }
    FRemain = FSpeed > 0 ? std::max<int64_t>(total - received, 0) / FSpeed : 0;
    FTotalSize = total;
    FRecvSize = received;
    FLastProgressTick = now;
    FLastProgressRecv = received;
    FProgressTaken = true;
}

void TDownTask::SetGameID(int64_t Value) {
    FGameID.store(Value);
    TQXLock g(FLock);
    RefreshRecord();
}

bool TDownTask::MayStartAt(uint32_t Now) const {
    const uint32_t due = FNotBefore.load();
    return due == 0 || Platform::TickReached(Now, due);
}

void TDownTask::SetNotBefore(uint32_t Tick) {
    FNotBefore.store(Tick);
}

void TDownTask::Resume() {
    const uint8_t status = FStatus.load();
    if (status == DownStatusWaiting || status == DownStatusStopped) FStatus.store(DownStatusDownloading);
    FHeld.store(false);
    FErrorCode.store(DownErrorNone);
    // A tick of 0 means "no time set"; the next one does as well.
    FNotBefore.store(std::max<uint32_t>(Platform::GetTickCount(), 1));
    TQXLock g(FLock);
    for (TEntry& e : FEntries)
        if (e.File) e.File->Restart();
}

void TDownTask::Stop() {
    if (FStatus.load() > DownStatusDownloading) return;
    WriteLog(STaskStop);
    FStatus.store(DownStatusStopped);
    TQXLock g(FLock);
    for (TEntry& e : FEntries)
        if (!e.Item.Finish && e.File) e.File->Stop();
}

void TDownTask::SendBack(uint8_t StartMode, uint32_t Delay) {
    FStartMode.store(StartMode);
    if (FStatus.load() != DownStatusDownloading) return;
    Stop();
    FStatus.store(DownStatusWaiting);
    FNotBefore.store(std::max<uint32_t>(Platform::GetTickCount() + Delay, 1));
}

void TDownTask::SetHeld(bool Value) {
    if (FHeld.exchange(Value) == Value) return;
    if (!Value) return;
    FNotBefore.store(std::max<uint32_t>(Platform::GetTickCount() + DownHoldDelayMs, 1));
    FOwner.ResetDownloadAverages();
    FOwner.Notify(fnTaskHeld, TaskRecord());
}

void TDownTask::Fail(uint8_t ErrorCode) {
    FErrorCode.store(ErrorCode);
    SetHeld(true);
}

void TDownTask::Delete() {
    FStatus.store(DownStatusStopped);
    TQXLock g(FLock);
    for (TEntry& e : FEntries) {
        if (e.File) {
            e.File->Delete();
        } else if (!e.Item.Borrowed && !MD5DigestIsEmpty(e.Item.FileHash)) {
            // A file that is not being worked on may still have its data in "Temp".
            FOwner.DeleteFileOrRemember(DownResumeFileName(e.Item.DestFileName, e.Item.FileHash));
            FOwner.DeleteFileOrRemember(DownDataFileName(e.Item.DestFileName, e.Item.FileHash));
            FOwner.DeleteFileOrRemember(DownHttpFileName(e.Item.DestFileName, e.Item.FileHash));
        }
    }
    DeleteRows();
    for (const TEntry& e : FEntries)
        if (!e.Item.Borrowed && !e.Item.DestFileName.empty())
            FOwner.DeleteFileOrRemember(e.Item.DestFileName);
}

void TDownTask::DeleteRows() {
    TQXDatabase* db = FOwner.DataBase();
    if (!db || FTaskID < 1) return;
    db->AddExecSQL(DeleteTaskSQL, QXDbValues(FTaskID));
    db->AddExecSQL(DeleteTaskFilesSQL, QXDbValues(FTaskID));
}

int TDownTask::FindItem(const TMD5Digest& Digest, TDownItemEx* Item) const {
    if (MD5DigestIsEmpty(Digest)) return -1;
    TQXLock g(FLock);
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (FEntries[i].Item.FileHash != Digest) continue;
        if (Item) *Item = FEntries[i].Item;
        return static_cast<int>(i);
    }
    return -1;
}

void TDownTask::SaveProgress() {
    TQXLock g(FLock);
    for (TEntry& e : FEntries)
        if (e.File) e.File->WriteRow();
}

void TDownTask::GetInformation(TDownTaskInformation& Info) const {
    TQXLock g(FLock);
    Info.TaskID = FTaskID;
    Info.GameID = FGameID.load();
    Info.TaskName = FTaskName;
    Info.TotalSize = FTotalSize;
    Info.RecvSize = FRecvSize;
    Info.TaskType = FTaskType;
    Info.Status = FStatus.load();
    if (Info.Status == DownStatusDownloading && FTaskType == DownTaskTypeSeed && FEntries.size() < 2)
        Info.Status = DownStatusAnalysing;
    Info.Speed = static_cast<uint32_t>(std::clamp<int64_t>(FSpeed, 0, UINT32_MAX));
    Info.Held = FHeld.load();
    Info.ErrorCode = FErrorCode.load();
}

int TDownTask::ItemCount() const {
    TQXLock g(FLock);
    return static_cast<int>(FEntries.size());
}

TDownItemEx TDownTask::Item(int Index) const {
    TQXLock g(FLock);
    return FEntries.at(static_cast<size_t>(Index)).Item;
}

TDownFile* TDownTask::FileOf(int Index) const {
    TQXLock g(FLock);
    return FEntries.at(static_cast<size_t>(Index)).File.get();
}

int TDownTask::ActiveFileCount() const {
    TQXLock g(FLock);
    return static_cast<int>(std::count_if(FEntries.begin(), FEntries.end(), [](const TEntry& e) {
        if (!e.File) return false;
        const uint8_t s = e.File->State();
        return s == DownStatusConnecting || s == DownStatusDownloading;
    }));
}

int64_t TDownTask::TotalSize() const {
    TQXLock g(FLock);
    return FTotalSize;
}

int64_t TDownTask::RecvSize() const {
    TQXLock g(FLock);
    return FRecvSize;
}

bool IsNormalDownTask(const TDownTask& Task) {
    return IsNormalType(Task.TaskType());
}
