// Network namespaces for tests: the command line that runs a program inside
// a named namespace ("ip netns exec NAME ..."), a socket made inside one (so
// that the test process itself can talk to what runs there), and running a
// short command to its end with a deadline, its output captured. An empty
// namespace name means the test's own network.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// iproute2's program, wherever the distribution put it; empty when missing.
inline const std::string& IpProgram() {
    static const std::string path = [] {
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(p, X_OK) == 0) return std::string(p);
        return std::string();
    }();
    return path;
}

// The words that put a command into namespace Ns; none for the test's own network.
inline std::vector<std::string> NamespaceLauncher(const std::string& Ns) {
    if (Ns.empty()) return {};
    return {IpProgram(), "netns", "exec", Ns};
}

// A socket (close-on-exec) of namespace Ns; -1 with errno set when it cannot
// be made. A socket stays in the namespace it was made in, so the namespace
// is entered by a thread of its own that ends at once.
inline int SocketIn(const std::string& Ns, int Domain, int Type, int Protocol = 0) {
    if (Ns.empty()) return socket(Domain, Type | SOCK_CLOEXEC, Protocol);
    int fd = -1, error = 0;
    std::thread([&] {
        const int ns = open(("/run/netns/" + Ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            error = errno;
            return;
        }
        if (setns(ns, CLONE_NEWNET) == 0) fd = socket(Domain, Type | SOCK_CLOEXEC, Protocol);
        if (fd < 0) error = errno;
        close(ns);
    }).join();
    if (fd < 0) errno = error;
    return fd;
}

struct TCommandResult {
    int Status = -1;    // exit code; -1 when it could not start, ended by a signal or ran out of time
    std::string Output; // standard output and standard error together
    bool TimedOut = false;
};

// Runs Argv (argv[0] a path, or a name found on PATH) with Input on its
// standard input, waiting up to Timeout; a command that outlives it is killed.
inline TCommandResult RunCommand(const std::vector<std::string>& Argv, const std::string& Input = "",
                                 std::chrono::milliseconds Timeout = std::chrono::seconds(20)) {
    TCommandResult result;
    if (Argv.empty()) return result;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    std::vector<std::string> args = Argv;
    std::vector<char*> cargv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        result.Output = "cannot start " + Argv[0];
        return result;
    }
    // The commands run here read little; a write that would block is not expected.
    signal(SIGPIPE, SIG_IGN);
    if (!Input.empty() && write(in[1], Input.data(), Input.size()) < 0) result.Output = "input not taken\n";
    close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.TimedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if (p.revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        result.Output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!result.TimedOut && WIFEXITED(status)) result.Status = WEXITSTATUS(status);
    return result;
}

} // namespace testsupport
