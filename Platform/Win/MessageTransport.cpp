#include "MessageTransport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "MessageQueue.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Thread.h"
#include "Processes.h"

namespace Platform::MessageLayer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;
// A full backlog makes a non-blocking connect fail at once; it is tried again this often.
constexpr int kConnectRetryMs = 5;
constexpr size_t kReadChunk = 64 * 1024;
constexpr mode_t kSocketMode = 0600;

sockaddr_un SocketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw EOSError("Socket path too long: " + path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

int RemainingMs(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// The other end is the process pid, of our user.
bool PeerIs(int fd, pid_t pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid() && cred.pid == pid;
}

constexpr const char* kSocketSuffix = ".sock";
// Linux pids have at most 7 digits; longer names are not ours.
constexpr size_t kMaxPidDigits = 9;

// Removes the sockets of processes that ended without removing theirs (a
// crash, a kill, a fast exit), so that the folder does not fill up.
void RemoveStaleSockets(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const std::string suffix = kSocketSuffix;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string digits = name.substr(0, name.size() - suffix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > kMaxPidDigits)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid != getpid() && !IsProcessAlive(pid)) unlink((dir + name).c_str());
    }
    closedir(d);
}

// The socket of this process and the thread that reads what arrives on it.
class TMessageService {
public:
    TMessageService() : pid_(getpid()), path_(MessageSocketPath(pid_)) {
        sockaddr_un addr = SocketAddress(path_);
        RemoveStaleSockets(UserObjectRoot());
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd_ < 0) RaiseLastOSError();
        // A file of this name was left by an earlier process that had our pid.
        unlink(path_.c_str());
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            chmod(path_.c_str(), kSocketMode) != 0 || listen(listenFd_, kListenBacklog) != 0) {
            int e = errno;
            close(listenFd_);
            unlink(path_.c_str());
            throw EOSError("Cannot serve " + path_ + ": " + SysErrorMessage(e), e);
        }
        thread_ = new TAnonymousThread([this](TThread& self) { Run(self); }, false);
        thread_->Start();
    }

    pid_t Pid() const { return pid_; }
    const std::string& Path() const { return path_; }

private:
    struct TConnection {
        int fd;
        pid_t pid;
        Deadline deadline;
        std::string buffer;
        // Left unread until the shared pool has room for more of its request.
        bool waitsForPool = false;
    };

    void Run(TThread& self) {
        std::vector<TConnection> connections;
        std::vector<pollfd> fds;
        while (!self.Terminated()) {
            fds.assign(1, pollfd{listenFd_, POLLIN, 0});
            Deadline next = Deadline::max();
            for (const TConnection& c : connections) {
                // One that waits for the pool is not polled (its data would wake
                // the loop at once); its deadline still counts.
                if (!c.waitsForPool || Room(c) > 0) fds.push_back(pollfd{c.fd, POLLIN, 0});
                next = std::min(next, c.deadline);
            }
            int r = poll(fds.data(), fds.size(), next == Deadline::max() ? -1 : RemainingMs(next));
            if (r < 0 && errno != EINTR) {
                // Nothing sensible is left to do but try again; keep the loop from spinning.
                poll(nullptr, 0, kConnectRetryMs);
                continue;
            }
            AcceptAll(connections);
            // In order of arrival, so that posts of one sender keep their order.
            for (auto it = connections.begin(); it != connections.end();) {
                bool finished = ReadRequest(*it);
                if (finished || Clock::now() >= it->deadline) {
                    if (!finished) Counters().unfinishedDropped++;
                    Drop(*it);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void Drop(TConnection& c) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        Release(c);
    }

    // What the connection holds beyond its allowance comes out of the pool.
    static size_t Pooled(const TConnection& c) {
        return c.buffer.size() > kConnectionAllowance ? c.buffer.size() - kConnectionAllowance : 0;
    }
    void Release(TConnection& c) {
        pooled_ -= Pooled(c);
        c.buffer = std::string();
    }

    // The oldest connection of the sender that holds the most of them.
    static std::vector<TConnection>::iterator Evictable(std::vector<TConnection>& connections) {
        std::map<pid_t, size_t> held;
        for (const TConnection& c : connections)
            held[c.pid]++;
        pid_t heaviest = 0;
        size_t most = 0;
        for (const auto& [pid, count] : held)
            if (count > most) {
                heaviest = pid;
                most = count;
            }
        return std::find_if(connections.begin(), connections.end(),
                            [&](const TConnection& c) { return c.pid == heaviest; });
    }

    void AcceptAll(std::vector<TConnection>& connections) {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
                Counters().foreignUser++;
                close(fd);
                continue;
            }
            if (connections.size() >= kMaxPendingConnections) {
                // A full table must not turn everyone away: whoever holds the
                // most unfinished requests gives up its oldest.
                auto victim = Evictable(connections);
                Counters().unfinishedDropped++;
                Drop(*victim);
                connections.erase(victim);
            }
            connections.push_back(TConnection{
                fd, cred.pid, Clock::now() + std::chrono::milliseconds(kIncompleteRequestTimeoutMs), {}});
        }
    }

    // How much more of its request the connection may read now: up to the
    // end of its header, then of its frame, within its allowance and the pool.
    size_t Room(const TConnection& c) const {
        size_t have = c.buffer.size();
        size_t frame = DeclaredRequestSize(c.buffer.data(), have);
        size_t want = (frame ? frame : kRequestHeaderSize) - have;
        size_t limit = kConnectionAllowance + (kSharedRequestPool - pooled_) + Pooled(c);
        size_t allowed = limit > have ? limit - have : 0;
        return std::min({want, allowed, kReadChunk});
    }

    // Reads what has arrived; true when the connection is finished with (its
    // fd either handed on, set to -1, or to be closed).
    bool ReadRequest(TConnection& c) {
        for (;;) {
            size_t room = Room(c);
            c.waitsForPool = room == 0;
            if (c.waitsForPool) return false;
            size_t have = c.buffer.size();
            size_t frame = DeclaredRequestSize(c.buffer.data(), have);
            // Grow towards the frame's size, never past it.
            if (have + room > c.buffer.capacity())
                c.buffer.reserve(std::max(have + room, std::min(frame, 2 * c.buffer.capacity())));
            c.buffer.resize(have + room);
            ssize_t n = recv(c.fd, c.buffer.data() + have, room, 0);
            c.buffer.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            pooled_ += Pooled(c) - (have > kConnectionAllowance ? have - kConnectionAllowance : 0);
            if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            if (n == 0) return true; // the sender went away before its request was complete
            TWireRequest request;
            size_t frameSize = 0;
            switch (DecodeRequest(c.buffer.data(), c.buffer.size(), request, frameSize)) {
            case TDecodeResult::Incomplete:
                continue;
            case TDecodeResult::Invalid:
                Counters().malformed++;
                return true;
            case TDecodeResult::Complete:
                Release(c);
                Deliver(request, c.pid, c.fd);
                c.fd = -1;
                return true;
            }
        }
    }

    // Hands the request to the owning thread; takes over fd.
    void Deliver(TWireRequest& request, pid_t sender, int fd) {
        std::shared_ptr<TWindowRecord> w = FindWindowRecord(request.hwnd);
        TWireStatus status = TWireStatus::NoWindow;
        if (w) {
            // Copied data only comes with a sent WM_COPYDATA.
            if (request.hasCopyData && (request.message != WM_COPYDATA || request.kind != TWireKind::Send)) {
                Counters().malformed++;
                status = TWireStatus::Refused;
            } else {
                status = CheckDelivery(*w, request.message, request.wParam, sender, true);
            }
        }
        if (status == TWireStatus::Handled && request.kind == TWireKind::Post) {
            w->queue->Post(TPostedMessage{request.hwnd, request.message, request.wParam, request.lParam,
                                          request.time, sender});
            close(fd);
            return;
        }
        if (status == TWireStatus::Handled) {
            auto m = std::make_shared<TSentMessage>(request.hwnd, request.message, request.wParam,
                                                    request.hasCopyData ? 0 : request.lParam, sender);
            if (request.hasCopyData) m->SetCopyData(request.dwData, std::move(request.data));
            m->replyFd = fd;
            if (!w->queue->PushSent(m)) m->Complete(TWireStatus::NoWindow, 0);
            return;
        }
        if (request.kind == TWireKind::Send) {
            std::string reply = EncodeReply(status, 0);
            (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close(fd);
    }

    const pid_t pid_;
    const std::string path_;
    int listenFd_ = -1;
    size_t pooled_ = 0;                  // bytes held beyond the allowances, at most kSharedRequestPool
    TAnonymousThread* thread_ = nullptr; // runs until the process ends
};

std::mutex gServiceLock;
TMessageService* gService = nullptr; // lives until the process ends

void UnlinkSocketAtExit() {
    // Read without the lock: at exit nobody starts a service any more.
    if (gService && gService->Pid() == getpid()) unlink(gService->Path().c_str());
}

// Connects to the socket of pid and checks that pid, of our user, serves it.
int Connect(pid_t pid, Deadline deadline) {
    sockaddr_un addr = SocketAddress(MessageSocketPath(pid));
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (PeerIs(fd, pid)) return fd;
            close(fd);
            return -1;
        }
        int e = errno;
        close(fd);
        if (e != EAGAIN || Clock::now() >= deadline) return -1;
        poll(nullptr, 0, kConnectRetryMs);
    }
}

// Waits until fd reports events; the calling thread serves its sent messages meanwhile when serving is given.
bool WaitFd(int fd, short events, Deadline deadline, TMessageQueue* serving) {
    if (serving) return WaitServingSent(*serving, deadline, {}, fd, events) == TWaitOutcome::FdReady;
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, RemainingMs(deadline));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool WriteAll(int fd, const std::string& data, Deadline deadline, TMessageQueue* serving) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFd(fd, POLLOUT, deadline, serving)) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool ReadReply(int fd, Deadline deadline, TMessageQueue& serving, TWireStatus& status, LRESULT& result) {
    char buffer[kReplySize];
    size_t got = 0;
    while (got < kReplySize) {
        ssize_t n = recv(fd, buffer + got, kReplySize - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return false; // the receiver ended, or dropped the request
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFd(fd, POLLIN, deadline, &serving)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return DecodeReply(buffer, got, status, result);
}

Deadline DeadlineAfter(uint32_t ms) {
    if (ms == INFINITE) return Deadline::max();
    return Clock::now() + std::chrono::milliseconds(ms);
}

} // namespace

std::string MessageSocketPath(pid_t pid) {
    return UserObjectRoot() + std::to_string(pid) + kSocketSuffix;
}

void EnsureMessageService() {
    std::lock_guard<std::mutex> g(gServiceLock);
    // A forked child is another process: it needs a socket of its own.
    if (gService && gService->Pid() == getpid()) return;
    static bool unlinkRegistered = false;
    gService = new TMessageService;
    if (!unlinkRegistered) {
        std::atexit(&UnlinkSocketAtExit);
        unlinkRegistered = true;
    }
}

bool PostAcrossProcess(pid_t pid, const TWireRequest& request) {
    Deadline deadline = DeadlineAfter(kPostDeliveryTimeoutMs);
    int fd = Connect(pid, deadline);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, EncodeRequest(request), deadline, nullptr);
    close(fd);
    return ok;
}

bool SendAcrossProcess(pid_t pid, const TWireRequest& request, uint32_t timeoutMs, LRESULT* result) {
    std::shared_ptr<TMessageQueue> mine = CurrentQueue();
    Deadline deadline = DeadlineAfter(timeoutMs);
    int fd = Connect(pid, deadline);
    if (fd < 0) return false;
    TWireStatus status = TWireStatus::NoWindow;
    LRESULT answer = 0;
    bool ok = WriteAll(fd, EncodeRequest(request), deadline, mine.get()) &&
              ReadReply(fd, deadline, *mine, status, answer);
    close(fd);
    if (!ok || status != TWireStatus::Handled) return false;
    if (result) *result = answer;
    return true;
}

} // namespace Platform::MessageLayer
