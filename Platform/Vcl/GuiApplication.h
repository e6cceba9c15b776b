// The Qt application of a GUI program, in a header free of Qt's own (whose
// keyword macros would clash with a program entry's names).
#pragma once

#include <string>

class QApplication;

namespace Platform {

// Chooses Qt's platform before a GUI program makes its QApplication: an
// explicit QT_QPA_PLATFORM is honoured; with an X display the windows are
// X11 windows (xcb, which embedding across processes needs, also under
// XWayland); with no display at all the program runs on the offscreen
// platform. Returns a line for the log when it fell back, else "".
std::string PrepareQtPlatform();

// The Qt application on the main thread: it chooses the platform
// (PrepareQtPlatform; its note is kept for the program's log), makes the
// QApplication and starts the pump of the layer's queue. Its end frees the
// application's forms and then Qt.
class TGuiApplication {
public:
    explicit TGuiApplication(const char* programName);
    ~TGuiApplication();
    TGuiApplication(const TGuiApplication&) = delete;
    TGuiApplication& operator=(const TGuiApplication&) = delete;
    const std::string& PlatformNote() const { return FNote; }
    // Application().Run(): Qt's loop, pumping the layer's queue of this
    // thread, until Terminate or a quit request on that queue; the exit code.
    int Run();

private:
    std::string FNote;
    std::string FName;
    int FArgc = 1; // Qt keeps a reference to it
    char* FArgv[2] = {nullptr, nullptr};
    QApplication* FApp = nullptr;
};

} // namespace Platform
