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

// For programs that embed windows of other processes or are embedded: their
// windows must be X11 windows, which a Wayland session gives only when asked
// for (QT_QPA_PLATFORM=xcb, under XWayland). Empty when the environment
// suits, else why not: a Wayland session (WAYLAND_DISPLAY) without an
// explicit xcb or offscreen platform, or an explicit Wayland platform.
std::string EmbeddingPlatformError();

// What the windows of a program are drawn with. On X11, Qt loads the
// system's OpenGL driver as the application starts, whether or not a window
// ever draws with it; on software GL that driver brings a whole shader
// compiler into the process (some 15 to 20 MB of its memory). A program
// whose windows show no web view, nor anything else that draws by OpenGL,
// starts without it (gdRasterOnly); the programs it starts are not affected.
enum class TGuiDrawing { gdOpenGL, gdRasterOnly };

// The Qt application on the main thread: it chooses the platform
// (PrepareQtPlatform; its note is kept for the program's log), makes the
// QApplication and starts the pump of the layer's queue. Its end frees the
// application's forms and then Qt. A program that embeds windows (all of
// ours do) refuses an environment EmbeddingPlatformError names: the
// constructor raises Exception with that text before Qt starts.
class TGuiApplication {
public:
    explicit TGuiApplication(const char* programName, bool embedsWindows = true,
                             TGuiDrawing drawing = TGuiDrawing::gdOpenGL);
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
