// The download manager: a skinned window that lists the transfer engine's
// tasks (upgrade packages left out) with their progress, speed and per-row
// pause/resume and delete buttons, refreshed once a second while the client
// runs. One instance at a time, made by the first ShowDownManager.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "DOWNObject.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"

class TPexForm;
class TPexPanel;
class TPexTreeList;
class TPexTreeNode;
class TPexScrollBar;
class TPexButton;
class TSkinItem;

constexpr const char* DownMgrCaption = "下载管理";
constexpr int DownMgrClientWidth = 521;
constexpr int DownMgrClientHeight = 337;
constexpr int DownMgrRowHeight = 58;
constexpr uint32_t DownMgrRefreshMs = 1000;
constexpr int DownMgrScrollSmallChange = 58;
constexpr const char* DownMgrClearConfirm = "是否取消所有未完成下载";
constexpr const char* DownMgrClearCaption = "清空下载列表";

// The parts of a row that the hit test reports.
constexpr int DownMgrPartRow = 0;
constexpr int DownMgrPartPause = 100;
constexpr int DownMgrPartResume = 101;
constexpr int DownMgrPartDelete = 102;

// The task statuses the rows tell apart.
constexpr uint8_t DownMgrStatusDownloading = 3;
constexpr uint8_t DownMgrStatusPaused = 5;
constexpr uint8_t DownMgrStatusComplete = 6;
// Upgrade packages are the upgrade manager's and never listed.
constexpr uint8_t DownMgrUpgradeTaskType = 3;

// The status text of each task status 0..7.
extern const std::array<const char*, 8> DownMgrStatusTexts;

// The list's colours, read from its skin item (defaults when missing).
struct TDownMgrColors {
    Platform::ARGB GameNameFontColor = 0xFF000000;
    Platform::ARGB StateFontColor = 0xFF999999;
    Platform::ARGB ControlFontColor = 0xFF305C79;
    Platform::ARGB ProgressBorderColor = 0xFFCCCCCC;
    Platform::ARGB ProgressColor = 0xFF98C3EC;
    Platform::ARGB ProgressDisableColor = 0xFFCCCCCC;
};
// The six skin keys, in the order of TDownMgrColors.
extern const std::array<const char*, 6> DownMgrColorKeys;

// One row's record (the node's Data).
struct TRecordData {
    int32_t TaskID = 0;
    int64_t GameID = 0;
    Platform::TGPImage* Icon = nullptr; // the image manager's; not owned
    std::string Name;
    uint8_t Status = 0;
    double Speed = 0; // bytes per second
    int Percent = 0;
    Platform::TGPRect Button1; // pause or resume, set when the row is drawn
    Platform::TGPRect Button2; // delete
    bool Seen = false;
};

// What a row shows, worked out before it is drawn (and what the tests read).
struct TDownRowLayout {
    std::string StateText; // upper half, right of the name
    bool ShowBar = false;  // lower half: a bar, else LowerText
    Platform::ARGB BarColor = 0;
    Platform::TGPRect Bar;
    int BarFillWidth = 0;
    std::string LowerText;
    std::string Button1Text; // empty: no buttons
    std::string Button2Text;
};

// Whole percent of Recv in Total (truncated); 0 when Total is 0 or less.
int DownMgrPercent(int64_t Total, int64_t Recv);
// "[<size>/秒]" while downloading, else the status text ("" for an unknown status).
std::string DownMgrStateText(uint8_t Status, double Speed);
// The fill width of a progress bar Width pixels wide at Percent.
int DownMgrProgressFill(int Width, int Percent);
// A frame of R in Border and a fill of Percent in Fill.
void DrawProgressBar(Platform::TGPGraphics& G, const Platform::TGPRect& R, int Percent, Platform::ARGB Fill,
                     Platform::ARGB Border);

// What the manager reads and asks of the transfer engine and the client; the
// client's own by default, a fake in tests.
class IDownMgrSource {
public:
    virtual ~IDownMgrSource();
    // The application object's State, 0 without one.
    virtual uint8_t AppState();
    virtual int GetTaskCount();
    virtual bool GetTaskInformationByIndex(int Index, TDownTaskInformation& Info);
    virtual void StopTaskByID(int32_t TaskID);
    virtual void ResumeTask(int32_t TaskID);
    virtual void DeleteTaskByID(int32_t TaskID);
    virtual Platform::TGPImage* GetGameImage(int64_t GameID);
    virtual int MessageBox(Platform::HWND Owner, const std::string& Text, const std::string& Caption,
                           uint32_t Flags);
};
// nullptr: the client's own again. The caller keeps the source alive while it is set.
void SetDownMgrSourceForTesting(IDownMgrSource* Source);

class TfrmDownMgr : public Platform::TForm {
public:
    explicit TfrmDownMgr(Platform::TComponent* AOwner);
    ~TfrmDownMgr() override;

    // Reads the task list into the rows (only while the client is in State 1).
    void RefreshList();
    // What the row of Record shows in a row rectangle R.
    TDownRowLayout LayoutRow(const TRecordData& Record, const Platform::TGPRect& R) const;
    const TDownMgrColors& Colors() const { return FColors; }
    // The row's part under (X, Y) in list coordinates (DownMgrPart*), as the list's hit test.
    int NodePart(TPexTreeNode* Node, int X, int Y) const;
    // The row's action for a part (pause, resume, delete).
    void RunPart(TPexTreeNode* Node, int Part);
    void ClearAll();

    TPexForm* PexForm() const { return FPexForm; }
    TPexPanel* pnlList = nullptr;
    TPexTreeList* lst1 = nullptr;
    TPexScrollBar* ScrollBar = nullptr;
    TPexButton* btnClear = nullptr;
    TPexButton* btnClose = nullptr;
    Platform::TTimer* Timer1 = nullptr;

private:
    void Timer1Timer();
    void DrawNode(Platform::TGPGraphics& G, const Platform::TGPRect& R, TPexTreeNode* Node, int Index);
    void SkinChanged(const TSkinItem* Item);
    TPexTreeNode* FindRow(int32_t TaskID) const;
    void FreeRow(TPexTreeNode* Node);

    TPexForm* FPexForm = nullptr;
    TDownMgrColors FColors;
};

// Makes the manager once (owner: the application), shows it without
// modality and brings it to the front.
void ShowDownManager();
// The manager, or nullptr.
TfrmDownMgr* DownManager();
