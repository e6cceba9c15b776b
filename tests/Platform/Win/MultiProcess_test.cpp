// What the layer does between processes: window handles of ended processes,
// messages and WM_COPYDATA over the message sockets, the named mutex, shared
// memory and the registry. The second processes are this test program itself,
// started with "--lodra-child <role> ..." and ended by the role's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/MessageTransport.h"
#include "Platform/Win/MessageWire.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/NamedMutex.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/SharedMemory.h"
#include "support/PeakMemory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LODRA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LODRA_TEST_ASAN 1
#endif

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(15);
constexpr const char* kChildFlag = "--lodra-child";
// The object root of the test, which its children share.
constexpr const char* kEnvObjectRoot = "LODRA_MPTEST_OBJECT_ROOT";

// Messages between the test and its children.
constexpr UINT kHello = WM_APP + 1;    // wParam: the child's window
constexpr UINT kHolding = WM_APP + 2;  // the child holds the mutex
constexpr UINT kSequence = WM_APP + 3; // wParam: a running number
constexpr UINT kGo = WM_APP + 4;
constexpr UINT kPing = WM_APP + 5;
constexpr UINT kPong = WM_APP + 6;
constexpr UINT kNotAdmitted = WM_APP + 7;
constexpr UINT kEcho = WM_APP + 8; // answered by sending kPong back to the parent

constexpr uintptr_t kCopyDataCode = 10;
const char kBlockBytes[] = "text\0with\0zeros\xff\x01";
const std::string kCopyDataBlock(kBlockBytes, sizeof kBlockBytes - 1);

// Exit codes of the children.
constexpr int kChildOk = 0;
constexpr int kChildFailed = 1;
constexpr int kChildUsage = 2;

bool Until(const std::function<bool()>& cond, std::chrono::milliseconds limit = kDeadline) {
    auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= deadline) return false;
        MsgWaitForQueue(10);
        ProcessMessages();
    }
    return true;
}

// Waits, without serving anything, until a sent message waits in the calling thread's queue.
bool WaitForPendingSend() {
    auto deadline = Clock::now() + kDeadline;
    while (!(GetQueueStatus() & QS_SENDMESSAGE)) {
        if (Clock::now() >= deadline) return false;
        MsgWaitForQueue(10);
    }
    return true;
}

HWND ParseHandle(const std::string& s) {
    return static_cast<HWND>(std::stoul(s));
}

// --- the children's side -----------------------------------------------------

// Runs the queue until cond holds, bounded.
bool ChildPumpUntil(const std::function<bool()>& cond) {
    return Until(cond, kDeadline);
}

// Stays alive (bounded) without ever looking at the queue: a hung program.
void Hang() {
    poll(nullptr, 0, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
}

int RunChild(const std::vector<std::string>& a) {
    if (a.empty()) return kChildUsage;
    const std::string& role = a[0];
    if (role == "shm-check" && a.size() == 3) {
        auto m = TSharedMemory::Open(a[1]);
        if (!m || m->Size() < 64) return kChildFailed;
        auto* p = static_cast<char*>(m->Memory());
        if (std::string(p, a[2].size()) != a[2]) return kChildFailed;
        std::memcpy(p + 32, "child was here", 14);
        return kChildOk;
    }
    if (role == "registry-writer" && a.size() == 4) {
        SetRegistryFileForTesting(a[1]);
        TRegistry reg;
        if (!reg.OpenKey("\\Software\\LodraTest", true)) return kChildFailed;
        for (int i = 0; i < std::stoi(a[3]); ++i)
            reg.WriteInteger(a[2] + std::to_string(i), i);
        return kChildOk;
    }
    if (role == "mutex-try" && a.size() == 3) {
        TNamedMutex m(a[1]);
        TWaitResult want = a[2] == "timeout" ? TWaitResult::wrTimeout : TWaitResult::wrSignaled;
        return m.WaitFor(100) == want ? kChildOk : kChildFailed;
    }

    // The roles below talk to the parent's window: table name, parent window, ...
    if (a.size() < 3) return kChildUsage;
    SetWindowTableNameForTesting(a[1]);
    HWND parent = ParseHandle(a[2]);

    if (role == "window-then-exit") {
        HWND h = AllocateHWnd(nullptr);
        return PostMessage(parent, kHello, h, 0) ? kChildOk : kChildFailed;
    }
    if (role == "poster" && a.size() == 4) {
        for (int i = 0; i < std::stoi(a[3]); ++i)
            if (!PostMessage(parent, kSequence, static_cast<WPARAM>(i), 0)) return kChildFailed;
        return kChildOk;
    }
    if (role == "copydata" && a.size() == 5) {
        // a[3]: the sender window to name ("own" or a handle); a[4]: "delivered" or "refused".
        HWND own = AllocateHWnd(nullptr);
        WPARAM named = a[3] == "own" ? own : ParseHandle(a[3]);
        COPYDATASTRUCT cds{kCopyDataCode, static_cast<uint32_t>(kCopyDataBlock.size()),
                           kCopyDataBlock.data()};
        LRESULT r = 0;
        bool ok = SendMessageTimeout(parent, WM_COPYDATA, named, reinterpret_cast<LPARAM>(&cds), 10000, &r);
        bool expected = a[4] == "delivered" ? ok && r == static_cast<LRESULT>(kCopyDataBlock.size()) : !ok;
        return expected ? kChildOk : kChildFailed;
    }
    if (role == "responder") {
        // Answers kPing with wParam + 1 and kEcho with the parent's answer to
        // kPong + 1, until closed; admits only these two.
        HWND h = RegisterWindowProc([parent](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == kPing) return static_cast<LRESULT>(w + 1);
            if (m == kEcho) return SendMessage(parent, kPong, w, 0) + 1;
            return DefWindowProc(hw, m, w, l);
        });
        AllowWindowMessage(h, kPing);
        AllowWindowMessage(h, kEcho);
        if (!PostMessage(parent, kHello, h, 0)) return kChildFailed;
        ChildPumpUntil([h] { return !IsWindow(h); });
        return kChildOk;
    }
    if (role == "hung") {
        HWND h = AllocateHWnd(nullptr);
        AllowWindowMessage(h, kPing);
        if (!PostMessage(parent, kHello, h, 0)) return kChildFailed;
        Hang();
        return kChildOk;
    }
    if (role == "mutual-send") {
        std::atomic<bool> go{false}, pinged{false};
        HWND h = RegisterWindowProc([&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
            if (m == kGo) go = true;
            if (m != kPing) return 0;
            pinged = true;
            return static_cast<LRESULT>(w + 1);
        });
        AllowWindowMessage(h, kGo);
        AllowWindowMessage(h, kPing);
        if (!PostMessage(parent, kHello, h, 0)) return kChildFailed;
        if (!ChildPumpUntil([&] { return go.load(); })) return kChildFailed;
        LRESULT r = 0;
        bool ok = SendMessageTimeout(parent, kPong, 21, 0, 10000, &r);
        // The parent's send may reach us just after our answer came: it is
        // served then, while we would otherwise have ended.
        return ok && r == 42 && ChildPumpUntil([&] { return pinged.load(); }) ? kChildOk : kChildFailed;
    }
    if (role == "mutex-hold" && a.size() == 4) {
        TNamedMutex m(a[3]);
        if (m.WaitFor(0) != TWaitResult::wrSignaled) return kChildFailed;
        if (!PostMessage(parent, kHolding, 0, 0)) return kChildFailed;
        Hang();
        return kChildOk;
    }
    return kChildUsage;
}

std::vector<std::string> OwnArguments() {
    std::string text;
    ReadWholeFile("/proc/self/cmdline", text);
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Registered first, so that a child runs its role before anything else.
class TChildRole : public ::testing::Environment {
public:
    void SetUp() override {
        std::vector<std::string> args = OwnArguments();
        auto flag = std::find(args.begin(), args.end(), kChildFlag);
        if (flag == args.end()) return;
        int code = kChildFailed;
        try {
            if (const char* root = getenv(kEnvObjectRoot)) SetUserObjectRootForTesting(root);
            code = RunChild(std::vector<std::string>(flag + 1, args.end()));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child role failed: %s\n", e.what());
        }
        std::fflush(nullptr);
        _exit(code);
    }
};
const auto* const gChildRole = ::testing::AddGlobalTestEnvironment(new TChildRole);

// The objects of a test and its children (window table, sockets, lock files,
// shared memory) live in an object root of their own; the children learn it
// from the environment they inherit.
class TPrivateObjectRoot : public ::testing::Environment {
public:
    void SetUp() override {
        char dir[] = "/tmp/lodra-mptest-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string root = dir_ + "/objects";
        setenv(kEnvObjectRoot, root.c_str(), 1);
        SetUserObjectRootForTesting(root);
    }
    void TearDown() override {
        SetUserObjectRootForTesting("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};
const auto* const gObjectRoot = ::testing::AddGlobalTestEnvironment(new TPrivateObjectRoot);

// --- the test's side ---------------------------------------------------------

class MultiProcess : public ::testing::Test {
protected:
    void SetUp() override {
        table_ = "/lodra-wnd-mptest-" + std::to_string(getpid());
        SetWindowTableNameForTesting(table_);
        window_ = RegisterWindowProc([this](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            Call c{m, w, GetMessageSenderProcessId(), InSendMessage(), {}, 0};
            if (m == WM_COPYDATA && l) {
                auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
                c.code = cds->dwData;
                c.data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
            }
            calls_.push_back(c);
            if (m == WM_COPYDATA) return static_cast<LRESULT>(c.data.size());
            if (m == kPong) return static_cast<LRESULT>(w * 2);
            return 0;
        });
        for (UINT m : {kHello, kHolding, kSequence, kPong, UINT(WM_COPYDATA)})
            AllowWindowMessage(window_, m);
    }
    void TearDown() override {
        job_.TerminateAll(500);
        DestroyWindow(window_);
        UnlinkWindowTableForTesting();
    }

    struct Call {
        UINT msg;
        WPARAM wParam;
        pid_t sender;
        bool inSend;
        std::string data;
        uintptr_t code;
    };

    pid_t Spawn(std::vector<std::string> args, bool withWindow = true) {
        std::vector<std::string> argv{ExecutablePath(), kChildFlag};
        argv.push_back(args[0]);
        if (withWindow) {
            argv.push_back(table_);
            argv.push_back(std::to_string(window_));
        }
        argv.insert(argv.end(), args.begin() + 1, args.end());
        TProcessInfo info;
        EXPECT_TRUE(CreateProcess(argv, TProcessOptions{}, info)) << std::strerror(errno);
        job_.AssignProcess(info.pid);
        return info.pid;
    }

    // The child's exit code, while this thread keeps serving its window.
    int Finish(pid_t pid) {
        int code = -1;
        bool ended = Until([&] { return WaitForProcess(pid, 0, &code); });
        EXPECT_TRUE(ended) << "child " << pid << " did not end";
        return code;
    }

    // The window a child announced with kHello.
    HWND AwaitHello(pid_t from) {
        HWND h = 0;
        Until([&] {
            for (const Call& c : calls_)
                if (c.msg == kHello && c.sender == from) h = static_cast<HWND>(c.wParam);
            return h != 0;
        });
        return h;
    }

    size_t Count(UINT msg) const {
        return static_cast<size_t>(
            std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.msg == msg; }));
    }

    std::string table_;
    HWND window_ = 0;
    std::vector<Call> calls_;
    TJob job_;
};

} // namespace

TEST_F(MultiProcess, AWindowOfAnEndedProcessStaysInTheTableButIsNoWindow) {
    pid_t child = Spawn({"window-then-exit"});
    HWND h = AwaitHello(child);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Finish(child), kChildOk);
    ASSERT_FALSE(IsProcessAlive(child));
    TWindowOwner owner;
    ASSERT_TRUE(LookupWindowOwner(h, owner));
    EXPECT_EQ(owner.pid, child);
    EXPECT_TRUE(owner.alive); // never destroyed: its process just went
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(GetWindowThreadProcessId(h), 0u);
    EXPECT_FALSE(PostMessage(h, kPing, 0, 0));
    EXPECT_FALSE(SendMessageTimeout(h, kPing, 0, 0, 1000));
    // Later handles are new values.
    HWND next = AllocateHWnd(nullptr);
    EXPECT_GT(next, h);
    DeallocateHWnd(next);
}

TEST_F(MultiProcess, PostsOfOneSenderArriveInOrderWithTheSendersPid) {
    constexpr int kCount = 200;
    pid_t child = Spawn({"poster", std::to_string(kCount)});
    EXPECT_EQ(Finish(child), kChildOk);
    ASSERT_TRUE(Until([&] { return Count(kSequence) == kCount; }));
    WPARAM expected = 0;
    for (const Call& c : calls_) {
        if (c.msg != kSequence) continue;
        EXPECT_EQ(c.wParam, expected++);
        EXPECT_EQ(c.sender, child);
        EXPECT_FALSE(c.inSend);
    }
}

TEST_F(MultiProcess, CopyDataCrossesWithItsBlockAndTheRealSender) {
    pid_t child = Spawn({"copydata", "own", "delivered"});
    EXPECT_EQ(Finish(child), kChildOk);
    ASSERT_EQ(Count(WM_COPYDATA), 1u);
    const Call& c =
        *std::find_if(calls_.begin(), calls_.end(), [](const Call& k) { return k.msg == WM_COPYDATA; });
    EXPECT_EQ(c.sender, child);
    EXPECT_TRUE(c.inSend);
    EXPECT_EQ(c.code, kCopyDataCode);
    EXPECT_EQ(c.data, kCopyDataBlock);
    pid_t owner = 0;
    GetWindowThreadProcessId(static_cast<HWND>(c.wParam), &owner);
    EXPECT_TRUE(owner == child || owner == 0); // the child's window, dead once it ended
}

TEST_F(MultiProcess, CopyDataNamingAWindowThatIsNotTheSendersIsDropped) {
    pid_t third = Spawn({"responder"});
    HWND thirdWindow = AwaitHello(third);
    ASSERT_NE(thirdWindow, 0u);
    uint64_t before = MessageCounters().forgedSender;
    // A window of a third process, and one of this process, named by a child.
    for (HWND named : {thirdWindow, window_}) {
        pid_t child = Spawn({"copydata", std::to_string(named), "refused"});
        EXPECT_EQ(Finish(child), kChildOk) << "named window " << named;
    }
    EXPECT_EQ(MessageCounters().forgedSender, before + 2);
    EXPECT_EQ(Count(WM_COPYDATA), 0u);
    PostMessage(thirdWindow, WM_CLOSE, 0, 0);
    EXPECT_EQ(Finish(third), kChildOk);
}

TEST_F(MultiProcess, OnlyAdmittedMessagesCrossAndAnswersComeBack) {
    pid_t child = Spawn({"responder"});
    HWND h = AwaitHello(child);
    ASSERT_NE(h, 0u);
    LRESULT r = 0;
    EXPECT_TRUE(SendMessageTimeout(h, kPing, 41, 0, 5000, &r));
    EXPECT_EQ(r, 42);
    EXPECT_TRUE(SendMessageTimeout(h, WM_NULL, 0, 0, 5000)); // always admitted
    EXPECT_FALSE(SendMessageTimeout(h, kNotAdmitted, 0, 0, 5000, &r));
    EXPECT_EQ(r, 0);
    // WM_CLOSE is always admitted: the child's DefWindowProc destroys its window and it ends.
    EXPECT_TRUE(PostMessage(h, WM_CLOSE, 0, 0));
    EXPECT_EQ(Finish(child), kChildOk);
    EXPECT_FALSE(IsWindow(h));
}

TEST_F(MultiProcess, TwoProcessesSendingToEachOtherAtOnceBothGetAnswers) {
    pid_t child = Spawn({"mutual-send"});
    HWND theirs = AwaitHello(child);
    ASSERT_NE(theirs, 0u);
    ASSERT_TRUE(PostMessage(theirs, kGo, 0, 0));
    // Their send waits, unserved, in our queue while we send to them.
    ASSERT_TRUE(WaitForPendingSend());
    LRESULT r = 0;
    EXPECT_TRUE(SendMessageTimeout(theirs, kPing, 99, 0, 10000, &r));
    EXPECT_EQ(r, 100);
    EXPECT_EQ(Finish(child), kChildOk); // it got 42 for its kPong
    EXPECT_EQ(Count(kPong), 1u);
}

TEST_F(MultiProcess, AProcedureMaySendBackToTheProcessWaitingForIt) {
    pid_t child = Spawn({"responder"});
    HWND h = AwaitHello(child);
    ASSERT_NE(h, 0u);
    LRESULT r = 0;
    EXPECT_TRUE(SendMessageTimeout(h, kEcho, 5, 0, 10000, &r));
    EXPECT_EQ(r, 11); // our 10 for its kPong, plus one
    ASSERT_EQ(Count(kPong), 1u);
    EXPECT_TRUE(calls_.back().inSend);
    EXPECT_EQ(calls_.back().sender, child);
    PostMessage(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(Finish(child), kChildOk);
}

TEST_F(MultiProcess, ASendToAHungProcessTimesOut) {
    pid_t child = Spawn({"hung"});
    HWND h = AwaitHello(child);
    ASSERT_NE(h, 0u);
    auto start = Clock::now();
    EXPECT_FALSE(SendMessageTimeout(h, kPing, 0, 0, 200));
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(5));
    kill(child, SIGKILL);
    int code = 0;
    EXPECT_TRUE(WaitForProcess(child, 5000, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    // Once the owner is gone the handle is dead at once.
    EXPECT_FALSE(SendMessageTimeout(h, kPing, 0, 0, 5000));
}

TEST_F(MultiProcess, ConnectionsOfAnotherUserAreDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    std::string path = MessageLayer::MessageSocketPath(getpid());
    std::string dir = path.substr(0, path.rfind('/'));
    std::string runtime = dir.substr(0, dir.rfind('/'));
    // Opened up for the test only: the other user must reach the socket to be turned away by the check.
    struct stat runtimeStat {};
    ASSERT_EQ(stat(runtime.c_str(), &runtimeStat), 0);
    ASSERT_EQ(chmod(runtime.c_str(), (runtimeStat.st_mode & 0777) | 0011), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    TWireRequest post;
    post.hwnd = window_;
    post.message = kHello;
    post.wParam = 1;
    std::string frame = EncodeRequest(post);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    uint64_t before = MessageCounters().foreignUser;

    constexpr uid_t kNobody = 65534;
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
        // The service may have hung up already: what counts is that it took the connection.
        (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    EXPECT_TRUE(Until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Until([&] { return MessageCounters().foreignUser == before + 1; }));
    ProcessMessages();
    EXPECT_EQ(Count(kHello), 0u);
    chmod(path.c_str(), 0600);
    chmod(runtime.c_str(), runtimeStat.st_mode & 0777);
    UserObjectRoot(); // closes the folder again
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A connection to this process's own message socket, made non-blocking once it stands.
int ConnectToOwnSocket() {
    std::string path = MessageLayer::MessageSocketPath(getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Senders that never finish their requests: large frames stopped one byte
// short of their end, then hundreds of connections that sent half a header.
// The service holds a bounded amount of memory for them, drops them in time,
// and a hand-over from another process still gets through meanwhile.
TEST_F(MultiProcess, UnfinishedRequestsNeitherFillMemoryNorKeepAHandOverOut) {
    constexpr size_t kPartialFrames = 24;
    constexpr size_t kHalfSent = 300;
    TWireRequest send;
    send.kind = TWireKind::Send;
    send.hwnd = window_;
    send.message = WM_COPYDATA;
    send.hasCopyData = true;
    send.dwData = kCopyDataCode;
    send.data.assign(kMaxCopyDataSize, 'x');
    const std::string frame = EncodeRequest(send);
    send.data.clear();
    send.data.shrink_to_fit();

    std::vector<int> attackers;
    std::vector<size_t> sent;
    for (size_t i = 0; i < kPartialFrames; ++i) {
        attackers.push_back(ConnectToOwnSocket());
        ASSERT_GE(attackers.back(), 0) << std::strerror(errno);
        sent.push_back(0);
    }
    // Push until every frame lacks only its last byte, or the service reads no
    // more of them; the most the process held meanwhile is what counts.
    const size_t shortOfEnd = frame.size() - 1;
    const long growth = testsupport::PeakGrowth([&] {
        for (auto deadline = Clock::now() + kDeadline; Clock::now() < deadline;) {
            std::vector<pollfd> waiting;
            for (size_t i = 0; i < attackers.size(); ++i) {
                while (sent[i] < shortOfEnd) {
                    ssize_t n = ::send(attackers[i], frame.data() + sent[i], shortOfEnd - sent[i],
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n <= 0) break;
                    sent[i] += static_cast<size_t>(n);
                }
                if (sent[i] < shortOfEnd) waiting.push_back(pollfd{attackers[i], POLLOUT, 0});
            }
            if (waiting.empty() || poll(waiting.data(), waiting.size(), 300) <= 0) break;
        }
    });
    for (size_t i = 0; i < kHalfSent; ++i) {
        int fd = ConnectToOwnSocket();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::send(fd, frame.data(), kRequestHeaderSize / 2, MSG_NOSIGNAL),
                  ssize_t(kRequestHeaderSize / 2));
        attackers.push_back(fd);
    }

    // Not the sum of the frames (24 x 16 MiB), but the pool and the allowances,
    // with room for what the allocator keeps of freed buffers and what else
    // the process allocates meanwhile. The sanitizer's quarantine keeps freed
    // memory resident, so there the figure says nothing.
#ifndef LODRA_TEST_ASAN
    constexpr size_t kSlack = 64u << 20;
    EXPECT_LT(static_cast<size_t>(std::max(growth, 0L)),
              MessageLayer::kSharedRequestPool + kPartialFrames * MessageLayer::kConnectionAllowance +
                  kSlack);
#else
    (void)growth;
#endif
    pid_t child = Spawn({"copydata", "own", "delivered"});
    EXPECT_EQ(Finish(child), kChildOk);
    ASSERT_EQ(Count(WM_COPYDATA), 1u);
    EXPECT_EQ(calls_.back().data, kCopyDataBlock);

    // Every unfinished request is dropped in time: each attacker sees its connection end.
    for (int fd : attackers) {
        pollfd p{fd, POLLIN, 0};
        char c;
        EXPECT_TRUE(Until([&] {
            return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR) || recv(fd, &c, 1, 0) <= 0);
        })) << "connection "
            << fd << " was kept";
        close(fd);
    }
    EXPECT_GE(MessageCounters().unfinished, attackers.size());
}

TEST_F(MultiProcess, ANamedMutexKeepsOtherProcessesOutUntilItsOwnerDies) {
    std::string name = "{54B2D107-TEST-" + std::to_string(getpid()) + "}";
    TNamedMutex mine(name);
    ASSERT_EQ(mine.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(Finish(Spawn({"mutex-try", name, "timeout"}, false)), kChildOk);
    ASSERT_TRUE(mine.Release());
    EXPECT_EQ(Finish(Spawn({"mutex-try", name, "signaled"}, false)), kChildOk);

    pid_t holder = Spawn({"mutex-hold", name});
    ASSERT_TRUE(Until([&] { return Count(kHolding) == 1; }));
    EXPECT_EQ(mine.WaitFor(50), TWaitResult::wrTimeout);
    kill(holder, SIGKILL);
    EXPECT_EQ(mine.WaitFor(5000), TWaitResult::wrSignaled);
    EXPECT_TRUE(mine.Release());
}

TEST_F(MultiProcess, SharedMemoryIsSeenByTheOtherProcessAndOwnerOnly) {
    std::string name = "{960DCA7F-TEST-" + std::to_string(getpid()) + "}";
    auto m = TSharedMemory::Create(name, 64);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->AlreadyExisted());
    std::memcpy(m->Memory(), "parent pattern", 14);
    EXPECT_EQ(Finish(Spawn({"shm-check", name, "parent pattern"}, false)), kChildOk);
    EXPECT_EQ(std::string(static_cast<char*>(m->Memory()) + 32, 14), "child was here");
    struct stat st {};
    ASSERT_EQ(lstat(TSharedMemory::ObjectName(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TSharedMemory::Unlink(name);
}

TEST_F(MultiProcess, RegistryWritesOfTwoProcessesAreBothKept) {
    char dir[] = "/tmp/lodra-regtest-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/registry.txt";
    SetRegistryFileForTesting(file);
    constexpr int kEach = 40;
    pid_t a = Spawn({"registry-writer", file, "a", std::to_string(kEach)}, false);
    pid_t b = Spawn({"registry-writer", file, "b", std::to_string(kEach)}, false);
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\LodraTest", true));
        for (int i = 0; i < kEach; ++i)
            reg.WriteString("p" + std::to_string(i), "x");
    }
    EXPECT_EQ(Finish(a), kChildOk);
    EXPECT_EQ(Finish(b), kChildOk);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\software\\lodratest"));
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(reg.ReadInteger("a" + std::to_string(i)), i);
        EXPECT_EQ(reg.ReadInteger("b" + std::to_string(i)), i);
        EXPECT_EQ(reg.ReadString("p" + std::to_string(i)), "x");
    }
    SetRegistryFileForTesting("");
    unlink(file.c_str());
    unlink((file + ".lock").c_str());
    rmdir(dir);
}
