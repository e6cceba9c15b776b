#include "ufmWeb.h"

#include <cmath>
#include <exception>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Flash/ProgramResources.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Win/Messages.h"
#include "uPexControls.h"
#include "uPexFlash.h"
#include "uPexImage.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "uQXLog.h"
#include "ufrmLogin.h"

using namespace Platform;

namespace {

constexpr int DefaultFrameWidth = 400;
constexpr int DefaultFrameHeight = 300;
constexpr int LoadingMovieLeft = 12;
constexpr int LoadingLabelLeft = 52;
constexpr int LoadingLabelWidth = 128;
constexpr int LoadingLabelHeight = 18;

// The failure picture and the refresh picture the frame draws for itself.
constexpr int FailurePictureWidth = 320;
constexpr int FailurePictureHeight = 110;
constexpr int RefreshPictureWidth = 84;
constexpr int RefreshPictureHeight = 28;
constexpr const char* NavigateErrorResource = "NAVIGATE_ERROR";
constexpr const char* RefreshResource = "REFRESH";
constexpr const char* PictureResourceType = "PNG";
constexpr const char* FailureTitle = "网页加载失败";
constexpr const char* FailureHint = "请检查网络连接，然后点击刷新重试";
constexpr const char* RefreshCaption = "刷新";
constexpr const char* PictureFont = "宋体";
constexpr ARGB FailureBack = 0xFFF7F9FC;
constexpr ARGB FailureFrame = 0xFFC9D3E0;
constexpr ARGB FailureText = 0xFF3A4A5C;
constexpr ARGB FailureHintText = 0xFF7A8796;
constexpr ARGB RefreshBack = 0xFF3C8DDE;
constexpr ARGB RefreshText = 0xFFFFFFFF;

void DrawCentredText(TGPGraphics& G, const std::string& Text, float Size, TGPFontStyle Style, ARGB Colour,
                     const TGPRectF& Rect) {
    const TGPFont font(PictureFont, Size, Style);
    TGPStringFormat format;
    format.SetAlignment(StringAlignmentCenter);
    format.SetLineAlignment(StringAlignmentCenter);
    const TGPSolidBrush brush(Colour);
    G.DrawString(Text, font, Rect, &format, brush);
}

std::string JsonNumber(double Value) {
    return Format("%.6g", Value);
}

} // namespace

std::unique_ptr<TGPImage> LoadWebResourcePicture(const std::string& Name) {
    // A picture the program registered wins over the one drawn here.
    if (const TResourceBytes bytes = FindResource(Name, PictureResourceType); bytes && !bytes->empty()) {
        auto image = std::make_unique<TGPImage>(bytes->data(), bytes->size());
        if (image->GetLastStatus() == Ok && image->GetWidth() > 0 && image->GetHeight() > 0) return image;
        WriteLog("The picture resource \"" + Name + "\" cannot be read; the built-in one is used");
    }
    if (Name == NavigateErrorResource) {
        auto bitmap = std::make_unique<TGPBitmap>(FailurePictureWidth, FailurePictureHeight);
        TGPGraphics g(*bitmap);
        g.FillRectangle(TGPSolidBrush(FailureBack), 0, 0, FailurePictureWidth, FailurePictureHeight);
        g.DrawRectangle(TGPPen(FailureFrame), 0, 0, FailurePictureWidth - 1, FailurePictureHeight - 1);
        DrawCentredText(g, FailureTitle, 12, FontStyleBold, FailureText,
                        TGPRectF(0, 10, FailurePictureWidth, 24));
        DrawCentredText(g, FailureHint, 9, FontStyleRegular, FailureHintText,
                        TGPRectF(0, 38, FailurePictureWidth, 20));
        return bitmap;
    }
    if (Name == RefreshResource) {
        auto bitmap = std::make_unique<TGPBitmap>(RefreshPictureWidth, RefreshPictureHeight);
        TGPGraphics g(*bitmap);
        g.FillRectangle(TGPSolidBrush(RefreshBack), 0, 0, RefreshPictureWidth, RefreshPictureHeight);
        DrawCentredText(g, RefreshCaption, 9, FontStyleBold, RefreshText,
                        TGPRectF(0, 0, RefreshPictureWidth, RefreshPictureHeight));
        return bitmap;
    }
    return nullptr;
}

// --- TWebCallExternal --------------------------------------------------------------------

IWebCall::~IWebCall() = default;

void TWebCallExternal::DoWebCall(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                                 const std::string& Param2, std::string& RetVal) {
    RetVal.clear();
    // Copies: a handler may free the frame, and this object with it.
    if (const TWebCallHandler handler = WebCallHandler) handler(Source, CmdID, Param, Param2, RetVal);
}

int32_t TWebCallExternal::GetVersion() {
    return VersionHandler ? VersionHandler() : WebCallVersion;
}

void TWebCallExternal::ReadyNotify(bool IsReady) {
    if (const auto handler = ReadyHandler) handler(IsReady);
}

// --- TNulWBContainer ------------------------------------------------------------------------

TNulWBContainer::TNulWBContainer(TWebBrowser* Browser) : FBrowser(Browser) {
    if (!FBrowser) throw EAssertionFailed("a site needs its browser (ufmWeb)");
    FBrowser->OnExternalCall = [this](TObject*, const TWebExternalCall& Call) { ExternalCall(Call); };
    TNulWBContainer::ApplyHostInfo();
}

TNulWBContainer::~TNulWBContainer() {
    FBrowser->OnExternalCall = nullptr;
}

void TNulWBContainer::ApplyHostInfo() {
    FBrowser->SetUseCustomContextMenu(false);
    FBrowser->SetShowScrollBars(true);
    FBrowser->SetAllowTextSelection(true);
    FBrowser->SetHostCss(std::string());
}

void TNulWBContainer::ExternalCall(const TWebExternalCall&) {}

// --- TWebCallContainer -----------------------------------------------------------------------

TWebCallContainer::TWebCallContainer(TWebBrowser* Browser)
    : TNulWBContainer(Browser), FExternal(std::make_unique<TWebCallExternal>()) {
    FExternal->VersionHandler = [] { return WebCallVersion; };
    FExternal->ReadyHandler = [this](bool IsReady) {
        FReady = IsReady;
        if (const TWebReadyEvent handler = OnReady) handler(HostedBrowser(), IsReady);
    };
    FExternal->WebCallHandler = [this](const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                                       const std::string& Param2, std::string& RetVal) {
        if (const TWebCallEvent handler = OnWebCall)
            handler(HostedBrowser(), Source, CmdID, Param, Param2, RetVal);
    };
    TWebCallContainer::ApplyHostInfo();
}

TWebCallContainer::~TWebCallContainer() = default;

void TWebCallContainer::SetUseCustomContextMenu(bool Value) {
    FUseCustomContextMenu = Value;
    ApplyHostInfo();
}

void TWebCallContainer::SetShowScrollBars(bool Value) {
    FShowScrollBars = Value;
    ApplyHostInfo();
}

void TWebCallContainer::SetAllowTextSelection(bool Value) {
    FAllowTextSelection = Value;
    ApplyHostInfo();
}

void TWebCallContainer::SetHostCss(const std::string& Value) {
    FHostCss = Value;
    ApplyHostInfo();
}

void TWebCallContainer::ApplyHostInfo() {
    TWebBrowser* browser = HostedBrowser();
    browser->SetUseCustomContextMenu(FUseCustomContextMenu);
    browser->SetShowScrollBars(FShowScrollBars);
    browser->SetAllowTextSelection(FAllowTextSelection);
    browser->SetHostCss(FHostCss);
}

void TWebCallContainer::ExternalCall(const TWebExternalCall& Call) {
    // What the script gets back: an exception becomes a failed call, as the
    // automation object's safe-call handling made it.
    try {
        TWebCallSource source;
        source.PageUrl = Call.PageUrl;
        source.Origin = Call.Origin;
        source.MainFrame = Call.MainFrame;
        if (Call.Method == TWebExternalCall::wcReadyNotify) {
            // Readiness lets the client call the page back (DownloadInfo):
            // only a trusted page's main frame may claim it.
            if (!IsTrustedPageCall(WebSetup().TrustedHosts, source)) {
                WriteLog("ReadyNotify refused: the calling page is not the main frame of a trusted host");
                return;
            }
            FExternal->ReadyNotify(Call.IsReady);
            return;
        }
        std::string retVal;
        FExternal->DoWebCall(source, Call.CmdID, Call.Param, Call.Param2, retVal);
    } catch (const std::exception& e) {
        WriteLog(Format("A call of the page bridge failed: %s: %s", ExceptionClassName(e).c_str(), e.what()));
    }
}

// --- TfmWeb ------------------------------------------------------------------------------------

TfmWeb::TfmWeb(TComponent* AOwner) : TFrame(AOwner) {
    wb1 = new TWebBrowser(this);
    wb1->SetParent(this);
    wb1->SetAlign(alClient);
    wb1->OnDocumentComplete = [this](TObject*, const std::string& Url) { wb1DocumentComplete(Url); };
    wb1->OnNavigateError = [this](TObject*, const std::string& Url, int StatusCode) {
        wb1NavigateError(Url, StatusCode);
    };

    FSite = std::make_unique<TWebCallContainer>(wb1);
    FSite->SetShow3DBorder(false);
    FSite->SetUseCustomContextMenu(true);
    FSite->OnWebCall = [this](TObject*, const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                              const std::string& Param2,
                              std::string& RetVal) { WebCall(Source, CmdID, Param, Param2, RetVal); };
    FSite->OnReady = [this](TObject*, bool IsReady) { PageReady(IsReady); };

    Skin = new TMessageRedirector(this);
    Skin->SetCommonName(WebFrameCommonName);
    Skin->SetAttached(this);
    SkinManager()->RegisterControl(Skin, false);

    pnlLoading = new TPexPanel(this);
    pnlLoading->SetParent(this);
    pnlLoading->SetTransparent(true);
    pnlLoading->SetBounds(0, 0, LoadingPanelWidth, LoadingPanelHeight);
    FlashLoading = new TPexFlashControl(this);
    FlashLoading->SetParent(pnlLoading);
    FlashLoading->SetBounds(LoadingMovieLeft, (LoadingPanelHeight - LoadingMovieSize) / 2, LoadingMovieSize,
                            LoadingMovieSize);
    // Without the movie the panel shows its text alone: a player is made
    // only for a movie it can play (an empty one costs a web engine).
    FLoadingMovieLoaded = FlashLoading->LoadMovie(LoadingMovieName, LoadingMovieType);
    FlashLoading->SetVisible(FLoadingMovieLoaded);
    lblLoading = new TPexLabel(this);
    lblLoading->SetParent(pnlLoading);
    lblLoading->SetBounds(LoadingLabelLeft, (LoadingPanelHeight - LoadingLabelHeight) / 2, LoadingLabelWidth,
                          LoadingLabelHeight);
    lblLoading->SetCaption(LoadingCaption);

    pnlFailure = new TPexPanel(this);
    pnlFailure->SetParent(this);
    pnlFailure->SetTransparent(true);
    pnlFailure->Hide();
    pnlFailure->SetAlign(alClient);
    pnlFailure->SendToBack();
    pnlFailure->OnPaint = [this](TGPGraphics& G) { pnlFailurePaint(G); };
    pnlFailure->OnResize = [this](TObject*) { pnlFailureResize(); };
    imgRefresh = new TPexImage(this);
    imgRefresh->SetParent(pnlFailure);
    imgRefresh->SetCursor(crHandPoint);
    imgRefresh->SetStretch(false);
    imgRefresh->OnClick = [this](TObject*) { imgRefreshClick(); };

    FFailurePicture = LoadWebResourcePicture(NavigateErrorResource);
    FRefreshPicture = LoadWebResourcePicture(RefreshResource);
    if (FRefreshPicture) {
        imgRefresh->Animator().SetImage(FRefreshPicture.get());
        imgRefresh->SetBounds(0, 0, static_cast<int>(FRefreshPicture->GetWidth()),
                              static_cast<int>(FRefreshPicture->GetHeight()));
    }

    SetMessageHandler(WM_ERASEBKGND, [](TMessage& m) { m.Result = 1; });
    SetMessageHandler(WM_WEBLOGINDIALOG, [](TMessage&) { ShowLoginDialog(); });
    SetBounds(0, 0, DefaultFrameWidth, DefaultFrameHeight);
}

TfmWeb::~TfmWeb() {
    // The site goes while its browser is still there.
    FSite.reset();
    imgRefresh->Animator().SetImage(nullptr);
}

void TfmWeb::Navigate(const std::string& Address) {
    try {
        pnlFailure->Hide();
        pnlLoading->Show();
        pnlLoading->BringToFront();
        if (FLoadingMovieLoaded && HandleAllocated()) FlashLoading->PlayMovie();
        FAddress = Address;
        FNavigateFailed = false;
        wb1->Navigate(Address);
        FNavigated = true;
    } catch (const std::exception& e) {
        WriteLog(Format("TfmWeb.Navigate: %s: %s", ExceptionClassName(e).c_str(), e.what()));
    }
}

void TfmWeb::Reload(bool Force) {
    if (!FAddress.empty() && (!FNavigated || Force)) Navigate(FAddress);
}

bool TfmWeb::IsPageReady() const {
    return FSite->Ready();
}

void TfmWeb::SetShowScrollBars(bool Value) {
    FSite->SetShowScrollBars(Value);
}

void TfmWeb::CallDownloadInfo(int State, float Speed, float Percent) {
    if (!IsPageReady()) {
        // A download can pass through all its states before its page has
        // loaded: the page still ends showing where the download is.
        if (!FHeldDownloadInfos.empty() && FHeldDownloadInfos.back().State == State) {
            FHeldDownloadInfos.back() = {State, Speed, Percent};
            return;
        }
        if (FHeldDownloadInfos.size() >= HeldDownloadInfoLimit)
            FHeldDownloadInfos.erase(FHeldDownloadInfos.begin());
        FHeldDownloadInfos.push_back({State, Speed, Percent});
        return;
    }
    try {
        wb1->CallFunction(DownloadInfoFunction,
                          {std::to_string(State), JsonNumber(Speed), JsonNumber(Percent)});
    } catch (const std::exception& e) {
        WriteLog(Format("DownloadInfo: %s: %s", ExceptionClassName(e).c_str(), e.what()));
    }
}

void TfmWeb::imgRefreshClick() {
    Navigate(FAddress);
}

void TfmWeb::Resize() {
    // Sizes set while the parts are being made come before the panel.
    if (pnlLoading)
        pnlLoading->SetBounds((Width() - LoadingPanelWidth) / 2, (Height() - LoadingPanelHeight) / 2,
                              LoadingPanelWidth, LoadingPanelHeight);
    TFrame::Resize();
}

void TfmWeb::HideLoading() {
    pnlLoading->Hide();
    pnlLoading->SendToBack();
    FlashLoading->StopMovie();
}

void TfmWeb::wb1NavigateError(const std::string&, int) {
    FNavigateFailed = true;
}

void TfmWeb::wb1DocumentComplete(const std::string& Url) {
    HideLoading();
    if (FNavigateFailed) {
        pnlFailure->Show();
        pnlFailure->BringToFront();
        pnlFailureResize();
    }
    // A copy: the handler may free the frame (a pop-up closes on a failure).
    if (const TPageLoadedEvent handler = OnPageLoaded) handler(this, Url, FNavigateFailed);
}

void TfmWeb::PageReady(bool IsReady) {
    // Whatever the page says, it is there: the loading panel goes.
    HideLoading();
    if (!IsReady) return;
    const std::vector<TDownloadInfoCall> held = std::move(FHeldDownloadInfos);
    FHeldDownloadInfos.clear();
    for (const TDownloadInfoCall& call : held)
        CallDownloadInfo(call.State, call.Speed, call.Percent);
}

void TfmWeb::pnlFailurePaint(TGPGraphics& G) {
    if (!FFailurePicture) return;
    const int w = static_cast<int>(FFailurePicture->GetWidth());
    const int h = static_cast<int>(FFailurePicture->GetHeight());
    G.DrawImage(FFailurePicture.get(), static_cast<float>((pnlFailure->Width() - w) / 2),
                static_cast<float>((pnlFailure->Height() - h) / 2));
}

void TfmWeb::pnlFailureResize() {
    if (!FFailurePicture) return;
    const int w = static_cast<int>(FFailurePicture->GetWidth());
    const int h = static_cast<int>(FFailurePicture->GetHeight());
    imgRefresh->SetBounds((Width() - w) / 2 + RefreshOffsetX, (Height() - h) / 2 + RefreshOffsetY,
                          imgRefresh->Width(), imgRefresh->Height());
}

void TfmWeb::WebCall(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                     const std::string& Param2, std::string& RetVal) {
    TWebCallDispatcher dispatcher(WebCallHost(), WebSetup().TrustedHosts, this);
    dispatcher.DoWebCall(Source, CmdID, Param, Param2, RetVal);
}

void TfmWeb::WebCallTitle(const std::string& Title) {
    if (const TWebTitleEvent handler = OnTitle) handler(this, Title);
}

void TfmWeb::WebCallLoginRequest() {
    // The dialog opens from the loop, once the page's call is over.
    PostMessage(Handle(), WM_WEBLOGINDIALOG, 0, 0);
}
