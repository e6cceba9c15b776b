// TWebBrowser: the web browser control of a window, a windowed control that
// holds a QWebEngineView on the process's persistent profile. It navigates,
// tells when a document is complete and when a navigation failed (network
// errors and HTTP error statuses alike), calls functions of the page's
// script, and gives the page's main frame a window.external object:
//
//   window.external.GetVersion()                  the host's version, a constant
//   window.external.ReadyNotify(isReady)          to the host
//   window.external.DoWebCall(cmd, param, param2) to the host; answers ""
//
// The object comes from a script injected when each document of the main
// frame is created (before any script of the page runs); frames inside the
// page get none. It holds no secret and no channel: each call goes as a DOM
// event on the document to the bridge, a script of an isolated world of its
// own (the page's scripts cannot see into it, nor replace its builtins),
// which alone holds the QWebChannel transport and a secret of the control.
// The bridge stamps each call with the secret and with the origin of the
// document as the bridge saw it when the document was created, so that a
// page can neither forge a call of another document nor learn the secret.
// The channel is ready only a little after the document starts, so the
// bridge queues the calls and hands them over in order once it is up. The
// host hears of each call after the page's script call has returned, with
// the address of the page at the time the call arrived.
//
// Main thread only, with a QApplication (see PrepareWebEngine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Vcl/Controls.h"

class QWebEnginePage;
class QWebEngineView;

namespace Platform {

// One call of the page's window.external that reached the host.
struct TWebExternalCall {
    enum TMethod { wcDoWebCall, wcReadyNotify };
    TMethod Method = wcDoWebCall;
    // The address of the page when the call arrived.
    std::string PageUrl;
    // The origin of the calling document ("http://host:port", "null", ...).
    std::string Origin;
    // Only the main frame has the object; kept so that handlers can say so.
    bool MainFrame = true;
    int32_t CmdID = 0;
    std::string Param;  // UTF-8
    std::string Param2; // UTF-8
    bool IsReady = false;
};

using TWebDocumentCompleteEvent = std::function<void(TObject* Sender, const std::string& Url)>;
// StatusCode: the HTTP status of an error answer (400 and above), else the
// engine's (negative) network error number.
using TWebNavigateErrorEvent = std::function<void(TObject* Sender, const std::string& Url, int StatusCode)>;
using TWebExternalCallEvent = std::function<void(TObject* Sender, const TWebExternalCall& Call)>;

// What window.external.GetVersion() answers.
constexpr int32_t WebExternalVersion = 1201;

class TWebBrowser : public TWinControl {
public:
    explicit TWebBrowser(TComponent* AOwner);
    ~TWebBrowser() override;

    // Loads the address (an empty one loads nothing).
    void Navigate(const std::string& Url);
    void Stop();
    void Refresh();
    // The address of the page now (empty before the first navigation).
    std::string LocationURL() const;
    bool Busy() const { return FBusy; }

    // Calls the page's global function Name with the arguments (JSON values:
    // numbers, strings, true, false, null) when the page has such a function;
    // Done (when given) learns whether it was called without raising. Names
    // that are no plain script identifier call nothing.
    void CallFunction(const std::string& Name, const std::vector<std::string>& JsonArgs,
                      std::function<void(bool Called)> Done = {});
    // Runs Script in a world of its own (not the page's) and hands its result
    // to Done as JSON text ("null" when it failed); for the layer's tests.
    void EvaluateIsolated(const std::string& Script, std::function<void(const std::string& Json)> Done);
    // The same in the page's own world.
    void EvaluateInPage(const std::string& Script, std::function<void(const std::string& Json)> Done);

    // --- What the host decides about its pages (documents loaded afterwards).
    bool ShowScrollBars() const { return FShowScrollBars; }
    void SetShowScrollBars(bool Value);
    bool AllowTextSelection() const { return FAllowTextSelection; }
    void SetAllowTextSelection(bool Value);
    // A style sheet added to every document of the main frame.
    const std::string& HostCss() const { return FHostCss; }
    void SetHostCss(const std::string& Value);
    // False: the engine's own menu. True: the control's PopupMenu at the
    // point, and no menu at all when it has none.
    bool UseCustomContextMenu() const { return FUseCustomContextMenu; }
    void SetUseCustomContextMenu(bool Value);
    // The page's sound: a muted page plays nothing (the players' sound switch).
    bool AudioMuted() const;
    void SetAudioMuted(bool Value);

    TWebDocumentCompleteEvent OnDocumentComplete;
    TWebNavigateErrorEvent OnNavigateError;
    TWebExternalCallEvent OnExternalCall;
    // The page's script closed its window (window.close()); the page stays
    // until the host lets the control go.
    TNotifyEvent OnWindowCloseRequested;

    // The focus goes on to the page itself.
    void SetFocus() override;

    // For the layer and its tests.
    QWebEngineView* View() const;
    QWebEnginePage* Page() const;

protected:
    void Resize() override;

private:
    struct TImpl;
    void LoadingChanged(int Status, const std::string& Url, int ErrorCode, int ErrorDomain);
    void ChannelMessage(const std::string& Text);
    void InstallScripts();
    void ApplyPageSettings();
    void FitView();

    std::unique_ptr<TImpl> FImpl;
    bool FBusy = false;
    bool FShowScrollBars = true;
    bool FAllowTextSelection = true;
    bool FUseCustomContextMenu = false;
    std::string FHostCss;
};

// Whether Name is a plain script identifier (letters, digits, "_" and "$",
// not starting with a digit); such a name can be written into script text.
bool IsScriptIdentifier(const std::string& Name);

} // namespace Platform
