#include "ufrmOption.h"

#include <QPointer>
#include <QWidget>

#include "FtpManager.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Messages.h"
#include "uCopyDataMessages.h"
#include "uGlobalFunc.h"
#include "uGlobalFuncUI.h"
#include "uGlobalManager.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexComboBox.h"
#include "uPexEdit.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "uQXLog.h"
#include "ufmPrompt.h"

using namespace Platform;

namespace {

TfrmOption* gOptionsDialog = nullptr;

constexpr int kDownSpeeds[] = {15, 30, 50, 100, 150, 200};
constexpr int kUpSpeeds[] = {15, 30, 50};
constexpr const char* kNoLimit = "不限制";

template <size_t N> int SpeedToItem(int Value, const int (&Speeds)[N]) {
    // Read unsigned: a negative value is above every row.
    const auto v = static_cast<uint32_t>(Value);
    for (size_t i = 0; i < N; ++i)
        if (v <= static_cast<uint32_t>(Speeds[i])) return static_cast<int>(i);
    return static_cast<int>(N);
}

template <size_t N> int ItemToSpeed(int Item, const int (&Speeds)[N]) {
    if (Item >= 0 && Item < static_cast<int>(N)) return Speeds[Item];
    return -1;
}

std::string KeyName(uint16_t Key) {
    if ((Key >= 'A' && Key <= 'Z') || (Key >= '0' && Key <= '9'))
        return std::string(1, static_cast<char>(Key));
    if (Key >= VK_F1 && Key < VK_F1 + 24) return "F" + std::to_string(Key - VK_F1 + 1);
    if (Key >= VK_NUMPAD0 && Key <= VK_NUMPAD0 + 9) return "Num " + std::to_string(Key - VK_NUMPAD0);
    struct TName {
        uint16_t Key;
        const char* Name;
    };
    static constexpr TName kNames[] = {
        {VK_BACK, "BkSp"},      {VK_TAB, "Tab"},     {VK_RETURN, "Enter"},   {VK_PAUSE, "Pause"},
        {VK_ESCAPE, "Esc"},     {VK_SPACE, "Space"}, {VK_PRIOR, "PgUp"},     {VK_NEXT, "PgDn"},
        {VK_END, "End"},        {VK_HOME, "Home"},   {VK_LEFT, "Left"},      {VK_UP, "Up"},
        {VK_RIGHT, "Right"},    {VK_DOWN, "Down"},   {VK_INSERT, "Ins"},     {VK_DELETE, "Del"},
        {VK_MULTIPLY, "Num *"}, {VK_ADD, "Num +"},   {VK_SUBTRACT, "Num -"}, {VK_DIVIDE, "Num /"},
    };
    for (const TName& n : kNames)
        if (n.Key == Key) return n.Name;
    return "#" + std::to_string(Key);
}

template <class T> T* Make(TWinControl* Parent, int Left, int Top, int Width, int Height) {
    T* control = new T(Parent);
    control->SetParent(Parent);
    control->SetBounds(Left, Top, Width, Height);
    return control;
}

TPexLabel* MakeLabel(TWinControl* Parent, const std::string& Caption, int Left, int Top) {
    auto* label = Make<TPexLabel>(Parent, Left, Top, 90, 16);
    label->SetCaption(Caption);
    return label;
}

TPexCheckButton* MakeCheck(TWinControl* Parent, const std::string& Caption, int Left, int Top) {
    auto* box = Make<TPexCheckButton>(Parent, Left, Top, 170, 18);
    box->SetCaption(Caption);
    MakeSelfToggling(box);
    return box;
}

TPexComboBox* MakeList(TWinControl* Parent, std::initializer_list<const char*> Items, int Left, int Top) {
    auto* box = Make<TPexComboBox>(Parent, Left, Top, 100, 22);
    box->SetStyle(csDropDownList);
    for (const char* item : Items)
        box->AddItem(item);
    return box;
}

// The text of a folder edit as the options hold it.
std::string FolderOf(const TPexEdit* Edit) {
    return Edit->Text().empty() ? std::string() : AddBackslash(Edit->Text());
}

} // namespace

int DownSpeedToItem(int Value) {
    return SpeedToItem(Value, kDownSpeeds);
}
int UpSpeedToItem(int Value) {
    return SpeedToItem(Value, kUpSpeeds);
}
int DownItemToSpeed(int Item) {
    return ItemToSpeed(Item, kDownSpeeds);
}
int UpItemToSpeed(int Item) {
    return ItemToSpeed(Item, kUpSpeeds);
}

std::string ShortCutText(uint16_t ShortCut) {
    const uint16_t key = ShortCut & ~(scShift | scCtrl | scAlt);
    if (key == 0) return {};
    std::string text;
    if (ShortCut & scCtrl) text += "Ctrl+";
    if (ShortCut & scShift) text += "Shift+";
    if (ShortCut & scAlt) text += "Alt+";
    return text + KeyName(key);
}

// --- THotKeyBox ------------------------------------------------------------------

THotKeyBox::THotKeyBox(TComponent* AOwner) : TWinControl(AOwner) {
    SetTabStop(true);
    FText = new TPexLabel(this);
    FText->SetParent(this);
    FText->SetAlign(alClient);
}

void THotKeyBox::SetHotKey(uint16_t Value) {
    FHotKey = Value;
    FText->SetCaption(ShortCutText(Value));
}

void THotKeyBox::KeyPressed(uint16_t Key, TShiftState Shift) {
    switch (Key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case 0:
        return;
    default:
        break;
    }
    uint16_t bits = 0;
    if (Shift.Contains(ssShift)) bits |= scShift;
    if (Shift.Contains(ssCtrl)) bits |= scCtrl;
    if (Shift.Contains(ssAlt)) bits |= scAlt;
    if ((Key == VK_BACK || Key == VK_DELETE) && bits == 0) {
        SetHotKey(0);
        return;
    }
    // A key code above the shift bits cannot be a short-cut.
    if (Key & (scShift | scCtrl | scAlt)) return;
    SetHotKey(static_cast<uint16_t>(Key | bits));
}

void THotKeyBox::KeyDown(uint16_t& Key, TShiftState Shift) {
    KeyPressed(Key, Shift);
    // The box keeps every key: none of them moves the focus or presses a button.
    Key = 0;
}

// --- IOptionDialogHost -----------------------------------------------------------

TOptions& IOptionDialogHost::Options() {
    return *GlobalManager()->GetOptions();
}

void IOptionDialogHost::RegisterBossKey() {
    if (GlobalManagerAssigned() && GlobalManager()->GetMainForm()) GlobalManager()->RegisterBossKey();
}

void IOptionDialogHost::UnregisterBossKey() {
    if (GlobalManagerAssigned() && GlobalManager()->GetMainForm()) GlobalManager()->UnregisterBossKey();
}

void IOptionDialogHost::SendScreenSavePath(const std::string& Folder) {
    SendPlayerScreenSavePath(Folder);
}

void IOptionDialogHost::GamePathChanged(const std::string& Folder) {
    if (GlobalManagerAssigned()) GlobalManager()->SetDownPath(Folder);
}

namespace {
TFtpManager* FtpEngine() {
    if (!GlobalManagerAssigned()) return nullptr;
    try {
        return GlobalManager()->GetFtpManager();
    } catch (const std::exception&) {
        // Not made (a start without the network): the option alone changes.
        return nullptr;
    }
}
} // namespace

void IOptionDialogHost::SetMaxDownBandwide(int Value) {
    if (TFtpManager* engine = FtpEngine()) engine->SetMaxDownBandwide(Value);
}

void IOptionDialogHost::SetMaxUpBandwide(int Value) {
    if (TFtpManager* engine = FtpEngine()) engine->SetMaxUpBandwide(Value);
}

void IOptionDialogHost::SetAutoStart(bool Enable) {
    ::SetAutoStart(Enable);
}

void IOptionDialogHost::ClearOldGames() {
    GlobalManager()->ClearOldGames(0);
}

int IOptionDialogHost::MessageBox(HWND Owner, const std::string& Text, const std::string& Caption,
                                  uint32_t Flags) {
    return Platform::MessageBox(Owner, Text, Caption, Flags);
}

bool IOptionDialogHost::BrowseForFolder(HWND Owner, std::string& Folder) {
    Folder.clear();
    return ::BrowseForFolder(OptionBrowseTitle, "", Folder, Owner, true);
}

IOptionDialogHost& DefaultOptionDialogHost() {
    static IOptionDialogHost host;
    return host;
}

// --- TfrmOption --------------------------------------------------------------------

TfrmOption::TfrmOption(TComponent* AOwner, IOptionDialogHost& Host) : TForm(AOwner), FHost(Host) {
    SetCaption(OptionDialogCaption);
    SetBorderStyle(bsNone);
    SetPosition(poOwnerFormCenter);
    SetClientWidth(OptionDialogClientWidth);
    SetClientHeight(OptionDialogClientHeight);
    BuildControls();
    FillControls();
    PexForm = AttachSkinnedFrame(this);
    OnCloseQuery = [this](TObject*, bool& CanClose) { FormCloseQuery(CanClose); };
    FHost.UnregisterBossKey();
    FBossKeyReleased = true;
}

TfrmOption::~TfrmOption() {
    Destroying();
    if (gOptionsDialog == this) gOptionsDialog = nullptr;
    if (FBossKeyReleased) {
        try {
            FHost.RegisterBossKey();
        } catch (const std::exception& E) {
            WriteLog(std::string("TfrmOption: the boss key cannot be registered again: ") + E.what());
        }
    }
}

void TfrmOption::BuildControls() {
    constexpr int L = 30, R = 215;
    chkAutoStart = MakeCheck(this, " 开机自动启动", L, 40);
    chkHome = MakeCheck(this, " 设置首页为", R, 40);
    chkHome->SetWidth(95);
    cbbHome = MakeList(this, {"我的游戏", "游戏中心"}, R + 95, 38);
    cbbHome->SetWidth(80);
    chkCloseToTray = MakeCheck(this, " 关闭时最小化到托盘", L, 66);
    chkCloseTabTip = MakeCheck(this, " 关闭多标签时确认", R, 66);
    chkBOSSKey = MakeCheck(this, " 启用老板键", L, 92);
    hkBOSSKey = Make<THotKeyBox>(this, R, 90, 120, 22);
    btnAutoCreateLink = MakeCheck(this, " 自动生成桌面图标", L, 118);
    btnDisableFlashNet = MakeCheck(this, " 屏蔽Flash游戏广告[测试]", R, 118);

    MakeLabel(this, "图片保存位置", L, 150);
    edtScreenPath = Make<TPexEdit>(this, L + 90, 147, 220, 22);
    edtScreenPath->SetReadOnly(true);
    btnSelectScrPath = Make<TPexButton>(this, L + 315, 146, 45, 24);
    btnSelectScrPath->SetCaption("浏览");
    MakeLabel(this, "游戏保存位置", L, 180);
    edtGamePath = Make<TPexEdit>(this, L + 90, 177, 220, 22);
    edtGamePath->SetReadOnly(true);
    btnSelGamPath = Make<TPexButton>(this, L + 315, 176, 45, 24);
    btnSelGamPath->SetCaption("浏览");

    MakeLabel(this, "全局下载速度", L, 215);
    cbbSpeedLimit = MakeList(this, {"15", "30", "50", "100", "150", "200", kNoLimit}, L + 90, 212);
    MakeLabel(this, "KB/秒", L + 195, 215);
    MakeLabel(this, "P2P共享", L, 245);
    cbbP2P = MakeList(this, {"15", "30", "50", kNoLimit}, L + 90, 242);
    MakeLabel(this, "KB/秒", L + 195, 245);

    MakeLabel(this, "清理以前游戏数据", L, 280);
    btnClearNow = Make<TPexButton>(this, L + 120, 276, 75, 24);
    btnClearNow->SetCaption("立即清除");

    btnOk = Make<TPexButton>(this, 235, 340, 75, 24);
    btnOk->SetCaption("确定");
    btnOk->SetDefault(true);
    btnCancel = Make<TPexButton>(this, 318, 340, 75, 24);
    btnCancel->SetCaption("取消");
    btnCancel->SetCancel(true);

    btnOk->OnClick = [this](TObject*) { btnOkClick(); };
    btnCancel->OnClick = [this](TObject*) { btnCancelClick(); };
    btnClearNow->OnClick = [this](TObject*) { btnClearNowClick(); };
    chkHome->OnClick = [this](TObject*) { chkHomeClick(); };
    btnSelectScrPath->OnClick = [this](TObject*) { BrowseScreenPath(); };
    btnSelGamPath->OnClick = [this](TObject*) { BrowseGamePath(); };
}

void TfrmOption::FillControls() {
    TOptions& options = FHost.Options();
    const TGeneralOption& general = options.General();
    chkAutoStart->SetChecked(general.AutoStart);
    chkCloseToTray->SetChecked(general.CloseToTray);
    chkCloseTabTip->SetChecked(general.CloseTabTip);
    cbbHome->SetItemIndex(general.StartPage);
    chkHome->SetChecked(true);
    btnAutoCreateLink->SetChecked(general.AutoCreateLink);
    btnDisableFlashNet->SetChecked(general.DisableFlashNet);
    chkBOSSKey->SetChecked(options.Hotkey().BOSSKey.Enable);
    hkBOSSKey->SetHotKey(options.Hotkey().BOSSKey.ShortCut);
    edtScreenPath->SetText(options.PathOption().ScreenSavePath());
    edtGamePath->SetText(options.PathOption().GamePath());
    cbbSpeedLimit->SetItemIndex(DownSpeedToItem(options.NetOption().DownMaxSpeed));
    cbbP2P->SetItemIndex(UpSpeedToItem(options.NetOption().UpMaxSpeed));
}

void TfrmOption::chkHomeClick() {
    const bool on = chkHome->Checked();
    cbbHome->SetEnabled(on);
    if (!on) cbbHome->SetItemIndex(1);
}

void TfrmOption::BrowseScreenPath() {
    std::string folder;
    if (FHost.BrowseForFolder(Handle(), folder) && !folder.empty()) edtScreenPath->SetText(folder);
}

void TfrmOption::BrowseGamePath() {
    std::string folder;
    if (FHost.BrowseForFolder(Handle(), folder) && !folder.empty()) edtGamePath->SetText(folder);
}

void TfrmOption::btnClearNowClick() {
    if (FHost.MessageBox(Handle(), OptionClearText, OptionClearCaption, MB_ICONINFORMATION | MB_OKCANCEL) ==
        IDOK)
        FHost.ClearOldGames();
}

bool TfrmOption::HasChanges() {
    TOptions& options = FHost.Options();
    const TGeneralOption& general = options.General();
    if (general.AutoStart != chkAutoStart->Checked()) return true;
    if (general.CloseToTray != chkCloseToTray->Checked()) return true;
    if (general.CloseTabTip != chkCloseTabTip->Checked()) return true;
    if (general.StartPage != cbbHome->ItemIndex()) return true;
    if (general.AutoCreateLink != btnAutoCreateLink->Checked()) return true;
    if (options.Hotkey().BOSSKey.Enable != chkBOSSKey->Checked()) return true;
    if (options.Hotkey().BOSSKey.ShortCut != hkBOSSKey->HotKey()) return true;
    // File names are case-sensitive here: a change of case is another folder.
    if (FolderOf(edtScreenPath) != options.PathOption().ScreenSavePath()) return true;
    if (FolderOf(edtGamePath) != options.PathOption().GamePath()) return true;
    if (options.NetOption().DownMaxSpeed != DownItemToSpeed(cbbSpeedLimit->ItemIndex())) return true;
    if (options.NetOption().UpMaxSpeed != UpItemToSpeed(cbbP2P->ItemIndex())) return true;
    // DisableFlashNet is left out on purpose: it is stored only through OK.
    return false;
}

void TfrmOption::SaveOptions() {
    TOptions& options = FHost.Options();
    TGeneralOption& general = options.General();
    general.AutoStart = chkAutoStart->Checked();
    general.CloseToTray = chkCloseToTray->Checked();
    general.CloseTabTip = chkCloseTabTip->Checked();
    general.StartPage = cbbHome->ItemIndex();
    general.AutoCreateLink = btnAutoCreateLink->Checked();
    general.DisableFlashNet = btnDisableFlashNet->Checked();
    options.Hotkey().BOSSKey.Enable = chkBOSSKey->Checked();
    options.Hotkey().BOSSKey.ShortCut = hkBOSSKey->HotKey();

    // The player hears of the folder before it is stored, and only of a new one.
    const std::string screen = FolderOf(edtScreenPath);
    if (!screen.empty() && screen != options.PathOption().ScreenSavePath()) FHost.SendScreenSavePath(screen);
    options.PathOption().SetScreenSavePath(screen);
    const std::string oldGame = options.PathOption().GamePath();
    options.PathOption().SetGamePath(FolderOf(edtGamePath));
    if (options.PathOption().GamePath() != oldGame) FHost.GamePathChanged(options.PathOption().GamePath());

    const int down = DownItemToSpeed(cbbSpeedLimit->ItemIndex());
    options.NetOption().DownMaxSpeed = down;
    FHost.SetMaxDownBandwide(down);
    const int up = UpItemToSpeed(cbbP2P->ItemIndex());
    options.NetOption().UpMaxSpeed = up;
    FHost.SetMaxUpBandwide(up);

    FHost.SetAutoStart(chkAutoStart->Checked());

    // Written now, not only at exit: a client that is killed or crashes
    // later keeps what the user chose.
    if (!options.Save()) WriteLog("TfrmOption: the options file cannot be written: " + options.FileName());
}

void TfrmOption::btnOkClick() {
    FClosedByButton = true;
    SaveOptions();
    SetModalResult(mrOk);
}

void TfrmOption::btnCancelClick() {
    FClosedByButton = true;
    SetModalResult(mrCancel);
}

void TfrmOption::FormCloseQuery(bool& CanClose) {
    CanClose = true;
    if (FClosedByButton || !HasChanges()) return;
    if (FHost.MessageBox(Handle(), OptionSaveQuestion, OptionSaveCaption, MB_ICONINFORMATION | MB_YESNO) ==
        IDYES) {
        SaveOptions();
        SetModalResult(mrOk);
    }
}

TModalResult ShowOptionsDialog(IOptionDialogHost& Host) {
    if (gOptionsDialog) return mrNone;
    auto* dialog = new TfrmOption(&Application(), Host);
    gOptionsDialog = dialog;
    QPointer<QWidget> alive(dialog->Widget());
    TModalResult result = mrCancel;
    try {
        dialog->AfterConstruction();
        result = dialog->ShowModal();
    } catch (...) {
        if (alive) delete dialog;
        throw;
    }
    if (alive) delete dialog;
    return result;
}

TfrmOption* OptionsDialog() {
    return gOptionsDialog;
}
