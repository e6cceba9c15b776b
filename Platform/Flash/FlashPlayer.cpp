#include "Platform/Flash/FlashPlayer.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWheelEvent>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Flash/FlashScheme.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Web/WebEngine.h"

namespace Platform {

namespace {

std::atomic<bool> gSchemesRegistered{false};
std::mutex gDirLock;
// Set from tests' static initialisers too, so made on first use.
std::string& DirForTesting() {
    static std::string dir;
    return dir;
}
int gViewCount = 0;
std::atomic<uint64_t> gNextPlayerId{1};

// --- The scheme ---------------------------------------------------------------------------------

class TFlashSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        if (job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        const TFlashSchemeReply reply = ResolveFlashRequest(job->requestUrl());
        if (!reply.Found) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        if (reply.Data) {
            auto* buffer = new QBuffer(job);
            buffer->setData(*reply.Data);
            buffer->open(QIODevice::ReadOnly);
            job->reply(reply.MimeType, buffer);
            return;
        }
        auto* file = new QFile(reply.FilePath, job);
        if (!file->open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        job->reply(reply.MimeType, file);
    }
};

// --- The profile and the players that use it ----------------------------------------------------

QPointer<QWebEngineProfile> gProfile;

// One off-the-record profile for every player of the process: one site on
// one scheme, so the movies share one renderer, and nothing of them is kept.
// It belongs to the application, which frees it after the forms (the
// application frees those first), so after every page of it.
QWebEngineProfile* FlashProfile() {
    if (gProfile) return gProfile;
    auto* profile = new QWebEngineProfile(qApp);
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->installUrlSchemeHandler(kFlashScheme, new TFlashSchemeHandler(profile));
    QWebEngineSettings* s = profile->settings();
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    s->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    s->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    gProfile = profile;
    return profile;
}

} // namespace

// --- The player -------------------------------------------------------------------------------

class TFlashPlayer::TImpl : public QObject {
public:
    TImpl(TFlashPlayer* owner, QWidget* host);
    ~TImpl() override;

    void MakeView();
    void TearDownView();
    void Apply();
    void PageMessage(const QString& text);
    bool eventFilter(QObject* watched, QEvent* event) override;
    QWidget* InputTarget() const;

    TFlashPlayer* Owner;
    uint64_t Id = gNextPlayerId++;
    QPointer<QWidget> Host;
    // The view is a child of Host and goes with it; the page is the view's.
    QPointer<QWebEngineView> View;
    QPointer<QWebEnginePage> Page;
    bool NetworkOn = true;
    bool PageReady = false;
    bool MovieReady = false;
    uint64_t Serial = 0;
    QUrl MovieUrl;
    bool Playing = false;
    TFlashScaleMode ScaleMode = fsmShowAll;
    bool Transparent = false;
    uint32_t Background = 0xFFFFFF;
    bool SoundOn = true;
    bool Visible = true;
    // The page was told to paint an opaque background.
    bool OpaqueShown = false;
};

namespace {

class TFlashInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    TFlashInterceptor(QObject* parent, const TFlashPlayer::TImpl* player)
        : QWebEngineUrlRequestInterceptor(parent), FPlayer(player) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (scheme == QLatin1String(kFlashScheme) || scheme == QLatin1String("blob") ||
            scheme == QLatin1String("data"))
            return;
        // Local files never; everything else only while the network is on.
        if (!FPlayer->NetworkOn || scheme == QLatin1String("file")) info.block(true);
    }

private:
    const TFlashPlayer::TImpl* FPlayer; // outlives the page that owns the interceptor
};

class TFlashPage : public QWebEnginePage {
public:
    TFlashPage(QWebEngineProfile* profile, QObject* parent, TFlashPlayer::TImpl* player)
        : QWebEnginePage(profile, parent), FPlayer(player) {}

protected:
    // The player page is the only document: no link, script or movie leads
    // the view anywhere else.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return FlashNavigationAllowed(url, isMainFrame);
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    // A dialog would wait on the user from a control that may not even be
    // visible; movies get none.
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                  const QString& sourceID) override {
        if (sourceID != FlashUrl(QString::fromLatin1(kFlashScriptPath)).toString()) return;
        if (!message.startsWith(QString::fromLatin1(kFlashPageMarker))) return;
        FPlayer->PageMessage(message.mid(static_cast<int>(std::char_traits<char>::length(kFlashPageMarker))));
    }

private:
    TFlashPlayer::TImpl* FPlayer;
};

const char* ScaleName(TFlashScaleMode mode) {
    switch (mode) {
    case fsmNoBorder:
        return "noBorder";
    case fsmExactFit:
        return "exactFit";
    case fsmNoScale:
        return "noScale";
    case fsmShowAll:
        break;
    }
    return "showAll";
}

QString CssColour(uint32_t rgb) {
    return QStringLiteral("#%1").arg(rgb & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

// The Qt key of a virtual key (those a movie commonly reads), or 0.
int QtKeyOf(uint16_t vk) {
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return vk; // the same codes in both
    if (vk >= VK_F1 && vk <= VK_F12) return Qt::Key_F1 + (vk - VK_F1);
    static const struct {
        uint16_t vk;
        int key;
    } keys[] = {{VK_BACK, Qt::Key_Backspace}, {VK_TAB, Qt::Key_Tab},         {VK_RETURN, Qt::Key_Return},
                {VK_SHIFT, Qt::Key_Shift},    {VK_CONTROL, Qt::Key_Control}, {VK_MENU, Qt::Key_Alt},
                {VK_ESCAPE, Qt::Key_Escape},  {VK_SPACE, Qt::Key_Space},     {VK_PRIOR, Qt::Key_PageUp},
                {VK_NEXT, Qt::Key_PageDown},  {VK_END, Qt::Key_End},         {VK_HOME, Qt::Key_Home},
                {VK_LEFT, Qt::Key_Left},      {VK_UP, Qt::Key_Up},           {VK_RIGHT, Qt::Key_Right},
                {VK_DOWN, Qt::Key_Down},      {VK_INSERT, Qt::Key_Insert},   {VK_DELETE, Qt::Key_Delete}};
    for (const auto& k : keys)
        if (k.vk == vk) return k.key;
    return 0;
}

Qt::KeyboardModifiers KeyModifiers() {
    Qt::KeyboardModifiers m;
    if (GetKeyState(VK_SHIFT) & 0x8000) m |= Qt::ShiftModifier;
    if (GetKeyState(VK_CONTROL) & 0x8000) m |= Qt::ControlModifier;
    if (GetKeyState(VK_MENU) & 0x8000) m |= Qt::AltModifier;
    return m;
}

} // namespace

TFlashPlayer::TImpl::TImpl(TFlashPlayer* owner, QWidget* host) : Owner(owner), Host(host) {
    host->installEventFilter(this);
    MakeView();
}

void TFlashPlayer::TImpl::MakeView() {
    OpaqueShown = false;
    if (!Host) return;
    View = new QWebEngineView(Host);
    ++gViewCount;
    QObject::connect(View, &QObject::destroyed, [] { --gViewCount; });
    View->setAttribute(Qt::WA_TranslucentBackground);
    View->setFocusPolicy(Qt::NoFocus);
    View->setContextMenuPolicy(Qt::NoContextMenu);
    Page = new TFlashPage(FlashProfile(), View, this);
    Page->setBackgroundColor(Qt::transparent);
    Page->setAudioMuted(!SoundOn);
    Page->setUrlRequestInterceptor(new TFlashInterceptor(Page, this));
    View->setPage(Page);
    View->setGeometry(Host->rect());
    QObject::connect(Page, &QWebEnginePage::loadStarted, this, [this] {
        PageReady = false;
        MovieReady = false;
    });
    QObject::connect(Page, &QWebEnginePage::renderProcessTerminated, this,
                     [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                         if (status == QWebEnginePage::NormalTerminationStatus) return;
                         PageReady = false;
                         MovieReady = false;
                         if (Owner->OnError)
                             CallGuarded([&] { Owner->OnError("the movie's page process ended"); });
                     });
    Page->load(FlashPageUrl());
    View->setVisible(Visible);
}

TFlashPlayer::TImpl::~TImpl() {
    WithdrawFlashMovies(Id);
    if (Host) Host->removeEventFilter(this);
    TearDownView();
}

void TFlashPlayer::TImpl::TearDownView() {
    PageReady = false;
    MovieReady = false;
    // The page before the view, and both before the profile.
    if (Page) {
        Page->disconnect(this);
        delete Page.data();
    }
    delete View.data();
}

bool TFlashPlayer::TImpl::eventFilter(QObject* watched, QEvent* event) {
    if (View && watched == Host && event->type() == QEvent::Resize) View->setGeometry(Host->rect());
    return QObject::eventFilter(watched, event);
}

void TFlashPlayer::TImpl::Apply() {
    if (!Page || !PageReady) return;
    QJsonObject state;
    state[QStringLiteral("url")] = MovieUrl.toString();
    state[QStringLiteral("playing")] = Playing;
    state[QStringLiteral("scale")] = QString::fromLatin1(ScaleName(ScaleMode));
    state[QStringLiteral("transparent")] = Transparent;
    state[QStringLiteral("background")] = CssColour(Background);
    const QString json = QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact));
    if (!Transparent) OpaqueShown = true;
    Page->runJavaScript(QStringLiteral("window.lodraFlash && window.lodraFlash.apply(%1);").arg(json));
}

void TFlashPlayer::TImpl::PageMessage(const QString& text) {
    const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = m.value(QStringLiteral("t")).toString();
    if (type == QLatin1String("page")) {
        PageReady = true;
        Apply();
    } else if (type == QLatin1String("loading")) {
        MovieReady = false;
        if (Owner->OnReadyStateChange) CallGuarded([&] { Owner->OnReadyStateChange(kFlashReadyLoading); });
        if (Owner->OnProgress) CallGuarded([&] { Owner->OnProgress(0); });
    } else if (type == QLatin1String("loaded")) {
        MovieReady = true;
        if (Owner->OnProgress) CallGuarded([&] { Owner->OnProgress(100); });
        if (Owner->OnReadyStateChange) CallGuarded([&] { Owner->OnReadyStateChange(kFlashReadyComplete); });
    } else if (type == QLatin1String("fs")) {
        if (Owner->OnFSCommand)
            CallGuarded([&] {
                Owner->OnFSCommand(m.value(QStringLiteral("command")).toString().toStdString(),
                                   m.value(QStringLiteral("args")).toString().toStdString());
            });
    } else if (type == QLatin1String("error")) {
        if (Owner->OnError)
            CallGuarded([&] { Owner->OnError(m.value(QStringLiteral("message")).toString().toStdString()); });
    }
}

QWidget* TFlashPlayer::TImpl::InputTarget() const {
    if (!View) return nullptr;
    return View->focusProxy() ? View->focusProxy() : View;
}

// --- Outside the player -----------------------------------------------------------------------

void RegisterFlashSchemes() {
    if (gSchemesRegistered) return;
    // Too late once an application exists: the engine would ignore the
    // scheme, and players refuse to start without it.
    if (QCoreApplication::instance()) return;
    PrepareWebEngine();
    QWebEngineUrlScheme scheme(kFlashScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    gSchemesRegistered = true;
}

bool FlashSchemesRegistered() {
    return gSchemesRegistered;
}

std::string FlashPlayerDir() {
    {
        std::lock_guard<std::mutex> lock(gDirLock);
        if (!DirForTesting().empty()) return DirForTesting();
    }
    return ProgramDir() + "Flash/ruffle/";
}

void SetFlashPlayerDirForTesting(const std::string& dir) {
    std::lock_guard<std::mutex> lock(gDirLock);
    DirForTesting() = dir;
    if (!dir.empty() && dir.back() != '/') DirForTesting() += '/';
}

std::string FlashPlayerMissing() {
    const QDir dir(QString::fromStdString(FlashPlayerDir()));
    const bool script = QFileInfo(dir.filePath(QString::fromLatin1(kRuffleScript))).isFile();
    const bool wasm = !dir.entryList({QStringLiteral("*.wasm")}, QDir::Files).isEmpty();
    return script && wasm ? std::string() : std::string(kFlashNoPlayerFiles);
}

int FlashViewCount() {
    return gViewCount;
}

// --- TFlashPlayer -----------------------------------------------------------------------------

TFlashPlayer::TFlashPlayer(QWidget* Host) {
    if (!Host) throw Exception("A Flash player needs a host widget");
    if (!gSchemesRegistered)
        throw Exception("The Flash schemes were not registered before the application was made");
    if (const std::string missing = FlashPlayerMissing(); !missing.empty()) throw Exception(missing);
    FImpl = std::make_unique<TImpl>(this, Host);
}

TFlashPlayer::~TFlashPlayer() = default;

void TFlashPlayer::LoadMovie(std::vector<uint8_t> Movie) {
    WithdrawFlashMovies(FImpl->Id);
    FImpl->Playing = false;
    FImpl->MovieReady = false;
    if (Movie.empty()) {
        FImpl->MovieUrl = QUrl();
    } else {
        auto bytes = std::make_shared<const QByteArray>(reinterpret_cast<const char*>(Movie.data()),
                                                        static_cast<qsizetype>(Movie.size()));
        FImpl->MovieUrl = PublishFlashMovie(FImpl->Id, ++FImpl->Serial, std::move(bytes));
    }
    FImpl->Apply();
}

bool TFlashPlayer::HasMovie() const {
    return !FImpl->MovieUrl.isEmpty();
}

void TFlashPlayer::Play() {
    if (FImpl->Playing) return;
    FImpl->Playing = true;
    FImpl->Apply();
}

void TFlashPlayer::Stop() {
    if (!FImpl->Playing) return;
    FImpl->Playing = false;
    FImpl->Apply();
}

bool TFlashPlayer::Playing() const {
    return FImpl->Playing;
}

void TFlashPlayer::SetScaleMode(TFlashScaleMode Mode) {
    if (Mode < fsmShowAll || Mode > fsmNoScale) Mode = fsmShowAll;
    if (Mode == FImpl->ScaleMode) return;
    FImpl->ScaleMode = Mode;
    FImpl->Apply();
}

TFlashScaleMode TFlashPlayer::ScaleMode() const {
    return FImpl->ScaleMode;
}

void TFlashPlayer::SetTransparent(bool Value) {
    if (Value == FImpl->Transparent) return;
    FImpl->Transparent = Value;
    // The engine's software compositing keeps what a page once drew opaque
    // where it turns transparent later: a page that showed an opaque
    // background is made anew (the movie loads again as it would anyway).
    if (Value && FImpl->OpaqueShown && FImpl->View) {
        FImpl->TearDownView();
        FImpl->MakeView();
        return;
    }
    FImpl->Apply();
}

bool TFlashPlayer::Transparent() const {
    return FImpl->Transparent;
}

void TFlashPlayer::SetBackgroundColor(uint32_t Rgb) {
    if ((Rgb & 0xFFFFFF) == FImpl->Background) return;
    FImpl->Background = Rgb & 0xFFFFFF;
    FImpl->Apply();
}

void TFlashPlayer::SetSoundOn(bool Value) {
    FImpl->SoundOn = Value;
    if (FImpl->Page) FImpl->Page->setAudioMuted(!Value);
}

bool TFlashPlayer::SoundOn() const {
    return FImpl->SoundOn;
}

void TFlashPlayer::SetNetworkOn(bool Value) {
    FImpl->NetworkOn = Value;
}

bool TFlashPlayer::NetworkOn() const {
    return FImpl->NetworkOn;
}

bool TFlashPlayer::PageReady() const {
    return FImpl->PageReady;
}

bool TFlashPlayer::MovieReady() const {
    return FImpl->MovieReady;
}

bool TFlashPlayer::OnWindowMessage(UINT Msg, WPARAM WParam, LPARAM LParam, LRESULT& Result) {
    QWidget* target = FImpl->InputTarget();
    if (!target || !FImpl->MovieReady) return false;
    Result = 0;
    if (Msg >= WM_MOUSEFIRST && Msg <= WM_MOUSELAST) {
        Qt::MouseButtons buttons;
        if (WParam & MK_LBUTTON) buttons |= Qt::LeftButton;
        if (WParam & MK_RBUTTON) buttons |= Qt::RightButton;
        if (WParam & MK_MBUTTON) buttons |= Qt::MiddleButton;
        Qt::KeyboardModifiers modifiers;
        if (WParam & MK_SHIFT) modifiers |= Qt::ShiftModifier;
        if (WParam & MK_CONTROL) modifiers |= Qt::ControlModifier;
        if (Msg == WM_MOUSEWHEEL) {
            // The wheel's point is a screen point, as the message carries it.
            const QPointF global(GET_X_LPARAM(LParam), GET_Y_LPARAM(LParam));
            const QPointF local = target->mapFromGlobal(global);
            QWheelEvent e(local, global, QPoint(), QPoint(0, GET_WHEEL_DELTA_WPARAM(WParam)), buttons,
                          modifiers, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(target, &e);
            return true;
        }
        const QPointF local(GET_X_LPARAM(LParam), GET_Y_LPARAM(LParam));
        const QPointF global = target->mapToGlobal(local);
        QEvent::Type type = QEvent::MouseMove;
        Qt::MouseButton button = Qt::NoButton;
        switch (Msg) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
            button = Qt::LeftButton;
            break;
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_RBUTTONDBLCLK:
            button = Qt::RightButton;
            break;
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
        case WM_MBUTTONDBLCLK:
            button = Qt::MiddleButton;
            break;
        default:
            break;
        }
        if (Msg == WM_LBUTTONDOWN || Msg == WM_RBUTTONDOWN || Msg == WM_MBUTTONDOWN)
            type = QEvent::MouseButtonPress;
        else if (Msg == WM_LBUTTONUP || Msg == WM_RBUTTONUP || Msg == WM_MBUTTONUP)
            type = QEvent::MouseButtonRelease;
        else if (Msg == WM_LBUTTONDBLCLK || Msg == WM_RBUTTONDBLCLK || Msg == WM_MBUTTONDBLCLK)
            type = QEvent::MouseButtonDblClick;
        QMouseEvent e(type, local, global, button, buttons, modifiers);
        QCoreApplication::sendEvent(target, &e);
        return true;
    }
    if (Msg == WM_KEYDOWN || Msg == WM_SYSKEYDOWN || Msg == WM_KEYUP || Msg == WM_SYSKEYUP) {
        const uint16_t vk = static_cast<uint16_t>(WParam);
        const int key = QtKeyOf(vk);
        if (!key) return false;
        const Qt::KeyboardModifiers modifiers = KeyModifiers();
        QString text;
        if (vk >= 'A' && vk <= 'Z')
            text = QChar(modifiers & Qt::ShiftModifier ? vk : vk + ('a' - 'A'));
        else if ((vk >= '0' && vk <= '9') || vk == VK_SPACE)
            text = QChar(vk);
        else if (vk == VK_RETURN)
            text = QStringLiteral("\r");
        const bool down = Msg == WM_KEYDOWN || Msg == WM_SYSKEYDOWN;
        QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, key, modifiers, text);
        QCoreApplication::sendEvent(target, &e);
        return true;
    }
    // Characters came with their key already.
    if (Msg >= WM_KEYDOWN && Msg <= WM_KEYLAST) return true;
    return false;
}

QWidget* TFlashPlayer::View() const {
    return FImpl->View;
}

void TFlashPlayer::SetVisible(bool Value) {
    FImpl->Visible = Value;
    if (FImpl->View) FImpl->View->setVisible(Value);
}

bool TFlashPlayer::Visible() const {
    return FImpl->Visible;
}

} // namespace Platform
