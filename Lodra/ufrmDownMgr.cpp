#include "ufrmDownMgr.h"

#include <cmath>

#include "FtpManager.h"
#include "Platform/Base/Format.h"
#include "Platform/Vcl/Dialogs.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uImageManager.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexPanel.h"
#include "uPexScrollBar.h"
#include "uPexSkins.h"
#include "uPexTreeList.h"
#include "uQXExceptionLog.h"

using namespace Platform;

const std::array<const char*, 8> DownMgrStatusTexts = {
    "[初始化...]", "[等待]", "[正在连接]", "[正在下载]", "[校验中...]", "[暂停]", "[完成]", "[分析中...]",
};

const std::array<const char*, 6> DownMgrColorKeys = {
    "GameNameFontColor",   "StateFontColor", "ControlFontColor",
    "ProgressBorderColor", "ProgressColor",  "ProgressDisableColor",
};

namespace {

TfrmDownMgr* gDownMgr = nullptr;
IDownMgrSource* gTestSource = nullptr;

IDownMgrSource& Source() {
    static IDownMgrSource client;
    return gTestSource ? *gTestSource : client;
}

TFtpManager* Engine() {
    if (!GlobalManagerAssigned()) return nullptr;
    return GlobalManager()->GetFtpManager();
}

constexpr uint8_t DownMgrRunningState = 1;
constexpr int IconSize = 48;
constexpr int TextLeft = 58;
constexpr int RightReserve = 80;
constexpr int ButtonSlot = 40;
constexpr int BarHeight = 14;
constexpr const char* RowFontName = "微软雅黑";
constexpr float NameFontSize = 15;
constexpr float SmallFontSize = 12;

const char* const PauseText = "暂停";
const char* const ResumeText = "恢复";
const char* const DeleteText = "删除";

bool InRect(const TGPRect& R, int X, int Y) {
    return X >= R.X && X < R.X + R.Width && Y >= R.Y && Y < R.Y + R.Height;
}

// A text of the row font measured and centred in its button slot of the lower half.
TGPRect ButtonRect(TGPGraphics& G, const std::string& Text, const TGPFont& Font, int SlotLeft, int Y, int H2) {
    TGPRectF bounds;
    G.MeasureString(Text, Font, TGPPointF(0, 0), &TGPStringFormat::GenericDefault(), bounds);
    const float w = bounds.Width;
    const float h = bounds.Height + 2;
    return TGPRect(static_cast<int>(std::lround((ButtonSlot - w) / 2 + SlotLeft)),
                   static_cast<int>(std::lround((H2 - h) / 2 + Y + H2)), static_cast<int>(std::lround(w)),
                   static_cast<int>(std::lround(h)));
}

} // namespace

// --- Helpers -------------------------------------------------------------------------

int DownMgrPercent(int64_t Total, int64_t Recv) {
    if (Total <= 0) return 0;
    // Received × 100 need not fit in 64 bits.
    return static_cast<int>(static_cast<__int128>(Recv) * 100 / Total);
}

std::string DownMgrStateText(uint8_t Status, double Speed) {
    if (Status == DownMgrStatusDownloading) return "[" + FormatSize(std::llround(Speed)) + "/秒]";
    return Status < DownMgrStatusTexts.size() ? DownMgrStatusTexts[Status] : "";
}

int DownMgrProgressFill(int Width, int Percent) {
    return static_cast<int>(std::lround((Width - 3) / 100.0 * Percent));
}

void DrawProgressBar(TGPGraphics& G, const TGPRect& R, int Percent, ARGB Fill, ARGB Border) {
    G.DrawRectangle(TGPPen(Border), R);
    G.FillRectangle(TGPSolidBrush(Fill),
                    TGPRect(R.X + 2, R.Y + 2, DownMgrProgressFill(R.Width, Percent), R.Height - 3));
}

// --- The client's source ---------------------------------------------------------------

IDownMgrSource::~IDownMgrSource() = default;

uint8_t IDownMgrSource::AppState() {
    return GlobalManagerAssigned() ? GlobalManager()->State() : 0;
}
int IDownMgrSource::GetTaskCount() {
    TFtpManager* engine = Engine();
    return engine ? engine->GetTaskCount() : 0;
}
bool IDownMgrSource::GetTaskInformationByIndex(int Index, TDownTaskInformation& Info) {
    TFtpManager* engine = Engine();
    return engine && engine->GetTaskInformationByIndex(Index, Info);
}
void IDownMgrSource::StopTaskByID(int32_t TaskID) {
    if (TFtpManager* engine = Engine()) engine->StopTaskByID(TaskID);
}
void IDownMgrSource::ResumeTask(int32_t TaskID) {
    if (TFtpManager* engine = Engine()) engine->ResumeTask(TaskID);
}
void IDownMgrSource::DeleteTaskByID(int32_t TaskID) {
    if (TFtpManager* engine = Engine()) engine->DeleteTaskByID(TaskID);
}
TGPImage* IDownMgrSource::GetGameImage(int64_t GameID) {
    if (!GlobalManagerAssigned()) return nullptr;
    TImageManager* images = GlobalManager()->GetImageManager();
    return images ? images->GetGameImage(GameID) : nullptr;
}
int IDownMgrSource::MessageBox(HWND Owner, const std::string& Text, const std::string& Caption, uint32_t Flags) {
    return Platform::MessageBox(Owner, Text, Caption, Flags);
}

void SetDownMgrSourceForTesting(IDownMgrSource* Source) {
    gTestSource = Source;
}

// --- The window ------------------------------------------------------------------------

TfrmDownMgr::TfrmDownMgr(TComponent* AOwner) : TForm(AOwner) {
    SetCaption(DownMgrCaption);
    SetBorderStyle(bsNone);
    SetPosition(poOwnerFormCenter);
    SetClientWidth(DownMgrClientWidth);
    SetClientHeight(DownMgrClientHeight);
    SetShowHint(true);

    FPexForm = new TPexForm(this);
    FPexForm->SetCanSize(false);
    FPexForm->SetAttached(this);

    pnlList = new TPexPanel(this);
    pnlList->SetName("pnlList");
    pnlList->SetParent(this);
    pnlList->SetBounds(8, 8, 505, 281);
    pnlList->SetTransparent(true);

    ScrollBar = new TPexScrollBar(this);
    ScrollBar->SetName("ScrollBar");
    ScrollBar->SetParent(pnlList);
    ScrollBar->SetBounds(505 - 20, 0, 20, 281);
    ScrollBar->SetAutoVisible(true);
    ScrollBar->SetSmallChange(DownMgrScrollSmallChange);

    lst1 = new TPexTreeList(this);
    lst1->SetName("lst1");
    lst1->SetParent(pnlList);
    lst1->SetBounds(0, 0, 505, 281);
    lst1->Font().SetName("宋体");
    lst1->Font().SetHeight(12);
    lst1->SetShowHint(true);
    lst1->SetVScrollBar(ScrollBar);
    lst1->OnDrawNode = [this](TObject*, TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node, int Index, int,
                              TDirectState) { DrawNode(G, R, Node, Index); };
    lst1->OnNodePartHitTest = [this](TObject*, TPexTreeNode* Node, int X, int Y, const TGPRect&, int& Part) {
        if (Node && Node->Data) Part = NodePart(Node, X, Y);
    };
    lst1->OnSetCursor = [this](TObject*, int, int, TCursor& Cursor) {
        const int part = lst1->HotNode() ? lst1->HotPart() : -1;
        Cursor = part >= DownMgrPartPause && part <= DownMgrPartDelete ? crHandPoint : crArrow;
    };
    lst1->OnGetHint = [](TObject*, int, int, TPexTreeNode* Node, int Part, std::string& Hint) {
        if (!Node || !Node->Data) return;
        switch (Part) {
        case DownMgrPartRow:
            Hint = Node->Text();
            break;
        case DownMgrPartPause:
            Hint = PauseText;
            break;
        case DownMgrPartResume:
            Hint = ResumeText;
            break;
        case DownMgrPartDelete:
            Hint = DeleteText;
            break;
        default:
            break;
        }
    };
    lst1->OnClick = [this](TObject*) {
        TPexTreeNode* node = lst1->HotNode();
        if (node && node == lst1->FocusedNode()) RunPart(node, lst1->HotPart());
    };
    lst1->OnSkinChange = [this](TObject*, const TSkinItem* Item, bool) { SkinChanged(Item); };
    lst1->OnSaveSkinSchema = [](TObject*, std::vector<std::string>& Keys) {
        for (const char* key : DownMgrColorKeys)
            Keys.push_back(key);
    };

    btnClear = new TPexButton(this);
    btnClear->SetName("btnClear");
    btnClear->SetParent(this);
    btnClear->SetBounds(8, 305, 100, 17);
    btnClear->SetCaption(DownMgrClearCaption);
    btnClear->OnClick = [this](TObject*) { ClearAll(); };

    btnClose = new TPexButton(this);
    btnClose->SetName("btnClose");
    btnClose->SetParent(this);
    btnClose->SetBounds(408, 305, 100, 17);
    btnClose->SetCaption("关闭");
    btnClose->OnClick = [this](TObject*) { Close(); };

    Timer1 = new TTimer(this);
    Timer1->SetInterval(DownMgrRefreshMs);
    Timer1->SetOnTimer([this](TObject*) { Timer1Timer(); });
    Timer1->SetEnabled(true);

    TSkinManager* skins = SkinManager();
    skins->RegisterControl(FPexForm, false);
    if (skins->GetCurrentSkin()) ApplySkinToRedirector(FPexForm, skins, true);
    gDownMgr = this;
    RefreshList();
}

TfrmDownMgr::~TfrmDownMgr() {
    Destroying();
    Timer1->SetEnabled(false);
    lst1->BeginUpdate();
    for (int i = lst1->GetRootCount() - 1; i >= 0; --i)
        FreeRow(lst1->GetRootNode(i));
    lst1->EndUpdate();
    if (gDownMgr == this) gDownMgr = nullptr;
}

void TfrmDownMgr::Timer1Timer() {
    if (Source().AppState() == DownMgrRunningState)
        RefreshList();
    else
        Close();
}

TPexTreeNode* TfrmDownMgr::FindRow(int32_t TaskID) const {
    for (int i = 0; i < lst1->GetRootCount(); ++i) {
        TPexTreeNode* node = lst1->GetRootNode(i);
        if (auto* rec = static_cast<TRecordData*>(node->Data); rec && rec->TaskID == TaskID) return node;
    }
    return nullptr;
}

void TfrmDownMgr::FreeRow(TPexTreeNode* Node) {
    delete static_cast<TRecordData*>(Node->Data);
    Node->Data = nullptr;
    delete Node;
}

void TfrmDownMgr::RefreshList() {
    IDownMgrSource& source = Source();
    if (source.AppState() != DownMgrRunningState) return;
    lst1->BeginUpdate();
    try {
        for (int i = 0; i < lst1->GetRootCount(); ++i)
            if (auto* rec = static_cast<TRecordData*>(lst1->GetRootNode(i)->Data)) rec->Seen = false;

        const int count = source.GetTaskCount();
        for (int i = 0; i < count; ++i) {
            TDownTaskInformation info;
            if (!source.GetTaskInformationByIndex(i, info)) break;
            if (info.TaskType == DownMgrUpgradeTaskType) continue;
            TPexTreeNode* node = FindRow(info.TaskID);
            auto* rec = node ? static_cast<TRecordData*>(node->Data) : new TRecordData;
            rec->TaskID = info.TaskID;
            rec->GameID = info.GameID;
            rec->Icon = source.GetGameImage(info.GameID);
            rec->Name = info.TaskName;
            rec->Status = info.Status;
            rec->Speed = info.Speed;
            rec->Percent = DownMgrPercent(info.TotalSize, info.RecvSize);
            rec->Seen = true;
            if (!node) {
                node = lst1->AddNode(info.TaskName, nullptr);
                node->Data = rec;
                node->SetHeight(DownMgrRowHeight);
                lst1->SelectNode(node);
            }
        }

        int lowest = -1;
        for (int i = lst1->GetRootCount() - 1; i >= 0; --i) {
            TPexTreeNode* node = lst1->GetRootNode(i);
            const auto* rec = static_cast<TRecordData*>(node->Data);
            if (rec && rec->Seen) continue;
            FreeRow(node);
            lowest = i;
        }
        if (lowest >= 0) {
            const int target = lowest > 0 ? lowest - 1 : 0;
            if (target < lst1->GetRootCount()) lst1->MakeNodeVisible(lst1->GetRootNode(target), true);
        }
        btnClear->SetEnabled(lst1->GetRootCount() > 0);
    } catch (...) {
        lst1->EndUpdate();
        throw;
    }
    lst1->EndUpdate();
}

TDownRowLayout TfrmDownMgr::LayoutRow(const TRecordData& Record, const TGPRect& R) const {
    TDownRowLayout layout;
    const int h2 = R.Height / 2;
    const int right = R.X + R.Width - RightReserve;
    layout.StateText = DownMgrStateText(Record.Status, Record.Speed);
    switch (Record.Status) {
    case 1:
    case 2:
    case DownMgrStatusDownloading:
    case 7:
    case DownMgrStatusPaused:
        layout.ShowBar = true;
        layout.BarColor =
            Record.Status == DownMgrStatusPaused ? FColors.ProgressDisableColor : FColors.ProgressColor;
        layout.Bar = TGPRect(R.X + TextLeft, R.Y + h2 + (h2 - BarHeight) / 2, right - (R.X + TextLeft), BarHeight);
        layout.BarFillWidth = DownMgrProgressFill(layout.Bar.Width, Record.Percent);
        break;
    default:
        layout.LowerText = layout.StateText;
        break;
    }
    if (Record.Status == DownMgrStatusPaused) {
        layout.Button1Text = ResumeText;
        layout.Button2Text = DeleteText;
    } else if (Record.Status != DownMgrStatusComplete) {
        layout.Button1Text = PauseText;
        layout.Button2Text = DeleteText;
    }
    return layout;
}

void TfrmDownMgr::DrawNode(TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node, int Index) {
    const bool even = Index % 2 == 0;
    const ARGB back = Node->Selected() ? (even ? lst1->SelectColor2 : lst1->SelectColor1)
                                       : (even ? lst1->BackColor2 : lst1->BackColor1);
    G.FillRectangle(TGPSolidBrush(back), R);
    auto* rec = static_cast<TRecordData*>(Node->Data);
    if (!rec) return;

    const TSmoothingMode smoothing = G.GetSmoothingMode();
    G.SetSmoothingMode(SmoothingModeAntiAlias);
    const int h2 = R.Height / 2;
    const int right = R.X + R.Width - RightReserve;
    if (rec->Icon) G.DrawImage(rec->Icon, TGPRect(R.X + 5, R.Y + (R.Height - IconSize) / 2, IconSize, IconSize));

    TGPStringFormat format(TGPStringFormat::GenericDefault());
    format.SetFormatFlags(StringFormatFlagsNoWrap);
    format.SetAlignment(StringAlignmentNear);
    format.SetLineAlignment(StringAlignmentCenter);
    format.SetTrimming(StringTrimmingCharacter);

    const TGPFont nameFont(RowFontName, NameFontSize, FontStyleBold, UnitPixel);
    const TGPFont smallFont(RowFontName, SmallFontSize, FontStyleRegular, UnitPixel);
    TGPRectF nameBounds;
    G.MeasureString(rec->Name, nameFont, TGPPointF(0, 0), &format, nameBounds);
    const float nameWidth = std::min<float>(nameBounds.Width, static_cast<float>(std::max(0, right - R.X - TextLeft)));
    G.DrawString(rec->Name, nameFont, TGPRectF(R.X + TextLeft, R.Y, nameWidth, h2), &format,
                 TGPSolidBrush(FColors.GameNameFontColor));

    const TDownRowLayout layout = LayoutRow(*rec, R);
    const int stateLeft = R.X + TextLeft + static_cast<int>(std::lround(nameWidth));
    if (right > stateLeft)
        G.DrawString(layout.StateText, smallFont, TGPRectF(stateLeft, R.Y, right - stateLeft, h2), &format,
                     TGPSolidBrush(FColors.StateFontColor));
    if (layout.ShowBar)
        DrawProgressBar(G, layout.Bar, rec->Percent, layout.BarColor, FColors.ProgressBorderColor);
    else
        G.DrawString(layout.LowerText, smallFont,
                     TGPRectF(R.X + TextLeft, R.Y + h2, std::max(0, right - R.X - TextLeft), R.Height - h2), &format,
                     TGPSolidBrush(FColors.StateFontColor));

    rec->Button1 = TGPRect();
    rec->Button2 = TGPRect();
    if (!layout.Button1Text.empty()) {
        const int edge = R.X + R.Width;
        rec->Button1 = ButtonRect(G, layout.Button1Text, smallFont, edge - 2 * ButtonSlot, R.Y, h2);
        rec->Button2 = ButtonRect(G, layout.Button2Text, smallFont, edge - ButtonSlot, R.Y, h2);
        TGPStringFormat plain(TGPStringFormat::GenericDefault());
        const TGPSolidBrush brush(FColors.ControlFontColor);
        G.DrawString(layout.Button1Text, smallFont, TGPPointF(rec->Button1.X, rec->Button1.Y + 1), &plain, brush);
        G.DrawString(layout.Button2Text, smallFont, TGPPointF(rec->Button2.X, rec->Button2.Y + 1), &plain, brush);
    }
    G.SetSmoothingMode(smoothing);
}

int TfrmDownMgr::NodePart(TPexTreeNode* Node, int X, int Y) const {
    const auto* rec = Node ? static_cast<const TRecordData*>(Node->Data) : nullptr;
    if (!rec) return DownMgrPartRow;
    if (InRect(rec->Button1, X, Y))
        return rec->Status == DownMgrStatusPaused ? DownMgrPartResume : DownMgrPartPause;
    if (InRect(rec->Button2, X, Y)) return DownMgrPartDelete;
    return DownMgrPartRow;
}

void TfrmDownMgr::RunPart(TPexTreeNode* Node, int Part) {
    const auto* rec = Node ? static_cast<const TRecordData*>(Node->Data) : nullptr;
    if (!rec) return;
    IDownMgrSource& source = Source();
    switch (Part) {
    case DownMgrPartPause:
        source.StopTaskByID(rec->TaskID);
        break;
    case DownMgrPartResume:
        source.ResumeTask(rec->TaskID);
        break;
    case DownMgrPartDelete:
        source.DeleteTaskByID(rec->TaskID);
        break;
    default:
        break;
    }
}

void TfrmDownMgr::ClearAll() {
    IDownMgrSource& source = Source();
    if (source.MessageBox(Handle(), DownMgrClearConfirm, DownMgrClearCaption, MB_ICONINFORMATION | MB_OKCANCEL) !=
        IDOK)
        return;
    Timer1->SetEnabled(false);
    for (int i = 0; i < lst1->GetRootCount(); ++i) {
        const auto* rec = static_cast<const TRecordData*>(lst1->GetRootNode(i)->Data);
        // Finished games stay: their packages are the installed games' sources.
        if (rec && rec->Status != DownMgrStatusComplete) source.DeleteTaskByID(rec->TaskID);
    }
    Timer1->SetEnabled(true);
}

void TfrmDownMgr::SkinChanged(const TSkinItem* Item) {
    FColors = TDownMgrColors();
    if (!Item) return;
    ARGB* targets[] = {&FColors.GameNameFontColor,   &FColors.StateFontColor, &FColors.ControlFontColor,
                     &FColors.ProgressBorderColor, &FColors.ProgressColor,  &FColors.ProgressDisableColor};
    for (size_t i = 0; i < DownMgrColorKeys.size(); ++i) {
        ARGB value;
        if (Item->GetColor(DownMgrColorKeys[i], value)) *targets[i] = value;
    }
}

void ShowDownManager() {
    if (!gDownMgr) {
        auto* form = new TfrmDownMgr(&Application());
        form->AfterConstruction();
    }
    gDownMgr->Show();
    gDownMgr->BringToFront();
}

TfrmDownMgr* DownManager() {
    return gDownMgr;
}
