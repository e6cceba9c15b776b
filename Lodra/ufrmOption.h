// The settings dialog: the options of the general, hot-key, path and net
// groups on one skinned form, with the hot-key box that takes the boss key.
// While the dialog lives the boss key is not grabbed, so that the key can be
// typed into the box; the destructor grabs it again from the (possibly
// changed) option. What the dialog does outside itself goes through
// IOptionDialogHost (the application object by default).
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Vcl/Forms.h"
#include "Platform/Win/WinTypes.h"

class TOptions;
class TPexForm;
class TPexLabel;
class TPexButton;
class TPexCheckButton;
class TPexComboBox;
class TPexEdit;

constexpr const char* OptionDialogCaption = "设置";
constexpr int OptionDialogClientWidth = 413;
constexpr int OptionDialogClientHeight = 383;
constexpr const char* OptionBrowseTitle = "请选择保存路径：";
constexpr const char* OptionClearText = "是否清除已经下载的游戏？";
constexpr const char* OptionClearCaption = "确认";
constexpr const char* OptionSaveQuestion = "您更改了选项设置，是否保存？";
constexpr const char* OptionSaveCaption = "提示";

// --- Speed tables (KiB/s; -1 no limit) ------------------------------------------

// The item of "DownMaxSpeed" in cbbSpeedLimit ("15" ... "200", 6 "不限制").
// The value is read unsigned: every negative value is the last row.
int DownSpeedToItem(int Value);
// The item of "UpMaxSpeed" in cbbP2P ("15", "30", "50", 3 "不限制").
int UpSpeedToItem(int Value);
// The value of an item; any other item (or none, -1) is -1.
int DownItemToSpeed(int Item);
int UpItemToSpeed(int Item);

// --- Short-cut texts -----------------------------------------------------------

// "Ctrl+Shift+Alt+Key" of a class-library short-cut (key code plus scShift,
// scCtrl, scAlt); "" for 0.
std::string ShortCutText(uint16_t ShortCut);

// The hot-key box: takes the next key pressed in it with its modifiers as a
// class-library short-cut. The key arrives as the layer translated it from
// Qt (the one table between Qt keys and virtual keys), so the short-cut is
// that code plus the shift bits; Backspace or Delete alone clear the box.
// Modifier keys alone change nothing.
class THotKeyBox : public Platform::TWinControl {
public:
    explicit THotKeyBox(Platform::TComponent* AOwner);

    uint16_t HotKey() const { return FHotKey; }
    void SetHotKey(uint16_t Value);
    // What a key press in the box does (KeyDown's work).
    void KeyPressed(uint16_t Key, Platform::TShiftState Shift);

protected:
    void KeyDown(uint16_t& Key, Platform::TShiftState Shift) override;

private:
    TPexLabel* FText = nullptr;
    uint16_t FHotKey = 0;
};

// What the dialog needs outside itself. The defaults are the client's.
class IOptionDialogHost {
public:
    virtual ~IOptionDialogHost() = default;
    // TGlobalManager::GetOptions.
    virtual TOptions& Options();
    virtual void RegisterBossKey();
    virtual void UnregisterBossKey();
    // Code 301 to the player's frame (when there is one).
    virtual void SendScreenSavePath(const std::string& Folder);
    // After the GamePath setter: the transfer engine's download folder.
    virtual void GamePathChanged(const std::string& Folder);
    // The transfer engine's MaxDownBandwide / MaxUpBandwide.
    virtual void SetMaxDownBandwide(int Value);
    virtual void SetMaxUpBandwide(int Value);
    virtual void SetAutoStart(bool Enable);
    // TGlobalManager::ClearOldGames(0).
    virtual void ClearOldGames();
    virtual int MessageBox(Platform::HWND Owner, const std::string& Text, const std::string& Caption,
                           uint32_t Flags);
    // BrowseForFolder with the dialog's title; Folder ends with "/" when True.
    virtual bool BrowseForFolder(Platform::HWND Owner, std::string& Folder);
};

// The client's own host (the application object).
IOptionDialogHost& DefaultOptionDialogHost();

class TfrmOption : public Platform::TForm {
public:
    // Fills the controls from the options, applies the skin and releases the boss key.
    TfrmOption(Platform::TComponent* AOwner, IOptionDialogHost& Host);
    // Grabs the boss key again.
    ~TfrmOption() override;

    // True at the first control that differs from its option.
    bool HasChanges();
    // Stores every control, in the order the players and the engine expect,
    // and writes the options file.
    void SaveOptions();
    bool ClosedByButton() const { return FClosedByButton; }

    void btnOkClick();
    void btnCancelClick();
    void btnClearNowClick();
    void chkHomeClick();
    void BrowseScreenPath();
    void BrowseGamePath();

    TPexCheckButton* chkAutoStart = nullptr;
    TPexCheckButton* chkHome = nullptr;
    TPexComboBox* cbbHome = nullptr;
    TPexCheckButton* chkCloseToTray = nullptr;
    TPexCheckButton* chkCloseTabTip = nullptr;
    TPexCheckButton* chkBOSSKey = nullptr;
    THotKeyBox* hkBOSSKey = nullptr;
    TPexCheckButton* btnAutoCreateLink = nullptr;
    TPexCheckButton* btnDisableFlashNet = nullptr;
    TPexEdit* edtScreenPath = nullptr;
    TPexButton* btnSelectScrPath = nullptr;
    TPexEdit* edtGamePath = nullptr;
    TPexButton* btnSelGamPath = nullptr;
    TPexComboBox* cbbSpeedLimit = nullptr;
    TPexComboBox* cbbP2P = nullptr;
    TPexButton* btnClearNow = nullptr;
    TPexButton* btnOk = nullptr;
    TPexButton* btnCancel = nullptr;
    TPexForm* PexForm = nullptr;

private:
    void BuildControls();
    void FillControls();
    void FormCloseQuery(bool& CanClose);

    IOptionDialogHost& FHost;
    bool FClosedByButton = false;
    bool FBossKeyReleased = false;
};

// Creates the dialog (owner: the application), shows it modally, frees it.
Platform::TModalResult ShowOptionsDialog(IOptionDialogHost& Host = DefaultOptionDialogHost());
// The dialog while it is shown, or nullptr.
TfrmOption* OptionsDialog();
