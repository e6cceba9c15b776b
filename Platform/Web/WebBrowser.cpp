#include "Platform/Web/WebBrowser.h"

#include <sys/random.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QSignalBlocker>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Web/WebEngine.h"

namespace Platform {

namespace {

// The object of the channel that the bridge talks to; what it writes into
// its name (QObject's property 0, "objectName") is the call.
constexpr const char* kExternalObjectName = "lodraExternal";
constexpr const char* kExternalScriptName = "lodra-external";
constexpr const char* kBridgeScriptName = "lodra-bridge";
constexpr const char* kHostCssScriptName = "lodra-host-css";
// The DOM event by which the page's window.external hands a call to the
// bridge in the isolated world. It is no secret: anything the page sends
// with it is a call the page could have made through window.external.
constexpr const char* kCallEventName = "lodra-external-call";
constexpr const char* kChannelClientResource = ":/qtwebchannel/qwebchannel.js";
// A navigation that another one replaced ends with this network error.
constexpr int kNetErrorAborted = -3;
constexpr int kTokenBytes = 16;
constexpr const char* kNoSelectionCss = "*{-webkit-user-select:none;user-select:none}";

// window.external in the page's own world. It holds nothing the page may
// not see: a call becomes a JSON text in the detail of a DOM event on the
// document, which the bridge hears in its isolated world. The builtins it
// uses are taken before any script of the page runs, so a page that replaces
// them later cannot turn its own calls into something else; whatever it
// sends by hand is no more than a call of its own.
constexpr const char* kExternalSource = R"JS(
(function () {
    'use strict';
    var doc = document, apply = Reflect.apply, stringify = JSON.stringify, create = Object.create;
    var dispatch = EventTarget.prototype.dispatchEvent, CallEvent = CustomEvent, str = String;
    function send(call) {
        var init = create(null);
        init.detail = apply(stringify, JSON, [call]);
        apply(dispatch, doc, [new CallEvent('@EVENT@', init)]);
    }
    function text(v) { return v === undefined || v === null ? '' : str(v); }
    var external = create(null);
    external.GetVersion = function () { return @VERSION@; };
    external.ReadyNotify = function (isReady) {
        var c = create(null);
        c.method = 'ReadyNotify'; c.ready = !!isReady;
        send(c);
    };
    external.DoWebCall = function (cmd, param, param2) {
        var c = create(null);
        c.method = 'DoWebCall'; c.cmd = cmd | 0; c.param = text(param); c.param2 = text(param2);
        send(c);
        return '';
    };
    Object.freeze(external);
    Object.defineProperty(window, 'external', { value: external, writable: false, configurable: false, enumerable: true });
})();
)JS";

// The bridge, in the isolated world where the channel's transport is and no
// script of the page runs: it reads the calls out of the page's events,
// stamps each with the control's secret and the origin of the document as
// the bridge itself saw it when the document was created (never what the
// event says), and queues them until the channel is up.
constexpr const char* kBridgeSource = R"JS(
(function () {
    'use strict';
    var token = '@TOKEN@';
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport || typeof QWebChannel !== 'function') return;
    var origin = String(window.location.origin);
    var up = false, pending = [], seq = 0;
    function transmit(text) {
        transport.send(JSON.stringify({ type: 9, object: '@OBJECT@', property: 0, value: text }));
    }
    function post(call) {
        call.token = token; call.seq = ++seq; call.origin = origin;
        var text = JSON.stringify(call);
        if (up) transmit(text); else pending.push(text);
    }
    function text(v) { return typeof v === 'string' ? v : ''; }
    document.addEventListener('@EVENT@', function (e) {
        if (e.target !== document || typeof e.detail !== 'string') return;
        var m;
        try { m = JSON.parse(e.detail); } catch (x) { return; }
        if (!m || typeof m !== 'object') return;
        if (m.method === 'DoWebCall')
            post({ method: 'DoWebCall', cmd: typeof m.cmd === 'number' ? m.cmd | 0 : 0, param: text(m.param),
                   param2: text(m.param2) });
        else if (m.method === 'ReadyNotify')
            post({ method: 'ReadyNotify', ready: m.ready === true });
    }, true);
    new QWebChannel(transport, function () {
        up = true;
        var q = pending;
        pending = [];
        for (var i = 0; i < q.length; i++) transmit(q[i]);
    });
})();
)JS";

std::string NewToken() {
    unsigned char bytes[kTokenBytes] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) throw Exception("no random bytes for the page bridge");
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 0x0F]);
    }
    return token;
}

const QString& ChannelClientSource() {
    static const QString source = [] {
        QFile file(QString::fromLatin1(kChannelClientResource));
        if (!file.open(QIODevice::ReadOnly)) throw Exception("the web channel's script is missing");
        return QString::fromUtf8(file.readAll());
    }();
    return source;
}

std::string JsonText(const QJsonValue& Value) {
    const QByteArray array = QJsonDocument(QJsonArray{Value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

// Each argument as canonical JSON, so that nothing but a value reaches the script text.
bool CanonicalArguments(const std::vector<std::string>& JsonArgs, std::string& Text) {
    Text.clear();
    for (const std::string& arg : JsonArgs) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString("[" + arg + "]"), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
            return false;
        if (!Text.empty()) Text += ",";
        Text += JsonText(doc.array().at(0));
    }
    return true;
}

// Calls a copy of the handler: a handler may free the control, and with it
// the event it was called through.
template <class TEvent, class... TArgs>
void NotifyCopy(TObject* Sender, const TEvent& Event, const TArgs&... Args) {
    if (!Event) return;
    const TEvent handler = Event;
    CallGuarded([&] { handler(Sender, Args...); });
}

} // namespace

bool IsScriptIdentifier(const std::string& Name) {
    if (Name.empty()) return false;
    for (size_t i = 0; i < Name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Name[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

struct TWebBrowser::TImpl {
    QPointer<QWebEngineView> View;
    QPointer<QWebEnginePage> Page;
    std::string Token;
};

TWebBrowser::TWebBrowser(TComponent* AOwner) : TWinControl(AOwner), FImpl(std::make_unique<TImpl>()) {
    FImpl->Token = NewToken();
    auto* view = new QWebEngineView(Widget());
    auto* page = new QWebEnginePage(WebProfile(), view);
    view->setPage(page);
    view->setContextMenuPolicy(Qt::DefaultContextMenu);
    FImpl->View = view;
    FImpl->Page = page;
    TrackWebPage(view);

    auto* channel = new QWebChannel(page);
    auto* external = new QObject(channel);
    channel->registerObject(QString::fromLatin1(kExternalObjectName), external);
    // The bridge learns nothing back: what it wrote is no property its
    // channel client is to be told about.
    channel->setBlockUpdates(true);
    // The transport exists only in the isolated world of the bridge: the
    // page's own scripts can neither send on it nor listen to it.
    page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    QObject::connect(external, &QObject::objectNameChanged, view, [this, external](const QString& Text) {
        if (Text.isEmpty()) return;
        {
            // The next call may carry the same text (a reloaded page); the
            // name is cleared so that it changes again.
            const QSignalBlocker quiet(external);
            external->setObjectName(QString());
        }
        ChannelMessage(Text.toStdString());
    });
    QObject::connect(page, &QWebEnginePage::loadingChanged, view, [this](const QWebEngineLoadingInfo& Info) {
        LoadingChanged(static_cast<int>(Info.status()), Info.url().toString().toStdString(), Info.errorCode(),
                       static_cast<int>(Info.errorDomain()));
    });
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, [this] {
        // From the loop: the handler may free this control.
        QMetaObject::invokeMethod(
            FImpl->View.data(),
            [this] {
                if (OnWindowCloseRequested) CallGuarded([&] { OnWindowCloseRequested(this); });
            },
            Qt::QueuedConnection);
    });
    QObject::connect(view, &QWidget::customContextMenuRequested, view, [this](const QPoint& Pos) {
        if (!FImpl->View) return;
        if (TPopupMenu* menu = PopupMenu()) {
            const QPoint global = FImpl->View->mapToGlobal(Pos);
            CallGuarded([&] { menu->Popup(global.x(), global.y()); });
        }
    });
    InstallScripts();
    ApplyPageSettings();
    FitView();
    view->show();
}

TWebBrowser::~TWebBrowser() {
    // The page goes with its view, before anything else of the control.
    delete FImpl->View.data();
}

QWebEngineView* TWebBrowser::View() const {
    return FImpl->View.data();
}

QWebEnginePage* TWebBrowser::Page() const {
    return FImpl->Page.data();
}

void TWebBrowser::Navigate(const std::string& Url) {
    if (Url.empty() || !FImpl->Page) return;
    FBusy = true;
    FImpl->Page->load(QUrl(QString::fromStdString(Url)));
}

void TWebBrowser::Stop() {
    if (FImpl->Page) FImpl->Page->triggerAction(QWebEnginePage::Stop);
}

void TWebBrowser::Refresh() {
    if (FImpl->Page) FImpl->Page->triggerAction(QWebEnginePage::Reload);
}

std::string TWebBrowser::LocationURL() const {
    return FImpl->Page ? FImpl->Page->url().toString().toStdString() : std::string();
}

void TWebBrowser::CallFunction(const std::string& Name, const std::vector<std::string>& JsonArgs,
                               std::function<void(bool Called)> Done) {
    std::string args;
    if (!FImpl->Page || !IsScriptIdentifier(Name) || !CanonicalArguments(JsonArgs, args)) {
        if (Done) Done(false);
        return;
    }
    const std::string script = "(function () { var f = window['" + Name +
                               "']; if (typeof f !== 'function') return false; try { f(" + args +
                               "); return true; } catch (e) { return false; } })()";
    FImpl->Page->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld,
                               [Done](const QVariant& Result) {
                                   if (Done) CallGuarded([&] { Done(Result.toBool()); });
                               });
}

void TWebBrowser::EvaluateIsolated(const std::string& Script,
                                   std::function<void(const std::string& Json)> Done) {
    if (!FImpl->Page) {
        if (Done) Done("null");
        return;
    }
    FImpl->Page->runJavaScript(QString::fromStdString(Script), QWebEngineScript::ApplicationWorld,
                               [Done](const QVariant& Result) {
                                   if (Done)
                                       CallGuarded([&] { Done(JsonText(QJsonValue::fromVariant(Result))); });
                               });
}

void TWebBrowser::EvaluateInPage(const std::string& Script,
                                 std::function<void(const std::string& Json)> Done) {
    if (!FImpl->Page) {
        if (Done) Done("null");
        return;
    }
    FImpl->Page->runJavaScript(QString::fromStdString(Script), QWebEngineScript::MainWorld,
                               [Done](const QVariant& Result) {
                                   if (Done)
                                       CallGuarded([&] { Done(JsonText(QJsonValue::fromVariant(Result))); });
                               });
}

void TWebBrowser::SetShowScrollBars(bool Value) {
    FShowScrollBars = Value;
    ApplyPageSettings();
}

void TWebBrowser::SetAllowTextSelection(bool Value) {
    if (FAllowTextSelection == Value) return;
    FAllowTextSelection = Value;
    InstallScripts();
}

void TWebBrowser::SetHostCss(const std::string& Value) {
    if (FHostCss == Value) return;
    FHostCss = Value;
    InstallScripts();
}

void TWebBrowser::SetUseCustomContextMenu(bool Value) {
    FUseCustomContextMenu = Value;
    ApplyPageSettings();
}

void TWebBrowser::SetFocus() {
    TWinControl::SetFocus();
    if (FImpl->View) FImpl->View->setFocus(Qt::OtherFocusReason);
}

bool TWebBrowser::AudioMuted() const {
    return FImpl->Page && FImpl->Page->isAudioMuted();
}

void TWebBrowser::SetAudioMuted(bool Value) {
    if (FImpl->Page) FImpl->Page->setAudioMuted(Value);
}

void TWebBrowser::Resize() {
    FitView();
    TWinControl::Resize();
}

void TWebBrowser::FitView() {
    if (FImpl->View) FImpl->View->setGeometry(0, 0, Width(), Height());
}

void TWebBrowser::ApplyPageSettings() {
    if (!FImpl->Page) return;
    FImpl->Page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, FShowScrollBars);
    FImpl->View->setContextMenuPolicy(FUseCustomContextMenu ? Qt::CustomContextMenu : Qt::DefaultContextMenu);
}

void TWebBrowser::InstallScripts() {
    if (!FImpl->Page) return;
    QWebEngineScriptCollection& scripts = FImpl->Page->scripts();
    for (const char* name : {kExternalScriptName, kBridgeScriptName, kHostCssScriptName})
        for (const QWebEngineScript& old : scripts.find(QString::fromLatin1(name)))
            scripts.remove(old);

    QString object = QString::fromLatin1(kExternalSource);
    object.replace(QLatin1String("@EVENT@"), QLatin1String(kCallEventName));
    object.replace(QLatin1String("@VERSION@"), QString::number(WebExternalVersion));
    QWebEngineScript external;
    external.setName(QString::fromLatin1(kExternalScriptName));
    external.setInjectionPoint(QWebEngineScript::DocumentCreation);
    external.setWorldId(QWebEngineScript::MainWorld);
    external.setRunsOnSubFrames(false);
    external.setSourceCode(object);
    scripts.insert(external);

    QString bridgeSource = QString::fromLatin1(kBridgeSource);
    bridgeSource.replace(QLatin1String("@TOKEN@"), QString::fromStdString(FImpl->Token));
    bridgeSource.replace(QLatin1String("@OBJECT@"), QLatin1String(kExternalObjectName));
    bridgeSource.replace(QLatin1String("@EVENT@"), QLatin1String(kCallEventName));
    QWebEngineScript bridge;
    bridge.setName(QString::fromLatin1(kBridgeScriptName));
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::ApplicationWorld);
    bridge.setRunsOnSubFrames(false);
    // The channel's client stays inside the function.
    bridge.setSourceCode(QLatin1String("(function () {\n") + ChannelClientSource() + QLatin1String("\n") +
                         bridgeSource + QLatin1String("\n})();"));
    scripts.insert(bridge);

    std::string css = FHostCss;
    if (!FAllowTextSelection) css += kNoSelectionCss;
    if (css.empty()) return;
    QWebEngineScript style;
    style.setName(QString::fromLatin1(kHostCssScriptName));
    style.setInjectionPoint(QWebEngineScript::DocumentReady);
    style.setWorldId(QWebEngineScript::ApplicationWorld);
    style.setRunsOnSubFrames(false);
    style.setSourceCode(
        QString::fromStdString("(function () { var s = document.createElement('style'); s.textContent = " +
                               JsonText(QJsonValue(QString::fromStdString(css))) +
                               "; (document.head || document.documentElement).appendChild(s); })();"));
    scripts.insert(style);
}

void TWebBrowser::LoadingChanged(int Status, const std::string& Url, int ErrorCode, int ErrorDomain) {
    switch (static_cast<QWebEngineLoadingInfo::LoadStatus>(Status)) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        FBusy = true;
        return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        FBusy = false;
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        FBusy = false;
        NotifyCopy(this, OnDocumentComplete, Url);
        return;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        // A load that a newer one replaced is no failure of the page.
        if (ErrorCode == kNetErrorAborted && ErrorDomain != QWebEngineLoadingInfo::HttpStatusCodeDomain)
            return;
        FBusy = false;
        {
            QPointer<QWebEngineView> alive(FImpl->View);
            NotifyCopy(this, OnNavigateError, Url, ErrorCode);
            if (!alive) return;
        }
        NotifyCopy(this, OnDocumentComplete, Url);
        return;
    }
}

void TWebBrowser::ChannelMessage(const std::string& Text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(Text), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
    const QJsonObject m = doc.object();
    // Only the bridge knows the token: anything else came from somewhere else.
    if (m.value(QLatin1String("token")).toString().toStdString() != FImpl->Token) return;
    TWebExternalCall call;
    const QString method = m.value(QLatin1String("method")).toString();
    if (method == QLatin1String("DoWebCall")) {
        call.Method = TWebExternalCall::wcDoWebCall;
        call.CmdID = m.value(QLatin1String("cmd")).toInt();
        call.Param = m.value(QLatin1String("param")).toString().toStdString();
        call.Param2 = m.value(QLatin1String("param2")).toString().toStdString();
    } else if (method == QLatin1String("ReadyNotify")) {
        call.Method = TWebExternalCall::wcReadyNotify;
        call.IsReady = m.value(QLatin1String("ready")).toBool();
    } else {
        return;
    }
    call.Origin = m.value(QLatin1String("origin")).toString().toStdString();
    call.PageUrl = LocationURL();
    call.MainFrame = true;
    // Handled from the loop, after the channel's own handling is over: a
    // handler may open a modal window or free this control.
    QMetaObject::invokeMethod(
        FImpl->View.data(), [this, call] { NotifyCopy(this, OnExternalCall, call); }, Qt::QueuedConnection);
}

} // namespace Platform
