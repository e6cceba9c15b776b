// An X server of the test's own for the x11 tests: Xvfb on a display number
// it picks itself (-displayfd), ended with the test program. TX11Environment
// starts it, points DISPLAY at it, chooses Qt's X11 platform, gives the
// program a window table of its own and makes the QApplication. A copy of
// the test program that a test starts as its helper (with
// HelperEnvironment()) uses its parent's display and window table instead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WindowTable.h"

namespace testsupport {

// Waits up to TimeoutMs for a child of ours to end; true when it did (and it was reaped).
inline bool WaitForChildEnd(pid_t Pid, int TimeoutMs) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, TimeoutMs);
        close(fd);
    }
    int status = 0;
    return waitpid(Pid, &status, WNOHANG) == Pid;
}

// Ends a child of ours: SIGTERM, then SIGKILL when it has not ended within GraceMs.
inline void EndChild(pid_t Pid, int GraceMs = 5000) {
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    if (WaitForChildEnd(Pid, GraceMs)) return;
    kill(Pid, SIGKILL);
    WaitForChildEnd(Pid, GraceMs);
}

// Starts a program that dies with the test program, keeping KeepFd open in
// it; 0 when it cannot start. Only for the start of a program that has no
// threads yet (the child runs plain library code between fork and exec).
inline pid_t StartChild(const std::vector<std::string>& Argv, int KeepFd = -1) {
    std::vector<char*> args;
    for (const std::string& a : Argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? 0 : pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    if (KeepFd >= 0) fcntl(KeepFd, F_SETFD, 0);
    execvp(args[0], args.data());
    _exit(127);
}

class TXvfbDisplay {
public:
    TXvfbDisplay() = default;
    TXvfbDisplay(const TXvfbDisplay&) = delete;
    TXvfbDisplay& operator=(const TXvfbDisplay&) = delete;
    ~TXvfbDisplay() { Stop(); }

    // Starts the server and waits (up to ten seconds) until it names its
    // display; the display (":N"), or "" with Error set.
    std::string Start(std::string& Error) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            Error = std::string("no pipe: ") + std::strerror(errno);
            return {};
        }
        pid_ = StartChild({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                           "-nolisten", "tcp", "-noreset"},
                          fds[1]);
        close(fds[1]);
        if (pid_ == 0) {
            close(fds[0]);
            Error = "Xvfb cannot be started (is the xvfb package installed?)";
            return {};
        }
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (number.empty() || number.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[32];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.empty() || number.back() != '\n') {
            Error = "Xvfb named no display within ten seconds";
            Stop();
            return {};
        }
        number.pop_back();
        display_ = ":" + number;
        return display_;
    }

    void Stop() {
        EndChild(pid_);
        pid_ = 0;
        display_.clear();
    }

    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

// Only the display, for a test program whose clients (programs it starts)
// make their windows on it: Xvfb started, DISPLAY pointed at it; no Qt in
// the test program itself.
class TXvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        const std::string display = xvfb_.Start(error);
        ASSERT_FALSE(display.empty()) << error;
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override { xvfb_.Stop(); }

    // What a started client needs in its environment to show on the display.
    static std::vector<std::pair<std::string, std::string>> ClientEnvironment() {
        const char* display = std::getenv("DISPLAY");
        return {{"DISPLAY", display ? display : ""}, {"QT_QPA_PLATFORM", "xcb"}};
    }

private:
    TXvfbDisplay xvfb_;
};

// What a helper copy of the test program finds in its environment.
constexpr const char* kX11HelperTableEnv = "LODRA_X11TEST_WINDOW_TABLE";

class TX11Environment : public ::testing::Environment {
public:
    explicit TX11Environment(std::string Tag) : tag_(std::move(Tag)) {}

    void SetUp() override {
        const char* inherited = std::getenv(kX11HelperTableEnv);
        if (inherited && *inherited) {
            table_ = inherited;
            helper_ = true;
        } else {
            std::string error;
            const std::string display = xvfb_.Start(error);
            ASSERT_FALSE(display.empty()) << error;
            setenv("DISPLAY", display.c_str(), 1);
            table_ = "/lodra-wnd-" + tag_ + "-" + std::to_string(getpid());
        }
        unsetenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        Platform::SetWindowTableNameForTesting(table_);
        static int argc = 1;
        static char name[] = "x11_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        Platform::Application().Initialize();
    }

    void TearDown() override {
        delete app_; // the forms and the pump go first (a post routine)
        app_ = nullptr;
        if (!helper_) {
            Platform::UnlinkWindowTableForTesting();
            xvfb_.Stop();
        }
    }

    // The environment of a helper copy of this program: the display and the window table.
    std::vector<std::pair<std::string, std::string>> HelperEnvironment() const {
        const char* display = std::getenv("DISPLAY");
        return {
            {kX11HelperTableEnv, table_}, {"DISPLAY", display ? display : ""}, {"QT_QPA_PLATFORM", "xcb"}};
    }
    bool IsHelper() const { return helper_; }

private:
    std::string tag_;
    std::string table_;
    bool helper_ = false;
    TXvfbDisplay xvfb_;
    QApplication* app_ = nullptr;
};

// Runs Qt's loop until Cond holds or Timeout passes; the result of Cond.
inline bool X11LoopUntil(const std::function<bool()>& Cond,
                         std::chrono::milliseconds Timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace testsupport
