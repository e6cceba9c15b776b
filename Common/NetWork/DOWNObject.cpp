#include "DOWNObject.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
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
#include "uNetwork.h"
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

TDownFd::~TDownFd() {
    if (Fd >= 0) ::close(Fd);
}

// Blocks of one stretch of DownStageBlocks that arrived and wait for their write.
struct TDownFile::TStretch {
    int32_t First = 0;
    int32_t Blocks = 0; // of the stretch (the last one of the file may be shorter)
    int32_t Held = 0;
    uint32_t LastTick = 0;
    std::bitset<DownStageBlocks> Present;
    std::vector<uint8_t> Bytes;
};

namespace {

// Writes all of Data at Offset without moving the file position; answers the bytes written.
int64_t WriteAt(int Handle, const void* Data, int64_t Length, int64_t Offset) {
    const auto* p = static_cast<const uint8_t*>(Data);
    int64_t done = 0;
    while (done < Length) {
        const ssize_t n =
            ::pwrite(Handle, p + done, static_cast<size_t>(Length - done), static_cast<off_t>(Offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

} // namespace

// The engine's sends and readings.
class TDownFile::TEngineLink final : public IDownPeerLink {
public:
    explicit TEngineLink(TFtpManager& AManager) : FManager(AManager) {}

    bool SendSearch(const TMD5Digest& Digest, int32_t UnansweredCount, uint32_t& ServerIP,
                    uint16_t& ServerPort) override {
        return FManager.SendSearch(Digest, UnansweredCount, ServerIP, ServerPort);
    }
    bool SendDirectConnect(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, uint32_t FileSize,
                           int Attempt) override {
        return FManager.SendDirectConnect(IP, Port, Digest, FileSize, Attempt);
    }
    bool SendRelayedConnect(const TOwnerEntry& Owner, const TMD5Digest& Digest, uint32_t FileSize,
                            TDownFile* Sender) override {
        return FManager.SendRelayedConnect(Owner, Digest, FileSize, Sender);
    }
    bool SendBlockRequest(uint32_t IP, uint16_t Port, const TMD5Digest& Digest, const int32_t* Indices,
                          int Count, int Attempt, uint64_t Nonce) override {
        return FManager.SendBlockRequest(IP, Port, Digest, Indices, Count, Attempt, Nonce);
    }
    bool UdpUsable() override {
        TNetwork* network = FManager.Network();
        return network && network->UdpUsable();
    }
    int32_t RunningNormalTasks() override { return FManager.RunningNormalCount(); }

private:
    TFtpManager& FManager;
};

TDownFile::TDownFile(TDownTask& ATask, const TDownItemEx& Item)
    : FTask(ATask), FManager(ATask.Owner()), FResumeWriter(std::make_shared<TResumeWriter>()),
      FFileHash(Item.FileHash), FDisk(std::make_shared<TDownDisk>(FManager.Digests())) {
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
    FEngineLink = std::make_unique<TEngineLink>(FManager);
    // The destination's folder is made when the data file is opened (off the
    // engine's locks), and the backup path taken there when it cannot be.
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
    // What the digest thread still has of the file is forgotten, and its descriptor let go.
    FDisk->Drop();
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

// The writes of a file's resume map. Copies are numbered under the file's
// lock and written (after the engine's locks are left) only when no later
// copy was written and no drop came after them, so the file on disk never
// goes back to an older map nor outlives the data it describes.
struct TResumeWriter {
    std::mutex Lock;
    uint64_t Taken = 0;     // the number of the last copy
    uint64_t Written = 0;   // the number of the last copy written
    uint64_t ValidFrom = 0; // copies below this describe dropped data
};

TDownFile::TResumeCopy TDownFile::CopyResume() {
    TQXLock g(FLock);
    TResumeCopy copy;
    const uint8_t state = FState.load();
    if (FMethod != DownMethodP2P || FBlockMap.empty() || FFinished || state == DownStatusVerifying ||
        state == DownStatusDone)
        return copy;
    copy.Path = ResumeFileName();
    copy.Bytes = BuildResumeFile(FBlockMap);
    std::lock_guard<std::mutex> w(FResumeWriter->Lock);
    copy.Sequence = ++FResumeWriter->Taken;
    copy.Writer = FResumeWriter;
    return copy;
}

void TDownFile::WriteResumeCopy(const TResumeCopy& Copy) {
    if (!Copy.Writer) return;
    TResumeWriter& w = *Copy.Writer;
    std::lock_guard<std::mutex> g(w.Lock);
    if (Copy.Sequence < w.ValidFrom || Copy.Sequence <= w.Written) return;
    try {
        WriteFileBytes(Copy.Path, Copy.Bytes);
        w.Written = Copy.Sequence;
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

void TDownFile::DropResumeFile() {
    // Held while the file goes, so that a write in progress ends first.
    std::lock_guard<std::mutex> g(FResumeWriter->Lock);
    FResumeWriter->ValidFrom = FResumeWriter->Taken + 1;
    RemoveFile(ResumeFileName());
}

void TDownFile::RemoveDataFiles(bool CancelHttp) {
    DropResumeFile();
    if (CancelHttp) {
        if (TInternetDownloader* dl = FManager.InternetDownloader()) dl->CancelByHash(FFileHash, true);
    }
    RemoveFile(DataFileName());
    RemoveFile(HttpFileName());
}

void TDownFile::CloseStream() {
    if (FOpenJob) {
        // An opening still under way gives its stream to nobody.
        FOpenJob->Cancelled.store(true);
        FOpenJob.reset();
    }
    FDataHandle = nullptr;
    FDataFd.reset();
    FDataStream.reset();
}

void TDownFile::ResetBlocks() {
    {
        // Copies of the old map describe data that is no longer there.
        std::lock_guard<std::mutex> w(FResumeWriter->Lock);
        FResumeWriter->ValidFrom = FResumeWriter->Taken + 1;
    }
    // Writes in flight belong to the old map and change nothing when they come back.
    ++FGeneration;
    FDisk->Drop();
    FStretches.clear();
    FReadyRuns.clear();
    FStagedBlocks = 0;
    FHasPendingResume = false;
    FPendingResume.clear();
    FBlockMap.clear();
    FPresentBlocks = 0;
    FPrefixEnd = -1;
    FHighestPresent = 0;
}

std::string TDownFile::BackupDestination() const {
    if (!FManager.OnGetDownPath) return {};
    std::string downPath;
    FManager.OnGetDownPath(&FManager, downPath);
    if (downPath.empty()) return {};
    std::string folder = WideIncludeTrailingBackslash(downPath) + DownBackupFolder + "/";
    if (FTask.TaskType() == DownTaskTypeSeed) folder += Platform::IntToStr(FTask.GameID()) + "/";
    const std::string dest = folder + FFileName;
    return Platform::SameText(dest, FDestFileName) ? std::string() : dest;
}

bool TDownFile::TakeBackupPath() {
    const std::string dest = BackupDestination();
    if (dest.empty()) return false;
    FDestFileName = dest;
    FBackupTaken = true;
    return true;
}

void TDownOpenJob::Run(TFtpManager& Manager) {
    // Done in every case, so that the file takes the answer at its next step.
    struct TDone {
        std::atomic<bool>& Flag;
        ~TDone() { Flag.store(true, std::memory_order_release); }
    } done{Done};
    if (Cancelled.load()) return;
    try {
        // A folder that can be made on a disk with room for the file (the rule of CheckDiskSpace).
        const auto usable = [&](const std::string& At) {
            const std::string folder = WideExtractFilePath(At);
            Manager.DiskWork(DiskWorkFolder, folder);
            if (folder.empty() || (!WideDirectoryExists(folder) && !WideForceDirectories(folder)))
                return false;
            return CheckDiskSpace(At, Size);
        };
        std::string at = Dest;
        if (!usable(Dest)) {
            if (Backup.empty() || !usable(Backup)) return;
            at = Backup;
            TookBackup = true;
        }
        if (ReadResume) {
            // The map beside the data file that is opened: one of another folder describes other data.
            const std::string name = DownResumeFileName(at, Digest);
            Manager.DiskWork(DiskWorkResume, name);
            try {
                if (WideFileExists(name)) HasResume = ParseResumeFile(ReadFileBytes(name), Resume);
            } catch (const std::exception& e) {
                ReportException(e);
                HasResume = false;
            }
            if (!HasResume) Resume.clear();
        }
        const std::string path = DownDataFileName(at, Digest);
        Manager.DiskWork(DiskWorkOpen, path);
        WideForceDirectories(WideExtractFilePath(path));
        if (WideFileExists(path))
            MakeWritable(path);
        else
            TFileStreamW created(path, fmCreate);
        auto stream = std::make_unique<TFileStreamW>(path, fmOpenReadWrite | fmShareDenyNone);
        // A size not known yet leaves the file as it is: what an earlier run
        // wrote there is what a kept resume map describes.
        if (Size > 0) stream->SetSize(Size);
        const int fd = ::fcntl(stream->Handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) Platform::RaiseLastOSError();
        Fd = std::make_shared<TDownFd>(fd);
        Handle = stream.get();
        Stream = std::move(stream);
        Opened = true;
    } catch (const std::exception& e) {
        ReportException(e);
        Handle = nullptr;
        Stream.reset();
        Fd.reset();
        Opened = false;
    }
}

TDownFile::TOpenResult TDownFile::OpenDataFile() {
    TQXLock g(FLock);
    if (FOpenJob) {
        if (!FOpenJob->Done.load(std::memory_order_acquire)) return TOpenResult::Pending;
        const std::shared_ptr<TDownOpenJob> job = std::move(FOpenJob);
        // One made for a destination or a size the file no longer has is made again.
        if (job->Dest == FDestFileName && job->Size == FFileSize) return TakeOpenJob(*job);
    }
    CloseStream();
    auto job = std::make_shared<TDownOpenJob>();
    job->Dest = FDestFileName;
    job->Backup = BackupDestination();
    job->Digest = FFileHash;
    job->Size = FFileSize;
    job->ReadResume = !FResumeRead;
    if (FManager.TaskListHeld()) {
        // The file calls may block: the scheduler makes them once "DownObject" is free.
        FOpenJob = job;
        FManager.QueueOpenJob(job);
        return TOpenResult::Pending;
    }
    job->Run(FManager);
    return TakeOpenJob(*job);
}

TDownFile::TOpenResult TDownFile::TakeOpenJob(TDownOpenJob& Job) {
    if (Job.ReadResume) {
        FResumeRead = true;
        FHasPendingResume = Job.HasResume;
        FPendingResume = std::move(Job.Resume);
    }
    if (!Job.Opened) return TOpenResult::Failed;
    if (Job.TookBackup) {
        FDestFileName = Job.Backup;
        FBackupTaken = true;
    }
    FDataFd = std::move(Job.Fd);
    FDataHandle = Job.Handle;
    FDataStream = std::move(Job.Stream);
    FStreamSize = FFileSize;
    // The first opening brings the resume map; a file that knows its size applies it now.
    if (FFileSize > 0 && FBlockMap.empty()) {
        std::vector<uint8_t> resume;
        const bool has = FHasPendingResume;
        resume.swap(FPendingResume);
        FHasPendingResume = false;
        BuildBlockMap(has ? &resume : nullptr);
    }
    return TOpenResult::Opened;
}

void TDownFile::ApplyResume(const std::vector<uint8_t>* Resume) {
    TQXLock g(FLock);
    if (FFileSize == 0) {
        FHasPendingResume = Resume != nullptr;
        FPendingResume = Resume ? *Resume : std::vector<uint8_t>();
        return;
    }
    BuildBlockMap(Resume);
    // Opened for another size: the next step opens it again, sized.
    if (FDataStream && FStreamSize != FFileSize) CloseStream();
    if (Resume) FState.store(DownStatusStopped);
}

void TDownFile::BuildBlockMap(const std::vector<uint8_t>* Resume) {
    ++FGeneration;
    FStretches.clear();
    FReadyRuns.clear();
    FStagedBlocks = 0;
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
    {
        // What the resume map names is on disk: the digest thread reads it
        // back as the writes of this run let it.
        std::vector<TDownRange> onDisk;
        for (int64_t i = 0; i < blocks;) {
            if (FBlockMap[static_cast<size_t>(i)] != DownBlockPresent) {
                ++i;
                continue;
            }
            int64_t j = i;
            while (j < blocks && FBlockMap[static_cast<size_t>(j)] == DownBlockPresent)
                ++j;
            onDisk.push_back({i * DownBlockSize, std::min<int64_t>(j * DownBlockSize, FFileSize) - i * DownBlockSize});
            i = j;
        }
        FDisk->Restart(FGeneration, FDataFd, onDisk);
    }
    FRecvSize.store(received);
    // A file whose every block is on disk goes straight to its check.
    FComplete = blocks > 0 && FPresentBlocks == blocks;
    FBlockBudget = StartBlockBudget();
}

bool TDownFile::LearnFileSize(int64_t Size) {
    TQXLock g(FLock);
    if (FFileSize != 0 || Size <= 0) return false;
    FFileSize = Size;
    std::vector<uint8_t> kept;
    const bool resume = FHasPendingResume;
    kept.swap(FPendingResume);
    FHasPendingResume = false;
    // The file is at work: the map's blocks count, its state stays. The data
    // file, opened before the size was known, is sized at the next step.
    const uint8_t state = FState.load();
    ApplyResume(resume ? &kept : nullptr);
    FState.store(state);
    return true;
}

bool TDownFile::ReceiveBlock(int32_t Index, const void* Data, int32_t Length) {
    TQXLock g(FLock);
    const uint8_t state = FState.load();
    if (!FDataStream || FComplete || (state != DownStatusConnecting && state != DownStatusDownloading))
        return false;
    if (Index < 0 || Length <= 0 || !Data) return false;
    if (Index >= static_cast<int32_t>(FBlockMap.size())) {
        ReportBlockPastEnd(Index, Length);
        return false;
    }
    int32_t written = 0;
    return StoreBlock(Index, Data, Length, written) == TStoreResult::Written;
}

void TDownFile::SwitchToHttp() {
    TQXLock g(FLock);
    CloseStream();
    RemoveFile(DataFileName());
    RemoveFile(HttpFileName());
    AddInfoLog(SSwitchToHttp);
    FWaiting.clear();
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
    FBlockBudget = StartBlockBudget();
    FSearchesSent.store(0);
    FUnanswered.store(0);
    FNextSearch = 0;
    FState.store(DownStatusWaiting);
}

int32_t TDownFile::StartBlockBudget() const {
    return static_cast<int32_t>(
        std::clamp<int64_t>(FManager.StartShare(FTask.TaskType() == DownTaskTypeSeed), 0, INT32_MAX));
}

void TDownFile::SetRate(int64_t KBps) {
    TQXLock g(FLock);
    const bool wasSpent = FBlockBudget <= 0;
    // A server among the owners is not limited.
    FBlockBudget = FMethod == DownMethodP2P && FServerActive
                       ? INT32_MAX
                       : static_cast<int32_t>(std::clamp<int64_t>(KBps, 0, INT32_MAX));
    // Owners whose request found the budget spent have nothing in flight and
    // would wait for their silence check; the new second's budget sends them
    // their request at once.
    const uint8_t state = FState.load();
    if (wasSpent && FBlockBudget > 0 && FMethod == DownMethodP2P && FDataStream && !FComplete &&
        (state == DownStatusConnecting || state == DownStatusDownloading)) {
        const uint32_t now = Platform::GetTickCount();
        for (auto& s : FActive)
            if (s->State == DownSourceActive) SendRequest(*s, s->BufferA(), now);
    }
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
    // A deadline kept through a long stop would lie more than 2^31 ms behind
    // the tick count and look ahead again; a file that starts anew searches at once.
    FNextSearch = 0;
    if (FMethod == DownMethodP2P) {
        DropAllOwners();
        DiscardStaged();
        // Written by the engine once its locks are left (the caller holds "DownObject").
        if (!FBlockMap.empty()) FManager.DeferResumeWrite(CopyResume());
    } else {
        if (TInternetDownloader* dl = FManager.InternetDownloader()) dl->CancelByHash(FFileHash, false);
        FPosted = false;
        ++FHttpGeneration;
        FHttpDone = FHttpFailed = FHttpFileError = false;
        FHttpStream.reset();
    }
}

void TDownFile::Delete() {
    TQXLock g(FLock);
    if (FState.load() == DownStatusVerifying) {
        // The check finds the flag and removes the data.
        FDeleted = true;
        DropResumeFile();
        return;
    }
    FState.store(DownStatusStopped);
    DropAllOwners();
    DiscardStaged();
    FDisk->Drop();
    CloseStream();
    FPosted = false;
    ++FHttpGeneration;
    FHttpStream.reset();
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
        const TOpenResult open =
            FDataStream && FStreamSize == FFileSize ? TOpenResult::Opened : OpenDataFile();
        if (open == TOpenResult::Opened) {
            if (!FComplete) PeerSteps();
            // Runs that wait too long are written by the scheduler once it has left its locks.
            CutIdleStretches(Platform::GetTickCount());
            if (!FReadyRuns.empty()) FManager.DeferBlockWrites(TakeWrites());
            CompletionCheck();
        } else if (open == TOpenResult::Failed) {
            FErrorCode.store(DownErrorCannotCreate);
            FManager.Notify(fnFileCreateFail, BuildDownPathRecord(FDestFileName));
            FTask.SetHeld(true);
            Stop();
        }
        // Pending: the scheduler opens the data file after this pass; a later step takes it.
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
    DropResumeFile();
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
    uint64_t generation;
    std::shared_ptr<TDownFd> fd;
    {
        TQXLock g(FLock);
        stream = FDataStream.get();
        generation = FGeneration;
        fd = FDataFd;
    }
    if (!stream) return;
    const uint8_t type = FTask.TaskType();
    const bool notifyGame = type == DownTaskTypeGame;
    if (notifyGame) FManager.Notify(fnVerifyStart, FTask.TaskRecord());
    AddInfoLog(SHashStart);
    // The stream is left alone while the file is in state 4: no step, stop or
    // delete touches it, and the file waits for this thread before it closes it.
    // The running digest already covers a run from the file's start; only the
    // rest is read here, so the whole file is checked without reading it again.
    TMD5Context context{};
    int64_t from = 0;
    if (!FDisk->Claim(generation, fd ? fd->Fd : -1, context, from) || from > stream->Size()) {
        MD5Init(context);
        from = 0;
    }
    fd.reset();
    TMD5Digest digest{};
    bool readAll = false;
    try {
        constexpr int64_t piece = 1 << 20;
        std::vector<uint8_t> buffer(static_cast<size_t>(piece));
        const int64_t size = stream->Size();
        int64_t at = from;
        if (stream->Seek(at, Platform::soBeginning) == at) {
            while (at < size && !Cancel.load()) {
                const int64_t n = stream->Read(buffer.data(), std::min(piece, size - at));
                if (n <= 0) break;
                MD5Update(context, buffer.data(), n);
                at += n;
            }
        }
        readAll = at == size;
    } catch (const std::exception& e) {
        ReportException(e);
    }
    if (Cancel.load()) return;
    if (readAll) MD5Final(context, digest);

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
    // The row says the file is done before anybody hears of it, so that a
    // client ended after the news (and after its next flush) keeps the file.
    FFinished = true;
    WriteRow();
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
    FHttpStream.reset();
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
    // The downloader makes the folder on its own thread, and reports one it
    // cannot make as a file error.
    // Registered at once (the downloader takes requests from any thread), so
    // that a stop right after this finds the download to cancel.
    dl->AddTask(r);
    FPosted = true;
}

void TDownFile::HttpDone(uint64_t Generation) {
    std::string path;
    {
        TQXLock g(FLock);
        if (Generation != FHttpGeneration) return;
        path = HttpFileName();
    }
    // Opened before the file's lock is taken: no file call runs under an engine lock.
    std::unique_ptr<Platform::TStream> stream;
    try {
        stream = std::make_unique<TFileStreamW>(path, fmOpenRead | fmShareDenyNone);
    } catch (const std::exception& e) {
        ReportException(e);
    }
    TQXLock g(FLock);
    if (Generation != FHttpGeneration) return;
    FHttpDone = true;
    FHttpStream = std::move(stream);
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
        if (FHttpStream) {
            CloseStream();
            FFileSize = FHttpStream->Size();
            FRecvSize.store(FFileSize);
            // Read only: no block is written into the HTTP file.
            FDataStream = std::move(FHttpStream);
            FStreamSize = FFileSize;
            FComplete = true;
        } else {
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

// ------------------------------------------------------------------ the peer machinery

namespace {

constexpr const char* SSearchSent = "第%d次检索资源信息 INDEX=%d";
constexpr const char* SSearchSendFailed = "第%d次检索资源信息失败，错误代码：%d";
constexpr int SearchSendFailedCode = 1;
constexpr const char* SSearchSilent = "第%d次检索资源信息失败，服务器%d没有回应。";
constexpr const char* SSearchFound = "检索资源信息返回成功，返回%d拥有者";
constexpr const char* SSearchFailed = "检索资源信息返回失败，错误代码：%d";
constexpr const char* SConnectTimeout = "Peer(%d)连接超时。";
constexpr const char* SDataTimeout = "Peer(%d)数据请求超时。";
constexpr const char* SRelayedConnectSent = "第%d次发送连接请求Peer(%d)[中转]";
constexpr const char* SRelayedConnectFailed = "第%d次发送连接请求Peer(%d)失败[中转]，错误代码：%d";
constexpr const char* SDirectConnectSent = "第%d次发送连接请求Peer(%d)";
constexpr const char* SDirectConnectFailed = "第%d次发送连接请求Peer(%d)失败，错误代码：";
constexpr const char* SConnectOK = "Peer(%d)连接返回成功,RTT=%d,FileName=%s";
constexpr const char* SConnectNoFile = "Peer(%d)连接返回成功(文件不存在)";
constexpr const char* SConnectRefused = "Peer(%d)连接返回成功(对方拒绝)";
constexpr const char* SReceivedPastSize = "Error";

// A tick of 0 stands for "at once".
bool Due(uint32_t Tick, uint32_t Now) {
    return Tick == 0 || Platform::TickReached(Now, Tick);
}

uint32_t After(uint32_t Now, uint64_t Ms) {
    const uint32_t t = Now + static_cast<uint32_t>(Ms);
    return t == 0 ? 1 : t;
}

// Silent periods an active owner is allowed, by the number of active owners.
int32_t SilentAllowance(size_t ActiveOwners) {
    switch (ActiveOwners) {
    case 0:
        return 0;
    case 1:
        return 8;
    case 2:
        return 6;
    case 3:
    case 4:
        return 4;
    default:
        return 2;
    }
}

bool IsDirectKind(uint8_t Kind) {
    return Kind <= DownLastDirectKind || Kind == OwnerKindServer;
}

// Present, or arrived and waiting for its write: nothing to ask for.
bool Arrived(uint8_t Cell) {
    return Cell >= DownBlockStaged;
}

// The first index from J on whose block has not arrived (N when none),
// passing runs of arrived blocks eight at a time.
int32_t SkipPresent(const uint8_t* Map, int32_t J, int32_t N) {
    static_assert(DownBlockStaged == 0xFE && DownBlockPresent == 0xFF);
    constexpr uint64_t highBits = 0xFEFEFEFEFEFEFEFEull;
    while (J + 8 <= N) {
        uint64_t word;
        std::memcpy(&word, Map + J, sizeof word);
        if ((word & highBits) != highBits) break;
        J += 8;
    }
    while (J < N && Arrived(Map[J]))
        ++J;
    return J;
}

double RetryDraw() {
    static thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// The connect messages carry sizes up to PeerMaxFileSize; a size they cannot
// hold is sent as unknown rather than cut.
uint32_t SizeForWire(int64_t Size) {
    return Size > 0 && Size <= PeerMaxFileSize ? static_cast<uint32_t>(Size) : 0;
}

} // namespace

uint32_t DownRefusedRetryDelay(int32_t Refusals, double Draw) {
    uint64_t full = DownRefusedRetryMs;
    for (int32_t i = 1; i < Refusals && full < DownRefusedRetryMaxMs; ++i)
        full *= 2;
    full = std::min<uint64_t>(full, DownRefusedRetryMaxMs);
    const double draw = std::clamp(Draw, 0.0, 1.0);
    return static_cast<uint32_t>(
        std::min<uint64_t>(full / 2 + static_cast<uint64_t>(draw * double(full / 2)), full));
}

void TDownFile::SetPeerLink(IDownPeerLink* Link) {
    TQXLock g(FLock);
    FLink = Link;
}

std::vector<TOwnerEntry> TDownFile::Candidates() const {
    TQXLock g(FLock);
    return {FCandidates.begin(), FCandidates.end()};
}

std::vector<TDownSource> TDownFile::ConnectingSources() const {
    TQXLock g(FLock);
    std::vector<TDownSource> out;
    for (const auto& s : FConnecting)
        out.push_back(*s);
    return out;
}

std::vector<TDownSource> TDownFile::ActiveSources() const {
    TQXLock g(FLock);
    std::vector<TDownSource> out;
    for (const auto& s : FActive)
        out.push_back(*s);
    return out;
}

std::vector<TWaitingOwner> TDownFile::WaitingOwners() const {
    TQXLock g(FLock);
    return {FWaiting.begin(), FWaiting.end()};
}

int32_t TDownFile::SearchAnswerTime() const {
    TQXLock g(FLock);
    return FAnswerTime;
}

bool TDownFile::ServerActive() const {
    TQXLock g(FLock);
    return FServerActive;
}

TDownSource* TDownFile::FindConnecting(int32_t UserID) {
    for (auto& s : FConnecting)
        if (s->UserID == UserID) return s.get();
    return nullptr;
}

bool TDownFile::Knows(int32_t UserID) const {
    const auto same = [UserID](const std::unique_ptr<TDownSource>& s) { return s->UserID == UserID; };
    return std::any_of(FConnecting.begin(), FConnecting.end(), same) ||
           std::any_of(FActive.begin(), FActive.end(), same);
}

void TDownFile::AddWaiting(const TDownSource& Source, uint32_t Now) {
    const auto same = [&](const TWaitingOwner& w) { return w.Owner.UserID == Source.UserID; };
    if (FWaiting.size() >= DownMaxWaitingOwners || std::any_of(FWaiting.begin(), FWaiting.end(), same))
        return;
    TWaitingOwner w;
    w.Owner = {Source.UserID, Source.IP, Source.Port, Source.Kind};
    w.Refusals = std::min(Source.Refusals, INT32_MAX - 1) + 1;
    w.RetryTick = After(Now, DownRefusedRetryDelay(w.Refusals, RetryDraw()));
    FWaiting.push_back(w);
}

void TDownFile::WakeWaiting(uint32_t Now) {
    for (size_t i = 0; i < FWaiting.size();) {
        const TWaitingOwner w = FWaiting[i];
        if (!Due(w.RetryTick, Now)) {
            ++i;
            continue;
        }
        FWaiting.erase(FWaiting.begin() + static_cast<std::ptrdiff_t>(i));
        // An owner a search answer brought back meanwhile is asked already.
        if (Knows(w.Owner.UserID)) continue;
        auto s = std::make_unique<TDownSource>();
        s->UserID = w.Owner.UserID;
        s->IP = w.Owner.IP;
        s->Port = w.Owner.Port;
        s->Kind = w.Owner.Kind;
        s->FileName = FFileName;
        s->State = IsDirectKind(w.Owner.Kind) ? DownSourceDirectPending : DownSourceRelayPending;
        s->Refusals = w.Refusals;
        FConnecting.push_front(std::move(s));
    }
}

void TDownFile::RemoveSource(TSourceList& List, TDownSource& Source) {
    auto it = std::find_if(List.begin(), List.end(), [&](const auto& s) { return s.get() == &Source; });
    if (it == List.end()) return;
    std::unique_ptr<TDownSource> victim = std::move(*it);
    List.erase(it);
    DropSource(*victim);
}

void TDownFile::PeerSteps() {
    const uint32_t now = Platform::GetTickCount();
    ConnectionSteps(now);
    SourceManagement(now);
}

void TDownFile::ConnectionSteps(uint32_t Now) {
    for (size_t i = FConnecting.size(); i-- > 0;) {
        TDownSource& s = *FConnecting[i];
        if (!Due(s.NextAction, Now) || ConnectingStep(s, Now)) continue;
        AddConnectLog(Format(SConnectTimeout, s.UserID));
        FailedConnects.fetch_add(1);
        std::unique_ptr<TDownSource> victim = std::move(FConnecting[i]);
        FConnecting.erase(FConnecting.begin() + static_cast<std::ptrdiff_t>(i));
        DropSource(*victim);
    }
    for (size_t i = FActive.size(); i-- > 0;) {
        TDownSource& s = *FActive[i];
        if (!Due(s.NextAction, Now) || ActiveStep(s, Now)) continue;
        AddConnectLog(Format(SDataTimeout, s.UserID));
        std::unique_ptr<TDownSource> victim = std::move(FActive[i]);
        FActive.erase(FActive.begin() + static_cast<std::ptrdiff_t>(i));
        DropSource(*victim);
    }
}

bool TDownFile::ConnectingStep(TDownSource& Source, uint32_t Now) {
    switch (Source.State) {
    case DownSourceRelayPending: {
        if (++Source.Tries > DownRelayedTries) return false;
        Source.ConnectTick = Now;
        const TOwnerEntry owner{Source.UserID, Source.IP, Source.Port, Source.Kind};
        const bool sent = Link().SendRelayedConnect(owner, FFileHash, SizeForWire(FFileSize), this);
        Source.NextAction = After(Now, DownConnectRetryMs);
        AddConnectLog(sent ? Format(SRelayedConnectSent, Source.Tries, Source.UserID)
                           : Format(SRelayedConnectFailed, Source.Tries, Source.UserID, int(sent)));
        return true;
    }
    case DownSourceDirectPending: {
        if (++Source.Tries > DownDirectTries) return false;
        Source.ConnectTick = Now;
        const bool sent =
            Link().SendDirectConnect(Source.IP, Source.Port, FFileHash, SizeForWire(FFileSize), Source.Tries);
        Source.NextAction = After(Now, DownConnectRetryMs);
        AddConnectLog(sent ? Format(SDirectConnectSent, Source.Tries, Source.UserID)
                           : Format(SDirectConnectFailed, Source.Tries, Source.UserID));
        return true;
    }
    case DownSourceDropping:
        return false;
    default: // connected: it waits for its promotion
        return true;
    }
}

bool TDownFile::ActiveStep(TDownSource& Source, uint32_t Now) {
    // An owner that allowed the download but sent nothing for its first
    // request had no slot left by the time the request came (its slots
    // filled meanwhile): it is busy, and waits as one that refused.
    if (Source.Asked && Source.BytesReceived == 0 &&
        Platform::TickElapsed(Source.FirstAskTick, Now) >= FManager.SilentPeriodMs()) {
        AddWaiting(Source, Now);
        return false;
    }
    // No data since the last action.
    ++Source.Tries;
    if (Source.Tries > SilentAllowance(FActive.size())) return false;
    Source.NextAction = After(Now, uint64_t(Source.Tries) * FManager.SilentPeriodMs());
    SendRequest(Source, Source.BufferA(), Now);
    return true;
}

void TDownFile::StartSearch(uint32_t Now) {
    if (FSearchPending.exchange(true)) return;
    FSearchesSent.fetch_add(1);
    const int32_t unanswered = FUnanswered.fetch_add(1) + 1;
    FSearchTick = Now;
    uint32_t ip = 0;
    uint16_t port = 0;
    const bool sent = Link().SendSearch(FFileHash, unanswered, ip, port);
    if (ip != 0) {
        const auto to = std::make_pair(ip, port);
        if (std::find(FSearchAddresses.begin(), FSearchAddresses.end(), to) == FSearchAddresses.end()) {
            if (FSearchAddresses.size() >= DownMaxSearchAddresses) FSearchAddresses.erase(FSearchAddresses.begin());
            FSearchAddresses.push_back(to);
        }
    }
    const int index = static_cast<int>(DigestByteSum(FFileHash) % DownSearchIndexModulo);
    AddInfoLog(sent ? Format(SSearchSent, unanswered, index)
                    : Format(SSearchSendFailed, unanswered, SearchSendFailedCode));
}

bool TDownFile::Exhausted() const {
    if (!FCandidates.empty() || !FConnecting.empty() || !FActive.empty() || FSearchPending.load())
        return false;
    // Busy owners are waited for, unless the file can go on by HTTP.
    if (!FWaiting.empty() && FUrl.empty()) return false;
    const int32_t sent = FSearchesSent.load();
    const bool mayGoOn = sent < FManager.MaxSeaFileCount() && FUnanswered.load() <= DownMaxUnanswered &&
                         (sent == 0 || FManyOwners);
    return !mayGoOn;
}

void TDownFile::SourceManagement(uint32_t Now) {
    const int32_t maxSources = FManager.MaxSourceCount();
    // 1. The search timeout.
    if (FSearchPending.load() && Platform::TickElapsed(FSearchTick, Now) > DownSearchTimeoutMs) {
        FSearchPending.store(false);
        const int32_t unanswered = FUnanswered.load();
        const int index = FMethod == DownMethodHttp
                              ? DownHttpSearchIndex
                              : static_cast<int>(DigestByteSum(FFileHash) % DownSearchIndexModulo);
        AddInfoLog(Format(SSearchSilent, unanswered, index));
        if (unanswered > DownMaxUnanswered) {
            FNextSearch = After(Now, DownSilentServersPauseMs);
            if (FCandidates.empty() && FConnecting.empty() && FActive.empty() && FWaiting.empty())
                FState.store(DownStatusWaiting);
        } else {
            StartSearch(Now);
        }
    }
    // 2. The search rhythm.
    if (Due(FNextSearch, Now)) {
        FNextSearch = After(Now, uint64_t(FSearchesSent.load()) * DownSearchStepMs + DownSearchStepMs);
        if (static_cast<int32_t>(FActive.size()) < maxSources && FCandidates.empty()) StartSearch(Now);
    }
    // 3. Promotion, the smallest round-trip time first (the list is sorted largest first).
    const uint8_t state = FState.load();
    if ((state == DownStatusConnecting || state == DownStatusDownloading) &&
        static_cast<int32_t>(FActive.size()) < maxSources) {
        int32_t need = maxSources - static_cast<int32_t>(FActive.size());
        int32_t stillConnecting = 0;
        for (size_t i = FConnecting.size(); i-- > 0;) {
            if (FConnecting[i]->State != DownSourceConnected) {
                ++stillConnecting;
                continue;
            }
            std::unique_ptr<TDownSource> s = std::move(FConnecting[i]);
            FConnecting.erase(FConnecting.begin() + static_cast<std::ptrdiff_t>(i));
            s->State = DownSourceActive;
            s->AdjustTick = Now;
            s->AdjustBytes = s->BytesReceived;
            s->NextAction = 0;
            s->Tries = 0;
            if (s->Kind == OwnerKindServer)
                FActive.push_front(std::move(s));
            else
                FActive.push_back(std::move(s));
            if (--need == 0) return;
        }
        // Refused owners whose pause is over are asked again.
        const size_t before = FConnecting.size();
        WakeWaiting(Now);
        stillConnecting += static_cast<int32_t>(FConnecting.size() - before);
        // 4. Feeding, from the end of the candidates.
        if (stillConnecting < need * DownConnectingPerNeed && !FCandidates.empty()) {
            int32_t added = 0;
            while (added < need * DownFeedPerNeed && !FCandidates.empty()) {
                const TOwnerEntry c = FCandidates.back();
                FCandidates.pop_back();
                // A busy owner that a search answer listed again keeps its pause.
                if (Knows(c.UserID) ||
                    std::any_of(FWaiting.begin(), FWaiting.end(),
                                [&](const TWaitingOwner& w) { return w.Owner.UserID == c.UserID; }))
                    continue;
                auto s = std::make_unique<TDownSource>();
                s->UserID = c.UserID;
                s->IP = c.IP;
                s->Port = c.Port;
                s->Kind = c.Kind;
                s->FileName = FFileName;
                s->State = IsDirectKind(c.Kind) ? DownSourceDirectPending : DownSourceRelayPending;
                FConnecting.push_front(std::move(s));
                ++added;
            }
        }
    }
    // 5. Exhaustion.
    if (!Exhausted()) return;
    if (FUrl.empty()) {
        const int32_t sent = FSearchesSent.load();
        FErrorCode.store(sent >= FManager.MaxSeaFileCount()       ? DownErrorSearchesUsedUp
                         : FUnanswered.load() > DownMaxUnanswered ? DownErrorServersSilent
                                                                  : DownErrorNoOwner);
        FTask.SetHeld(true);
    } else {
        SwitchToHttp();
    }
}

void TDownFile::HandleSearchAnswer(uint32_t FromIP, uint16_t FromPort, uint32_t ReceiveTick,
                                   const TSearchAnswer& Answer) {
    if (Answer.Digest != FFileHash) return;
    TQXLock g(FLock);
    // Only an answer to the pending search counts, from a server one of the
    // searches since the last answer went to (a repeated search may have
    // taken another route).
    if (!FSearchPending.load() ||
        std::find(FSearchAddresses.begin(), FSearchAddresses.end(), std::make_pair(FromIP, FromPort)) ==
            FSearchAddresses.end())
        return;
    FSearchAddresses.clear();
    SearchAnswers.fetch_add(1);
    FUnanswered.store(0);
    FSearchPending.store(false);
    const int64_t delay = std::min<int64_t>(Platform::TickElapsed(FSearchTick, ReceiveTick), INT32_MAX);
    FAnswerTime = static_cast<int32_t>(FAnswerTime < 0 ? delay : (delay + 7 * int64_t(FAnswerTime)) / 8);
    const uint8_t state = FState.load();
    if (state != DownStatusConnecting && state != DownStatusDownloading) return;
    const bool found = Answer.Status == SearchStatusFound;
    const int32_t count = found ? static_cast<int32_t>(Answer.Owners.size()) : 0;
    if (found) {
        for (const TOwnerEntry& owner : Answer.Owners) {
            // Each answer adds up to 256 owners: the list stays bounded, and
            // an owner already waiting is not listed twice.
            if (FCandidates.size() >= DownMaxCandidates) break;
            if (std::any_of(FCandidates.begin(), FCandidates.end(),
                            [&](const TOwnerEntry& c) { return c.UserID == owner.UserID; }))
                continue;
            if (owner.Kind <= DownLastDirectKind)
                FCandidates.push_front(owner);
            else
                FCandidates.push_back(owner);
        }
        OwnersReported.fetch_add(count);
    }
    FManyOwners = count >= DownManyOwners;
    if (FSearchesSent.load() >= FManager.MaxSeaFileCount() || count < DownManyOwners)
        FNextSearch = After(Platform::GetTickCount(), DownSearchRestMs);
    AddInfoLog(found ? Format(SSearchFound, count) : Format(SSearchFailed, int(Answer.Status)));
}

void TDownFile::HandleConnectAnswer(uint32_t FromIP, uint16_t FromPort, uint32_t ReceiveTick,
                                    const TConnectAnswer& Answer) {
    if (Answer.Digest != FFileHash) return;
    TQXLock g(FLock);
    const uint8_t state = FState.load();
    if (FComplete || state == DownStatusQueued || state >= DownStatusVerifying) return;
    TDownSource* source = FindConnecting(Answer.OwnerID);
    if (!source) return;
    // A direct connect is answered from the address it went to. A relayed one
    // still pending may be answered from the owner's outside address, which
    // the owner then keeps.
    const bool sameAddress = FromIP == source->IP && FromPort == source->Port;
    if (!sameAddress && source->State != DownSourceRelayPending) return;
    switch (Answer.Status) {
    case ConnectStatusOK: {
        source->Rtt = static_cast<int32_t>(
            std::min<int64_t>(Platform::TickElapsed(source->ConnectTick, ReceiveTick), INT32_MAX));
        if (source->Kind > DownLastDirectKind) {
            source->IP = FromIP;
            source->Port = FromPort;
        }
        std::stable_sort(FConnecting.begin(), FConnecting.end(),
                         [](const auto& a, const auto& b) { return a->Rtt > b->Rtt; });
        // The data file is sized at the next step; one that cannot be is reported there.
        if (FFileSize == 0 && Answer.Size > 0) LearnFileSize(Answer.Size);
        if (FFileSize != Answer.Size || Answer.Size == 0) {
            source->State = DownSourceDropping;
        } else {
            source->NextAction = 0;
            source->Tries = 0;
            source->State = DownSourceConnected;
            source->Nonce = Answer.Nonce;
            // An owner of this client's kind is asked for longer requests.
            if (FManager.LargeRequests() && Answer.MaxBlocks > MaxRequestBlocks) {
                source->MaxBlocks = std::min<int32_t>(Answer.MaxBlocks, DownRequestSlots);
                source->WindowStep = DownLargeWindowStep;
            }
            SuccessfulConnects.fetch_add(1);
            if (!Answer.FileName.empty()) source->FileName = Platform::GbkToUtf8(Answer.FileName);
            AddConnectLog(Format(SConnectOK, source->UserID, source->Rtt, source->FileName.c_str()));
        }
        break;
    }
    case ConnectStatusNoFile:
        AddConnectLog(Format(SConnectNoFile, source->UserID));
        AnswersWithoutFile.fetch_add(1);
        RemoveSource(FConnecting, *source);
        break;
    case ConnectStatusNoSlot:
        AddConnectLog(Format(SConnectRefused, source->UserID));
        Refusals.fetch_add(1);
        AddWaiting(*source, Platform::GetTickCount());
        RemoveSource(FConnecting, *source);
        break;
    default:
        break;
    }
    if (FState.load() == DownStatusStopped) DropAllOwners();
}

void TDownFile::HandleBlockData(uint32_t FromIP, uint16_t FromPort, const TBlockData& Data) {
    if (Data.Digest != FFileHash) return;
    TQXLock g(FLock);
    TDownSource* source = nullptr;
    for (auto& s : FActive) {
        if (s->UserID == Data.OwnerID && s->IP == FromIP && s->Port == FromPort) {
            source = s.get();
            break;
        }
    }
    if (!source) return;
    const int32_t blocks = static_cast<int32_t>(FBlockMap.size());
    uint32_t now = 0;
    for (const TBlockPiece& piece : Data.Blocks) {
        const uint8_t state = FState.load();
        if (!FDataStream || FComplete || (state != DownStatusConnecting && state != DownStatusDownloading))
            return;
        if (piece.Index < 0 || piece.Length < 1 || piece.Length > DownBlockSize || !piece.Data) continue;
        if (piece.Index >= blocks) {
            ReportBlockPastEnd(piece.Index, piece.Length);
            continue;
        }
        // The block must stand in one of the owner's requests; a slot still
        // waiting for it is preferred to one already answered.
        TDownRequestBuffer* buffer = nullptr;
        TDownRequestBuffer::TSlot* slot = nullptr;
        for (uint8_t wanted : {DownSlotRequested, DownSlotAnswered}) {
            for (TDownRequestBuffer* b : {&source->BufferA(), &source->BufferB()}) {
                slot = b->Find(piece.Index, wanted);
                if (slot) {
                    buffer = b;
                    break;
                }
            }
            if (slot) break;
        }
        if (!slot) continue;

        int32_t written = 0;
        if (now == 0) now = Platform::GetTickCount();
        const TStoreResult result = StageBlock(piece.Index, piece.Data, piece.Length, written);
        source->NextAction = After(now, FManager.SilentPeriodMs());
        source->Tries = 0;
        source->State = DownSourceActive;
        // A block that could not be written stays requested and is asked for again.
        if (result == TStoreResult::Failed) continue;
        if (result == TStoreResult::Written) {
            source->BytesReceived += written;
            const bool server = source->Kind == OwnerKindServer;
            FManager.AddReceivedBytes(written, server);
            if (server) FServerActive = true;
        }
        slot->State = DownSlotAnswered;
        // The next request leaves with the first block of the current one.
        if (++buffer->Answers != 1) continue;
        if (buffer == &source->BufferA()) {
            SendRequest(*source, source->BufferB(), now);
        } else {
            SendRequest(*source, source->BufferA(), now);
            source->A ^= 1;
        }
    }
}

TDownFile::TStoreResult TDownFile::StageBlock(int32_t Index, const void* Data, int32_t Length,
                                              int32_t& Staged) {
    Staged = 0;
    BlocksArrived.fetch_add(1);
    FState.store(DownStatusDownloading);
    uint8_t& cell = FBlockMap[static_cast<size_t>(Index)];
    if (cell == DownBlockPresent || cell == DownBlockStaged) {
        BlocksArrivedAgain.fetch_add(1);
        return TStoreResult::Again;
    }
    const int64_t offset = int64_t(Index) * DownBlockSize;
    const int32_t length =
        static_cast<int32_t>(std::min<int64_t>(std::min(Length, DownBlockSize), FFileSize - offset));
    if (length <= 0) return TStoreResult::Failed;
    const int32_t first = Index - Index % DownStageBlocks;
    TStretch* stretch = nullptr;
    for (auto& st : FStretches)
        if (st->First == first) {
            stretch = st.get();
            break;
        }
    const uint32_t now = Platform::GetTickCount();
    if (!stretch) {
        if (static_cast<int>(FStretches.size()) >= DownStageStretches) {
            // The stretch that waited longest goes to its write as it stands.
            auto oldest =
                std::max_element(FStretches.begin(), FStretches.end(), [&](const auto& a, const auto& b) {
                    return Platform::TickElapsed(a->LastTick, now) < Platform::TickElapsed(b->LastTick, now);
                });
            CutStretch(**oldest);
            FStretches.erase(oldest);
        }
        auto fresh = std::make_unique<TStretch>();
        fresh->First = first;
        fresh->Blocks = static_cast<int32_t>(
            std::min<int64_t>(DownStageBlocks, static_cast<int64_t>(FBlockMap.size()) - first));
        fresh->Bytes.resize(static_cast<size_t>(fresh->Blocks) * DownBlockSize);
        stretch = fresh.get();
        FStretches.push_back(std::move(fresh));
    }
    const int32_t at = Index - first;
    std::memcpy(stretch->Bytes.data() + size_t(at) * DownBlockSize, Data, static_cast<size_t>(length));
    stretch->Present.set(static_cast<size_t>(at));
    ++stretch->Held;
    stretch->LastTick = now;
    cell = DownBlockStaged;
    ++FStagedBlocks;
    Staged = length;
    if (stretch->Held == stretch->Blocks) {
        CutStretch(*stretch);
        std::erase_if(FStretches, [&](const auto& st) { return st.get() == stretch; });
    } else if (FPresentBlocks + FStagedBlocks == static_cast<int32_t>(FBlockMap.size())) {
        // Every block has arrived: nothing waits any longer for a neighbour.
        for (auto& st : FStretches)
            CutStretch(*st);
        FStretches.clear();
    }
    return TStoreResult::Written;
}

void TDownFile::CutStretch(TStretch& Stretch) {
    if (Stretch.Held == Stretch.Blocks) {
        // Whole: one run, and its buffer goes with it.
        TDownWriteRun run;
        run.First = Stretch.First;
        run.Count = Stretch.Blocks;
        const int64_t end =
            std::min<int64_t>(int64_t(Stretch.First + Stretch.Blocks) * DownBlockSize, FFileSize);
        Stretch.Bytes.resize(static_cast<size_t>(end - int64_t(Stretch.First) * DownBlockSize));
        run.Bytes = std::move(Stretch.Bytes);
        FReadyRuns.push_back(std::move(run));
    } else {
        for (int32_t i = 0; i < Stretch.Blocks;) {
            if (!Stretch.Present.test(static_cast<size_t>(i))) {
                ++i;
                continue;
            }
            int32_t j = i;
            while (j < Stretch.Blocks && Stretch.Present.test(static_cast<size_t>(j)))
                ++j;
            TDownWriteRun run;
            run.First = Stretch.First + i;
            run.Count = j - i;
            const int64_t from = int64_t(run.First) * DownBlockSize;
            const int64_t end = std::min<int64_t>(int64_t(Stretch.First + j) * DownBlockSize, FFileSize);
            const auto* src = Stretch.Bytes.data() + size_t(i) * DownBlockSize;
            run.Bytes.assign(src, src + (end - from));
            FReadyRuns.push_back(std::move(run));
            i = j;
        }
    }
    Stretch.Held = 0;
    Stretch.Present.reset();
}

void TDownFile::CutIdleStretches(uint32_t Now) {
    const bool all = FPresentBlocks + FStagedBlocks == static_cast<int32_t>(FBlockMap.size());
    std::erase_if(FStretches, [&](const std::unique_ptr<TStretch>& st) {
        if (!all && Platform::TickElapsed(st->LastTick, Now) < DownStageIdleMs) return false;
        CutStretch(*st);
        return true;
    });
}

void TDownFile::DiscardStaged() {
    const auto missing = [&](int32_t First, int32_t Count) {
        for (int32_t i = First; i < First + Count; ++i) {
            uint8_t& cell = FBlockMap[static_cast<size_t>(i)];
            if (cell != DownBlockStaged) continue;
            cell = 0;
            --FStagedBlocks;
        }
    };
    for (const auto& st : FStretches)
        for (int32_t i = 0; i < st->Blocks; ++i)
            if (st->Present.test(static_cast<size_t>(i))) missing(st->First + i, 1);
    for (const TDownWriteRun& run : FReadyRuns)
        missing(run.First, run.Count);
    FStretches.clear();
    FReadyRuns.clear();
}

TDownWriteBatch TDownFile::TakeWrites(bool All) {
    TQXLock g(FLock);
    TDownWriteBatch batch;
    if (All) {
        for (auto& st : FStretches)
            CutStretch(*st);
        FStretches.clear();
    }
    if (FReadyRuns.empty()) return batch;
    batch.Digest = FFileHash;
    batch.Disk = FDisk;
    batch.Fd = FDataFd;
    batch.Generation = FGeneration;
    batch.Runs.swap(FReadyRuns);
    return batch;
}

void TDownFile::PerformWrites(TDownWriteBatch& Batch) {
    if (!Batch.Fd || !Batch.Disk) return;
    // One list per thread: its room stays from batch to batch.
    thread_local std::vector<TDownRange> written;
    written.clear();
    for (TDownWriteRun& run : Batch.Runs) {
        const int64_t offset = int64_t(run.First) * DownBlockSize;
        const auto length = static_cast<int64_t>(run.Bytes.size());
        run.Written = WriteAt(Batch.Fd->Fd, run.Bytes.data(), length, offset) == length;
        if (run.Written) written.push_back({offset, length});
    }
    if (!written.empty()) Batch.Disk->NoteWritten(Batch.Generation, Batch.Fd, written);
}

void TDownFile::FinishWrites(const TDownWriteBatch& Batch) {
    TQXLock g(FLock);
    // Another file object, or a block map built anew since: none of its blocks is ours.
    if (Batch.Disk != FDisk || Batch.Generation != FGeneration) return;
    // A write that went to a data file closed since counts as not made.
    const bool sameFile = Batch.Fd && Batch.Fd == FDataFd;
    bool failed = false;
    for (const TDownWriteRun& run : Batch.Runs) {
        for (int32_t i = run.First; i < run.First + run.Count; ++i) {
            uint8_t& cell = FBlockMap[static_cast<size_t>(i)];
            if (cell != DownBlockStaged) continue;
            --FStagedBlocks;
            if (run.Written && sameFile) {
                MarkPresent(i, BlockLength(FFileSize, i));
            } else {
                cell = 0;
                failed = failed || sameFile;
            }
        }
    }
    UpdatePrefix();
    if (failed) {
        // The data file failed: it is opened again and the blocks asked for again.
        OpenDataFile();
    }
}

void TDownFile::WriteStagedBlocks() {
    TQXLock g(FLock);
    TDownWriteBatch batch = TakeWrites(true);
    if (batch.Empty()) return;
    PerformWrites(batch);
    FinishWrites(batch);
}

int32_t TDownFile::StagedBlocks() const {
    TQXLock g(FLock);
    return FStagedBlocks;
}

void TDownFile::MarkPresent(int32_t Index, int64_t Length) {
    FBlockMap[static_cast<size_t>(Index)] = DownBlockPresent;
    ++FPresentBlocks;
    FHighestPresent = std::max(FHighestPresent, Index);
    if (FRecvSize.fetch_add(Length) + Length > FFileSize) WriteLog(SReceivedPastSize);
}

void TDownFile::UpdatePrefix() {
    const int32_t blocks = static_cast<int32_t>(FBlockMap.size());
    while (FPrefixEnd + 1 < blocks && FBlockMap[static_cast<size_t>(FPrefixEnd + 1)] == DownBlockPresent)
        ++FPrefixEnd;
    if (blocks > 0 && FPresentBlocks == blocks) FComplete = true;
}

TDownFile::TStoreResult TDownFile::StoreBlock(int32_t Index, const void* Data, int32_t Length,
                                              int32_t& Written) {
    Written = 0;
    BlocksArrived.fetch_add(1);
    FState.store(DownStatusDownloading);
    uint8_t& cell = FBlockMap[static_cast<size_t>(Index)];
    if (cell == DownBlockPresent || cell == DownBlockStaged) {
        BlocksArrivedAgain.fetch_add(1);
        return TStoreResult::Again;
    }
    const int64_t offset = int64_t(Index) * DownBlockSize;
    // A block is at most one block long, and the last one ends with the file.
    const int32_t length =
        static_cast<int32_t>(std::min<int64_t>(std::min(Length, DownBlockSize), FFileSize - offset));
    int64_t done = 0;
    try {
        if (FDataHandle) {
            done = WriteAt(FDataHandle->Handle(), Data, length, offset);
        } else if (FDataStream->Seek(offset, Platform::soBeginning) == offset) {
            done = FDataStream->Write(Data, length);
        }
    } catch (const std::exception& e) {
        ReportException(e);
        done = 0;
    }
    if (done != length) {
        // The data file failed: it is opened again and the block asked for again.
        cell = 0;
        OpenDataFile();
        return TStoreResult::Failed;
    }
    FDisk->NoteWritten(FGeneration, FDataFd, {{offset, length}});
    MarkPresent(Index, length);
    UpdatePrefix();
    Written = length;
    return TStoreResult::Written;
}

void TDownFile::ReportBlockPastEnd(int32_t Index, int32_t Length) {
    const std::string text = Format(SBlockPastEnd, static_cast<long long>(int64_t(Index) * DownBlockSize),
                                    Length, static_cast<long long>(FFileSize));
    try {
        throw Platform::Exception(text);
    } catch (const std::exception& e) {
        ReportException(e);
    }
    WriteLog(text);
}

TDownRequestBuffer::TSlot* TDownRequestBuffer::Find(int32_t Index, uint8_t State) {
    // Owners answer a request in its order: the slot after the last one
    // answered is nearly always the one.
    for (int32_t k = 0; k < Used; ++k) {
        const int32_t at = (Next + k) % Used;
        TSlot& slot = Slots[at];
        if (slot.State != State || slot.Index != Index) continue;
        Next = at + 1;
        return &slot;
    }
    return nullptr;
}

void TDownFile::SendRequest(TDownSource& Source, TDownRequestBuffer& Buffer, uint32_t Now) {
    ++Source.RequestsSent;
    if (FBlockBudget <= 0) return;
    AdjustWindow(Source, Now);
    if (Source.Window <= 0) return;
    const int32_t wanted = std::clamp(Source.RequestBlocks(), 1, DownRequestSlots);
    int32_t indices[DownRequestSlots];
    int count = 0;
    // Blocks asked for before and still missing stay, each one a repeat.
    for (int k = 0; k < Buffer.Used; ++k) {
        const auto& slot = Buffer.Slots[k];
        if (slot.State != DownSlotRequested || slot.Index < 0 ||
            slot.Index >= static_cast<int32_t>(FBlockMap.size()) ||
            Arrived(FBlockMap[static_cast<size_t>(slot.Index)]))
            continue;
        indices[count++] = slot.Index;
        ++Source.RepeatsSinceAdjust;
    }
    const int64_t e = std::min<int64_t>(FBlockBudget, wanted - count);
    if (e > 0) {
        const int chosen = ChooseBlocks(static_cast<int>(e), indices + count);
        count += chosen;
        FBlockBudget -= chosen;
    }
    for (int i = 0; i < std::max(count, Buffer.Used); ++i) {
        Buffer.Slots[i].Index = i < count ? indices[i] : 0;
        Buffer.Slots[i].State = i < count ? DownSlotRequested : DownSlotFree;
    }
    Buffer.Used = count;
    Buffer.Next = 0;
    Buffer.Answers = 0;
    if (count > 0 &&
        Link().SendBlockRequest(Source.IP, Source.Port, FFileHash, indices, count, Source.Tries, Source.Nonce)) {
        Source.RequestsSinceAdjust += count;
        BlocksRequested.fetch_add(count);
        if (!Source.Asked) {
            Source.Asked = true;
            Source.FirstAskTick = Now;
        }
    }
}

void TDownFile::AdjustWindow(TDownSource& Source, uint32_t Now) {
    const uint32_t elapsed = Platform::TickElapsed(Source.AdjustTick, Now);
    if (elapsed < DownWindowIntervalMs) return;
    Source.Speed = (Source.BytesReceived - Source.AdjustBytes) / (elapsed / 1000);
    if (Source.RequestsSinceAdjust > 0) {
        const int64_t p = int64_t(Source.RepeatsSinceAdjust) * 100 / Source.RequestsSinceAdjust;
        Source.RepeatsSinceAdjust = 0;
        Source.RequestsSinceAdjust = 0;
        if (p == 0)
            Source.Window += 4;
        else if (p < 4)
            Source.Window += 2;
        else if (p > 12)
            Source.Window -= 2;
        const int32_t k = Link().RunningNormalTasks();
        if (k > 1) {
            if (p > 4) Source.Window -= 2;
            Source.Window /= k;
        }
    }
    Source.Window = std::clamp(Source.Window, DownMinWindow, DownMaxWindow);
    if (Source.Kind == OwnerKindServer) Source.Window = DownMaxWindow;
    Source.AdjustTick = Now;
    Source.AdjustBytes = Source.BytesReceived;
}

int TDownFile::ChooseBlocks(int Wanted, int32_t* Out) {
    if (FBlockMap.empty() || Wanted < 1 || FComplete) return 0;
    int n = ScanBlocks(Wanted, false, Out);
    if (n < Wanted) n += ScanBlocks(Wanted - n, true, Out + n);
    if (n < Wanted) n += ScanBlocks(Wanted - n, false, Out + n);
    if (n < Wanted) {
        n += ScanBlocks(Wanted - n, true, Out + n);
        const int32_t blocks = static_cast<int32_t>(FBlockMap.size());
        if (blocks > 0 && blocks == FPrefixEnd + 1) {
            FComplete = true;
            FRecvSize.store(FFileSize);
        }
    }
    return n;
}

int TDownFile::ScanBlocks(int Wanted, bool Forced, int32_t* Out) {
    const int32_t blocks = static_cast<int32_t>(FBlockMap.size());
    const int32_t far = Link().UdpUsable() ? DownFarBlocksUdp : DownFarBlocksTcp;
    const uint8_t threshold =
        int64_t(FPrefixEnd) + far < FHighestPresent ? DownAgeThresholdFar : DownAgeThresholdNear;
    uint8_t* map = FBlockMap.data();
    int n = 0;
    // Every block up to the prefix end is present, so a walk from block 0
    // neither takes nor ages any of them: the walk starts after it.
    for (int32_t j = SkipPresent(map, FPrefixEnd + 1, blocks); j < blocks;
         j = SkipPresent(map, j + 1, blocks)) {
        uint8_t& v = map[j];
        if (Forced || v == 0 || v >= threshold) {
            v = DownBlockRequested;
            Out[n++] = j;
            if (n == Wanted) break;
        } else if (v < DownBlockAgeMax) {
            ++v;
        }
    }
    return n;
}

void TDownFile::DropSource(TDownSource& Source) {
    if (Source.State == DownSourceActive)
        Link().SendBlockRequest(Source.IP, Source.Port, FFileHash, nullptr, 0, 0, Source.Nonce);
    if (!FComplete) {
        // Its blocks in flight are missing again.
        for (const auto& buffer : Source.Buffers) {
            for (int k = 0; k < buffer.Used; ++k) {
                const auto& slot = buffer.Slots[k];
                if (slot.State != DownSlotRequested || slot.Index < 0 ||
                    slot.Index >= static_cast<int32_t>(FBlockMap.size()))
                    continue;
                uint8_t& cell = FBlockMap[static_cast<size_t>(slot.Index)];
                if (!Arrived(cell)) cell = 0;
            }
        }
    }
    if (Source.Kind == OwnerKindServer)
        FServerActive = std::any_of(FActive.begin(), FActive.end(), [](const auto& s) {
            return s->Kind == OwnerKindServer && s->BytesReceived > 0;
        });
}

void TDownFile::DropAllOwners() {
    TQXLock g(FLock);
    TSourceList active, connecting;
    active.swap(FActive);
    connecting.swap(FConnecting);
    for (auto& s : active)
        DropSource(*s);
    for (auto& s : connecting)
        DropSource(*s);
    FCandidates.clear();
    FWaiting.clear();
    FServerActive = false;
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

const TDownTask::TEntry* TDownTask::FirstOfDigest(const TEntry& Entry) const {
    for (const TEntry& e : FEntries) {
        if (&e == &Entry) return nullptr;
        if (e.Item.FileHash == Entry.Item.FileHash) return &e;
    }
    return nullptr;
}

bool TDownTask::MakeFile(TEntry& Entry) {
    TDownItemEx& item = Entry.Item;
    if (MD5DigestIsEmpty(item.FileHash)) {
        WriteLogFmt(SNoDigest, item.DestFileName.c_str());
        Fail(DownErrorNoDigest);
        return false;
    }
    if (WideFileExists(GetExeDir() + DownHttpOnlyFileName)) item.Method = DownMethodHttp;
    // The peer messages cannot describe a file of 4 GiB or more: it comes by HTTP.
    if (std::max(item.FileSize, item.InetSize) > PeerMaxFileSize) item.Method = DownMethodHttp;
    auto file = std::make_unique<TDownFile>(*this, item);
    // The data file is opened and the resume map beside it read and applied
    // (under "DownObject" by the scheduler after this pass; the file's first
    // step takes the result).
    if (item.Method == DownMethodP2P && file->OpenDataFile() == TDownFile::TOpenResult::Failed) {
        FOwner.Notify(fnFileCreateFail, BuildDownPathRecord(file->DestFileName()));
        SetHeld(true);
        return false;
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
                // Entries of one digest share one download: a later one waits
                // for the first and is then satisfied by its verified file
                // (two downloads of one digest would share one Temp file).
                if (const TEntry* first = FirstOfDigest(e)) {
                    if (first->Item.Finish && WideFileExists(first->Item.DestFileName)) {
                        item.DestFileName = first->Item.DestFileName;
                        item.Borrowed = item.DestFileName != OwnPathOf(item);
                        item.FileSize = first->Item.FileSize;
                        item.RecvSize = first->Item.RecvSize;
                        item.Finish = true;
                        RefreshRecord();
                    }
                    continue;
                }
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

bool TDownTask::MayStartAt(uint64_t Now) const {
    const uint64_t due = FNotBefore.load();
    return due == 0 || Now >= due;
}

void TDownTask::SetNotBefore(uint64_t Tick) {
    FNotBefore.store(Tick);
}

void TDownTask::Resume() {
    const uint8_t status = FStatus.load();
    if (status == DownStatusWaiting || status == DownStatusStopped) FStatus.store(DownStatusDownloading);
    FHeld.store(false);
    FErrorCode.store(DownErrorNone);
    // A tick of 0 means "no time set"; the next one does as well.
    FNotBefore.store(std::max<uint64_t>(Platform::GetTickCount64(), 1));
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
    FNotBefore.store(std::max<uint64_t>(Platform::GetTickCount64() + Delay, 1));
}

void TDownTask::SetHeld(bool Value) {
    if (FHeld.exchange(Value) == Value) return;
    if (!Value) return;
    FNotBefore.store(std::max<uint64_t>(Platform::GetTickCount64() + DownHoldDelayMs, 1));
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

void TDownTask::SaveProgress(std::vector<TDownFile::TResumeCopy>* Resume) {
    std::vector<TDownFile::TResumeCopy> own;
    {
        TQXLock g(FLock);
        for (TEntry& e : FEntries) {
            if (!e.File) continue;
            e.File->WriteRow();
            // With the row the map, so that a killed process resumes from it.
            TDownFile::TResumeCopy copy = e.File->CopyResume();
            if (copy.Writer) (Resume ? *Resume : own).push_back(std::move(copy));
        }
    }
    for (const auto& copy : own)
        TDownFile::WriteResumeCopy(copy);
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
