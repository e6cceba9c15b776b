// Starts and drives an engine-node process (engine_node.cpp) for the peer
// tests and the transfer benchmark: its standard input is a pipe for
// commands, its standard output is read line by line on a thread of its own,
// its standard error goes to "stderr.txt" in the node's folder. Every wait
// has a deadline; the object kills (SIGKILL) a node that is still running
// when it goes. A launcher (such as "ip netns exec NAME") may run the node;
// it must end in the node's program, so that the process is the node.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace enginenode {

// One event line of a node: its first word and its key=value pairs.
struct TEvent {
    std::string Name;
    std::map<std::string, std::string> Values;
    std::string Line;

    std::string Get(const std::string& Key) const {
        const auto it = Values.find(Key);
        return it == Values.end() ? "" : it->second;
    }
    int64_t Int(const std::string& Key) const { return std::atoll(Get(Key).c_str()); }
    double Num(const std::string& Key) const { return std::atof(Get(Key).c_str()); }
};

inline TEvent ParseEvent(const std::string& Line) {
    TEvent e;
    e.Line = Line;
    std::istringstream in(Line);
    in >> e.Name;
    for (std::string w; in >> w;) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) e.Values[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return e;
}

// What the process used, from wait4 once it has ended.
struct TChildUsage {
    bool Ended = false;
    int Status = 0; // as waitpid gives it
    double CpuSeconds = 0;
    double PeakRssMiB = 0;
};

class TNodeProcess {
public:
    using TClock = std::chrono::steady_clock;

    // Exe: the engine-node program; Dir: the node's folder (made by the node);
    // Args: the options after --dir; Launcher: the words before the program.
    TNodeProcess(const std::string& Exe, const std::string& ADir, const std::vector<std::string>& Args,
                 const std::vector<std::string>& Launcher = {})
        : FDir(ADir) {
        std::vector<std::string> argv = Launcher;
        for (const std::string& a : {Exe, std::string("--dir"), FDir})
            argv.push_back(a);
        argv.insert(argv.end(), Args.begin(), Args.end());
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(FDir, ec);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (FDir + "/stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const int rc = posix_spawnp(&FPid, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            FPid = -1;
            close(in[1]);
            close(out[0]);
            return;
        }
        FIn = in[1];
        FOut = out[0];
        FPidFd = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
        FReader = std::thread([this] { ReadLines(); });
    }

    ~TNodeProcess() {
        Kill();
        Reap(std::chrono::seconds(10));
        CloseInput();
        if (FReader.joinable()) FReader.join();
        if (FOut >= 0) close(FOut);
        if (FPidFd >= 0) close(FPidFd);
    }
    TNodeProcess(const TNodeProcess&) = delete;
    TNodeProcess& operator=(const TNodeProcess&) = delete;

    bool Started() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }
    const std::string& Dir() const { return FDir; }

    // One command line to the node; false when its input is closed.
    bool Send(const std::string& Command) {
        if (FIn < 0) return false;
        const std::string line = Command + "\n";
        return write(FIn, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    void CloseInput() {
        if (FIn >= 0) close(FIn);
        FIn = -1;
    }

    // The first event from index From on that Match accepts, waiting up to
    // Timeout; nothing when none came (or the node's output ended first).
    // Index, when given, gets the event's position.
    std::optional<TEvent> WaitFor(const std::function<bool(const TEvent&)>& Match,
                                  std::chrono::milliseconds Timeout, size_t From = 0,
                                  size_t* Index = nullptr) {
        std::unique_lock<std::mutex> g(FLock);
        const auto deadline = TClock::now() + Timeout;
        for (size_t i = From;; ++i) {
            while (i >= FEvents.size()) {
                if (FEof) return std::nullopt;
                if (FChanged.wait_until(g, deadline) == std::cv_status::timeout && i >= FEvents.size())
                    return std::nullopt;
            }
            if (Match(FEvents[i])) {
                if (Index) *Index = i;
                return FEvents[i];
            }
        }
    }
    std::optional<TEvent> WaitFor(const std::string& Name, std::chrono::milliseconds Timeout,
                                  size_t From = 0) {
        return WaitFor([&](const TEvent& e) { return e.Name == Name; }, Timeout, From);
    }

    std::vector<TEvent> Events() const {
        std::lock_guard<std::mutex> g(FLock);
        return FEvents;
    }
    size_t EventCount() const {
        std::lock_guard<std::mutex> g(FLock);
        return FEvents.size();
    }
    // The last event of that name, if any.
    std::optional<TEvent> Last(const std::string& Name) const {
        std::lock_guard<std::mutex> g(FLock);
        for (auto it = FEvents.rbegin(); it != FEvents.rend(); ++it)
            if (it->Name == Name) return *it;
        return std::nullopt;
    }
    // The last MaxLines lines (every line for 0), for a failure message.
    std::string Transcript(size_t MaxLines = 0) const {
        std::lock_guard<std::mutex> g(FLock);
        const size_t first = MaxLines == 0 || FEvents.size() <= MaxLines ? 0 : FEvents.size() - MaxLines;
        std::string s;
        for (size_t i = first; i < FEvents.size(); ++i)
            s += FEvents[i].Line + "\n";
        return s;
    }

    void Kill(int Signal = SIGKILL) {
        if (FPid > 0 && !FUsage.Ended) ::kill(FPid, Signal);
    }
    // Waits (up to Timeout) for the process to end and takes its usage.
    bool Reap(std::chrono::milliseconds Timeout) {
        if (FPid <= 0) return false;
        const auto deadline = TClock::now() + Timeout;
        while (!FUsage.Ended) {
            int status = 0;
            rusage u{};
            const pid_t r = wait4(FPid, &status, WNOHANG, &u);
            if (r == FPid) {
                FUsage.Ended = true;
                FUsage.Status = status;
                FUsage.CpuSeconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
                FUsage.PeakRssMiB = static_cast<double>(u.ru_maxrss) / 1024.0;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            if (r < 0 || left.count() <= 0) return false;
            // The process descriptor becomes readable when the process ends.
            pollfd p{FPidFd, POLLIN, 0};
            if (FPidFd < 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
        }
        return true;
    }
    // Closes the node's input (it ends on that) and waits; SIGKILL when it does not end in time.
    bool Stop(std::chrono::milliseconds Timeout = std::chrono::seconds(20)) {
        CloseInput();
        if (Reap(Timeout)) return WIFEXITED(FUsage.Status) && WEXITSTATUS(FUsage.Status) == 0;
        Kill();
        Reap(std::chrono::seconds(10));
        return false;
    }
    const TChildUsage& Usage() const { return FUsage; }

private:
    void ReadLines() {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(FOut, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            std::vector<TEvent> lines;
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                lines.push_back(ParseEvent(buffer.substr(0, nl)));
                buffer.erase(0, nl + 1);
            }
            if (!lines.empty()) {
                std::lock_guard<std::mutex> g(FLock);
                FEvents.insert(FEvents.end(), lines.begin(), lines.end());
                FChanged.notify_all();
            }
        }
        std::lock_guard<std::mutex> g(FLock);
        FEof = true;
        FChanged.notify_all();
    }

    std::string FDir;
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FPidFd = -1;
    std::thread FReader;
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TEvent> FEvents;
    bool FEof = false;
    TChildUsage FUsage;
};

} // namespace enginenode
