// The window and display helpers of the general helpers (bringing a window to
// the front, the desktop icon of a file, the menu font, a picture of a window)
// and the folder pickers. They are kept beside the control library rather than
// with the other general helpers (uGlobalFunc) because they need its windows.
//
// Everything here runs on the main thread, with a QApplication.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Win/WinTypes.h"

// --- Windows and display ---------------------------------------------------

// Brings the window (a windowed control of this process; its form, for a
// child control) to the front and makes it the active window. When a window
// of this process is the active one already, the answer is true at once and
// nothing is moved, as the front belongs to the program then. True when the
// window is the active window afterwards; false for a handle that names no
// window of this process.
bool ForceForegroundWindow(Platform::HWND Wnd);

// The rectangle of the desktop icon that shows FileName. No desktop of this
// system tells other programs where its icons lie, so the answer is always
// false and Rect is left as it is.
bool GetDesktopIconRect(const std::string& FileName, Platform::TRect& Rect);

// The face name of the font menus are drawn in; the layer's CJK font when the
// system names none (or there is no QApplication).
std::string GetMenuFontName();

// A 32-bit picture of the window (a windowed control of this process) at its
// size, painted by the window itself; nullptr for a handle that names no
// window of this process or a window without area.
std::unique_ptr<Platform::TBitmap> CaptureWindow(Platform::HWND Wnd);

// --- Folder pickers ----------------------------------------------------------

// Flags of the folder picker, numbered as the system's callers pass them. The
// picker lists file-system folders only, so BIF_RETURNONLYFSDIRS,
// BIF_DONTGOBELOWDOMAIN and BIF_VALIDATE always hold, and BIF_NEWDIALOGSTYLE
// has no counterpart; without BIF_EDITBOX there is no edit box to type a path
// into, and BIF_NONEWFOLDERBUTTON hides the button that makes a folder.
constexpr uint32_t BIF_RETURNONLYFSDIRS = 0x0001;
constexpr uint32_t BIF_DONTGOBELOWDOMAIN = 0x0002;
constexpr uint32_t BIF_EDITBOX = 0x0010;
constexpr uint32_t BIF_VALIDATE = 0x0020;
constexpr uint32_t BIF_NEWDIALOGSTYLE = 0x0040;
constexpr uint32_t BIF_NONEWFOLDERBUTTON = 0x0200;
// What BrowseForFolder asks for (plus BIF_NONEWFOLDERBUTTON when no folder may be made).
constexpr uint32_t kBrowseForFolderFlags =
    BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_EDITBOX | BIF_VALIDATE | BIF_NEWDIALOGSTYLE;

// The box shown when OK is pressed on a typed path that is not a folder.
inline constexpr const char* kInvalidPathMessage = "\"%s\" 是无效的路径";

// The open folder picker as a driver (below) works it.
class TFolderPicker {
public:
    virtual ~TFolderPicker() = default;
    // The folder the picker shows.
    virtual std::string CurrentFolder() const = 0;
    // Goes into Path, as the user does by opening it (not above the root).
    virtual void OpenFolder(const std::string& Path) = 0;
    // Puts Path into the edit box; a relative path lies inside CurrentFolder.
    virtual void TypePath(const std::string& Path) = 0;
    // As a press on OK: the picker closes with the typed path, or with the
    // folder it shows when nothing is typed; a path that is not an existing
    // folder gets kInvalidPathMessage and the picker stays open.
    virtual void PressOk() = 0;
    virtual void Cancel() = 0;
    virtual bool IsOpen() const = 0;
    // Whether the button that makes a new folder is offered.
    virtual bool CanMakeFolder() const = 0;
};

// Works every folder picker in place of the user once it is open (tests and
// headless runs); a picker the driver leaves open is cancelled when it
// returns. Without a driver (the default) the picker waits for the user on a
// display and is not shown at all where there is none (Qt's offscreen or
// minimal platform): it answers false at once. With or without a driver, no
// picker is made without a QApplication. An empty function removes the driver.
using TFolderPickerDriver = std::function<void(TFolderPicker& Picker)>;
void SetFolderPickerDriver(TFolderPickerDriver Driver);

// The folder picker. Directory is cleared first when it is not an existing
// folder; the picker starts there, else in Root (when given, the picker does
// not go above Root), else in the current folder. Modal: every other window of
// the program takes no input while it runs; it is centred on the monitor of
// Owner (a window of this process, or 0). On OK, Directory receives the chosen
// folder (a full path without a trailing "/", the file-system root "/" being
// the one exception) and the result is true; else Directory stays as it was
// after the clearing.
bool WideSelectDirectory(const std::string& Caption, const std::string& Root, std::string& Directory,
                         Platform::HWND Owner, uint32_t Flags);

// WideSelectDirectory with kBrowseForFolderFlags (and BIF_NONEWFOLDERBUTTON
// unless ShowNewFolder). Afterwards a non-empty Folder ends with "/"; an
// empty one (nothing chosen, nothing given) stays empty.
bool BrowseForFolder(const std::string& Title, const std::string& Root, std::string& Folder,
                     Platform::HWND Owner, bool ShowNewFolder);
