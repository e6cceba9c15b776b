// The browser host of the client: the frame TfmWeb that every page of the
// client runs in (tabs, the login dialog, the web pop-up, the hidden login
// check), with its loading panel and its failure panel, and the site it
// installs into its browser: TWebCallContainer, which answers the browser's
// user-interface questions and hands the page its window.external object,
// TWebCallExternal (IWebCall: GetVersion, ReadyNotify, DoWebCall). The
// frame serves the page commands through the dispatch of uWebCall and calls
// the page function "DownloadInfo" back.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Web/WebBrowser.h"
#include "uWebCall.h"

class TPexPanel;
class TPexImage;
class TPexLabel;
class TPexFlashControl;
class TMessageRedirector;

// --- Constants ---------------------------------------------------------------------

// What GetVersion answers the pages.
constexpr int32_t WebCallVersion = Platform::WebExternalVersion;
// The page function the client calls with the download states.
constexpr const char* DownloadInfoFunction = "DownloadInfo";
// The frame posts this to its own window to open the login dialog (command 105).
constexpr Platform::UINT WM_WEBLOGINDIALOG = Platform::WM_USER + 1;

constexpr int LoadingPanelWidth = 186;
constexpr int LoadingPanelHeight = 65;
constexpr int LoadingMovieSize = 32;
constexpr const char* LoadingCaption = "正在加载，请稍候...";
constexpr const char* LoadingMovieName = "LOADING";
constexpr const char* LoadingMovieType = "FLASH";
// Where the refresh picture sits on the failure picture.
constexpr int RefreshOffsetX = 118;
constexpr int RefreshOffsetY = 69;
// The skin's common element of the frame.
constexpr const char* WebFrameCommonName = "Frame";

// States of "DownloadInfo".
constexpr int DownloadInfoWaiting = 0;
constexpr int DownloadInfoDownloading = 1;
constexpr int DownloadInfoComplete = 2;
constexpr int DownloadInfoActive = 3;
constexpr int DownloadInfoRemoved = 4;
constexpr int DownloadInfoUnpacking = 5;
constexpr int DownloadInfoUnpacked = 6;
constexpr int DownloadInfoUnpackFailed = 7;
constexpr int DownloadInfoHashStarted = 8;
constexpr int DownloadInfoHashPassed = 9;
constexpr int DownloadInfoHashFailed = 10;
constexpr int DownloadInfoChecking = 11;
// How many states a page that is not ready yet keeps for its ready.
constexpr size_t HeldDownloadInfoLimit = 32;

// --- The page's window.external ------------------------------------------------------

// What a page of the client may call. Source says where a DoWebCall came
// from (the page bridge serves trusted pages only); RetVal is the answer.
class IWebCall {
public:
    virtual ~IWebCall();
    virtual void DoWebCall(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                           const std::string& Param2, std::string& RetVal) = 0;
    virtual int32_t GetVersion() = 0;
    virtual void ReadyNotify(bool IsReady) = 0;
};

using TWebCallHandler =
    std::function<void(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                       const std::string& Param2, std::string& RetVal)>;

// The external object: the three handlers its container sets.
class TWebCallExternal : public IWebCall {
public:
    void DoWebCall(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                   const std::string& Param2, std::string& RetVal) override;
    int32_t GetVersion() override;
    void ReadyNotify(bool IsReady) override;

    std::function<int32_t()> VersionHandler;
    std::function<void(bool IsReady)> ReadyHandler;
    TWebCallHandler WebCallHandler;
};

// --- The sites ---------------------------------------------------------------------------

// The null site: installed into a browser, it leaves the browser its own
// ways (its own context menu, scroll bars, selection) and gives the page no
// external object. The owner frees it; freeing it takes it out of the browser.
class TNulWBContainer {
public:
    // Raises EAssertionFailed without a browser.
    explicit TNulWBContainer(Platform::TWebBrowser* Browser);
    virtual ~TNulWBContainer();
    TNulWBContainer(const TNulWBContainer&) = delete;
    TNulWBContainer& operator=(const TNulWBContainer&) = delete;

    Platform::TWebBrowser* HostedBrowser() const { return FBrowser; }

protected:
    // Hands the site's answers to the browser (for documents loaded afterwards).
    virtual void ApplyHostInfo();
    // A call of window.external: the null site has none to serve.
    virtual void ExternalCall(const Platform::TWebExternalCall& Call);

private:
    Platform::TWebBrowser* FBrowser;
};

using TWebReadyEvent = std::function<void(Platform::TObject* Sender, bool IsReady)>;
using TWebCallEvent =
    std::function<void(Platform::TObject* Sender, const TWebCallSource& Source, int32_t CmdID,
                       const std::string& Param, const std::string& Param2, std::string& RetVal)>;

// The site of the client's pages: its host settings and the external object.
class TWebCallContainer : public TNulWBContainer {
public:
    explicit TWebCallContainer(Platform::TWebBrowser* Browser);
    ~TWebCallContainer() override;

    bool UseCustomContextMenu() const { return FUseCustomContextMenu; }
    void SetUseCustomContextMenu(bool Value);
    bool ShowScrollBars() const { return FShowScrollBars; }
    void SetShowScrollBars(bool Value);
    // No border is ever drawn round a page on this system; kept for its owners.
    bool Show3DBorder() const { return FShow3DBorder; }
    void SetShow3DBorder(bool Value) { FShow3DBorder = Value; }
    bool AllowTextSelection() const { return FAllowTextSelection; }
    void SetAllowTextSelection(bool Value);
    const std::string& HostCss() const { return FHostCss; }
    void SetHostCss(const std::string& Value);

    // Set by ReadyNotify; stays until the page clears it.
    bool Ready() const { return FReady; }
    IWebCall& External() { return *FExternal; }

    TWebReadyEvent OnReady;
    TWebCallEvent OnWebCall;

protected:
    void ApplyHostInfo() override;
    void ExternalCall(const Platform::TWebExternalCall& Call) override;

private:
    std::unique_ptr<TWebCallExternal> FExternal;
    bool FUseCustomContextMenu = false;
    bool FShowScrollBars = true;
    bool FShow3DBorder = true;
    bool FAllowTextSelection = true;
    std::string FHostCss;
    bool FReady = false;
};

// --- The frame ------------------------------------------------------------------------------

using TWebTitleEvent = std::function<void(Platform::TObject* Sender, const std::string& Title)>;
using TPageLoadedEvent =
    std::function<void(Platform::TObject* Sender, const std::string& Url, bool NavigateFailed)>;

class TfmWeb : public Platform::TFrame, private IWebCallFrame {
public:
    explicit TfmWeb(Platform::TComponent* AOwner);
    ~TfmWeb() override;

    // Hides the failure panel, shows the loading panel and plays its movie,
    // remembers the address and loads it; failures are written to the log.
    void Navigate(const std::string& Address);
    // Loads the remembered address when there is one and the frame never
    // navigated yet, or always with Force.
    void Reload(bool Force);
    // The address Navigate loads again (set without loading it).
    const std::string& Address() const { return FAddress; }
    void SetAddress(const std::string& Value) { FAddress = Value; }
    bool Navigated() const { return FNavigated; }
    bool NavigateFailed() const { return FNavigateFailed; }
    bool LoadingMovieLoaded() const { return FLoadingMovieLoaded; }
    // The page said it is ready (ReadyNotify).
    bool IsPageReady() const;
    // For pages loaded afterwards.
    void SetShowScrollBars(bool Value);
    // The page's "DownloadInfo"(State, Speed, Percent); a page without the
    // function gets nothing, and nothing is raised. A page that is not ready
    // yet gets the states once it is, in order (a run of one state as its
    // last call; the oldest go beyond HeldDownloadInfoLimit).
    void CallDownloadInfo(int State, float Speed, float Percent);
    // The states waiting for the page's ready.
    size_t HeldDownloadInfoCount() const { return FHeldDownloadInfos.size(); }

    TWebCallContainer& Site() { return *FSite; }

    // Form parts.
    Platform::TWebBrowser* wb1 = nullptr;
    TPexPanel* pnlLoading = nullptr;
    TPexFlashControl* FlashLoading = nullptr;
    TPexLabel* lblLoading = nullptr;
    TPexPanel* pnlFailure = nullptr;
    TPexImage* imgRefresh = nullptr;
    TMessageRedirector* Skin = nullptr;

    TWebTitleEvent OnTitle;
    TPageLoadedEvent OnPageLoaded;

    // Handlers of the parts (also what the tests press).
    void imgRefreshClick();

protected:
    void Resize() override;

private:
    void wb1DocumentComplete(const std::string& Url);
    void wb1NavigateError(const std::string& Url, int StatusCode);
    void PageReady(bool IsReady);
    void HideLoading();
    void pnlFailurePaint(Platform::TGPGraphics& G);
    void pnlFailureResize();
    void WebCall(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                 const std::string& Param2, std::string& RetVal);
    // IWebCallFrame
    void WebCallTitle(const std::string& Title) override;
    void WebCallLoginRequest() override;

    std::unique_ptr<TWebCallContainer> FSite;
    std::string FAddress;
    bool FNavigated = false;
    bool FLoadingMovieLoaded = false;
    bool FNavigateFailed = false;
    struct TDownloadInfoCall {
        int State;
        float Speed;
        float Percent;
    };
    std::vector<TDownloadInfoCall> FHeldDownloadInfos;
    std::unique_ptr<Platform::TGPImage> FFailurePicture;
    std::unique_ptr<Platform::TGPImage> FRefreshPicture;
};

// The pictures of the failure panel: "NAVIGATE_ERROR" (with room for the
// refresh picture at RefreshOffsetX, RefreshOffsetY) and "REFRESH", from the
// program's resources of type "PNG" when it registered them, else the
// program's own drawings; nullptr for any other name.
std::unique_ptr<Platform::TGPImage> LoadWebResourcePicture(const std::string& Name);
