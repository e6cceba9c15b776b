#include "ufrmDownCompleteNotify.h"

#include <algorithm>

#include "Platform/Vcl/Messages.h"
#include "Platform/Vcl/WinApi.h"
#include "uGlobalManager.h"
#include "uImageManager.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexImage.h"
#include "uPexLabel.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr uint8_t RunningState = 1;
constexpr uint8_t SlideStill = 0;
constexpr uint8_t SlideIn = 1;
constexpr uint8_t SlideOut = 2;

IDownNotifyHost* gTestHost = nullptr;
std::vector<TfrmDownCompleteNotify*> gNotifies;

IDownNotifyHost& Host() {
    static IDownNotifyHost client;
    return gTestHost ? *gTestHost : client;
}

TMonitor MainFormMonitor(TCustomForm* Self) {
    TCustomForm* main = Application().MainForm();
    return main && main != Self ? Screen().MonitorFromWindow(main) : Screen().PrimaryMonitor();
}

} // namespace

// --- The client's host -------------------------------------------------------------------

IDownNotifyHost::~IDownNotifyHost() = default;

uint8_t IDownNotifyHost::AppState() {
    return GlobalManagerAssigned() ? GlobalManager()->State() : 0;
}
TOptions* IDownNotifyHost::Options() {
    return GlobalManagerAssigned() ? GlobalManager()->GetOptions() : nullptr;
}
bool IDownNotifyHost::CursorPos(TPoint& Point) {
    return GetCursorPos(Point);
}
TGPImage* IDownNotifyHost::GetGameImage(int64_t GameID) {
    if (!GlobalManagerAssigned()) return nullptr;
    TImageManager* images = GlobalManager()->GetImageManager();
    return images ? images->GetGameImage(GameID) : nullptr;
}
bool IDownNotifyHost::CheckGamePackage(const std::string& PackagePath, uint8_t DownType,
                                       std::vector<std::string>& Parts, const std::string& Folders) {
    return GlobalManagerAssigned() && GlobalManager()->CheckGamePackage(PackagePath, DownType, Parts, Folders);
}
void IDownNotifyHost::UnpackGame(const std::vector<std::string>& Parts, int64_t GameID) {
    if (GlobalManagerAssigned()) GlobalManager()->UnpackGame(Parts, GameID);
}

void SetDownNotifyHostForTesting(IDownNotifyHost* Host) {
    gTestHost = Host;
}

// --- The toast ---------------------------------------------------------------------------

TfrmDownCompleteNotify::TfrmDownCompleteNotify(TComponent* AOwner) : TForm(AOwner) {
    SetCaption(DownNotifyCaption);
    SetBorderStyle(bsNone);
    SetClientWidth(DownNotifyClientWidth);
    SetClientHeight(DownNotifyClientHeight);
    Font().SetName("微软雅黑");
    Font().SetHeight(12);

    FPexForm = new TPexForm(this);
    FPexForm->SetCanSize(false);
    FPexForm->SetCanMove(false);
    FPexForm->SetShowIcon(false);
    FPexForm->SetAttached(this);

    imgIcon = new TPexImage(this);
    imgIcon->SetName("imgIcon");
    imgIcon->SetParent(this);
    imgIcon->SetBounds(8, 15, 64, 64);

    lblGameName = new TPexLabel(this);
    lblGameName->SetName("lblGameName");
    lblGameName->SetParent(this);
    lblGameName->SetBounds(78, 28, 160, 18);
    lblGameName->Font().SetName("Tahoma");
    lblGameName->Font().SetHeight(14);
    lblGameName->Font().SetStyle({Platform::fsBold});
    lblGameName->SetFontColor(0xFF000000);

    lblComplete = new TPexLabel(this);
    lblComplete->SetName("lblComplete");
    lblComplete->SetParent(this);
    lblComplete->SetBounds(78, 48, 100, 16);
    lblComplete->SetCaption("下载完成");

    btnStart = new TPexButton(this);
    btnStart->SetName("btnStart");
    btnStart->SetParent(this);
    btnStart->SetBounds(173, 84, 57, 20);
    btnStart->SetCaption("开始游戏");
    btnStart->OnClick = [this](TObject*) { StartGame(); };

    chkNoNotify = new TPexCheckButton(this);
    chkNoNotify->SetName("chkNoNotify");
    chkNoNotify->SetParent(this);
    chkNoNotify->SetBounds(10, 86, 110, 16);
    chkNoNotify->SetCaption(" 下次不再提醒");

    Timer1 = new TTimer(this);
    Timer1->SetEnabled(false);
    Timer1->SetOnTimer([this](TObject*) { Timer1Timer(); });

    // A toast never takes the focus from the window the user works in.
    SetMessageHandler(WM_SETFOCUS, [](TMessage& m) { m.Result = 1; });
    OnClose = [this](TObject*, TCloseAction& Action) {
        Timer1->SetEnabled(false);
        IDownNotifyHost& host = Host();
        // While the client shuts down the options are not touched.
        if (host.AppState() == RunningState && !Application().Terminated())
            if (TOptions* options = host.Options()) options->General().DownNotify = !chkNoNotify->Checked();
        Action = caFree;
    };

    TSkinManager* skins = SkinManager();
    skins->RegisterControl(FPexForm, false);
    if (skins->GetCurrentSkin()) ApplySkinToRedirector(FPexForm, skins, true);
    gNotifies.push_back(this);
}

TfrmDownCompleteNotify::~TfrmDownCompleteNotify() {
    Destroying();
    std::erase(gNotifies, this);
}

void TfrmDownCompleteNotify::CreateParams(TCreateParams& Params) {
    TForm::CreateParams(Params);
    Params.ExStyle = WS_EX_TOOLWINDOW;
    Params.WndParent = 0;
}

void TfrmDownCompleteNotify::SetTimer(uint32_t IntervalMs) {
    Timer1->SetEnabled(false);
    Timer1->SetInterval(IntervalMs);
    Timer1->SetEnabled(true);
}

void TfrmDownCompleteNotify::Timer1Timer() {
    if (Host().AppState() != RunningState) {
        Timer1->SetEnabled(false);
        Close();
        return;
    }
    const TMonitor monitor = Screen().MonitorFromRect(BoundsRect());
    switch (FSlideState) {
    case SlideIn: {
        const int target = monitor.WorkareaRect.Bottom - Height();
        if (Top() > target) {
            SetTop(Top() - DownNotifySlideStep);
            return;
        }
        FSlideState = SlideStill;
        SetTimer(DownNotifyCursorCheckMs);
        return;
    }
    case SlideOut:
        if (Top() < monitor.BoundsRect.Bottom) {
            SetTop(Top() + DownNotifySlideStep);
            return;
        }
        FSlideState = SlideStill;
        Timer1->SetEnabled(false);
        Close();
        return;
    default: {
        // Still: the cursor check of a toast in place.
        TPoint cursor;
        const TRect r = BoundsRect();
        const bool over = Host().CursorPos(cursor) && cursor.X >= r.Left && cursor.X < r.Right &&
                          cursor.Y >= r.Top && cursor.Y < r.Bottom;
        if (!over) {
            FSlideState = SlideOut;
            SetTimer(DownNotifySlideMs);
        }
        return;
    }
    }
}

void TfrmDownCompleteNotify::StartGame() {
    // The toast goes first: the unpack may take a while and shows its own states.
    const std::string firstFile = FFirstFile;
    const std::string folders = FFolders;
    const uint8_t taskType = FTaskType;
    const int64_t gameID = FGameID;
    Close();
    IDownNotifyHost& host = Host();
    std::vector<std::string> parts;
    if (host.CheckGamePackage(firstFile, taskType, parts, folders)) host.UnpackGame(parts, gameID);
}

void ShowDownCompleteNotify(int64_t GameID, const std::string& Name, const std::string& FirstFile,
                            const std::string& Folders, uint8_t TaskType) {
    auto* toast = new TfrmDownCompleteNotify(&Application());
    toast->AfterConstruction();
    toast->FGameID = GameID;
    toast->FGameName = Name;
    toast->FFirstFile = FirstFile;
    toast->FFolders = Folders;
    toast->FTaskType = TaskType;
    toast->lblGameName->SetCaption(Name);
    toast->imgIcon->Animator().SetImage(Host().GetGameImage(GameID));

    const TMonitor monitor = MainFormMonitor(toast);
    toast->SetBounds(monitor.BoundsRect.Right - toast->Width(), monitor.BoundsRect.Bottom, toast->Width(),
                     toast->Height());
    const HWND window = toast->Handle();
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    toast->SetVisible(true);
    toast->FSlideState = SlideIn;
    toast->SetTimer(DownNotifySlideMs);
}

void CloseDownCompleteNotifies() {
    while (!gNotifies.empty()) {
        TfrmDownCompleteNotify* toast = gNotifies.back();
        gNotifies.pop_back();
        toast->Timer1->SetEnabled(false);
        delete toast;
    }
    gNotifies.shrink_to_fit();
}

const std::vector<TfrmDownCompleteNotify*>& DownCompleteNotifies() {
    return gNotifies;
}
