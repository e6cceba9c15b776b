#include "ufrmDebugInfo.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include "FtpManager.h"
#include "Platform/Base/Format.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "uGlobalManager.h"
#include "uInternetDownloader.h"
#include "uNetPacket.h"
#include "uNetwork.h"
#include "uPexButton.h"
#include "uPexLabel.h"

using namespace Platform;

const std::array<const char*, DebugInfoLineCount> DebugInfoCaptions = {
    "NAT Type:",    "P2PUserId:", "Proxy:",   "LocalIP:",   "LocalPort:",   "PeerIP:",       "PeerPort:",
    "UpFileCount:", "DownCount:", "UpSpeed:", "DownSpeed:", "Http Normal:", "Http Threads:",
};

namespace {

TfrmDebugInfo* gDebugInfo = nullptr;
constexpr ARGB kValueColor = 0xFF800000; // maroon
constexpr uint8_t kRunningState = 1;

bool ClientRunning() {
    return GlobalManagerAssigned() && GlobalManager()->State() == kRunningState;
}

TFtpManager* EngineOf(TGlobalManager& Manager) {
    try {
        return Manager.GetFtpManager();
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

std::string NatTypeName(uint8_t NatType) {
    static constexpr const char* kNames[] = {"ntWA", "ntNA", "ntNB", "ntNC", "ntWB"};
    if (NatType < std::size(kNames)) return kNames[NatType];
    return std::to_string(NatType);
}

std::array<std::string, DebugInfoLineCount> CollectDebugInfo(TGlobalManager& Manager) {
    std::array<std::string, DebugInfoLineCount> v;
    v.fill(DebugInfoAbsent);
    v[1] = std::to_string(Manager.GetUserID());
    if (Manager.HasNetwork()) {
        TNetwork* net = Manager.GetNetwork();
        v[0] = NatTypeName(net->GetNatType());
        uint32_t user = 0, ip = 0;
        uint16_t port = 0;
        if (net->OnGetRelayRecord) net->OnGetRelayRecord(user, ip, port);
        v[2] = ip != 0 ? IPToStr(ip) + ":" + std::to_string(port) : "UnRegister";
        v[3] = IPToStr(net->GetLocalIP());
        try {
            v[4] = std::to_string(net->GetLocalPort());
        } catch (const std::exception&) {
            // No port bound yet.
        }
        v[5] = IPToStr(net->GetPublicIP());
        v[6] = std::to_string(net->GetPublicPort());
    }
    if (TFtpManager* engine = EngineOf(Manager)) {
        v[7] = Format("%d / %d", engine->GetUpFileCount(), engine->MaxUpFileCount());
        v[8] = Format("%d / %d", engine->GetTaskCount(), engine->MaxDownFileCount());
        const TFtpRateInfo rate = engine->GetRateInfo();
        v[9] = std::to_string(rate.RateUp);
        v[10] = std::to_string(rate.RateA);
    }
    if (Manager.HasInternetDownloader()) {
        TInternetDownloader* http = Manager.GetInternetDownloader();
        v[11] = std::to_string(http->GetQueuedCount());
        v[12] = std::to_string(http->GetThreadCount());
    }
    return v;
}

TfrmDebugInfo::TfrmDebugInfo(TComponent* AOwner) : TForm(AOwner) {
    SetCaption(DebugInfoCaption);
    SetBorderStyle(bsSingle);
    SetClientWidth(DebugInfoClientWidth);
    SetClientHeight(DebugInfoClientHeight);
    Font().SetName("Calibri");
    Font().SetHeight(-12);
    for (int i = 0; i < DebugInfoLineCount; ++i) {
        auto* caption = new TPexLabel(this);
        caption->SetParent(this);
        caption->SetBounds(16, 8 + i * 18, 100, 16);
        caption->SetCaption(DebugInfoCaptions[i]);
        auto* value = new TPexLabel(this);
        value->SetParent(this);
        value->SetBounds(120, 8 + i * 18, 200, 16);
        value->SetFontColor(kValueColor);
        FValues[i] = value;
    }
    btnOk = new TPexButton(this);
    btnOk->SetParent(this);
    btnOk->SetBounds(328, 216, 75, 24);
    btnOk->SetCaption("OK");
    btnOk->OnClick = [this](TObject*) { Close(); };
    OnClose = [](TObject*, TCloseAction& Action) { Action = caFree; };
    Timer1 = new TTimer(this);
    Timer1->SetInterval(DebugInfoInterval);
    Timer1->SetOnTimer([this](TObject*) { Timer1Timer(); });
    RefreshInfo();
}

TfrmDebugInfo::~TfrmDebugInfo() {
    Destroying();
    if (gDebugInfo == this) gDebugInfo = nullptr;
}

const std::string& TfrmDebugInfo::Value(int Line) const {
    return FValues.at(static_cast<size_t>(Line))->Caption();
}

void TfrmDebugInfo::RefreshInfo() {
    if (!ClientRunning()) return;
    const auto values = CollectDebugInfo(*GlobalManager());
    for (int i = 0; i < DebugInfoLineCount; ++i)
        FValues[i]->SetCaption(values[i]);
}

void TfrmDebugInfo::Timer1Timer() {
    if (!ClientRunning()) {
        Timer1->SetEnabled(false);
        Close();
        return;
    }
    RefreshInfo();
}

void ShowDebugInfo() {
    if (!gDebugInfo) {
        gDebugInfo = new TfrmDebugInfo(&Application());
        gDebugInfo->AfterConstruction();
    }
    gDebugInfo->Show();
    gDebugInfo->BringToFront();
}

TfrmDebugInfo* DebugInfoWindow() {
    return gDebugInfo;
}

void InstallDebugInfoShortCut(TWinControl& Window) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D), Window.Widget());
    shortcut->setContext(Qt::ApplicationShortcut);
    QObject::connect(shortcut, &QShortcut::activated, [] { ShowDebugInfo(); });
}
